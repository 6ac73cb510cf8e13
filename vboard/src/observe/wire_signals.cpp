#include "vboard/observe/wire_signals.hpp"

#include "vboard/models/can_bits.hpp"

namespace vboard {

namespace {

constexpr unsigned kSerialDataBits = 8;
constexpr unsigned kErrorFlagBits = CanBus::kErrorFlagBits;
constexpr unsigned kErrorDelimiterBits = CanBus::kErrorDelimiterBits;
// The bus model ends a frame nobody can decode with an error flag after
// this many bits (see can_bus.cpp).
constexpr unsigned kGarbledBits = 8;

// Edges of a run of bit levels on a line that idles high (recessive) before
// and after it.
std::vector<WireEdge> edges_of(const std::vector<bool> &levels, Picos start, Picos bit_time) {
  std::vector<WireEdge> out;
  bool level = true;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] != level) {
      level = levels[i];
      out.push_back(WireEdge{start + Picos{i} * bit_time, level});
    }
  }
  if (!level) {
    out.push_back(WireEdge{start + Picos{levels.size()} * bit_time, true});
  }
  return out;
}

void append_error_frame(std::vector<bool> &levels) {
  levels.insert(levels.end(), kErrorFlagBits, false);
  levels.insert(levels.end(), kErrorDelimiterBits, true);
}

}  // namespace

std::vector<WireEdge> serial_edges(const SerialByte &byte, uint32_t baud) {
  std::vector<WireEdge> out;
  if (baud == 0) {
    return out;
  }
  const auto bit_start = [&](unsigned k) { return byte.start + Picos{k} * kPicosPerSecond / baud; };
  bool level = false;
  out.push_back(WireEdge{byte.start, false});  // start bit
  for (unsigned k = 0; k < kSerialDataBits; ++k) {
    const bool bit = ((byte.value >> k) & 1u) != 0;
    if (bit != level) {
      level = bit;
      out.push_back(WireEdge{bit_start(1 + k), level});
    }
  }
  if (!level) {
    out.push_back(WireEdge{bit_start(1 + kSerialDataBits), true});  // stop bit
  }
  return out;
}

CanWireEdges can_wire_edges(const CanBus::Traffic &traffic, Picos bit_time) {
  const std::vector<CanBit> bits = can_frame_bits(traffic.frame);
  std::vector<bool> sent;  // what the transmitter drives, frame bits as encoded
  sent.reserve(bits.size());
  for (const CanBit &b : bits) {
    sent.push_back(b.recessive);
  }
  const size_t ack_slot = bits.size() - 9;  // then ACK delimiter and 7 bits of EOF

  std::vector<bool> bus;
  std::vector<bool> receiver(sent.size(), true);  // the board's TX pin as a receiver
  switch (traffic.error) {
    case CanError::none:
      bus = sent;
      if (traffic.acked) {
        bus[ack_slot] = false;
        receiver[ack_slot] = false;
      }
      break;
    case CanError::ack:
      // Nobody answered: the transmitter flags it from the ACK delimiter on.
      bus.assign(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(ack_slot + 1));
      append_error_frame(bus);
      sent = bus;
      receiver.assign(bus.size(), true);
      break;
    default:
      // Out of step: a receiver flags it early; the transmitter follows.
      bus.assign(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(kGarbledBits));
      append_error_frame(bus);
      sent = bus;
      receiver.assign(kGarbledBits, true);
      append_error_frame(receiver);
      break;
  }
  const bool board_sent = traffic.sender == "board";
  return CanWireEdges{edges_of(board_sent ? sent : receiver, traffic.start, bit_time),
                      edges_of(bus, traffic.start, bit_time)};
}

}  // namespace vboard
