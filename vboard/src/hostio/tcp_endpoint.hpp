// A TCP port on 127.0.0.1 that serves one client at a time: the next one is
// taken once the current one has gone. A client that knocks while another
// is connected is closed at once, so it sees a refusal instead of a hang.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostio/byte_stream.hpp"

namespace vboard::hostio {

class TcpEndpoint final : public ByteStream {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks). Throws
  // std::system_error when the port cannot be had.
  explicit TcpEndpoint(std::uint16_t port, std::size_t max_queued = 1024 * 1024);
  ~TcpEndpoint() override;
  TcpEndpoint(const TcpEndpoint &) = delete;
  TcpEndpoint &operator=(const TcpEndpoint &) = delete;

  void poll() override;
  std::size_t read(std::span<std::uint8_t> out) override;
  std::size_t write(std::span<const std::uint8_t> in) override;
  bool connected() const override { return client_ >= 0; }
  std::uint64_t peer_id() const override { return peer_id_; }
  void disconnect() override;
  int wait_fd() const override { return client_ >= 0 ? client_ : listener_; }
  std::string address() const override;

  std::uint16_t port() const { return port_; }
  // Queued output not yet taken by the kernel.
  std::size_t queued() const { return queued_.size(); }

 private:
  void accept_waiting();
  void flush();

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::size_t max_queued_;
  std::vector<std::uint8_t> queued_;
  std::uint64_t peer_id_ = 0;
};

}  // namespace vboard::hostio
