// A pseudo-terminal whose other end a terminal program opens (picocom,
// screen, a test). Raw mode, so bytes pass untouched both ways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostio/byte_stream.hpp"

namespace vboard::hostio {

class PtyEndpoint final : public ByteStream {
 public:
  // Opens the pair; throws std::system_error when the host has no ptys.
  explicit PtyEndpoint(std::size_t max_queued = 64 * 1024);
  ~PtyEndpoint() override;
  PtyEndpoint(const PtyEndpoint &) = delete;
  PtyEndpoint &operator=(const PtyEndpoint &) = delete;

  void poll() override;
  std::size_t read(std::span<std::uint8_t> out) override;
  std::size_t write(std::span<const std::uint8_t> in) override;
  bool connected() const override;
  std::uint64_t peer_id() const override { return peer_id_; }
  // A pty cannot close the terminal program's end; nothing happens.
  void disconnect() override {}
  int wait_fd() const override;
  // The slave's path, e.g. /dev/pts/7.
  std::string address() const override { return path_; }

 private:
  bool slave_open() const;
  void notice();
  void flush();

  int master_ = -1;
  std::string path_;
  std::size_t max_queued_;
  std::vector<std::uint8_t> queued_;
  bool was_open_ = false;
  std::uint64_t peer_id_ = 0;
};

}  // namespace vboard::hostio
