/*
 * Ties virtual to wall time through two origins taken together; ahead() compares the clocks
 * against them and pace() sleeps off any lead.
 */
#include "hostio/pacer.hpp"

#include <thread>

namespace vboard::hostio {

Nanos SteadyWallClock::now() {
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyWallClock::sleep_for(Nanos duration) { std::this_thread::sleep_for(duration); }

void RealTimePacer::restart(Nanos virtual_now) {
  started_ = true;
  virtual_origin_ = virtual_now;
  wall_origin_ = clock_.now();
}

Nanos RealTimePacer::ahead(Nanos virtual_now) {
  if (!started_ || virtual_now < virtual_origin_) {
    restart(virtual_now);
    return Nanos{0};
  }
  // With origins at virtual 5 s and wall 100 s, virtual 7 s is due at wall 102 s; at wall 101.5 s
  // the lead is 500 ms.
  const Nanos due = wall_origin_ + (virtual_now - virtual_origin_);
  const Nanos wall = clock_.now();
  if (due > wall) {
    return due - wall;
  }
  if (wall - due > max_lag_) {
    restart(virtual_now);
  }
  return Nanos{0};
}

Nanos RealTimePacer::pace(Nanos virtual_now) {
  const Nanos wait = ahead(virtual_now);
  if (wait > Nanos{0}) {
    clock_.sleep_for(wait);
  }
  return wait;
}

}  // namespace vboard::hostio
