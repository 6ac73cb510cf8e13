// Runs gdb-multiarch in batch mode against a GdbServer in this process,
// turning the fake target's run loop while GDB works.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fake_debug_target.hpp"
#include "live_process.hpp"

namespace bench_test {

using live_test::find_program;

struct GdbRun {
  int status = -1;  // exit status, -1: killed at the deadline
  std::string output;
};

// `commands` are passed as -ex arguments after connecting to the server,
// which lives in this process: it is turned while GDB works.
inline GdbRun run_gdb(const std::string &gdb, FakeTarget &target, GdbServer &server, const std::vector<std::string> &commands,
                      std::chrono::seconds deadline = std::chrono::seconds(60)) {
  std::vector<std::string> args = {gdb, "--batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off", "-ex",
                                   "target remote " + server.address()};
  for (const std::string &c : commands) {
    args.push_back("-ex");
    args.push_back(c);
  }
  live_test::Process process(args);
  GdbRun run;
  if (!process.started()) {
    run.output = "cannot start " + gdb;
    return run;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!process.poll_exit() && std::chrono::steady_clock::now() <= until) {
    target.turn(server);
    if (server.run_request() != RunRequest::run) {
      server.wait(std::chrono::milliseconds(5));
    }
    process.pump(std::chrono::milliseconds(0));
  }
  run.status = process.wait(std::chrono::milliseconds(0));  // still running: killed at the deadline, -1
  run.output = process.out() + process.err();
  return run;
}

}  // namespace bench_test
