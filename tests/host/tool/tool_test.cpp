// Byte tools: packed BCD and the pattern search. Buffers are heap blocks of
// exactly the stated size, so AddressSanitizer reports any read outside them.
#include "tool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Char2Bcd -----------------------------------------------------------------

TEST(Char2Bcd, Table) {
  const struct {
    uint8_t data, bcd;
  } cases[] = {
      {0, 0x00},  {1, 0x01},  {9, 0x09},   {10, 0x10},  {11, 0x11},  {42, 0x42},  {90, 0x90},
      {99, 0x99}, {100, 0x00}, {101, 0x01}, {109, 0x09}, {110, 0x10}, {123, 0x23}, {199, 0x99},
      {200, 0x00}, {250, 0x50}, {255, 0x55},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Char2Bcd(c.data), c.bcd) << "Data " << int(c.data);
  }
}

TEST(Char2Bcd, EveryByteGivesTheBcdOfItsLastTwoDigits) {
  for (int d = 0; d <= 255; ++d) {
    const uint8_t bcd = Char2Bcd(static_cast<uint8_t>(d));
    const int hi = bcd >> 4, lo = bcd & 0x0F;
    ASSERT_LE(hi, 9) << d;
    ASSERT_LE(lo, 9) << d;
    ASSERT_EQ(hi * 10 + lo, d % 100) << d;
  }
}

// ---- ARRAY_SIZE ---------------------------------------------------------------

template <typename T>
concept HasArraySize = requires(T &t) { ARRAY_SIZE(t); };

TEST(ArraySize, CountsElementsAtCompileTime) {
  static const uint32_t words[7] = {};
  struct Rec {
    uint8_t b[3];
    uint16_t w;
  };
  static const Rec recs[5] = {};
  static_assert(ARRAY_SIZE(words) == 7);
  static_assert(ARRAY_SIZE(recs) == 5);
  static_assert(ARRAY_SIZE(recs[0].b) == 3);
  static_assert(ARRAY_SIZE("abc") == 4);
  // A pointer has no element count, so it is refused rather than miscounted.
  static_assert(HasArraySize<int[2]>);
  static_assert(!HasArraySize<int *>);
  static_assert(!HasArraySize<const uint8_t *>);
  SUCCEED();
}

// ---- MemFind ------------------------------------------------------------------

// A heap block of exactly the given bytes; a zero-length block is a valid,
// unreadable allocation.
struct Block {
  explicit Block(const std::vector<uint8_t> &bytes) : p(new uint8_t[bytes.size()]) {
    std::copy(bytes.begin(), bytes.end(), p.get());
  }
  std::unique_ptr<uint8_t[]> p;
};

struct Case {
  const char *name;
  std::vector<uint8_t> src;
  std::vector<uint8_t> dst;
  int16_t expected;
};

TEST(MemFind, FindsTheLowestOffsetOrNothing) {
  const Case cases[] = {
      {"inside", {1, 2, 3, 4, 5}, {2, 3, 4}, 1},
      {"at the start", {1, 2, 3, 4, 5}, {1, 2}, 0},
      {"at the very end", {1, 2, 3, 4, 5}, {4, 5}, 3},
      {"last byte alone", {1, 2, 3, 4, 5}, {5}, 4},
      {"twice: the first", {9, 7, 8, 0, 7, 8}, {7, 8}, 1},
      {"overlapping itself", {1, 1, 1}, {1, 1}, 0},
      {"after a false start", {1, 1, 2}, {1, 2}, 1},
      {"equal lengths, match", {6, 5, 4}, {6, 5, 4}, 0},
      {"equal lengths, last byte differs", {6, 5, 4}, {6, 5, 3}, -1},
      {"partial match at every offset", {1, 2, 1, 2}, {1, 2, 3}, -1},
      // A loop that ran past the last full start would read past the buffer here.
      {"partial match running off the end", {0, 0, 0, 1, 2}, {1, 2, 3}, -1},
      {"absent", {1, 2, 3}, {4}, -1},
      {"longer pattern", {1, 2}, {1, 2, 3}, -1},
      {"empty pattern", {1, 2, 3}, {}, 0},
      {"empty pattern, empty buffer", {}, {}, 0},
      {"pattern, empty buffer", {}, {1}, -1},
      {"zero bytes are bytes", {0xFF, 0, 0, 0xFF}, {0, 0xFF}, 2},
  };
  for (const Case &c : cases) {
    Block src(c.src), dst(c.dst);
    EXPECT_EQ(MemFind(src.p.get(), static_cast<int16_t>(c.src.size()), dst.p.get(), static_cast<int16_t>(c.dst.size())),
              c.expected)
        << c.name;
  }
}

TEST(MemFind, LargestBuffer) {
  std::vector<uint8_t> bytes(INT16_MAX, 0xAA);
  bytes[INT16_MAX - 2] = 0x55;
  Block src(bytes);
  const uint8_t tail[] = {0x55, 0xAA};
  const uint8_t absent[] = {0x55, 0x55};
  EXPECT_EQ(MemFind(src.p.get(), INT16_MAX, tail, 2), INT16_MAX - 2);
  EXPECT_EQ(MemFind(src.p.get(), INT16_MAX, absent, 2), -1);
  EXPECT_EQ(MemFind(src.p.get(), INT16_MAX, tail, 0), 0);
}

// Bad lengths and pointers find nothing and read nothing: the blocks here are
// empty allocations, so any read at all is reported.
TEST(MemFind, BadInputFindsNothingAndReadsNothing) {
  const struct {
    const char *name;
    bool nullSrc, nullDst;
    int16_t srcLen, dstLen;
    int16_t expected;
  } cases[] = {
      {"null Src", true, false, 0, 0, -1},
      {"null Src with lengths", true, false, 10, 2, -1},
      {"null Src, negative lengths", true, false, -1, -5, -1},
      {"null Dst, empty pattern", false, true, 0, 0, 0},
      {"null Dst with a pattern", false, true, 0, 1, -1},
      {"null Dst with a pattern that fits", false, true, 2, 1, -1},
      {"negative SrcLen", false, false, -1, 0, -1},
      {"negative SrcLen, longest", false, false, INT16_MIN, 0, -1},
      {"negative DstLen", false, false, 0, -1, -1},
      {"negative DstLen, most negative", false, false, 0, INT16_MIN, -1},
      {"both negative, Src longer", false, false, -1, -3, -1},
      {"both negative, equal", false, false, -4, -4, -1},
      {"both negative, extremes", false, false, -1, INT16_MIN, -1},
      {"pattern longer than buffer", false, false, 0, 5, -1},
  };
  for (const auto &c : cases) {
    Block src({}), dst({});
    EXPECT_EQ(MemFind(c.nullSrc ? nullptr : src.p.get(), c.srcLen, c.nullDst ? nullptr : dst.p.get(), c.dstLen),
              c.expected)
        << c.name;
  }
}

TEST(MemFind, NegativeDstLenFindsNothingForAnySrcLen) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  Block src(bytes);
  const uint8_t pattern[] = {1};
  for (int16_t srcLen : {int16_t{0}, int16_t{1}, int16_t{5}}) {
    for (int16_t dstLen : {int16_t{-1}, int16_t{-5}, int16_t{INT16_MIN}}) {
      EXPECT_EQ(MemFind(src.p.get(), srcLen, pattern, dstLen), -1) << srcLen << "/" << dstLen;
    }
  }
  // The largest SrcLen against the most negative DstLen: a span too big for 16 bits.
  std::vector<uint8_t> big(INT16_MAX, 1);
  Block bigSrc(big);
  EXPECT_EQ(MemFind(bigSrc.p.get(), INT16_MAX, pattern, INT16_MIN), -1);
}

TEST(MemFind, SearchesAPrefixOfALargerBuffer) {
  // SrcLen shorter than the block: a match beyond SrcLen is not seen.
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  Block src(bytes);
  const uint8_t pattern[] = {4, 5};
  EXPECT_EQ(MemFind(src.p.get(), 4, pattern, 2), -1);
  EXPECT_EQ(MemFind(src.p.get(), 5, pattern, 2), 3);
}

}  // namespace
