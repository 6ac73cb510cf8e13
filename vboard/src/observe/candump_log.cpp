/*
 * Converts CAN frames to candump log lines and back, and turns a parsed capture into frames with
 * replay times on the virtual clock. read_candump_log cuts a stream into lines,
 * parse_candump_log_line turns a line into a record in whole microseconds, and schedule_can_replay
 * scales those to Picos. These three return an empty string on success and a message otherwise.
 * The stream reader and the scheduler append as they go, so after an error the output still holds
 * the entries from before the bad line.
 */
#include "vboard/observe/candump_log.hpp"

#include <cstdio>
#include <limits>

namespace vboard {

namespace {

constexpr uint64_t kMicrosPerSecond = 1'000'000;
constexpr Picos kPicosPerMicro = 1'000'000;
// Seconds digits accepted in a stamp: wall-clock stamps have 10; more than
// 12 would not fit the microsecond count.
constexpr size_t kMaxSecondsDigits = 12;

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips '\r' as well as blanks, so lines from a CRLF file parse like any other. The result is a
// view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes the token off the front of rest and leaves the blank that ended it. An empty result means
// only blanks were left, which callers use to detect a missing part.
std::string_view next_token(std::string_view &rest) {
  while (!rest.empty() && is_space(rest.front())) {
    rest.remove_prefix(1);
  }
  size_t n = 0;
  while (n < rest.size() && !is_space(rest[n])) {
    ++n;
  }
  const std::string_view token = rest.substr(0, n);
  rest.remove_prefix(n);
  return token;
}

std::string seconds_text(uint64_t micros) {
  char buf[48];
  // The six-digit padding keeps the decimals in place: 1000005 microseconds gives 1.000005, not
  // 1.5.
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(micros / kMicrosPerSecond),
                static_cast<unsigned long long>(micros % kMicrosPerSecond));
  return buf;
}

}  // namespace

std::string candump_log_line(Picos time, const CanFrame &frame, std::string_view interface, uint64_t base_seconds) {
  // Integer division drops what lies below a microsecond. With a base of 0, a time of
  // 1'234'567'000'000 ps becomes 1'234'567 microseconds and prints as (0000000001.234567).
  const uint64_t micros = time / kPicosPerMicro;
  char stamp[48];
  // candump's own layout: ten digits of seconds, six of microseconds.
  std::snprintf(stamp, sizeof stamp, "(%010llu.%06llu) ",
                static_cast<unsigned long long>(base_seconds + micros / kMicrosPerSecond),
                static_cast<unsigned long long>(micros % kMicrosPerSecond));
  std::string out = stamp;
  out += interface;
  out += ' ';
  out += to_candump(frame);
  return out;
}

std::string parse_candump_log_line(std::string_view line, CandumpRecord &out) {
  std::string_view rest = trim(line);
  if (rest.empty() || rest.front() != '(') {
    return "expected a time stamp in parentheses, like (0000000001.234567)";
  }
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) {
    return "the time stamp has no closing parenthesis";
  }
  const std::string_view stamp = rest.substr(1, close - 1);
  rest.remove_prefix(close + 1);
  const size_t dot = stamp.find('.');
  // Without a dot this takes the whole stamp and fraction stays empty, so the check below rejects
  // it.
  const std::string_view whole = stamp.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : stamp.substr(dot + 1);
  bool digits_only = !whole.empty() && !fraction.empty() && fraction.size() <= 9;
  for (const char c : whole) {
    digits_only = digits_only && is_digit(c);
  }
  for (const char c : fraction) {
    digits_only = digits_only && is_digit(c);
  }
  if (!digits_only) {
    return "the time stamp '" + std::string(stamp) + "' is not seconds with decimals";
  }
  // Leading zeros do not count toward the digit limit. Stopping one short of the end keeps a digit
  // for an all-zero stamp.
  size_t first_nonzero = 0;
  while (first_nonzero + 1 < whole.size() && whole[first_nonzero] == '0') {
    ++first_nonzero;
  }
  if (whole.size() - first_nonzero > kMaxSecondsDigits) {
    return "the time stamp '" + std::string(stamp) + "' is too large";
  }
  uint64_t micros = 0;
  for (const char c : whole.substr(first_nonzero)) {
    micros = micros * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t sub = 0;
  // A short fraction is filled with zeros on the right: .5 gives 500000, while .1234567 gives
  // 123456.
  for (size_t i = 0; i < 6; ++i) {  // digits past the microsecond are dropped
    sub = sub * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0u);
  }
  micros = micros * kMicrosPerSecond + sub;

  // next_token would accept a name glued to the parenthesis, so the blank is checked for here.
  if (rest.empty() || !is_space(rest.front())) {
    return "expected an interface name after the time stamp";
  }
  const std::string_view interface = next_token(rest);
  const std::string_view frame_text = next_token(rest);
  if (interface.empty() || frame_text.empty()) {
    return "expected an interface name and a frame after the time stamp";
  }
  if (!trim(rest).empty()) {
    return "unexpected text after the frame: '" + std::string(trim(rest)) + "'";
  }
  // Tested before parse_candump so that an FD frame gets its own message instead of the general
  // notation error.
  if (frame_text.find("##") != std::string_view::npos) {
    return "'" + std::string(frame_text) + "' is a CAN FD frame; the bus carries classic CAN only";
  }
  const auto frame = parse_candump(frame_text);
  if (!frame) {
    return "'" + std::string(frame_text) + "' is not a CAN frame in candump notation (like 123#0102)";
  }
  // The record is filled only after every check has passed, so a rejected line leaves it
  // untouched.
  out.micros = micros;
  out.interface = std::string(interface);
  out.frame = *frame;
  return {};
}

std::string read_candump_log(std::istream &in, std::vector<CandumpRecord> &out) {
  std::string text;
  size_t number = 0;
  while (std::getline(in, text)) {
    // Blank lines are counted too, so the number in a message matches the line in the file.
    ++number;
    if (trim(text).empty()) {
      continue;
    }
    CandumpRecord record;
    const std::string error = parse_candump_log_line(text, record);
    if (!error.empty()) {
      return "line " + std::to_string(number) + ": " + error;
    }
    record.line = number;
    out.push_back(std::move(record));
  }
  // getline also ends the loop at a normal end of file; only the bad state is reported as a read
  // error.
  if (in.bad()) {
    return "read error after line " + std::to_string(number);
  }
  return {};
}

// Stamps may repeat but not go back. With from_first the first record lands on timing.start and
// the rest keep their distance from it; otherwise stamps are absolute and timing.start is not
// used.
std::string schedule_can_replay(const std::vector<CandumpRecord> &records, CanReplayTiming timing,
                                std::vector<CanReplayFrame> &out) {
  constexpr Picos kMaxPicos = std::numeric_limits<Picos>::max();
  const uint64_t first = records.empty() ? 0 : records.front().micros;
  uint64_t previous = first;
  for (const CandumpRecord &r : records) {
    const std::string where = "line " + std::to_string(r.line) + ": ";
    if (r.micros < previous) {
      return where + "time " + seconds_text(r.micros) + " comes before the " + seconds_text(previous) +
             " of the line before";
    }
    previous = r.micros;
    const uint64_t offset = timing.from_first ? r.micros - first : r.micros;
    const Picos base = timing.from_first ? timing.start : 0;
    // Dividing the room left, rather than multiplying the offset, tests the range without
    // overflowing. It guarantees that base + offset * kPicosPerMicro below fits in Picos.
    if (offset > (kMaxPicos - base) / kPicosPerMicro) {
      return where + "time " + seconds_text(r.micros) +
             " s is beyond the virtual clock; a capture stamped with wall-clock time is replayed from its first frame";
    }
    out.push_back(CanReplayFrame{base + offset * kPicosPerMicro, r.frame});
  }
  return {};
}

}  // namespace vboard
