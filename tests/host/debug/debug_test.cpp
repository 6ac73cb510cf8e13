// Debug console with the RTT binding: HexPrint and DebugRecvTask output as a
// probe reads it from up channel 0, input typed into down channel 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "debug.h"
#include "rtt_probe.h"

namespace {

namespace probe = rtt_probe;

std::vector<uint8_t> Bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 37 + 5);  // every digit shows up
  }
  return bytes;
}

// "XX " for each byte in [from, to).
std::string Groups(const std::vector<uint8_t> &bytes, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    char group[4];
    std::snprintf(group, sizeof(group), "%02X ", bytes[i]);
    text += group;
  }
  return text;
}

class Debug : public ::testing::Test {
 protected:
  void SetUp() override { DebugInit(); }
};

TEST_F(Debug, HexPrint) {
  const std::vector<uint8_t> three = {0x01, 0xAB, 0xFF};
  const std::vector<uint8_t> b100 = Bytes(100);
  const std::vector<uint8_t> b250 = Bytes(250);
  struct Case {
    const char *name;
    const uint8_t *buf;
    uint16_t length;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", three.data(), 0, "\n"},
      {"empty, null buffer", nullptr, 0, "\n"},
      {"three bytes", three.data(), 3, "01 AB FF \n"},
      {"100 bytes end in an empty line", b100.data(), 100, Groups(b100, 0, 100) + "\n\n"},
      {"250 bytes", b250.data(), 250,
       Groups(b250, 0, 100) + "\n" + Groups(b250, 100, 200) + "\n" + Groups(b250, 200, 250) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DebugInit();
    HexPrint(c.buf, c.length);
    EXPECT_EQ(probe::Take(), c.expected);
  }
}

// No probe draining: each group is a print of its own, kept or dropped whole.
TEST_F(Debug, HexPrintIntoAFullTraceDropsWholeGroups) {
  const std::string filler(BUFFER_SIZE_UP - 1 - 5, '.');
  ASSERT_EQ(SEGGER_RTT_Write(0, filler.data(), filler.size()), filler.size());
  const uint8_t bytes[] = {0x01, 0x02, 0x03};
  HexPrint(bytes, 3);
  EXPECT_EQ(probe::Take(), filler + "01 \n");
}

TEST_F(Debug, DebugRecvTaskTracesEachInputOnce) {
  struct Case {
    const char *name;
    std::string input;
    std::string expected;
  };
  const std::string full(BUFFER_SIZE_DOWN - 1, 'x');
  const Case cases[] = {
      {"nothing typed", "", ""},
      {"abc", "abc", "recv Len:3,data:abc\r\n"},
      {"zero byte inside", std::string("ab\0cd", 5), "recv Len:5,data:ab\r\n"},
      {"zero byte only", std::string(1, '\0'), "recv Len:1,data:\r\n"},
      {"full down buffer", full, "recv Len:63,data:" + full + "\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DebugInit();
    ASSERT_EQ(probe::Type(c.input), c.input.size());
    DebugRecvTask();
    EXPECT_EQ(probe::Take(), c.expected);
    DebugRecvTask();
    EXPECT_EQ(probe::Take(), "") << "second call";
  }
}

// Input arriving faster than the super-loop drains it is traced in pieces,
// the later one across the end of the down ring.
TEST_F(Debug, DebugRecvTaskTracesInputInPieces) {
  const std::string first(BUFFER_SIZE_DOWN - 1, 'a');
  ASSERT_EQ(probe::Type(first), first.size());
  EXPECT_EQ(probe::Type("hello"), 0u) << "down buffer full";
  DebugRecvTask();
  ASSERT_EQ(probe::Type("hello"), 5u);
  DebugRecvTask();
  EXPECT_EQ(probe::Take(), "recv Len:63,data:" + first + "\r\nrecv Len:5,data:hello\r\n");
}

}  // namespace
