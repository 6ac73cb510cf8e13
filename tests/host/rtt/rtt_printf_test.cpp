// RTT kit formatter: conversions, flags, width, precision and malformed
// formats, each case printed to channel 0 and read back as a probe would.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "SEGGER_RTT.h"
#include "rtt_probe.h"

namespace {

struct Case {
  std::string format;
  std::string expected;
  std::function<int()> print;
};

template <typename... Args>
Case Fmt(const char *format, std::string expected, Args... args) {
  return {format, std::move(expected), [=] { return SEGGER_RTT_printf(0, format, args...); }};
}

void Check(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE("format \"" + c.format + "\"");
    SEGGER_RTT_Init();
    EXPECT_EQ(c.print(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(rtt_probe::Take(), c.expected);
  }
}

const std::string kAddressZeros(2 * sizeof(void *), '0');

TEST(RttPrintf, PlainText) {
  Check({
      Fmt("", ""),
      Fmt("hello\r\n", "hello\r\n"),
      Fmt("100%%", "100%"),
      Fmt("%%d", "%d"),
      Fmt("[%5%]", "[%]"),
  });
}

TEST(RttPrintf, Decimal) {
  Check({
      Fmt("%d", "0", 0),
      Fmt("%d", "42", 42),
      Fmt("%d", "-42", -42),
      Fmt("%d", "2147483647", INT_MAX),
      Fmt("%d", "-2147483648", INT_MIN),
      Fmt("%u", "0", 0u),
      Fmt("%u", "4294967295", UINT_MAX),
      Fmt("%u", "4294967295", -1),
      Fmt("recv Len:%d,data:%s\r\n", "recv Len:3,data:abc\r\n", 3, "abc"),
  });
}

TEST(RttPrintf, HexIsUpperCaseWithoutPrefix) {
  Check({
      Fmt("%x", "1AB", 0x1AB),
      Fmt("%X", "1AB", 0x1ab),
      Fmt("%x", "DEADBEEF", 0xDEADBEEFu),
      Fmt("%x", "FFFFFFFF", -1),
      Fmt("%x", "0", 0),
      Fmt("%#x", "123", 0x123),
      Fmt("%#x", "1AB", 0x1AB),
      Fmt("%#X", "0", 0),
      Fmt("%02X ", "0A ", 10),
      Fmt("%02X", "AB", 0xAB),
      Fmt("%02X", "123", 0x123),
  });
}

TEST(RttPrintf, FlagsWidthAndPrecisionOnNumbers) {
  Check({
      Fmt("%5d", "   42", 42),
      Fmt("%-5d|", "42   |", 42),
      Fmt("%05d", "00042", 42),
      Fmt("%05d", "-0042", -42),
      Fmt("%1d", "12345", 12345),
      Fmt("%+d", "+42", 42),
      Fmt("%+d", "-42", -42),
      Fmt("%+d", "+0", 0),
      Fmt("%+05d", "+0042", 42),
      Fmt("%+u", "42", 42u),
      Fmt("%+x", "2A", 42),
      Fmt("%-05d|", "42   |", 42),   // '-' wins over '0'
      Fmt("%0-5d|", "42   |", 42),
      Fmt("%.5d", "00042", 42),
      Fmt("%.3d", "-007", -7),
      Fmt("%.0d", "0", 0),          // always one digit
      Fmt("%.2d", "12345", 12345),
      Fmt("%8.3d", "     007", 7),
      Fmt("%08.3d", "     007", 7),  // '0' ignored with a precision
      Fmt("%-8.3d|", "007     |", 7),
      Fmt("%+.3d", "+007", 7),
      Fmt("%.4X", "00AB", 0xAB),
      Fmt("%6.4x", "  00AB", 0xAB),
      Fmt("%#06x", "0001AB", 0x1AB),
      Fmt("%010u", "4294967295", UINT_MAX),
  });
}

TEST(RttPrintf, CharactersAndStrings) {
  Check({
      Fmt("%c", "A", 'A'),
      Fmt("%c%c%c", "abc", 'a', 'b', 'c'),
      Fmt("%3c", "  A", 'A'),
      Fmt("%-3c|", "A  |", 'A'),
      Fmt("%03c", "  A", 'A'),   // strings and characters pad with spaces
      Fmt("%c", std::string(1, '\0'), 0),
      Fmt("%s", "abc", "abc"),
      Fmt("%s", "", ""),
      Fmt("%5s", "  abc", "abc"),
      Fmt("%-5s|", "abc  |", "abc"),
      Fmt("%05s", "   ab", "ab"),
      Fmt("%2s", "abcdef", "abcdef"),
      Fmt("%.1s", "abc", "abc"),  // precision does not cut strings
      Fmt("%s", "(null)", static_cast<const char *>(nullptr)),
      Fmt("%8s|", "  (null)|", static_cast<const char *>(nullptr)),
  });
}

// A precision from an argument bounds what a %s reads: text that need not
// be terminated (a received frame) is shown up to its first zero byte or
// that count; for numbers it is the digit count, and negative means none.
TEST(RttPrintf, ArgumentPrecisionBoundsAString) {
  static const char frame[5] = {'h', 'e', 'l', 'l', 'o'};  // not terminated
  static const char zero[5] = {'a', 'b', '\0', 'c', 'd'};
  Check({
      Fmt("%.*s|", "hel|", 3, frame),
      Fmt("%.*s|", "hello|", 5, frame),
      Fmt("%.*s|", "|", 0, frame),
      Fmt("%.*s|", "ab|", 5, zero),
      Fmt("%6.*s|", "   hel|", 3, frame),
      Fmt("%-6.*s|", "hel   |", 3, frame),
      Fmt("%.*s|", "abc|", -1, "abc"),
      Fmt("%.*s|", "(nu|", 3, static_cast<const char *>(nullptr)),
      Fmt("%.*d", "007", 3, 7),
      Fmt("%.*d|%d", "7|8", -4, 7, 8),
      Fmt("%.*X", std::string(254, '0') + "1", 1000, 1),  // capped as a written precision is
      Fmt("len = %d,data:%.*s\r\n", "len = 2,data:he\r\n", 2, 2, frame),
  });
}

// Literal text is copied in runs; a run that crosses the staging buffer's
// end is split there, and conversions around runs keep their place.
TEST(RttPrintf, LiteralRunsAcrossTheStagingBuffer) {
  const std::string run(300, 'x');
  const std::string format = run + "%d" + run.substr(0, 100) + "%%" + run.substr(0, 29);
  Check({
      Fmt(run.c_str(), run),
      Fmt(format.c_str(), run + "42" + run.substr(0, 100) + "%" + run.substr(0, 29), 42),
      Fmt((std::string(127, 'a') + "%c").c_str(), std::string(127, 'a') + "b", 'b'),
      Fmt((std::string(128, 'a') + "%c").c_str(), std::string(128, 'a') + "b", 'b'),
  });
}

TEST(RttPrintf, PointerIsFullWidthUpperCaseHex) {
  const std::string digits = kAddressZeros.substr(4);
  Check({
      Fmt("%p", digits + "ABCD", reinterpret_cast<void *>(0xABCD)),
      Fmt("%p", kAddressZeros, static_cast<void *>(nullptr)),
      Fmt("%-20p|", digits + "1234" + std::string(20 - kAddressZeros.size(), ' ') + "|",
          reinterpret_cast<void *>(0x1234)),
      Fmt("%20p", std::string(20 - kAddressZeros.size(), ' ') + digits + "1234",
          reinterpret_cast<void *>(0x1234)),
  });
}

TEST(RttPrintf, LengthModifiers) {
  Check({
      Fmt("%ld", "-5", -5L),
      Fmt("%lu", "7", 7UL),
      Fmt("%lx", "ABC", 0xABCUL),
      Fmt("%ld", "-2147483648", static_cast<long>(INT_MIN)),
      Fmt("%ld", std::to_string(LONG_MIN), LONG_MIN),  // INT_MIN on the target
      Fmt("%lu", std::to_string(ULONG_MAX), ULONG_MAX),  // longest digit string
      Fmt("%hd", "-3", static_cast<short>(-3)),
      Fmt("%hu", "65535", static_cast<unsigned short>(65535)),
      Fmt("%hhx", "FF", static_cast<unsigned char>(0xFF)),
      Fmt("%08lX", "0000ABCD", 0xABCDUL),
  });
}

// Outside the set: nothing is printed and no argument is taken.
TEST(RttPrintf, UnknownConversionsPrintNothing) {
  Check({
      Fmt("a%qb", "ab"),
      Fmt("%q%d", "5", 5),
      Fmt("[%5q]", "[]"),
      Fmt("%f|%d", "|7", 7),
      Fmt("%zd", "d"),  // 'z' is not a modifier here
  });
}

TEST(RttPrintf, FormatsEndingInsideAConversion) {
  Check({
      Fmt("abc%", "abc"),
      Fmt("abc%-05", "abc"),
      Fmt("abc%5.", "abc"),
      Fmt("abc%l", "abc"),
      Fmt("abc%#", "abc"),
  });
}

// Fields are capped at 255 characters so a bad width cannot stall the
// caller or flood the trace.
TEST(RttPrintf, HugeWidthAndPrecisionAreCapped) {
  Check({
      Fmt("%999999999d", std::string(254, ' ') + "1", 1),
      Fmt("%4294967297d", std::string(254, ' ') + "1", 1),
      Fmt("%-300d|", "1" + std::string(254, ' ') + "|", 1),
      Fmt("%.300d", std::string(254, '0') + "1", 1),
      Fmt("%300s", std::string(253, ' ') + "ab", "ab"),
      Fmt("%255d", std::string(254, ' ') + "1", 1),
      Fmt("%254d", std::string(253, ' ') + "1", 1),
  });
}

}  // namespace
