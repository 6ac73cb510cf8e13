// Programs run as a person runs them beside a live board: `vboard` in the
// background, its output read while it runs (to find the endpoints it
// announces on stderr), stopped with a signal; a client program (GDB) run
// to its end with a deadline; a TCP client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace live_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::optional<std::string> find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// A child process with its stdout and stderr on pipes.
class Process {
 public:
  // `argv[0]` is the program's path; `cwd` empty: this process's.
  explicit Process(const std::vector<std::string> &argv, const std::string &cwd = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    std::vector<std::string> args = argv;
    std::vector<char *> raw;
    for (std::string &a : args) {
      raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  bool started() const { return pid_ > 0; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

  // Reads what the process wrote within `timeout`.
  void pump(milliseconds timeout) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
      return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) {
      out_.append(buf, static_cast<size_t>(n));
    }
    while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) {
      err_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits until stdout (or stderr) matches `pattern`; the first capture
  // group (or the whole match), nothing at the deadline or the exit.
  std::optional<std::string> wait_for(const std::string &pattern, milliseconds timeout, bool on_stderr = false) {
    const std::regex re(pattern);
    const auto until = Clock::now() + timeout;
    for (;;) {
      std::smatch m;
      const std::string &text = on_stderr ? err_ : out_;
      if (std::regex_search(text, m, re)) {
        return m.size() > 1 ? m[1].str() : m[0].str();
      }
      if (Clock::now() > until || poll_exit()) {
        pump(milliseconds(0));
        if (std::regex_search(on_stderr ? err_ : out_, m, re)) {
          return m.size() > 1 ? m[1].str() : m[0].str();
        }
        return std::nullopt;
      }
      pump(milliseconds(20));
    }
  }
  std::optional<std::string> wait_for_err(const std::string &pattern, milliseconds timeout) {
    return wait_for(pattern, timeout, true);
  }

  void signal(int sig) {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, sig);
    }
  }

  // The exit status; -1 when it had to be killed at the deadline or died
  // of a signal.
  int wait(milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!poll_exit()) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        exited_ = true;
        err_ += "\n[killed at the deadline]\n";
        return -1;
      }
      pump(milliseconds(20));
    }
    pump(milliseconds(0));
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // True once the process has ended (what it wrote is read); never blocks.
  bool poll_exit() {
    if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      // What it wrote last is still in the pipes.
      for (int i = 0; i < 5; ++i) {
        pump(milliseconds(10));
      }
    }
    return exited_ || pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string out_, err_;
};

// A TCP client of 127.0.0.1.
class TcpClient {
 public:
  explicit TcpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TcpClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  TcpClient(const TcpClient &) = delete;
  TcpClient &operator=(const TcpClient &) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string &text) { [[maybe_unused]] auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Everything received, once it contains `wanted` or at the deadline.
  std::string receive_until(const std::string &wanted, milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (received_.find(wanted) == std::string::npos && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        received_.append(buf, static_cast<size_t>(n));
      }
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace live_test
