// The call-frame table read from an image and the backtrace walked over it,
// on a test image whose functions' frames are known from their code:
//   read_word:  ldr r0, [r0]; bx lr            (a leaf: nothing saved)
//   descend:    push {r3, lr}; bl read_word...  (CFA = sp + 8, LR at CFA - 4)
#include <gmock/gmock.h>

#include <map>

#include "image_test_support.hpp"
#include "vboard/backtrace.hpp"

namespace image_test {
namespace {

using vboard::BacktraceFrame;
using vboard::FrameTable;
using vboard::Image;
using Kind = FrameTable::Saved::Kind;

class FaultChain : public ::testing::Test {
 protected:
  uint32_t at(const char *name) { return image.find(name)->address(); }

  const Image image{test_image("bench_fault_chain.elf")};
};

TEST_F(FaultChain, RowsSayWhereEachFunctionKeepsItsCallersRegisters) {
  const FrameTable &table = image.frames();
  ASSERT_FALSE(table.empty());
  const FrameTable::Row *leaf = table.find(at("read_word"));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->cfa_register, 13);
  EXPECT_EQ(leaf->cfa_offset, 0);
  EXPECT_EQ(leaf->return_register, 14);
  EXPECT_EQ(leaf->saved[14].kind, Kind::same);

  // Before its push, descend's frame is its caller's; after it, eight bytes.
  const FrameTable::Row *entry = table.find(at("descend"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->cfa_offset, 0);
  const FrameTable::Row *body = table.find(at("descend") + 2);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->cfa_register, 13);
  EXPECT_EQ(body->cfa_offset, 8);
  EXPECT_EQ(body->saved[14], (FrameTable::Saved{Kind::at_cfa, -4}));
  EXPECT_EQ(body->saved[3], (FrameTable::Saved{Kind::at_cfa, -8}));

  // Data and addresses outside any function have no row.
  EXPECT_EQ(table.find(0x08000000u), nullptr);
  EXPECT_EQ(table.find(0x20000000u), nullptr);
}

TEST(FrameTables, ImagesWithoutCallFrameInformationHaveNone) {
  EXPECT_FALSE(Image(KESTREL_ELF).frames().empty());
  for (const char *name : {"kestrel-nodebug.elf", "kestrel-stripped.elf"}) {
    EXPECT_TRUE(Image(file(name)).frames().empty()) << name;
  }
  EXPECT_FALSE(Image(file("kestrel-zdebug.elf")).frames().empty()) << "compressed, still read";
  EXPECT_TRUE(Image(test_image("bench_fault_chain.bin")).frames().empty());
}

// A stack laid out as the image's code leaves it when read_word faults:
// main called descend, which called read_word.
class Walk : public FaultChain {
 protected:
  static constexpr uint32_t kSp = 0x2000FF00u;

  void SetUp() override {
    descend_return = at("descend") + 6;  // after the call in descend (push, bl)
    main_return = find_call_return("main", at("descend"));
    // descend's push {r3, lr}: r3 at sp, its caller's return address above.
    memory[kSp] = 0x11111111u;
    memory[kSp + 4] = main_return | 1u;
    regs.r[13] = kSp;
    regs.r[14] = descend_return | 1u;
    regs.r[15] = at("read_word");
    for (const unsigned r : {13u, 14u, 15u}) {
      regs.known[r] = true;
    }
  }

  // The return address of main's call to `callee`: a BL is 4 bytes.
  uint32_t find_call_return(const char *caller, uint32_t callee) {
    const uint32_t begin = at(caller);
    for (uint32_t a = begin; a < begin + 64; a += 2) {
      const auto hw1 = image.read32(a);
      if (!hw1) {
        break;
      }
      const uint32_t first = *hw1 & 0xFFFFu, second = *hw1 >> 16;
      if ((first & 0xF800u) == 0xF000u && (second & 0xD000u) == 0xD000u) {
        const uint32_t s = (first >> 10) & 1u, j1 = (second >> 13) & 1u, j2 = (second >> 11) & 1u;
        const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
        int32_t offset = static_cast<int32_t>((s << 24) | (i1 << 23) | (i2 << 22) | ((first & 0x3FFu) << 12) |
                                              ((second & 0x7FFu) << 1));
        offset = (offset << 7) >> 7;
        if (a + 4 + static_cast<uint32_t>(offset) == callee) {
          return a + 4;
        }
      }
    }
    ADD_FAILURE() << caller << " does not call " << callee;
    return 0;
  }

  std::vector<BacktraceFrame> walk(size_t max = 16) {
    return vboard::backtrace(
        image.frames(), regs,
        [this](uint32_t a) -> std::optional<uint32_t> {
          const auto it = memory.find(a);
          return it == memory.end() ? std::nullopt : std::optional<uint32_t>(it->second);
        },
        max);
  }

  vboard::UnwindRegisters regs;
  std::map<uint32_t, uint32_t> memory;
  uint32_t descend_return = 0, main_return = 0;
};

TEST_F(Walk, FollowsTheChainToMain) {
  const auto frames = walk();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].pc, at("read_word"));
  EXPECT_FALSE(frames[0].return_address);
  EXPECT_EQ(frames[1].pc, descend_return);
  EXPECT_TRUE(frames[1].return_address);
  EXPECT_EQ(frames[2].pc, main_return);
  for (const BacktraceFrame &f : frames) {
    EXPECT_FALSE(f.interrupted);
  }
  EXPECT_EQ(walk(2).size(), 2u) << "at most as many frames as asked";
}

TEST_F(Walk, StopsWhereNothingIsCertain) {
  // A word it cannot read: descend's caller is unknown.
  memory.erase(kSp + 4);
  EXPECT_EQ(walk().size(), 2u);
  // An LR that is not known: not even descend.
  SetUp();
  regs.known[14] = false;
  EXPECT_EQ(walk().size(), 1u);
  // A return address outside every function of the table.
  SetUp();
  memory[kSp + 4] = 0x08070001u;
  EXPECT_EQ(walk().size(), 2u);
  // A PC the table does not know: the frame, and nothing more.
  SetUp();
  regs.r[15] = 0x08070000u;
  EXPECT_EQ(walk().size(), 1u);
}

// A return into EXC_RETURN continues in the code the exception interrupted,
// from the frame the core stacked (eight words, plus an alignment word when
// xPSR bit 9 says so).
TEST_F(Walk, ContinuesThroughAnExceptionFrame) {
  memory[kSp + 4] = 0xFFFFFFF9u;  // descend was called by... a handler's return
  const uint32_t frame = kSp + 8;
  const uint32_t interrupted = at("main") + 2;
  const uint32_t stacked[] = {1, 2, 3, 4, 12, main_return | 1u, interrupted, (1u << 24) | (1u << 9)};
  for (uint32_t i = 0; i < 8; ++i) {
    memory[frame + 4 * i] = stacked[i];
  }
  const auto frames = walk();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[2].pc, interrupted);
  EXPECT_TRUE(frames[2].interrupted);
  EXPECT_FALSE(frames[2].return_address);

  // On the process stack, without knowing PSP, the chain ends there.
  memory[kSp + 4] = 0xFFFFFFFDu;
  EXPECT_EQ(walk().size(), 2u);
}

}  // namespace
}  // namespace image_test
