// The timeline's formats: C-escaped strings, millisecond stamps.
#include <gmock/gmock.h>

#include "vboard/timeline.hpp"

namespace {

using vboard::c_quote;
using vboard::c_unescape;

TEST(CQuote, EscapesWhatAStringLiteralNeeds) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t\a\b\f\v", "\"\\r\\n\\t\\a\\b\\f\\v\""},
      {std::string("\0\x01\x7f\xff", 4), "\"\\000\\001\\177\\377\""},
      {std::string("\x01") + "7", "\"\\0017\""},  // three digits, so the 7 stays a 7
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c_quote(c.in), c.out);
    std::string back;
    // c_unescape expects the text without its enclosing quotes, so the first and last characters
    // are cut off before the round trip.
    ASSERT_TRUE(c_unescape(c.out.substr(1, c.out.size() - 2), back)) << c.out;
    EXPECT_EQ(back, c.in);
  }
}

TEST(CUnescape, AcceptsHexAndRejectsBrokenEscapes) {
  std::string out;
  ASSERT_TRUE(c_unescape("a\\x41\\x4a\\n", out));
  EXPECT_EQ(out, "aAJ\n");
  // In order: a backslash with nothing after it, an unknown letter, \x without a digit, and octal
  // 400, which is 256 and does not fit a byte.
  for (const char *bad : {"\\", "\\q", "\\x", "\\400"}) {
    EXPECT_FALSE(c_unescape(bad, out)) << bad;
  }
}

TEST(FormatMs, TruncatesToTheMicrosecond) {
  EXPECT_EQ(vboard::format_ms(0), "0.000");
  // Times are in picoseconds, so a microsecond is 1'000'000. One picosecond less must still print
  // 0.000, where rounding would give 0.001.
  EXPECT_EQ(vboard::format_ms(999'999), "0.000");
  EXPECT_EQ(vboard::format_ms(1'000'000), "0.001");
  EXPECT_EQ(vboard::format_ms(1'234'567'890), "1.234");
  EXPECT_EQ(vboard::format_ms(10'000'000'000'000), "10000.000");
}

TEST(Timeline, KeepsOrderAndFiltersByChannel) {
  vboard::Timeline t;
  std::vector<std::string> heard;
  // The listener is called as each line is emitted, so heard also records the order across
  // channels.
  t.listen([&](const vboard::Observation &o) { heard.push_back(vboard::Timeline::format(o)); });
  // The third argument is the payload as printed, here already quoted; the fourth is the bare
  // text.
  t.emit(1'000'000'000, "rtt", "\"a\"", "a");
  t.emit(2'500'000'000, "led1", "on");
  t.emit(3'000'000'000, "rtt", "\"b\"", "b");
  EXPECT_THAT(heard, ::testing::ElementsAre("1.000 rtt \"a\"", "2.500 led1 on", "3.000 rtt \"b\""));
  EXPECT_THAT(t.payloads("rtt"), ::testing::ElementsAre("\"a\"", "\"b\""));
  EXPECT_EQ(t.on("led1").size(), 1u);
  EXPECT_TRUE(t.on("can").empty());
}

}  // namespace
