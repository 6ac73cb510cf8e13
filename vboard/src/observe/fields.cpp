/*
 * Splits an observation's payload into typed key and value fields. observation_fields first tries
 * the payload as one quoted string, whatever the channel, and only then lets the channel name
 * choose the LED, CAN or fault reading. An LED or CAN payload that does not have the expected form
 * gives an empty list, not an error.
 */
#include "vboard/observe/fields.hpp"

#include <cstdio>

namespace vboard {

namespace {

// Runs of spaces count as one separator, and tabs do not separate. The views point into text,
// which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') {
      ++i;
    }
    if (i > start) {
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

// The bytes of a payload that is exactly one C string literal.
std::optional<std::string> single_literal(std::string_view payload) {
  if (payload.size() < 2 || payload.front() != '"' || payload.back() != '"') {
    return std::nullopt;
  }
  const std::string_view inner = payload.substr(1, payload.size() - 2);
  // A bare quote inside means more than one literal: "a" "b" begins and ends with quotes but is
  // rejected at the one after a. Escaped characters are skipped so that \" does not count.
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      ++i;  // the escaped character, whatever it is
    } else if (inner[i] == '"') {
      return std::nullopt;
    }
  }
  std::string bytes;
  if (!c_unescape(inner, bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// Needs at least one digit and nothing else after the prefix: led2 passes, led and led2a do not.
bool is_led_channel(std::string_view channel) {
  if (channel.size() <= 3 || channel.substr(0, 3) != "led") {
    return false;
  }
  for (const char c : channel.substr(3)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Expects a direction, a frame in candump notation and optionally the word noack; leaving that
// word out means the frame was acknowledged.
std::optional<CanObservation> parse_can_payload(std::string_view payload) {
  const auto tokens = split_spaces(payload);
  if (tokens.size() < 2 || tokens.size() > 3 || (tokens.size() == 3 && tokens[2] != "noack")) {
    return std::nullopt;
  }
  const auto frame = parse_candump(tokens[1]);
  if (!frame) {
    return std::nullopt;
  }
  return CanObservation{std::string(tokens[0]), *frame, tokens.size() == 2};
}

std::vector<ObservedField> observation_fields(const Observation &o) {
  std::vector<ObservedField> out;
  if (auto text = single_literal(o.payload)) {
    // Bytes already held in o.data win over the ones decoded from the literal.
    out.push_back({"text", o.data.empty() ? std::move(*text) : o.data});
    return out;
  }
  if (is_led_channel(o.channel)) {
    if (o.payload == "on" || o.payload == "off") {
      out.push_back({"state", o.payload});
    }
    return out;
  }
  if (o.channel == "can") {
    if (const auto can = parse_can_payload(o.payload)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const CanFrame &f = can->frame;
      char id[16];
      // The width shows the frame format: id 0x12 prints as 012 in a standard frame and as
      // 00000012 in an extended one.
      std::snprintf(id, sizeof id, f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.id));
      std::string data;
      for (unsigned i = 0; i < f.data_bytes(); ++i) {
        data += kHex[f.data[i] >> 4];
        data += kHex[f.data[i] & 0xF];
      }
      out.push_back({"direction", can->direction});
      out.push_back({"id", std::string(id)});
      out.push_back({"extended", f.extended});
      out.push_back({"remote", f.remote});
      out.push_back({"dlc", int64_t{f.dlc}});
      out.push_back({"data", data});
      out.push_back({"ack", can->acked});
    }
    return out;
  }
  if (o.channel == "fault") {
    const auto tokens = split_spaces(o.payload);
    if (!tokens.empty()) {
      out.push_back({"handler", std::string(tokens[0])});
    }
    // Later words (pc=, lr=, and whatever a fault line may grow) after it.
    for (size_t i = 1; i < tokens.size(); ++i) {
      for (const std::string_view key : {"pc", "lr"}) {
        // The size test demands at least one character after the equals sign, so a bare pc= gives
        // no field, and it keeps the index below in range.
        if (tokens[i].size() > key.size() + 1 && tokens[i].substr(0, key.size()) == key &&
            tokens[i][key.size()] == '=') {
          out.push_back({std::string(key), std::string(tokens[i].substr(key.size() + 1))});
        }
      }
    }
    return out;
  }
  return out;
}

}  // namespace vboard
