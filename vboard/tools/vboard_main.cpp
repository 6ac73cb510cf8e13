// vboard: runs a firmware image on the virtual board and prints what the
// board did, one observation a line, in time order:
//   <virtual ms, 3 decimals> <channel> <payload>
// Exit status: 0 ran to the end, 1 the image could not be loaded, 2 usage
// error, 3 the board halted in a fault, 4 the firmware broke a rule that
// silicon answers with undefined results, 5 an expectation failed.
#include <csignal>
#include <variant>

#include "options.hpp"
#include "session.hpp"

int main(int argc, char **argv) {
  // A reader that stops reading (`| head`) shows as EPIPE on a write, which
  // ends the run quietly (RunOutputs), instead of a signal killing it.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = vboard::parse_command_line(argc, argv);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  vboard::Session session(std::move(std::get<vboard::RunOptions>(parsed)));
  if (const int status = session.load(); status != 0) {
    return status;
  }
  if (const int status = session.attach(); status != 0) {
    return status;
  }
  session.run();
  return session.finish();
}
