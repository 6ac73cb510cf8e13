// What a CI run asks of the timeline, judged line by line as the lines are
// printed in text format ("<ms> <channel> <payload>"). Patterns are
// ECMAScript regular expressions searched anywhere in the line, as grep does.
//
//   expect   each must match a line, in the order given: expectation n+1 is
//            looked for only in lines after the one that met expectation n,
//            so one line meets at most one expectation
//   fail-on  a matching line fails the run and ends it
//   until    a matching line ends the run (after it was checked against the
//            expectations); the run is not failed for never seeing it
//   a failed parameter check ("assert_failed" in a line) is a fail-on unless
//   allow_assert() was called
//
// Once the run was told to stop, later lines change nothing.
//
// A line is searched in its first kMatchedBytes only: std::regex recurses
// once per character it consumes, and a long serial burst under a pattern
// like ".*x" would overflow the stack. A verdict that fails says when lines
// were cut.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/timeline.hpp"

namespace vboard {

class Expectations {
 public:
  static constexpr size_t kMatchedBytes = 4096;

  // Each returns what is wrong with the pattern (a usage error), or "".
  std::string expect(std::string_view pattern);
  std::string fail_on(std::string_view pattern);
  std::string until(std::string_view pattern);
  void allow_assert() { assert_check_ = false; }

  // A line as printed; true when the run should stop now.
  bool feed(std::string_view line);
  bool feed(const Observation &o) { return feed(Timeline::format(o)); }
  bool stopped() const { return stopped_; }

  struct Verdict {
    bool ok = true;
    std::string reason;  // one line, when not ok
  };
  // At the end of the run.
  Verdict verdict() const;

 private:
  struct Pattern {
    std::string text;
    std::regex regex;
  };
  static std::string compile(std::string_view pattern, const char *option, std::vector<Pattern> &into);

  std::vector<Pattern> expects_, fail_ons_, untils_;
  bool assert_check_ = true;
  size_t met_ = 0;            // expectations met so far
  std::string last_met_line_;
  bool stopped_ = false;
  std::string stop_line_;     // the line that ended the run
  std::string failure_;       // why it failed, once it did
  size_t cut_lines_ = 0;      // lines longer than kMatchedBytes
};

}  // namespace vboard
