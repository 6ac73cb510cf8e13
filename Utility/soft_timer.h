// Tick counter and soft timers: the system's only clock and its only way to
// run periodic work. Timers run cooperatively from the super-loop.
#pragma once

#include <cstdint>

#include "linkage.h"

// Timer ids, the index into the timer table.
enum {
  TMR_ID_BLINK = 1,
  TMR_ID_KEY = 2,
  TMR_ID_DELAY = 3,  // declared, never started
  TMR_ID_MAX = 4,
};

#define COUNT_ONCE 0x01
#define COUNT_FORVER 0xFFFF  // repeats until SoftTimerInit

typedef void (*callback)(void *param);

enum TmrState : uint8_t {
  SOFT_TIMER_STOPPED = 0,  // slot free; the only state SoftTimerStart accepts
  SOFT_TIMER_RUNNING = 1,  // waiting for the tick count to reach match
  SOFT_TIMER_TIMEOUT = 2,  // callback ran on the latest visit; next visit re-arms or stops
};
typedef TmrState TMR_STATE;

struct SoftTimer {
  TMR_STATE state;
  uint16_t count;   // expiries still to come, or COUNT_FORVER
  uint32_t match;   // tick count at or after which the timer expires
  uint32_t period;  // ticks from (re-)arming to expiry
  callback cb;
  void *param;
};
typedef SoftTimer SOFT_TIMER;

extern "C" {
FW_EXPORT void TickCntUpdate(uint16_t IncTick);
FW_EXPORT uint32_t TickCntGet(void);
FW_EXPORT void SoftTimerInit(void);
FW_EXPORT void SoftTimerStart(uint16_t id, uint16_t count, uint32_t period, callback cb, void *param);
FW_EXPORT void SoftTimerUpdate(void);
}
