// CAN logs in candump's format: written, read back, refused when
// malformed, scheduled for replay, and read by can-utils when present.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "vboard/observe/candump_log.hpp"

namespace {

using ::testing::HasSubstr;
using vboard::CandumpRecord;
using vboard::CanFrame;
using vboard::Picos;

// Picos counts picoseconds, so a millisecond is 10^9 of them and a microsecond, the finest step a
// log line shows, is 1'000'000. The expected times below rest on these two factors.
constexpr Picos kMs = 1'000'000'000;

// value() takes the frame out of the parse result without a check of its own, so tests pass only
// text that is meant to parse.
CanFrame frame(const char *candump) { return vboard::parse_candump(candump).value(); }

// Seconds are padded to ten digits and the fraction to six. The second case shows that the time is
// cut to microseconds, not rounded: 1'234'567'891'999 ps is 1.234567891999 s and prints as
// 1.234567.
TEST(CandumpLog, LinesAsCandumpWritesThem) {
  struct Case {
    Picos time;
    const char *frame;
    std::string_view interface;
    // Whole seconds added to the time before printing: 12 ms on a base of 1'700'000'000 prints as
    // 1700000000.012000.
    uint64_t base;
    const char *line;
  } cases[] = {
      {0, "123#0102", vboard::kCandumpInterface, 0, "(0000000000.000000) vcan0 123#0102"},
      {1'234'567'891'999, "12345678#", "vcan0", 0, "(0000000001.234567) vcan0 12345678#"},
      {12 * kMs, "7FF#R3", "can0", 0, "(0000000000.012000) can0 7FF#R3"},
      {12 * kMs, "001#0102030405060708_C", "vcan0", 1'700'000'000, "(1700000000.012000) vcan0 001#0102030405060708_C"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vboard::candump_log_line(c.time, frame(c.frame), c.interface, c.base), c.line);
  }
}

TEST(CandumpLog, WrittenLogReadsBack) {
  // The times are whole microseconds, 5 ms, 5.123 ms and 2.5 s, because a finer part would be lost
  // in the log and the exact comparison below would fail.
  const std::vector<std::pair<Picos, CanFrame>> frames = {
      {5 * kMs, frame("123#0102")},
      {5 * kMs + 123'000'000, frame("1FFFFFFF#R8")},
      {2'500 * kMs, frame("000#0102030405060708_F")},
  };
  std::stringstream log;
  for (const auto &[t, f] : frames) {
    // Interface and base are left to their defaults. The times can only come back equal if the
    // default base is zero.
    log << vboard::candump_log_line(t, f) << '\n';
  }
  std::vector<CandumpRecord> records;
  ASSERT_EQ(vboard::read_candump_log(log, records), "");
  ASSERT_EQ(records.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // Microseconds are scaled back to picoseconds: the second record holds 5'123, which gives
    // 5'123'000'000.
    EXPECT_EQ(records[i].micros * 1'000'000, frames[i].first);
    EXPECT_EQ(records[i].frame, frames[i].second);
    EXPECT_EQ(records[i].interface, "vcan0");
    // Line numbers start at 1, while the index starts at 0.
    EXPECT_EQ(records[i].line, i + 1);
  }
}

// The fraction is read by its decimal places, so 1.5 is 1'500'000 microseconds, and digits past
// the sixth are dropped: 3.123456789 becomes 3'123'456. Leading blanks, tabs, runs of spaces and a
// trailing carriage return do no harm.
TEST(CandumpLog, AcceptsWhatCanUtilsWrites) {
  struct Case {
    const char *line;
    uint64_t micros;
    const char *interface;
    const char *frame;
  } cases[] = {
      {"(1700000000.123456) can0 123#0102030405060708", 1'700'000'000'123'456, "can0", "123#0102030405060708"},
      {"(1.5) vcan0 123#01", 1'500'000, "vcan0", "123#01"},
      {"  (0000000002.000001)\tvcan0   123#01.02  \r", 2'000'001, "vcan0", "123#0102"},
      {"(3.123456789) vcan0 123#R", 3'123'456, "vcan0", "123#R"},
  };
  for (const Case &c : cases) {
    // A new record for each case, so that no field left by the case before can satisfy a check.
    CandumpRecord r;
    EXPECT_EQ(vboard::parse_candump_log_line(c.line, r), "") << c.line;
    EXPECT_EQ(r.micros, c.micros) << c.line;
    EXPECT_EQ(r.interface, c.interface);
    // Frames are compared after parsing, not as text, which lets 123#01.02 equal 123#0102.
    EXPECT_EQ(r.frame, frame(c.frame)) << c.line;
  }
}

TEST(CandumpLog, MalformedLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char *line;
    // A part of the message that sets this refusal apart from the others; the line number is
    // checked separately.
    const char *says;
  } cases[] = {
      {"vcan0 123#01", "expected a time stamp"},
      {"# comment", "expected a time stamp"},
      {"(1.5 vcan0 123#01", "no closing parenthesis"},
      {"(1,5) vcan0 123#01", "'1,5' is not seconds with decimals"},
      {"(1) vcan0 123#01", "'1' is not seconds with decimals"},
      {"(.5) vcan0 123#01", "not seconds with decimals"},
      {"(1.1234567890) vcan0 123#01", "not seconds with decimals"},
      {"(1234567890123.0) vcan0 123#01", "too large"},
      {"(1.5)vcan0 123#01", "expected an interface name"},
      {"(1.5) vcan0", "expected an interface name and a frame"},
      {"(1.5) vcan0 123#01 R", "unexpected text after the frame: 'R'"},
      {"(1.5) vcan0 123##0112", "CAN FD"},
      {"(1.5) vcan0 800#01", "'800#01' is not a CAN frame"},
      {"(1.5) vcan0 123#012", "is not a CAN frame"},
      {"(1.5) vcan0 123#010203040506070809", "is not a CAN frame"},
  };
  for (const Case &c : cases) {
    std::stringstream log;
    log << "(0.000001) vcan0 123#01\n\n" << c.line << "\n(9.0) vcan0 123#01\n";
    std::vector<CandumpRecord> records;
    const std::string error = vboard::read_candump_log(log, records);
    EXPECT_THAT(error, ::testing::StartsWith("line 3: ")) << c.line;
    EXPECT_THAT(error, HasSubstr(c.says)) << c.line;
    EXPECT_EQ(records.size(), 1u);  // what came before the bad line
  }
}

TEST(CanReplay, StampsAsVirtualTimeOrFromTheFirstFrame) {
  // Two frames share the stamp of 10 ms: equal times are accepted, only a step back is refused.
  std::stringstream log("(0000000000.010000) vcan0 123#01\n(0000000000.010000) vcan0 124#02\n"
                        "(0000000000.250000) vcan0 125#03\n");
  std::vector<CandumpRecord> records;
  ASSERT_EQ(vboard::read_candump_log(log, records), "");
  std::vector<vboard::CanReplayFrame> frames;
  // With default timing a stamp is taken as the virtual time itself, so 0.010000 s becomes 10 ms.
  ASSERT_EQ(vboard::schedule_can_replay(records, {}, frames), "");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].at, 10 * kMs);
  EXPECT_EQ(frames[1].at, 10 * kMs);
  EXPECT_EQ(frames[2].at, 250 * kMs);
  EXPECT_EQ(frames[2].frame, frame("125#03"));

  // Emptied so that the indices below can only mean frames of the second schedule.
  frames.clear();
  // Each time is the start plus the distance from the first stamp: 100 ms + (250 ms - 10 ms) = 340
  // ms for the last frame.
  ASSERT_EQ(vboard::schedule_can_replay(records, {.from_first = true, .start = 100 * kMs}, frames), "");
  EXPECT_EQ(frames[0].at, 100 * kMs);
  EXPECT_EQ(frames[2].at, 340 * kMs);
}

TEST(CanReplay, RefusesTimeGoingBackAndStampsBeyondTheClock) {
  // Returns the scheduler's error, empty on success. The read is checked with EXPECT because
  // gtest's ASSERT macros return void and cannot stand in a lambda that returns a string.
  const auto schedule = [](const char *text, vboard::CanReplayTiming timing) {
    std::stringstream log(text);
    std::vector<CandumpRecord> records;
    EXPECT_EQ(vboard::read_candump_log(log, records), "");
    std::vector<vboard::CanReplayFrame> frames;
    return vboard::schedule_can_replay(records, timing, frames);
  };
  // One microsecond back is enough to be refused.
  EXPECT_EQ(schedule("(2.0) vcan0 123#01\n(1.999999) vcan0 123#01\n", {}),
            "line 2: time 1.999999 comes before the 2.000000 of the line before");
  // A capture from a real bus, stamped with wall-clock time.
  const char *capture = "(1700000000.500000) can0 123#01\n(1700000001.000000) can0 123#02\n";
  EXPECT_THAT(schedule(capture, {}), HasSubstr("line 1: time 1700000000.500000 s is beyond the virtual clock"));
  // The same capture is accepted here because only the half second between its frames counts, not
  // the wall-clock stamps.
  EXPECT_EQ(schedule(capture, {.from_first = true, .start = 0}), "");
}

// can-utils' converter to Vector's ASC format reads the log.
TEST(CandumpLog, Log2ascReadsTheLog) {
  if (std::system("command -v log2asc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "log2asc (can-utils) is not installed";
  }
  const auto convert = [](uint64_t base) {
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "vboard_can_" + std::to_string(getpid()) + ".log";
    {
      // The stream lives in its own block so that the log is flushed and closed before log2asc
      // opens it.
      std::ofstream log(path);
      log << vboard::candump_log_line(12 * kMs, frame("123#0102"), "vcan0", base) << '\n'
          << vboard::candump_log_line(12 * kMs + 250'000'000, frame("12345678#R2"), "vcan0", base) << '\n'
          << vboard::candump_log_line(1500 * kMs, frame("7FF#0102030405060708"), "vcan0", base) << '\n';
    }
    std::string out;
    // If the pipe cannot be opened, the output stays empty and the substring checks below fail.
    if (FILE *pipe = popen(("log2asc -I '" + path + "' vcan0").c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
      EXPECT_EQ(pclose(pipe), 0);
    }
    std::filesystem::remove(path);
    return out;
  };
  // Stamped since reset, every frame converts. (log2asc starts its output
  // anew for each stamp under one second, so its times are relative only
  // from there on.)
  const std::string since_reset = convert(0);
  EXPECT_THAT(since_reset, HasSubstr(" 123             Rx   d 2 01 02\n"));
  EXPECT_THAT(since_reset, HasSubstr(" 12345678x       Rx   r 2\n"));
  EXPECT_THAT(since_reset, HasSubstr(" 7FF             Rx   d 8 01 02 03 04 05 06 07 08\n"));
  // On a wall-clock base the gaps between frames come out exactly.
  const std::string on_base = convert(1'700'000'000);
  // Times count from the first frame: 12.25 ms - 12 ms gives 0.000250, and 1500 ms - 12 ms gives
  // 1.488000.
  EXPECT_THAT(on_base, HasSubstr("   0.000000 1  123             Rx   d 2 01 02\n"));
  EXPECT_THAT(on_base, HasSubstr("   0.000250 1  12345678x       Rx   r 2\n"));
  EXPECT_THAT(on_base, HasSubstr("   1.488000 1  7FF             Rx   d 8 01 02 03 04 05 06 07 08\n"));
}

}  // namespace
