// The images' own memory functions (memcpy, memmove, memset, memchr), run on
// the virtual board against the host's: every alignment of source and
// destination, lengths around the word and four-word steps, overlaps both
// ways, and guard bytes that must stay as they were. wagtail links all four
// (its build keeps them by name).
#include <gmock/gmock.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "board_support.hpp"

namespace board_test {
namespace {

constexpr uint32_t kArea = 512;        // bytes placed for each case
constexpr uint32_t kGuard = 0xE5;      // what the bytes around a result hold
constexpr size_t kLengths[] = {0, 1, 3, 4, 5, 8, 15, 16, 17, 31, 33, 200};

class MemoryFunctions : public ::testing::Test {
 protected:
  MemoryFunctions() : board(WAGTAIL_ELF, BoardKind::wagtail, quiet()) {}

  void SetUp() override { boot(board); }

  // A fresh area: a counting pattern in the first half (sources), guard
  // bytes in the second (destinations); word-aligned.
  uint32_t area() {
    board.release_placed();
    std::vector<uint8_t> bytes(kArea, kGuard);
    std::iota(bytes.begin(), bytes.begin() + kArea / 2, uint8_t{1});
    return board.place(bytes, 8);
  }

  uint32_t call(const char *function, std::initializer_list<uint32_t> args) {
    const auto r = board.call(function, args);
    EXPECT_TRUE(r.ok()) << function << ": " << r.error;
    return r.value;
  }

  Board board;
};

TEST_F(MemoryFunctions, CopyAtEveryAlignmentLeavesTheBytesAroundAlone) {
  for (uint32_t from = 0; from < 4; ++from) {
    for (uint32_t to = 0; to < 4; ++to) {
      for (const size_t n : kLengths) {
        const uint32_t base = area();
        std::vector<uint8_t> expected = board.read_bytes(base, kArea);
        const uint32_t src = base + from, dst = base + kArea / 2 + 8 + to;
        std::memcpy(&expected[dst - base], &expected[src - base], n);
        EXPECT_EQ(call("memcpy", {dst, src, static_cast<uint32_t>(n)}), dst);
        EXPECT_EQ(board.read_bytes(base, kArea), expected) << "from +" << from << " to +" << to << ", " << n << " bytes";
      }
    }
  }
}

TEST_F(MemoryFunctions, MoveCopiesOverlappingRangesAsIfThroughABuffer) {
  // Destination below, on and above the source, near and far.
  for (const int shift : {-9, -4, -1, 0, 1, 3, 4, 17}) {
    for (const size_t n : kLengths) {
      const uint32_t base = area();
      std::vector<uint8_t> expected = board.read_bytes(base, kArea);
      const uint32_t src = base + 40, dst = static_cast<uint32_t>(src + shift);
      std::memmove(&expected[dst - base], &expected[src - base], n);
      EXPECT_EQ(call("memmove", {dst, src, static_cast<uint32_t>(n)}), dst);
      EXPECT_EQ(board.read_bytes(base, kArea), expected) << "shift " << shift << ", " << n << " bytes";
    }
  }
}

TEST_F(MemoryFunctions, SetStoresTheValueAsAByte) {
  for (uint32_t to = 0; to < 4; ++to) {
    for (const size_t n : kLengths) {
      const uint32_t base = area();
      std::vector<uint8_t> expected = board.read_bytes(base, kArea);
      const uint32_t dst = base + 8 + to;
      std::memset(&expected[dst - base], 0x5A, n);
      EXPECT_EQ(call("memset", {dst, 0x15A, static_cast<uint32_t>(n)}), dst) << "0x15A stores 0x5A";
      EXPECT_EQ(board.read_bytes(base, kArea), expected) << "to +" << to << ", " << n << " bytes";
    }
  }
}

TEST_F(MemoryFunctions, SearchFindsTheFirstMatchWithinTheLengthOnly) {
  const uint32_t base = area();  // bytes 1, 2, 3, ... from base
  struct Case {
    uint32_t start, value, length, found;  // found: 0 for none
  };
  const Case cases[] = {
      {0, 1, 10, base},            // the first byte
      {0, 10, 10, base + 9},       // the last byte of the range
      {0, 11, 10, 0},              // just past it
      {3, 2, 50, 0},               // before the start
      {0, 0x105, 10, base + 4},    // the value as a byte
      {0, 7, 0, 0},                // an empty range
      {kArea / 2 - 4, kGuard, 16, base + kArea / 2},  // past the pattern's end
  };
  for (const Case &c : cases) {
    EXPECT_EQ(call("memchr", {base + c.start, c.value, c.length}), c.found)
        << "value " << c.value << " in " << c.length << " bytes from +" << c.start;
  }
}

}  // namespace
}  // namespace board_test
