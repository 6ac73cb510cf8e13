// What an observation says, field by field, read back from the timeline's
// own notation (timeline.hpp lists the channels):
//   any channel whose payload is one C string literal   text
//   led<n>    on / off                                   state
//   can       board|peer <candump> [noack]               direction, id, extended, remote, dlc, data, ack
//   fault     <handler> pc=0x... lr=0x...                handler, pc, lr
// Identifiers usually read in hex (CAN ids, addresses) stay strings in the
// text format's notation; lengths are numbers. A payload that does not
// parse gives no fields: the observation is still shown by its payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vboard/models/can_bus.hpp"
#include "vboard/timeline.hpp"

namespace vboard {

// A text value holds raw bytes (of a serial line, of RTT), not necessarily
// UTF-8.
struct ObservedField {
  std::string key;
  std::variant<std::string, int64_t, bool> value;
  bool operator==(const ObservedField &) const = default;
};

std::vector<ObservedField> observation_fields(const Observation &o);

// The `can` channel's payload.
struct CanObservation {
  std::string direction;  // the sender: "board" or "peer"
  CanFrame frame;
  bool acked = true;
};
std::optional<CanObservation> parse_can_payload(std::string_view payload);

}  // namespace vboard
