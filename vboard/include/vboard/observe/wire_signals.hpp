// Levels on the board's wires drawn from what the models report whole: a
// serial byte from its start time, a CAN frame from its start of frame. The
// captures (VCD) show these as a logic analyser on the pins would.
#pragma once

#include <cstdint>
#include <vector>

#include "vboard/models/can_bus.hpp"
#include "vboard/models/usart.hpp"
#include "vboard/time.hpp"

namespace vboard {

// The wire goes to `high` at `time`.
struct WireEdge {
  Picos time = 0;
  bool high = true;
  bool operator==(const WireEdge &) const = default;
};

// One byte on an idle-high serial line: start bit low at byte.start, eight
// data bits least significant first, then the stop bit high. Only changes of
// level are listed; the line is high again at the latest at the stop bit.
// Bit k starts at start + k * 10^12 / baud ps (no drift over the byte). A
// baud of 0 gives no edges.
std::vector<WireEdge> serial_edges(const SerialByte &byte, uint32_t baud);

// One frame on the CAN bus seen at the board's pins: what its TX pin drives
// and what its RX pin reads (the bus, dominant = low). The board is the
// transmitter when traffic.sender is "board"; otherwise it is a receiver
// whose TX pin carries only its acknowledgement or error flag.
//
// The ACK slot is dominant on the bus when the frame was acknowledged. An
// unacknowledged frame shows an active error flag from the ACK delimiter on;
// a frame that nobody could decode shows the flag after its first eight
// bits, as the bus model times it. An error flag is drawn dominant even when
// the node that sent it is error passive (the bus record does not say).
struct CanWireEdges {
  std::vector<WireEdge> tx;
  std::vector<WireEdge> rx;
};
CanWireEdges can_wire_edges(const CanBus::Traffic &traffic, Picos bit_time = CanBus::kBitTime);

}  // namespace vboard
