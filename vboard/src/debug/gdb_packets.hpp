// The framing of GDB's remote protocol: $payload#cs packets with a modulo
// 256 checksum, + and - acknowledgements, the 0x03 interrupt byte, run-length
// encoding (x*n), and the escaping of binary data (}, then the byte ^ 0x20).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::debug::rsp {

std::uint8_t checksum(std::string_view payload);
// "$payload#cs". The payload must not hold '$' or '#' (escape binary data
// first).
std::string frame(std::string_view payload);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Pairs of hex digits, either case; nullopt on an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// 1 to 8 hex digits, nothing else.
std::optional<std::uint32_t> parse_hex_u32(std::string_view hex);
// A 32-bit register value as GDB wants it for a little-endian core.
std::string hex_le32(std::uint32_t value);
std::optional<std::uint32_t> parse_hex_le32(std::string_view hex);

// Binary data in X and vFlashWrite packets and qXfer replies: $ # } and *
// go as } followed by the byte ^ 0x20.
std::string escape_binary(std::span<const std::uint8_t> bytes);
// nullopt when the data ends in a lone }.
std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data);

// Splits the byte stream from GDB into events. Bytes outside a packet other
// than + - and 0x03 are line noise and are skipped.
class PacketReader {
 public:
  struct Event {
    enum class Kind : std::uint8_t {
      packet,      // payload: checksum good, run-length encoding expanded
      interrupt,   // 0x03 between packets
      ack,         // +
      nack,        // -
      bad_packet,  // wrong checksum, too long, or bad run-length encoding
    };
    Kind kind;
    std::string payload;
  };

  // Packets whose payload (expanded) is longer than max_payload are dropped
  // as bad ones rather than stored.
  explicit PacketReader(std::size_t max_payload) : max_payload_(max_payload) {}

  void feed(std::span<const std::uint8_t> bytes, std::vector<Event> &events);

 private:
  enum class State : std::uint8_t { idle, payload, checksum_hi, checksum_lo };

  void finish(std::vector<Event> &events);

  std::size_t max_payload_;
  State state_ = State::idle;
  std::string raw_;
  bool overlong_ = false;
  std::uint8_t sum_ = 0;
  std::uint8_t received_sum_ = 0;
  bool sum_digits_ok_ = true;
};

// Expands x*n run-length encoding: n - 29 more copies of x. nullopt when a
// '*' has nothing before it, its count is out of range, or the result is
// longer than max_size.
std::optional<std::string> expand_runs(std::string_view raw, std::size_t max_size);

}  // namespace vboard::debug::rsp
