// A byte stream to something outside the bench: a terminal program on a
// pseudo-terminal, a TCP client. Live runs poll these between slices of
// virtual time, so nothing here ever blocks except wait_readable().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vboard::hostio {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Takes a waiting peer, flushes queued output, notices a peer that left.
  virtual void poll() = 0;
  // Bytes the peer sent, at most out.size(); 0 when there are none or no
  // peer is connected.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
  // Queues bytes for the peer and returns how many were taken: all of them
  // while a peer is connected and the queue has room, none without a peer.
  // What is not taken is the caller's to keep or drop.
  virtual std::size_t write(std::span<const std::uint8_t> in) = 0;
  virtual bool connected() const = 0;
  // Changes whenever a new peer connects; 0 before the first one.
  virtual std::uint64_t peer_id() const = 0;
  // Ends the current peer's connection where the transport can.
  virtual void disconnect() = 0;
  // Descriptor to wait on for input or a new peer, -1 when there is none.
  virtual int wait_fd() const = 0;
  // Where a peer connects: a device path, or "127.0.0.1:PORT".
  virtual std::string address() const = 0;

  std::size_t write_text(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  }
};

// Blocks until one of the streams has input or a new peer, a signal
// arrives, or the timeout passes. True when something is ready.
bool wait_readable(std::span<ByteStream *const> streams, std::chrono::milliseconds timeout);

}  // namespace vboard::hostio
