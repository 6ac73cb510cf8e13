// One `vboard run`, from the options to the exit status, in four steps that
// each concern of the command line extends in its own place:
//   load()    the image and the board (exit 1 or 2 when they cannot be had)
//   attach()  what watches the board (the timeline on stdout) and the
//             inputs it is given
//   run()     the run loop; a live run (GDB, terminals, RTT server, pacing)
//             in live.hpp. A stop signal ends any run as at its end.
//   finish()  the probe's last read, the reports, the exit status
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "options.hpp"
#include "run_outputs.hpp"
#include "vboard/board.hpp"

namespace vboard {

namespace hostio {
class StopSignals;
}
class LiveRun;

class Session {
 public:
  explicit Session(RunOptions options);
  ~Session();

  // Each returns 0 to go on, else the exit status to end with.
  int load();
  int attach();
  void run();
  int finish();

  Board &board() { return *board_; }

 private:
  RunOptions options_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<RunOutputs> outputs_;  // the timeline's printer, expectations, captures
  std::chrono::steady_clock::time_point wall_start_;
  std::unique_ptr<hostio::StopSignals> signals_;
  std::unique_ptr<LiveRun> live_;  // after board_: gone before it
};

}  // namespace vboard
