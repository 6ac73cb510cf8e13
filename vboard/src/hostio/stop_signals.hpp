// SIGINT and SIGTERM as a request to end the run cleanly: the handler only
// latches which signal came; the run loop checks the latch between slices
// and ends the run as at its planned end (last RTT read, stats, exit 0).
// The handlers are installed without SA_RESTART, so a blocking wait (a
// halted board waiting for GDB) returns early with EINTR.
#pragma once

namespace vboard::hostio {

class StopSignals {
 public:
  // Installs the handlers; the previous ones come back on destruction.
  // One instance at a time (the latch is process-wide).
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // The signal number that came first, 0 while none has.
  static int raised();
  static void clear();
};

}  // namespace vboard::hostio
