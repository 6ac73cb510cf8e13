// Tick counter and soft timers.
#include "soft_timer.h"

namespace {

// Written only by the SysTick handler; one aligned 32-bit access to read.
volatile uint32_t tickCnt = 0;

SOFT_TIMER timer[TMR_ID_MAX];

// Expiry by signed difference, so that a match that wrapped past 2^32 is
// neither passed at once nor missed for a whole wrap.
bool Reached(uint32_t now, uint32_t match) { return static_cast<int32_t>(now - match) >= 0; }

}  // namespace

extern "C" void TickCntUpdate(uint16_t IncTick) { tickCnt = tickCnt + IncTick; }

extern "C" uint32_t TickCntGet(void) { return tickCnt; }

extern "C" void SoftTimerInit(void) {
  for (auto &t : timer) {
    t = SOFT_TIMER{SOFT_TIMER_STOPPED, 0, 0, 0, nullptr, nullptr};
  }
}

extern "C" void SoftTimerStart(uint16_t id, uint16_t count, uint32_t period, callback cb, void *param) {
  // A null callback is refused like any other bad start: it could never run.
  if (id >= TMR_ID_MAX || count == 0 || cb == nullptr || timer[id].state != SOFT_TIMER_STOPPED) {
    return;
  }
  SOFT_TIMER &t = timer[id];
  t.match = TickCntGet() + period;
  t.period = period;
  t.count = count;
  t.cb = cb;
  t.param = param;
  t.state = SOFT_TIMER_RUNNING;
}

extern "C" void SoftTimerUpdate(void) {
  for (auto &t : timer) {
    switch (t.state) {
      case SOFT_TIMER_RUNNING:
        if (Reached(TickCntGet(), t.match)) {
          t.state = SOFT_TIMER_TIMEOUT;
          t.cb(t.param);
          // Only while the slot is still the one that fired: a callback that
          // stopped it (SoftTimerInit) and started it afresh owns its count.
          if (t.state == SOFT_TIMER_TIMEOUT && t.count != COUNT_FORVER) {
            t.count = static_cast<uint16_t>(t.count - 1);
          }
        }
        break;
      case SOFT_TIMER_TIMEOUT:
        if (t.count != 0) {
          t.match = TickCntGet() + t.period;
          t.state = SOFT_TIMER_RUNNING;
        } else {
          t.state = SOFT_TIMER_STOPPED;
        }
        break;
      default:
        break;
    }
  }
}
