/*
 * Carries bytes between a caller and one loopback TCP client over non-blocking sockets. poll(),
 * read() and write() take in a waiting client when there is none, and drop the current one on end
 * of stream or a hard socket error. Output the kernel does not take waits in queued_ and goes out
 * ahead of newer bytes on a later poll() or write(). disconnect() empties that queue, so bytes
 * meant for one client do not reach the next.
 */
#include "hostio/tcp_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vboard::hostio {

TcpEndpoint::TcpEndpoint(std::uint16_t port, std::size_t max_queued) : max_queued_(max_queued) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  // Loopback only: whoever connects controls the board.
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(listener_);
    throw std::system_error(e, std::generic_category(), "127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system has chosen by now; asking for the bound address lets port_ hold the
  // real number.
  socklen_t len = sizeof at;
  ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &len);
  port_ = ntohs(at.sin_port);
}

TcpEndpoint::~TcpEndpoint() {
  disconnect();
  ::close(listener_);
}

std::string TcpEndpoint::address() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpEndpoint::disconnect() {
  if (client_ >= 0) {
    ::close(client_);
    client_ = -1;
  }
  queued_.clear();
}

void TcpEndpoint::accept_waiting() {
  // Empties the whole backlog, so extra clients are turned away now. The count in peer_id_ rises
  // per client kept, which shows a caller that the peer has changed.
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;  // none waiting (EAGAIN), or it gave up before we came
    }
    if (client_ >= 0) {
      ::close(fd);  // one at a time
      continue;
    }
    const int on = 1;
    // Small request/answer exchanges (GDB packets, typed keys) go out at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    ++peer_id_;
  }
}

void TcpEndpoint::flush() {
  while (client_ >= 0 && !queued_.empty()) {
    const ssize_t n = ::send(client_, queued_.data(), queued_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return;
      }
      disconnect();  // reset by the peer
      return;
    }
    // A short send keeps the rest in order: 10 bytes queued and 4 sent leaves the last 6 at the
    // front.
    queued_.erase(queued_.begin(), queued_.begin() + n);
  }
}

void TcpEndpoint::poll() {
  accept_waiting();
  flush();
  if (client_ >= 0) {
    // A peer that closed its end shows as readable with nothing to read;
    // peek so that pending input stays for read().
    std::uint8_t byte;
    const ssize_t n = ::recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      disconnect();
    }
  }
  // If the peek dropped the client, one that knocked after the first pass can move in at once.
  accept_waiting();
}

std::size_t TcpEndpoint::read(std::span<std::uint8_t> out) {
  if (client_ < 0) {
    accept_waiting();
  }
  if (client_ < 0 || out.empty()) {
    return 0;
  }
  const ssize_t n = ::recv(client_, out.data(), out.size(), MSG_DONTWAIT);
  if (n > 0) {
    return static_cast<std::size_t>(n);
  }
  // out is not empty here, so 0 can only mean that the peer closed its end.
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    disconnect();
  }
  return 0;
}

std::size_t TcpEndpoint::write(std::span<const std::uint8_t> in) {
  if (client_ < 0) {
    accept_waiting();
  }
  if (client_ < 0) {
    return 0;
  }
  flush();
  if (client_ < 0) {
    return 0;
  }
  std::size_t taken = 0;
  // Sending directly is right only with an empty queue; otherwise new bytes would overtake older
  // ones.
  if (queued_.empty() && !in.empty()) {
    const ssize_t n = ::send(client_, in.data(), in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      disconnect();
      return 0;
    }
    taken = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The caller must keep what is not taken. With a limit of 100, 90 bytes queued and 30 offered,
  // room is 10 and 10 is returned.
  const std::size_t room = max_queued_ > queued_.size() ? max_queued_ - queued_.size() : 0;
  const std::size_t more = std::min(room, in.size() - taken);
  queued_.insert(queued_.end(), in.begin() + static_cast<std::ptrdiff_t>(taken),
                 in.begin() + static_cast<std::ptrdiff_t>(taken + more));
  return taken + more;
}

}  // namespace vboard::hostio
