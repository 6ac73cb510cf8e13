/*
 * Translates between GDB packets and the bytes on the line. Outgoing payloads pass through frame,
 * which appends the checksum; incoming bytes pass through PacketReader::feed, whose state survives
 * between calls, so a packet may arrive in pieces. At the second checksum digit feed calls finish,
 * which compares the sums before expand_runs sees the data, because the sum covers the bytes as
 * sent. The hex and escape helpers keep no state and work on payloads without framing.
 */
#include "debug/gdb_packets.hpp"
#include "vboard/hex.hpp"

namespace vboard::debug::rsp {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool needs_escape(std::uint8_t b) { return b == '$' || b == '#' || b == '}' || b == '*'; }

}  // namespace

std::uint8_t checksum(std::string_view payload) {
  std::uint8_t sum = 0;
  for (const char c : payload) {
    // Wraps modulo 256. For "OK" the sum is 0x4f + 0x4b = 0x9a, so frame sends $OK#9a.
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  }
  return sum;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  out += '#';
  const std::uint8_t sum = checksum(payload);
  out += kDigits[sum >> 4];
  out += kDigits[sum & 0xf];
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  // Viewing the text as unsigned bytes keeps b >> 4 within 0 to 15 for characters above 0x7f; a
  // negative char would index outside kDigits.
  return to_hex(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view hex) {
  // Eight digits fill the 32 bits; a ninth would shift the first one out unnoticed, so longer
  // strings fail even with leading zeros.
  if (hex.empty() || hex.size() > 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : hex) {
    const int d = hex_digit(c);
    if (d < 0) {
      return std::nullopt;
    }
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::string hex_le32(std::uint32_t value) {
  // Lowest byte first, whatever the host's byte order: 0x20000100 becomes 00 01 00 20 and is sent
  // as 00010020.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes);
}

std::optional<std::uint32_t> parse_hex_le32(std::string_view hex) {
  if (hex.size() != 8) {
    return std::nullopt;
  }
  const auto bytes = from_hex(hex);
  if (!bytes) {
    return std::nullopt;
  }
  const auto &b = *bytes;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string escape_binary(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    if (needs_escape(b)) {
      out += '}';
      // The XOR turns the special byte into one with no meaning in the framing: '#' (0x23) goes as
      // } 0x03, '}' (0x7d) as } 0x5d.
      out += static_cast<char>(b ^ 0x20);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<std::uint8_t>(data[i]);
    if (b == '}') {
      if (++i == data.size()) {
        return std::nullopt;
      }
      b = static_cast<std::uint8_t>(data[i]) ^ 0x20;
    }
    out.push_back(b);
  }
  return out;
}

std::optional<std::string> expand_runs(std::string_view raw, std::size_t max_size) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '*') {
      // Checked before the append, so out never grows past max_size, while a result of exactly
      // max_size still passes.
      if (out.size() >= max_size) {
        return std::nullopt;
      }
      out += raw[i];
      continue;
    }
    // The count follows the star; the repeated byte is the one before it,
    // which a packet never starts with.
    if (out.empty() || i + 1 == raw.size()) {
      return std::nullopt;
    }
    // In "0* " the count byte is a space, 32, so n is 3 and the result is 0000. A count byte below
    // 29 makes n negative, which must be caught before the cast to size_t.
    const int n = static_cast<std::uint8_t>(raw[++i]) - 29;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > max_size) {
      return std::nullopt;
    }
    out.append(static_cast<std::size_t>(n), out.back());
  }
  return out;
}

// Turns the collected packet into exactly one event and goes back to idle. When overlong_ is set,
// raw_ holds only the start of the payload, so it is reported as bad even if the sums agree.
void PacketReader::finish(std::vector<Event> &events) {
  state_ = State::idle;
  const bool sum_ok = sum_digits_ok_ && received_sum_ == sum_;
  std::optional<std::string> payload;
  if (sum_ok && !overlong_) {
    payload = expand_runs(raw_, max_payload_);
  }
  if (payload) {
    events.push_back({Event::Kind::packet, std::move(*payload)});
  } else {
    events.push_back({Event::Kind::bad_packet, {}});
  }
  raw_.clear();
}

void PacketReader::feed(std::span<const std::uint8_t> bytes, std::vector<Event> &events) {
  for (const std::uint8_t b : bytes) {
    switch (state_) {
      case State::idle:
        if (b == '$') {
          state_ = State::payload;
          raw_.clear();
          overlong_ = false;
          sum_ = 0;
        } else if (b == '+') {
          events.push_back({Event::Kind::ack, {}});
        } else if (b == '-') {
          events.push_back({Event::Kind::nack, {}});
        } else if (b == 0x03) {
          events.push_back({Event::Kind::interrupt, {}});
        }
        break;
      case State::payload:
        if (b == '#') {
          state_ = State::checksum_hi;
          received_sum_ = 0;
          sum_digits_ok_ = true;
        } else if (b == '$') {
          // A packet cut short by a new one: the old one is lost.
          events.push_back({Event::Kind::bad_packet, {}});
          raw_.clear();
          overlong_ = false;
          sum_ = 0;
        } else {
          // A 0x03 here is data and not an interrupt: an escaped '#' arrives as } 0x03.
          sum_ = static_cast<std::uint8_t>(sum_ + b);
          // Raw bytes can only grow by expansion; past the limit there is
          // no need to keep them, only to find the end of the packet.
          if (raw_.size() < max_payload_) {
            raw_ += static_cast<char>(b);
          } else {
            overlong_ = true;
          }
        }
        break;
      case State::checksum_hi:
      case State::checksum_lo: {
        const int d = hex_digit(static_cast<char>(b));
        if (d < 0) {
          // The packet is bad from here on, but both digits are still consumed; otherwise the
          // second would be read as a byte outside the packet.
          sum_digits_ok_ = false;
        }
        received_sum_ = static_cast<std::uint8_t>(received_sum_ << 4 | (d < 0 ? 0 : d));
        if (state_ == State::checksum_hi) {
          state_ = State::checksum_lo;
        } else {
          finish(events);
        }
        break;
      }
    }
  }
}

}  // namespace vboard::debug::rsp
