// Scenario files: the options of `vboard run` kept in a file beside the
// tests, in a small part of TOML:
//
//   # key 1 sends a frame
//   image = "build/kestrel/kestrel.elf"
//   for = 2.5
//   press = ["1@2000+100"]
//   expect = ['rtt "Init finished', 'can board 123#0102030405060708']
//   show-inputs = true
//
// One `key = value` a line (an array may span lines); keys are the long
// options without their dashes, plus `image`; values are strings in double
// quotes (with TOML's escapes: \" \\ \n \t \r \b \f \uXXXX \UXXXXXXXX) or in
// single quotes (taken as written, the form for regular expressions), bare
// numbers and true/false, or arrays of these for options that repeat. '#'
// outside a string starts a comment. A `[run]` table header may precede the
// keys. Anything else (other tables, multi-line strings, dates, inline
// tables, a key given twice) is refused with its line number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

struct ScenarioItem {
  std::string key;
  std::vector<std::string> values;  // one for a plain value
  bool array = false;
  size_t line = 0;  // 1-based, for messages
};

// Empty on success, else "line N: what is wrong"; `out` then holds the
// items before that line.
std::string parse_scenario(std::string_view text, std::vector<ScenarioItem> &out);

}  // namespace vboard
