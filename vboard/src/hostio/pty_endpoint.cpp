#include "hostio/pty_endpoint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vboard::hostio {
namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PtyEndpoint::PtyEndpoint(std::size_t max_queued) : max_queued_(max_queued) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) {
    fail("posix_openpt");
  }
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    const int e = errno;
    ::close(master_);
    throw std::system_error(e, std::generic_category(), "pseudo-terminal set-up");
  }
  path_ = name;
  // Raw mode is set through a slave descriptor that is closed again at
  // once: the terminal keeps its settings, and the master then reports a
  // hang-up until a terminal program opens the slave, which is how
  // connected() tells whether anyone is there.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int e = errno;
    ::close(master_);
    throw std::system_error(e, std::generic_category(), path_);
  }
  termios mode{};
  if (::tcgetattr(slave, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  ::close(slave);
}

PtyEndpoint::~PtyEndpoint() {
  if (master_ >= 0) {
    ::close(master_);
  }
}

bool PtyEndpoint::slave_open() const {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) {
    return false;
  }
  return (p.revents & POLLHUP) == 0;
}

bool PtyEndpoint::connected() const { return slave_open(); }

void PtyEndpoint::notice() {
  const bool open = slave_open();
  if (open && !was_open_) {
    ++peer_id_;
  }
  if (!open) {
    // Whatever was meant for the last terminal goes with it.
    queued_.clear();
  }
  was_open_ = open;
}

void PtyEndpoint::flush() {
  while (!queued_.empty()) {
    const ssize_t n = ::write(master_, queued_.data(), queued_.size());
    if (n <= 0) {
      return;  // full (EAGAIN) or hung up: try again at the next poll
    }
    queued_.erase(queued_.begin(), queued_.begin() + n);
  }
}

void PtyEndpoint::poll() {
  notice();
  if (was_open_) {
    flush();
  }
}

std::size_t PtyEndpoint::read(std::span<std::uint8_t> out) {
  notice();
  if (!was_open_ || out.empty()) {
    return 0;
  }
  const ssize_t n = ::read(master_, out.data(), out.size());
  // EAGAIN: nothing there; EIO: the terminal has just closed.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t PtyEndpoint::write(std::span<const std::uint8_t> in) {
  notice();
  if (!was_open_) {
    return 0;
  }
  flush();
  std::size_t taken = 0;
  if (queued_.empty()) {
    const ssize_t n = ::write(master_, in.data(), in.size());
    taken = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  const std::size_t room = max_queued_ > queued_.size() ? max_queued_ - queued_.size() : 0;
  const std::size_t more = std::min(room, in.size() - taken);
  queued_.insert(queued_.end(), in.begin() + static_cast<std::ptrdiff_t>(taken),
                 in.begin() + static_cast<std::ptrdiff_t>(taken + more));
  return taken + more;
}

int PtyEndpoint::wait_fd() const {
  // A master without a terminal reports a hang-up at every poll; waiting on
  // it would spin, so there is nothing to wait on until one opens.
  return slave_open() ? master_ : -1;
}

}  // namespace vboard::hostio
