// Keeps virtual time from running ahead of wall time in live runs, so that
// a person at a terminal sees the board at its real speed.
#pragma once

#include <chrono>

namespace vboard::hostio {

using Nanos = std::chrono::nanoseconds;

// Wall time, injectable so the pacer can be tested without sleeping.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Nanos now() = 0;
  virtual void sleep_for(Nanos duration) = 0;
};

// std::chrono::steady_clock and a real sleep.
class SteadyWallClock final : public WallClock {
 public:
  Nanos now() override;
  void sleep_for(Nanos duration) override;
};

class RealTimePacer {
 public:
  // A board more than max_lag behind wall time is let off the rest: it
  // resumes real speed from where it is instead of racing to catch up.
  explicit RealTimePacer(WallClock &clock, Nanos max_lag = std::chrono::milliseconds(100))
      : clock_(clock), max_lag_(max_lag) {}

  // Ties virtual time `virtual_now` to this wall instant. Call at the start
  // and after every halt: virtual time stood still while wall time went on.
  void restart(Nanos virtual_now);
  // How far `virtual_now` is ahead of wall time: how long the loop should
  // wait (on its endpoints, say) before it runs the board further. Virtual
  // time that went backwards (a reset) restarts the pacing.
  Nanos ahead(Nanos virtual_now);
  // Sleeps for ahead(virtual_now); returns how long.
  Nanos pace(Nanos virtual_now);

 private:
  WallClock &clock_;
  Nanos max_lag_;
  bool started_ = false;
  Nanos virtual_origin_{0};
  Nanos wall_origin_{0};
};

}  // namespace vboard::hostio
