// A CAN 2.0A/B data or remote frame bit by bit, as its transmitter puts it
// on the wire: start of frame to the end of end of frame, stuff bits
// included. The captures draw CAN pins from this; frame_bits (can_bus.hpp)
// counts the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "vboard/models/can_bus.hpp"

namespace vboard {

enum class CanField : uint8_t {
  sof,
  base_id,      // the 11 bits of a standard identifier, or the upper 11 of an extended one
  srr,
  ide,
  extended_id,  // the lower 18 bits of an extended identifier
  rtr,
  r1,
  r0,
  dlc,
  data,
  crc,
  crc_delimiter,
  ack_slot,
  ack_delimiter,
  eof,
};
const char *to_string(CanField field);

struct CanBit {
  bool recessive = true;  // the wire's logic 1; dominant is 0
  CanField field = CanField::sof;
  bool stuff = false;  // inserted after five equal bits; `field` is that of the bit before it
};

// The ACK slot is recessive here, as the transmitter sends it; a receiver
// that acknowledges overwrites it with a dominant bit.
std::vector<CanBit> can_frame_bits(const CanFrame &frame);

}  // namespace vboard
