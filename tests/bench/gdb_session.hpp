// Runs gdb-multiarch in batch mode against a GdbServer in this process,
// turning the fake target's run loop while GDB works.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_debug_target.hpp"
#include "live_process.hpp"

extern char **environ;

namespace bench_test {

using live_test::find_program;

struct GdbRun {
  int status = -1;  // exit status, -1: killed at the deadline
  std::string output;
};

// `commands` are passed as -ex arguments after connecting to the server.
inline GdbRun run_gdb(const std::string &gdb, FakeTarget &target, GdbServer &server, const std::vector<std::string> &commands,
                      std::chrono::seconds deadline = std::chrono::seconds(60)) {
  std::vector<std::string> args = {gdb, "--batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off", "-ex",
                                   "target remote " + server.address()};
  for (const std::string &c : commands) {
    args.push_back("-ex");
    args.push_back(c);
  }
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, gdb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  GdbRun run;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    run.output = "cannot start " + gdb;
    return run;
  }
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool exited = false;
  int status = 0;
  while (!exited) {
    target.turn(server);
    if (server.run_request() != RunRequest::run) {
      server.wait(std::chrono::milliseconds(5));
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited && std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.output += "\n[killed at the deadline]\n";
      ::close(pipe_fds[0]);
      return run;
    }
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace bench_test
