/*
 * Judges a run line by line against three lists of regular expressions: those to be met in order,
 * those that fail the run and those that end it. feed returns true once the run can stop, and
 * verdict turns the state it left into a pass or a reason. A failure or a stop line latches, so
 * later lines change nothing.
 */
#include "vboard/observe/expectations.hpp"

namespace vboard {

namespace {

// What the firmware's parameter check prints when it fails.
constexpr std::string_view kAssertMark = "assert_failed";
// Lines quoted in a verdict are cut to keep the reason one readable line.
constexpr size_t kQuotedBytes = 200;

std::string quoted(std::string_view line) {
  return line.size() <= kQuotedBytes ? std::string(line) : std::string(line.substr(0, kQuotedBytes)) + "...";
}

}  // namespace

// The regex is built before push_back stores anything, so a bad pattern leaves the list as it was.
std::string Expectations::compile(std::string_view pattern, const char *option, std::vector<Pattern> &into) {
  try {
    into.push_back(Pattern{std::string(pattern), std::regex(pattern.begin(), pattern.end(), std::regex::ECMAScript)});
  } catch (const std::regex_error &e) {
    return std::string(option) + ": '" + std::string(pattern) + "' is not a valid regular expression: " + e.what();
  }
  return {};
}

std::string Expectations::expect(std::string_view pattern) { return compile(pattern, "--expect", expects_); }
std::string Expectations::fail_on(std::string_view pattern) { return compile(pattern, "--fail-on", fail_ons_); }
std::string Expectations::until(std::string_view pattern) { return compile(pattern, "--until", untils_); }

bool Expectations::feed(std::string_view line) {
  if (stopped_) {
    return true;
  }
  // A plain search, not a regular expression: the whole line.
  const bool assert_line = assert_check_ && line.find(kAssertMark) != std::string_view::npos;
  // The assert search above has already seen the full line; the patterns see only this first part.
  // The count lets the verdict mention it.
  if (line.size() > kMatchedBytes) {
    line = line.substr(0, kMatchedBytes);
    ++cut_lines_;
  }
  const auto matches = [&](const Pattern &p) { return std::regex_search(line.begin(), line.end(), p.regex); };
  // Failures come first, so a line that matches both --fail-on and --until fails the run.
  for (const Pattern &p : fail_ons_) {
    if (matches(p)) {
      failure_ = "a line matched --fail-on '" + p.text + "': " + quoted(line);
      stopped_ = true;
      return true;
    }
  }
  if (assert_line) {
    failure_ = "a parameter check failed (--allow-assert lets the run go on): " + quoted(line);
    stopped_ = true;
    return true;
  }
  // A line meets at most one expectation: if it matches both the first and the second, the second
  // still needs a later line. Running before the --until check lets the stopping line meet one
  // too.
  if (met_ < expects_.size() && matches(expects_[met_])) {
    ++met_;
    last_met_line_ = quoted(line);
  }
  for (const Pattern &p : untils_) {
    if (matches(p)) {
      stop_line_ = quoted(line);
      stopped_ = true;
      return true;
    }
  }
  return false;
}

Expectations::Verdict Expectations::verdict() const {
  if (!failure_.empty()) {
    return {false, failure_};
  }
  if (met_ < expects_.size()) {
    // met_ is the index of the first unmet pattern, so with one of three met this reads (2 of 3).
    std::string reason = "--expect '" + expects_[met_].text + "' (" + std::to_string(met_ + 1) + " of " +
                         std::to_string(expects_.size()) + ") was not met";
    if (met_ > 0) {
      reason += " after the line '" + last_met_line_ + "'";
    }
    reason += stop_line_.empty() ? " by the end of the run" : " before the --until line '" + stop_line_ + "'";
    if (cut_lines_ > 0) {
      reason += " (lines searched in their first " + std::to_string(kMatchedBytes) +
                " bytes only: " + std::to_string(cut_lines_) + ")";
    }
    return {false, reason};
  }
  return {};
}

}  // namespace vboard
