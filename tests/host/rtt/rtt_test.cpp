// RTT kit: control block as a probe sees it, ring buffers, skip mode, the
// printf pieces, console input and the lock, all read back through the
// control block the way a probe reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "SEGGER_RTT.h"
#include "rtt_probe.h"

namespace {

namespace probe = rtt_probe;
using probe::Dir;

constexpr unsigned kUpCapacity = BUFFER_SIZE_UP - 1;
constexpr unsigned kDownCapacity = BUFFER_SIZE_DOWN - 1;
constexpr char kId[probe::kIdSize] = "SEGGER RTT";

// Distinct, position-dependent bytes so that order and wrap faults show.
std::string Pattern(size_t length, char first = 'a') {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back(static_cast<char>(first + i % 26));
  }
  return text;
}

unsigned Write(const std::string &text, unsigned index = 0) {
  return SEGGER_RTT_Write(index, text.data(), static_cast<unsigned>(text.size()));
}

// Moves the up ring's offsets to `offset` with nothing pending.
void MoveUpTo(unsigned offset) {
  ASSERT_EQ(Write(Pattern(offset)), offset);
  probe::Take();
}

size_t Count(const unsigned char *begin, size_t size, const char *what, size_t whatSize) {
  size_t found = 0;
  for (size_t i = 0; i + whatSize <= size; ++i) {
    found += std::memcmp(begin + i, what, whatSize) == 0 ? 1 : 0;
  }
  return found;
}

// What the lock hook saw each time the kit took the lock.
struct LockLog {
  std::vector<uint32_t> basepri;
  std::vector<uint32_t> upWrOff;
};
LockLog lockLog;
void RecordLock() {
  lockLog.basepri.push_back(rtt_host::basepri);
  lockLog.upWrOff.push_back(probe::Up().wrOff);
}

class Rtt : public ::testing::Test {
 protected:
  void SetUp() override {
    rtt_host::basepri = 0;
    rtt_host::onLocked = nullptr;
    lockLog = {};
    SEGGER_RTT_Init();
  }
  void TearDown() override { rtt_host::onLocked = nullptr; }
};

// ------------------------------------------------------------ control block

TEST_F(Rtt, ControlBlockHasTheLayoutProbesRead) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(probe::Block()) % 16, 0u);
  EXPECT_EQ(std::memcmp(probe::Block(), kId, sizeof(kId)), 0) << "ID zero padded to 16 bytes";
  EXPECT_EQ(probe::NumUp(), 5);
  EXPECT_EQ(probe::NumDown(), 1);
  EXPECT_GE(sizeof(_SEGGER_RTT), probe::kFirstDescriptor + 6 * probe::kDescriptor);

  const probe::Descriptor up = probe::Up(0);
  EXPECT_STREQ(up.name, "Terminal");
  EXPECT_NE(up.buffer, nullptr);
  EXPECT_EQ(up.size, 1024u);
  EXPECT_EQ(up.wrOff, 0u);
  EXPECT_EQ(up.rdOff, 0u);
  EXPECT_EQ(up.flags, static_cast<uint32_t>(SEGGER_RTT_MODE_NO_BLOCK_SKIP));

  const probe::Descriptor down = probe::Down(0);
  EXPECT_STREQ(down.name, "Terminal");
  EXPECT_NE(down.buffer, nullptr);
  EXPECT_NE(down.buffer, up.buffer);
  EXPECT_EQ(down.size, 64u);
  EXPECT_EQ(down.wrOff, 0u);
  EXPECT_EQ(down.rdOff, 0u);

  for (unsigned i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe::Up(i).buffer, nullptr);
    EXPECT_EQ(probe::Up(i).size, 0u);
  }
}

TEST_F(Rtt, TheIdExistsOnlyInTheControlBlock) {
  Write("ID check");
  probe::Type("typed");
  char input[8];
  SEGGER_RTT_Read(0, input, sizeof(input));
  SEGGER_RTT_Init();  // again: a re-initialisation leaves no copy behind either

  const probe::Descriptor up = probe::Up();
  const probe::Descriptor down = probe::Down();
  const size_t idLength = std::strlen(kId);
  EXPECT_EQ(Count(probe::Block(), sizeof(_SEGGER_RTT), kId, idLength), 1u);
  EXPECT_EQ(std::memcmp(probe::Block(), kId, idLength), 0);
  EXPECT_EQ(Count(reinterpret_cast<unsigned char *>(up.buffer), up.size, kId, idLength), 0u);
  EXPECT_EQ(Count(reinterpret_cast<unsigned char *>(down.buffer), down.size, kId, idLength), 0u);
}

TEST_F(Rtt, InitRestoresTheBlockAndDiscardsEarlierTraceAndInput) {
  Write("old trace");
  probe::Type("old input");
  probe::SetFlags(Dir::kUp, 0, SEGGER_RTT_MODE_BLOCK_IF_FIFO_FULL);
  probe::SetRdOff(Dir::kUp, 0, 3);
  std::memset(probe::Block() + 3, 'x', 5);  // a scribbled ID

  SEGGER_RTT_Init();

  EXPECT_EQ(std::memcmp(probe::Block(), kId, sizeof(kId)), 0);
  EXPECT_EQ(probe::Up().wrOff, 0u);
  EXPECT_EQ(probe::Up().rdOff, 0u);
  EXPECT_EQ(probe::Up().flags, static_cast<uint32_t>(SEGGER_RTT_MODE_NO_BLOCK_SKIP));
  EXPECT_EQ(probe::Down().wrOff, 0u);
  EXPECT_EQ(probe::Down().rdOff, 0u);
  char input[64];
  EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), 0u);
  Write("new");
  EXPECT_EQ(probe::Take(), "new");
}

// A print or read before SEGGER_RTT_Init (block still as the start-up code
// left it: all zero) sets the block up and then does its work.
TEST_F(Rtt, FirstUseBeforeInitSetsTheBlockUp) {
  struct Case {
    const char *name;
    void (*use)();
    const char *trace;
  };
  const Case cases[] = {
      {"printf", [] { SEGGER_RTT_printf(0, "early %d", 1); }, "early 1"},
      {"Write", [] { SEGGER_RTT_Write(0, "early", 5); }, "early"},
      {"Read",
       [] {
         char input[4];
         SEGGER_RTT_Read(0, input, sizeof(input));
       },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(probe::Block(), 0, sizeof(_SEGGER_RTT));
    c.use();
    EXPECT_EQ(std::memcmp(probe::Block(), kId, sizeof(kId)), 0);
    EXPECT_EQ(probe::NumUp(), 5);
    EXPECT_EQ(probe::Up().size, 1024u);
    EXPECT_EQ(probe::Down().size, 64u);
    EXPECT_EQ(probe::Take(), c.trace);
  }
}

// ------------------------------------------------------------------ the lock

TEST_F(Rtt, EveryOperationHoldsTheLockAndRestoresTheMask) {
  struct Op {
    const char *name;
    void (*run)();
  };
  const Op ops[] = {
      {"Init", [] { SEGGER_RTT_Init(); }},
      {"Write", [] { SEGGER_RTT_Write(0, "w", 1); }},
      {"printf", [] { SEGGER_RTT_printf(0, "p%d", 1); }},
      {"Read",
       [] {
         char input[4];
         SEGGER_RTT_Read(0, input, sizeof(input));
       }},
  };
  struct Mask {
    uint32_t before;
    uint32_t held;
  };
  const Mask masks[] = {
      {0x00, SEGGER_RTT_MAX_INTERRUPT_PRIORITY},  // nothing masked
      {0x40, SEGGER_RTT_MAX_INTERRUPT_PRIORITY},  // a weaker mask is raised
      {0x10, 0x10},
      {0x08, 0x08},  // a stricter mask is kept
  };
  rtt_host::onLocked = RecordLock;
  for (const Op &op : ops) {
    for (const Mask &mask : masks) {
      SCOPED_TRACE(testing::Message() << op.name << " with BASEPRI " << mask.before);
      lockLog = {};
      rtt_host::basepri = mask.before;
      op.run();
      ASSERT_EQ(lockLog.basepri.size(), 1u);
      EXPECT_EQ(lockLog.basepri[0], mask.held);
      EXPECT_EQ(rtt_host::basepri, mask.before);
    }
  }
}

// ------------------------------------------------------------- ring buffer

TEST_F(Rtt, WriteWrapsAroundTheRingEnd) {
  struct Case {
    unsigned start;
    unsigned length;
  };
  const Case cases[] = {
      {1000, 50},   // wraps
      {1000, 24},   // ends exactly at the end
      {1023, 1},    // starts on the last byte
      {1023, 1023}, // whole capacity, wrapping
      {0, 1023},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << ", length " << c.length);
    SEGGER_RTT_Init();
    MoveUpTo(c.start);
    const std::string text = Pattern(c.length, 'A');
    EXPECT_EQ(Write(text), c.length);
    EXPECT_EQ(probe::Up().wrOff, (c.start + c.length) % 1024);
    EXPECT_EQ(probe::Take(), text);
  }
}

// No probe reading: the ring fills to 1023 bytes; from then on a write that
// does not fit the space left is dropped whole.
TEST_F(Rtt, SkipModeDropsAWriteThatDoesNotFitWhole) {
  struct Case {
    unsigned start;    // where the offsets stand, nothing pending
    unsigned pending;  // then left unread
    unsigned length;
    bool stored;
  };
  const Case cases[] = {
      {0, 0, kUpCapacity, true},
      {0, 0, kUpCapacity + 1, false},
      {0, 0, UINT_MAX, false},
      {0, kUpCapacity, 1, false},
      {0, 1000, 23, true},
      {0, 1000, 24, false},
      {1000, 600, 423, true},  // read offset ahead of the write offset
      {1000, 600, 424, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "/" << c.pending << "/" << c.length);
    SEGGER_RTT_Init();
    MoveUpTo(c.start);
    const std::string earlier = Pattern(c.pending, 'a');
    ASSERT_EQ(Write(earlier), c.pending);
    const unsigned wrOff = probe::Up().wrOff;

    if (c.length == UINT_MAX) {
      const char one = 'x';  // the size alone must make it drop
      EXPECT_EQ(SEGGER_RTT_Write(0, &one, c.length), 0u);
      EXPECT_EQ(probe::Take(), earlier);
      continue;
    }
    const std::string text = Pattern(c.length, 'A');
    EXPECT_EQ(Write(text), c.stored ? c.length : 0u);
    EXPECT_EQ(probe::Up().wrOff, c.stored ? (wrOff + c.length) % 1024 : wrOff);
    EXPECT_EQ(probe::Take(), c.stored ? earlier + text : earlier);
  }
}

TEST_F(Rtt, WritesGoOutAgainOnceTheProbeMakesRoom) {
  ASSERT_EQ(Write(Pattern(kUpCapacity)), kUpCapacity);
  EXPECT_EQ(Write("late"), 0u);
  probe::Take();
  EXPECT_EQ(Write("late"), 4u);
  EXPECT_EQ(probe::Take(), "late");
}

TEST_F(Rtt, ModesSetByTheProbe) {
  ASSERT_EQ(Write(Pattern(1000)), 1000u);  // 23 bytes free
  const std::string text = Pattern(50, 'A');

  probe::SetFlags(Dir::kUp, 0, SEGGER_RTT_MODE_NO_BLOCK_TRIM);
  EXPECT_EQ(Write(text), 23u);
  EXPECT_EQ(probe::Take(), Pattern(1000) + text.substr(0, 23));

  // Block mode would wait for the probe; the kit never waits and drops.
  ASSERT_EQ(Write(Pattern(1000)), 1000u);
  probe::SetFlags(Dir::kUp, 0, SEGGER_RTT_MODE_BLOCK_IF_FIFO_FULL);
  EXPECT_EQ(Write(text), 0u);
  EXPECT_EQ(Write("fits"), 4u);
  EXPECT_EQ(probe::Take(), Pattern(1000) + "fits");
}

// ------------------------------------------------------------ printf pieces

TEST_F(Rtt, PrintfWritesLongTextInPiecesOfAtMost128Bytes) {
  const std::string text = Pattern(300);
  rtt_host::onLocked = RecordLock;
  EXPECT_EQ(SEGGER_RTT_printf(0, "%s", text.c_str()), 300);
  rtt_host::onLocked = nullptr;

  // One lock per piece; the write offset before each piece gives the sizes.
  ASSERT_EQ(lockLog.upWrOff.size(), 3u);
  EXPECT_EQ(lockLog.upWrOff[0], 0u);
  EXPECT_EQ(lockLog.upWrOff[1], 128u);
  EXPECT_EQ(lockLog.upWrOff[2], 256u);
  EXPECT_EQ(probe::Take(), text);
}

TEST_F(Rtt, PrintfDropsEachPieceThatDoesNotFitWhole) {
  // 200 bytes free: the first piece (128) fits, the second (128) finds 72
  // and is dropped, the last (44) fits.
  const std::string filler = Pattern(kUpCapacity - 200);
  ASSERT_EQ(Write(filler), filler.size());
  const std::string text = Pattern(300, 'A');
  EXPECT_EQ(SEGGER_RTT_printf(0, "%s", text.c_str()), 300);
  EXPECT_EQ(probe::Take(), filler + text.substr(0, 128) + text.substr(256));

  // A short message arrives whole or not at all.
  ASSERT_EQ(Write(Pattern(1000)), 1000u);
  EXPECT_EQ(SEGGER_RTT_printf(0, "%s\r\n", Pattern(22).c_str()), 24);
  EXPECT_EQ(SEGGER_RTT_printf(0, "%s\r\n", Pattern(21).c_str()), 23);
  EXPECT_EQ(probe::Take(), Pattern(1000) + Pattern(21) + "\r\n");
}

// ----------------------------------------------------------- console input

TEST_F(Rtt, ReadWithNothingPendingReturnsZeroAndLeavesTheBuffer) {
  char input[8];
  std::memset(input, '#', sizeof(input));
  EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), 0u);
  EXPECT_EQ(std::string(input, sizeof(input)), std::string(8, '#'));
}

TEST_F(Rtt, ReadTakesPendingInputOnce) {
  ASSERT_EQ(probe::Type("abc"), 3u);
  char input[128] = {};
  EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), 3u);
  EXPECT_STREQ(input, "abc");
  EXPECT_EQ(probe::Down().rdOff, 3u);
  EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), 0u);
}

TEST_F(Rtt, ReadHandlesTheWrapAndSmallBuffers) {
  struct Case {
    unsigned start;  // offsets of the down ring, nothing pending
    unsigned length;
    unsigned bufferSize;
  };
  const Case cases[] = {
      {0, kDownCapacity, 128}, {60, 10, 128}, {60, 10, 3}, {63, 63, 5},
      {0, 11, 4},              {0, 63, 1},    {30, 40, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "/" << c.length << "/" << c.bufferSize);
    SEGGER_RTT_Init();
    char drain[64];
    ASSERT_EQ(probe::Type(Pattern(c.start)), c.start);
    ASSERT_EQ(SEGGER_RTT_Read(0, drain, sizeof(drain)), c.start);

    std::vector<char> input(c.bufferSize + 1);

    const std::string typed = Pattern(c.length, 'A');
    ASSERT_EQ(probe::Type(typed), c.length);
    std::string got;
    for (;;) {
      input[c.bufferSize] = '#';
      const unsigned n = SEGGER_RTT_Read(0, input.data(), c.bufferSize);
      EXPECT_EQ(input[c.bufferSize], '#') << "wrote past BufferSize";
      if (n == 0) {
        break;
      }
      EXPECT_EQ(n, std::min<size_t>(c.bufferSize, typed.size() - got.size()));
      got.append(input.data(), n);
      ASSERT_LE(got.size(), typed.size());
    }
    EXPECT_EQ(got, typed);
  }
}

TEST_F(Rtt, TheDownRingHoldsAtMost63Bytes) {
  EXPECT_EQ(probe::Type(Pattern(100)), kDownCapacity);
  char input[128];
  EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), kDownCapacity);
  EXPECT_EQ(std::string(input, kDownCapacity), Pattern(kDownCapacity));
}

// ------------------------------------------------------------- bad input

TEST_F(Rtt, BadArgumentsDoNothing) {
  probe::Type("kept");
  char input[8];

  EXPECT_EQ(SEGGER_RTT_Write(5, "x", 1), 0u);
  EXPECT_EQ(SEGGER_RTT_Write(UINT_MAX, "x", 1), 0u);
  EXPECT_EQ(SEGGER_RTT_Write(0, nullptr, 3), 0u);
  EXPECT_EQ(SEGGER_RTT_Write(0, "x", 0), 0u);
  EXPECT_EQ(SEGGER_RTT_Write(1, "x", 1), 0u) << "channel without a buffer";

  EXPECT_EQ(SEGGER_RTT_printf(5, "x"), -1);
  EXPECT_EQ(SEGGER_RTT_printf(UINT_MAX, "x"), -1);
  EXPECT_EQ(SEGGER_RTT_printf(0, nullptr), -1);
  EXPECT_EQ(SEGGER_RTT_printf(4, "abc"), 3) << "formatted, nowhere to go";

  EXPECT_EQ(SEGGER_RTT_Read(1, input, sizeof(input)), 0u);
  EXPECT_EQ(SEGGER_RTT_Read(UINT_MAX, input, sizeof(input)), 0u);
  EXPECT_EQ(SEGGER_RTT_Read(0, nullptr, sizeof(input)), 0u);
  EXPECT_EQ(SEGGER_RTT_Read(0, input, 0), 0u);

  EXPECT_EQ(probe::Peek(), "");
  for (unsigned i = 1; i < 5; ++i) {
    EXPECT_EQ(probe::Up(i).wrOff, 0u);
  }
  EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), 4u) << "input kept for a good read";
}

// The probe owns one offset of each ring; a value out of range must never
// steer a copy outside the buffer.
TEST_F(Rtt, OffsetsOutOfRangeFromTheProbeAreNotUsed) {
  for (const uint32_t bad : {1024u, 5000u, UINT32_MAX}) {
    SCOPED_TRACE(bad);
    SEGGER_RTT_Init();
    probe::SetRdOff(Dir::kUp, 0, bad);
    EXPECT_EQ(Write("x"), 0u);
    EXPECT_EQ(probe::Up().wrOff, 0u);
  }
  for (const uint32_t bad : {64u, 1000u, UINT32_MAX}) {
    SCOPED_TRACE(bad);
    SEGGER_RTT_Init();
    probe::SetWrOff(Dir::kDown, 0, bad);
    char input[128];
    EXPECT_EQ(SEGGER_RTT_Read(0, input, sizeof(input)), 0u);
    EXPECT_EQ(probe::Down().rdOff, 0u);
  }
}

}  // namespace
