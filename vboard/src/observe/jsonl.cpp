/*
 * Writes an observation as one JSON object without a trailing newline: time and channel first,
 * then the fields found in the payload, then the payload itself. Strings are escaped byte by byte,
 * so the output is plain ASCII.
 */
#include "vboard/observe/jsonl.hpp"

#include <cstdio>

#include "vboard/observe/fields.hpp"

namespace vboard {

std::string json_quote_bytes(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);  // the code point of the byte's value
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

std::string to_json_line(const Observation &o) {
  // Picoseconds are cut to whole nanoseconds, so 1999 gives 1.
  std::string out = "{\"time_ns\":" + std::to_string(o.time / 1000u) + ",\"channel\":" + json_quote_bytes(o.channel);
  for (const ObservedField &field : observation_fields(o)) {
    out += ',' + json_quote_bytes(field.key) + ':';
    if (const auto *text = std::get_if<std::string>(&field.value)) {
      out += json_quote_bytes(*text);
    } else if (const auto *number = std::get_if<int64_t>(&field.value)) {
      out += std::to_string(*number);
    } else {
      // std::get throws if the value is not a bool, so a new value type needs its own branch
      // before this one.
      out += std::get<bool>(field.value) ? "true" : "false";
    }
  }
  out += ",\"payload\":" + json_quote_bytes(o.payload) + '}';
  return out;
}

}  // namespace vboard
