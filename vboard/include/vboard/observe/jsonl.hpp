// The timeline as JSON lines: one object per observation, keys in this
// order: time_ns (virtual time, truncated to the nanosecond), channel, the
// observation's fields (fields.hpp), and payload (the text format's, so that
// nothing is lost for channels without fields):
//
//   {"time_ns":12000000,"channel":"led1","state":"on","payload":"on"}
//
// Text is bytes: every byte is written as the code point of the same value
// (ISO 8859-1), so any byte sequence gives valid JSON and a reader gets the
// bytes back exactly by encoding the string as Latin-1. Bytes outside
// printable ASCII are \u00XX escapes, so each line is plain ASCII. (Passing
// valid UTF-8 through and escaping only the rest would make "\u00e9" mean
// either the byte 0xE9 or the character é.)
#pragma once

#include <string>
#include <string_view>

#include "vboard/timeline.hpp"

namespace vboard {

// A JSON string literal, quotes included, of bytes as above.
std::string json_quote_bytes(std::string_view bytes);

// One line, without its newline.
std::string to_json_line(const Observation &o);

}  // namespace vboard
