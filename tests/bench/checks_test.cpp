// Which instructions the bench checks (alignment, divide by zero, exclusive
// stores) and the address each one accesses, on encodings the cross
// assembler made.
#include "core/checks.hpp"

#include <gtest/gtest.h>

#include "assembled.hpp"

namespace bench_test {
namespace {

using vboard::checks::Rule;

// Registers as the checked instruction sees them: rN = 0x1000 + N * 0x100,
// SP 0x20001000.
uint32_t reg(unsigned n) { return n == 13 ? 0x20001000u : 0x1000u + n * 0x100u; }

// PC reads as the instruction's address + 4, here 0x08000106. Literal loads round that down to
// 0x08000104 before adding the offset, so `ldr r0, [pc, #4]` accesses 0x08000108, while the table
// branches use 0x08000106 as it is. On a word boundary the two bases would be equal and a mix-up
// would go unseen.
constexpr uint32_t kPc = 0x08000102;  // off the word boundary: PC-relative forms differ

// One instruction and all that is expected of it. The last two fields default to false, so rows
// name them only for exclusives and for loads into PC.
struct CheckCase {
  const Assembled &code;
  Rule rule;
  // The lowest address accessed, not the base register's value. Forms that decrement first start
  // below the base: `push.w {r4-r11, lr}` stores nine words from 0x20001000 - 36 = 0x20000FDC.
  // Post-indexed forms access the base itself.
  uint32_t address;  // expected, with reg() and kPc
  // The size of the whole transfer, so five registers in a load multiple make 20.
  uint32_t bytes;
  // What the address must be a multiple of. It follows the unit of transfer and not the total:
  // LDRD moves 8 bytes but needs only 4.
  uint32_t align;
  bool write;
  // Set for exclusive loads as well as stores; `write` tells the two apart.
  bool exclusive = false;
  // Set when the loaded value goes to PC and the instruction is therefore also a branch, as in
  // `pop {r4, pc}`.
  bool loads_pc = false;
};

// gtest finds this by argument-dependent lookup and prints the assembly text for a failing case in
// place of the struct's bytes. The text may be null, and streaming a null char pointer is
// undefined, hence the fallback.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << (c.code.text ? c.code.text : "(not assembled)"); }

class CheckedAccess : public ::testing::TestWithParam<CheckCase> {};

// Checks both stages: classify() sees only the encoding, then access() combines its result with
// the PC and the registers to get the address.
TEST_P(CheckedAccess, RuleAndAccess) {
  const CheckCase &c = GetParam();
  // Stops here when there is no snippet, before its halfwords are used.
  ASSERT_NE(c.code.text, nullptr) << "snippet not assembled";
  // Both halfwords are passed even for a 16-bit instruction; the length in the result says how
  // many belong to it.
  const auto checked = vboard::checks::classify(c.code.hw1(), c.code.hw2());
  // count is in halfwords and length in bytes.
  EXPECT_EQ(checked.length, c.code.count * 2);
  // The casts let a failure show the two rules as numbers.
  EXPECT_EQ(static_cast<int>(checked.rule), static_cast<int>(c.rule));
  EXPECT_EQ(checked.exclusive, c.exclusive);
  EXPECT_EQ(checked.loads_pc, c.loads_pc);
  // Registers come through a function called with the register number, and kPc is the
  // instruction's own address, without the + 4.
  const auto a = vboard::checks::access(checked, kPc, reg);
  EXPECT_EQ(a.address, c.address) << std::hex << a.address;
  EXPECT_EQ(a.bytes, c.bytes);
  EXPECT_EQ(a.align, c.align);
  EXPECT_EQ(a.write, c.write);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(AlwaysAligned, CheckedAccess, ::testing::Values(
    CheckCase{enc("ldrd r0, r1, [r2, #8]"), Rule::aligned, 0x1208, 8, 4, false},
    CheckCase{enc("ldrd r0, r1, [r2], #-8"), Rule::aligned, 0x1200, 8, 4, false},
    CheckCase{enc("strd r0, r1, [r2, #-8]!"), Rule::aligned, 0x11F8, 8, 4, true},
    CheckCase{enc("ldrd r0, r1, [pc, #8]"), Rule::aligned, 0x0800010C, 8, 4, false},
    CheckCase{enc("ldrd r0, r1, [sp, #16]"), Rule::aligned, 0x20001010, 8, 4, false},
    CheckCase{enc("ldmia r3!, {r0, r1}"), Rule::aligned, 0x1300, 8, 4, false},
    CheckCase{enc("stmia r3!, {r0-r2}"), Rule::aligned, 0x1300, 12, 4, true},
    CheckCase{enc("ldm.w r5, {r0-r3, r8}"), Rule::aligned, 0x1500, 20, 4, false},
    CheckCase{enc("ldmdb r4, {r0-r3}"), Rule::aligned, 0x13F0, 16, 4, false},
    CheckCase{enc("stmdb r4!, {r0, r1}"), Rule::aligned, 0x13F8, 8, 4, true},
    CheckCase{enc("push {r4, lr}"), Rule::aligned, 0x20000FF8, 8, 4, true},
    CheckCase{enc("push.w {r4-r11, lr}"), Rule::aligned, 0x20000FDC, 36, 4, true},
    CheckCase{enc("pop {r4, r5}"), Rule::aligned, 0x20001000, 8, 4, false},
    CheckCase{enc("pop {r4, pc}"), Rule::aligned, 0x20001000, 8, 4, false, false, true},
    CheckCase{enc("pop.w {r4-r11, pc}"), Rule::aligned, 0x20001000, 36, 4, false, false, true},
    CheckCase{enc("ldmia.w r0, {r1, pc}"), Rule::aligned, 0x1000, 8, 4, false, false, true},
    CheckCase{enc("ldrex r0, [r1, #8]"), Rule::aligned, 0x1108, 4, 4, false, true},
    CheckCase{enc("strex r2, r0, [r1]"), Rule::aligned, 0x1100, 4, 4, true, true},
    CheckCase{enc("ldrexh r0, [r1]"), Rule::aligned, 0x1100, 2, 2, false, true},
    CheckCase{enc("strexh r2, r0, [r3]"), Rule::aligned, 0x1300, 2, 2, true, true},
    CheckCase{enc("ldrexb r0, [r1]"), Rule::aligned, 0x1100, 1, 1, false, true},
    CheckCase{enc("strexb r2, r0, [r1]"), Rule::aligned, 0x1100, 1, 1, true, true}));

// Addresses that break the alignment appear here on purpose: `ldr.w r0, [r1, #4095]` gives 0x1100
// + 0xFFF = 0x20FF with an align of 4. access() reports what the instruction would touch and
// leaves the verdict to its caller. The pair with #-4 separates post-indexing, which accesses
// 0x1100, from pre-indexing, which accesses 0x10FC.
INSTANTIATE_TEST_SUITE_P(AlignedIfTrapping, CheckedAccess, ::testing::Values(
    CheckCase{enc("ldr r0, [r1, #4]"), Rule::aligned_if_trap, 0x1104, 4, 4, false},
    CheckCase{enc("str r0, [r1, r2]"), Rule::aligned_if_trap, 0x2300, 4, 4, true},
    CheckCase{enc("ldr r0, [sp, #8]"), Rule::aligned_if_trap, 0x20001008, 4, 4, false},
    CheckCase{enc("str r0, [sp, #1020]"), Rule::aligned_if_trap, 0x200013FC, 4, 4, true},
    CheckCase{enc("ldr r0, [pc, #4]"), Rule::aligned_if_trap, 0x08000108, 4, 4, false},
    CheckCase{enc("ldr.w r0, [pc, #-2]"), Rule::aligned_if_trap, 0x08000102, 4, 4, false},
    CheckCase{enc("ldr.w r0, [r1, #4095]"), Rule::aligned_if_trap, 0x20FF, 4, 4, false},
    CheckCase{enc("ldr.w r0, [r1, r2, lsl #2]"), Rule::aligned_if_trap, 0x1100 + 0x1200 * 4, 4, 4, false},
    CheckCase{enc("ldr r0, [r1], #-4"), Rule::aligned_if_trap, 0x1100, 4, 4, false},
    CheckCase{enc("ldr r0, [r1, #-4]!"), Rule::aligned_if_trap, 0x10FC, 4, 4, false},
    CheckCase{enc("str r0, [r1, #-255]"), Rule::aligned_if_trap, 0x1001, 4, 4, true},
    CheckCase{enc("ldrt r0, [r1, #4]"), Rule::aligned_if_trap, 0x1104, 4, 4, false},
    CheckCase{enc("ldrh r0, [r1, #2]"), Rule::aligned_if_trap, 0x1102, 2, 2, false},
    CheckCase{enc("strh r0, [r1, r2]"), Rule::aligned_if_trap, 0x2300, 2, 2, true},
    CheckCase{enc("strh.w r0, [r1, #3]"), Rule::aligned_if_trap, 0x1103, 2, 2, true},
    CheckCase{enc("ldrsh r0, [r1, r2]"), Rule::aligned_if_trap, 0x2300, 2, 2, false},
    CheckCase{enc("ldrsh.w r0, [r1, #-2]"), Rule::aligned_if_trap, 0x10FE, 2, 2, false},
    CheckCase{enc("ldrht r0, [r1, #2]"), Rule::aligned_if_trap, 0x1102, 2, 2, false},
    CheckCase{enc("ldr.w pc, [r0, #4]"), Rule::aligned_if_trap, 0x1004, 4, 4, false, false, true},
    // TBH reads PC as the instruction's address + 4, not word aligned.
    CheckCase{enc("tbh [pc, r1, lsl #1]"), Rule::aligned_if_trap, 0x08000106 + 0x1100 * 2, 2, 2, false},
    CheckCase{enc("tbh [r0, r1, lsl #1]"), Rule::aligned_if_trap, 0x1000 + 0x1100 * 2, 2, 2, false}));

// A byte cannot be misaligned, so there is no rule, yet address and size are still worked out.
// `ldrb.w r0, [pc, #-1]` starts from the rounded 0x08000104 and gives 0x08000103; TBB adds r1 to
// the unrounded 0x08000106.
INSTANTIATE_TEST_SUITE_P(ByteAccesses, CheckedAccess, ::testing::Values(
    CheckCase{enc("ldrb r0, [r1, #1]"), Rule::none, 0x1101, 1, 1, false},
    CheckCase{enc("strb.w r0, [r1, #-1]"), Rule::none, 0x10FF, 1, 1, true},
    CheckCase{enc("ldrsb r0, [r1, r2]"), Rule::none, 0x2300, 1, 1, false},
    CheckCase{enc("ldrb.w r0, [pc, #-1]"), Rule::none, 0x08000103, 1, 1, false},
    CheckCase{enc("tbb [pc, r1]"), Rule::none, 0x08000106 + 0x1100, 1, 1, false}));
// clang-format on

TEST(Divide, DivisorRegister) {
  const struct {
    const Assembled &code;
    // The value held by the last operand's register, not its number: r2 holds 0x1000 + 2 * 0x100 =
    // 0x1200. The r9 case needs a register number that does not fit in three bits.
    uint32_t divisor;
  } cases[] = {
      {enc("sdiv r0, r1, r2"), 0x1200},
      {enc("udiv r0, r1, r9"), 0x1900},
      {enc("udiv r11, r12, r3"), 0x1300},
  };
  for (const auto &c : cases) {
    ASSERT_NE(c.code.text, nullptr);
    const auto checked = vboard::checks::classify(c.code.hw1(), c.code.hw2());
    EXPECT_EQ(static_cast<int>(checked.rule), static_cast<int>(Rule::divide)) << c.code.text;
    // Size zero marks an instruction that has no memory access to check.
    EXPECT_EQ(checked.size, 0) << c.code.text;
    EXPECT_EQ(vboard::checks::divisor(checked, reg), c.divisor) << c.code.text;
  }
}

TEST(NotChecked, NoRuleAndNoAccess) {
  // Pointers, because C++ has no arrays of references. PLD is listed since it forms an address
  // like a load but counts as no access, and CLREX since it belongs to the exclusives but stores
  // nothing.
  const Assembled *cases[] = {
      &enc("adds r0, #1"),     &enc("mul r0, r1, r2"),    &enc("umull r0, r1, r2, r3"), &enc("b ."),
      &enc("bx lr"),           &enc("pld [r0, #4]"),      &enc("pld [r0, r1]"),         &enc("clrex"),
      &enc("add.w r0, r1, r2"), &enc("mrs r0, primask"),  &enc("dmb"),
  };
  for (const Assembled *code : cases) {
    ASSERT_NE(code->text, nullptr);
    const auto checked = vboard::checks::classify(code->hw1(), code->hw2());
    EXPECT_EQ(static_cast<int>(checked.rule), static_cast<int>(Rule::none)) << code->text;
    EXPECT_EQ(checked.size, 0) << code->text;
    // Both trap bits are on, the setting under which the most instructions need a check.
    EXPECT_FALSE(vboard::checks::needs_check(checked, true, true)) << code->text;
  }
}

TEST(NeedsCheck, FollowsTheTrapBits) {
  const auto ldrd = vboard::checks::classify(enc("ldrd r0, r1, [r2]").hw1(), enc("ldrd r0, r1, [r2]").hw2());
  // A 16-bit encoding has no second halfword, so zero is passed for it.
  const auto ldr = vboard::checks::classify(enc("ldr r0, [r1, #4]").hw1(), 0);
  const auto ldrb = vboard::checks::classify(enc("ldrb r0, [r1, #1]").hw1(), 0);
  const auto strexb = vboard::checks::classify(enc("strexb r2, r0, [r1]").hw1(), enc("strexb r2, r0, [r1]").hw2());
  const auto sdiv = vboard::checks::classify(enc("sdiv r0, r1, r2").hw1(), enc("sdiv r0, r1, r2").hw2());
  // All four settings are tried, so a check that follows the wrong trap bit fails in the two where
  // the bits differ.
  for (const bool unalign_trp : {false, true}) {
    for (const bool div_0_trp : {false, true}) {
      SCOPED_TRACE(testing::Message() << "UNALIGN_TRP " << unalign_trp << " DIV_0_TRP " << div_0_trp);
      // LDRD needs an aligned address whatever UNALIGN_TRP says.
      EXPECT_TRUE(vboard::checks::needs_check(ldrd, unalign_trp, div_0_trp));
      EXPECT_EQ(vboard::checks::needs_check(ldr, unalign_trp, div_0_trp), unalign_trp);
      EXPECT_FALSE(vboard::checks::needs_check(ldrb, unalign_trp, div_0_trp));
      EXPECT_FALSE(vboard::checks::needs_check(strexb, unalign_trp, div_0_trp));  // a byte is always aligned
      // With DIV_0_TRP clear, a division by zero gives zero and raises no fault, so there is
      // nothing to check.
      EXPECT_EQ(vboard::checks::needs_check(sdiv, unalign_trp, div_0_trp), div_0_trp);
    }
  }
  // The monitor still needs every exclusive store, bytes included.
  EXPECT_TRUE(vboard::checks::is_store_exclusive(strexb));
  // LDREX is classified as exclusive too, so the flag alone is not enough: the access must also be
  // a write.
  EXPECT_FALSE(vboard::checks::is_store_exclusive(
      vboard::checks::classify(enc("ldrex r0, [r1]").hw1(), enc("ldrex r0, [r1]").hw2())));
}

// provably_aligned() gets no registers, so true must follow from the encoding and the PC, with SP
// taken as word aligned. That is why `ldr r0, [r1, #4]` is false although reg(1) is aligned. The
// need depends on the size: [sp, #2] will do for a halfword but not for a word.
TEST(ProvablyAligned, SpBasedAndLiteralForms) {
  const struct {
    const Assembled &code;
    // The instruction's address, which literal forms depend on. `ldr.w r0, [pc, #-2]` is tried at
    // two of them: kPc gives 0x08000102 and kPc + 2 gives 0x08000106, neither a multiple of 4,
    // since the base is rounded to a word first.
    uint32_t pc;
    bool aligned;
  } cases[] = {
      {enc("push {r4, lr}"), kPc, true},
      {enc("pop.w {r4-r11, pc}"), kPc, true},
      {enc("ldr r0, [sp, #8]"), kPc, true},
      {enc("ldrd r0, r1, [sp, #16]"), kPc, true},
      {enc("ldrh.w r0, [sp, #2]"), kPc, true},
      {enc("ldr.w r0, [sp, #2]"), kPc, false},
      {enc("ldr r0, [pc, #4]"), kPc, true},
      {enc("ldr.w r0, [pc, #-2]"), kPc, false},
      {enc("ldr.w r0, [pc, #-2]"), kPc + 2, false},
      {enc("ldrd r0, r1, [pc, #8]"), kPc, true},
      {enc("tbh [pc, r1, lsl #1]"), kPc, false},  // indexed: depends on r1 only in theory, never provable here
      {enc("ldr r0, [r1, #4]"), kPc, false},
      {enc("ldmia r3!, {r0, r1}"), kPc, false},
      {enc("ldrb r0, [r1, #1]"), kPc, true},
  };
  for (const auto &c : cases) {
    ASSERT_NE(c.code.text, nullptr);
    const auto checked = vboard::checks::classify(c.code.hw1(), c.code.hw2());
    EXPECT_EQ(vboard::checks::provably_aligned(checked, c.pc), c.aligned) << c.code.text << " at " << std::hex << c.pc;
  }
}

// SP writes whose value may have bits [1:0] set, and the value each one
// writes with reg() (SP 0x20001000, rN = 0x1000 + N * 0x100, so bits [1:0]
// are clear unless the instruction adds them) and the word a load reads.
TEST(SpWrite, ValueWritten) {
  using vboard::checks::SpSource;
  const struct {
    const Assembled &code;
    // Where the doubtful low bits could come from: a general register, a constant that is not a
    // multiple of 4, or a word loaded from memory.
    SpSource source;
    // SP after the instruction. `subw sp, sp, #4095` leaves 0x20001000 - 0xFFF = 0x20000001. For
    // `ldr r0, [sp], #1` it is the written-back base, 0x20001001, and not the word that goes to
    // r0.
    uint32_t value;
  } cases[] = {
      {enc("mov sp, r3"), SpSource::reg, 0x1300},
      {enc("add sp, r2"), SpSource::reg, 0x20001000 + 0x1200},
      {enc("mov.w sp, r4"), SpSource::reg, 0x1400},
      {enc("add.w sp, sp, r1, lsl #2"), SpSource::reg, 0x20001000 + 0x1100 * 4},
      {enc("sub.w sp, sp, r1, lsl #1"), SpSource::reg, 0x20001000 - 0x1100 * 2},
      {enc("msr msp, r5"), SpSource::reg, 0x1500},
      {enc("msr psp, r6"), SpSource::reg, 0x1600},
      {enc("add.w sp, sp, #3"), SpSource::offset, 0x20001003},
      {enc("sub.w sp, sp, #0x81"), SpSource::offset, 0x20000F7F},
      {enc("addw sp, sp, #2"), SpSource::offset, 0x20001002},
      {enc("subw sp, sp, #4095"), SpSource::offset, 0x20000001},
      {enc("ldr r0, [sp], #1"), SpSource::offset, 0x20001001},
      {enc("strb r0, [sp, #-3]!"), SpSource::offset, 0x20000FFD},
      {enc("ldr.w sp, [r1, #8]"), SpSource::load, 0x1108 ^ 0xA5A5A5A5u},
  };
  // Stands in for memory. Each address yields a different word, and never the address itself, so a
  // load from the wrong place or a result that skips the load shows up.
  const auto load_word = [](uint32_t address) { return address ^ 0xA5A5A5A5u; };
  for (const auto &c : cases) {
    ASSERT_NE(c.code.text, nullptr);
    // Only the encoding goes in; the value is worked out afterwards by sp_value() from the
    // registers and the memory function.
    const auto w = vboard::checks::sp_write(c.code.hw1(), c.code.hw2());
    EXPECT_EQ(static_cast<int>(w.source), static_cast<int>(c.source)) << c.code.text;
    EXPECT_EQ(w.length, c.code.count * 2) << c.code.text;
    EXPECT_EQ(vboard::checks::sp_value(w, kPc, reg, load_word), c.value) << c.code.text << std::hex << " "
                                                                          << vboard::checks::sp_value(w, kPc, reg, load_word);
  }
}

// SP stays word aligned whatever the registers hold: no check.
TEST(SpWrite, AlignedWhateverTheRegisters) {
  // Two kinds are mixed here: writes that move SP by a multiple of 4, such as `subw sp, sp,
  // #4092`, and instructions that only read SP or do not touch it. `ldr.w r0, [sp, #1]` has an odd
  // offset but no write-back, so SP keeps its value.
  const Assembled *cases[] = {
      &enc("sub sp, #16"),           &enc("add sp, #508"),       &enc("push {r4, lr}"),       &enc("pop {r4, pc}"),
      &enc("add.w sp, sp, #256"),    &enc("subw sp, sp, #4092"), &enc("stmdb sp!, {r4-r11}"), &enc("ldr r0, [sp], #4"),
      &enc("ldrd r0, r1, [sp], #8"), &enc("mov r7, sp"),         &enc("add r0, sp"),
      &enc("ldr.w r0, [sp, #1]"),    &enc("msr primask, r0"),    &enc("add.w r0, sp, #3"),
  };
  for (const Assembled *code : cases) {
    ASSERT_NE(code->text, nullptr);
    // A source of none covers both kinds, so a caller cannot tell from it whether SP was written
    // at all.
    EXPECT_EQ(static_cast<int>(vboard::checks::sp_write(code->hw1(), code->hw2()).source),
              static_cast<int>(vboard::checks::SpSource::none))
        << code->text;
  }
}

}  // namespace
}  // namespace bench_test
