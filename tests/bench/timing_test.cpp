// The cycle model's instruction classes and block costs, on encodings the
// cross assembler made.
#include "core/timing.hpp"

#include <gtest/gtest.h>

#include "assembled.hpp"

namespace bench_test {
namespace {

using vboard::timing::Kind;

struct InsnCase {
  // Copies of a case share this reference, so what enc() returns has to live as long as the
  // registered tests.
  const Assembled &code;
  Kind kind;
  // The cost on its own, with no wait states, no overlap with a neighbour and, for a branch, not
  // taken.
  int cycles;
  // What is added when the instruction changes the flow, and 0 for those that do not. POP {r4, pc}
  // has 3 cycles of its own and 3 of refill.
  int refill;
  // True where the instruction may fall through by its own condition, as Bcc and CBZ do. An
  // unconditional branch has a refill but leaves this false.
  bool conditional = false;
};

// Streaming a null char pointer is undefined, so a snippet without text prints a placeholder
// instead.
void PrintTo(const InsnCase &c, std::ostream *os) { *os << (c.code.text ? c.code.text : "(not assembled)"); }

class InstructionCost : public ::testing::TestWithParam<InsnCase> {};

TEST_P(InstructionCost, ClassAndBaseCycles) {
  const InsnCase &c = GetParam();
  // A snippet that was not assembled has no encoding to classify, so the test stops here with a
  // message of its own.
  ASSERT_NE(c.code.text, nullptr) << "snippet not assembled";
  ASSERT_GE(c.code.count, 1u);
  // classify() gets both halfwords and decides from the first whether the second belongs to the
  // instruction; the length it returns is checked against the assembler's count, 2 bytes per
  // halfword.
  const auto insn = vboard::timing::classify(c.code.hw1(), c.code.hw2());
  EXPECT_EQ(insn.length, c.code.count * 2) << std::hex << c.code.hw1() << ' ' << c.code.hw2();
  // Compared as names so that a failure prints words and not enumerator values.
  EXPECT_STREQ(vboard::timing::kind_name(insn.kind), vboard::timing::kind_name(c.kind))
      << std::hex << c.code.hw1() << ' ' << c.code.hw2();
  EXPECT_EQ(insn.cycles, c.cycles);
  EXPECT_EQ(insn.refill, c.refill);
  EXPECT_EQ(insn.conditional, c.conditional);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(DataProcessing, InstructionCost, ::testing::Values(
    InsnCase{enc("adds r0, r1, r2"), Kind::alu, 1, 0},
    InsnCase{enc("lsls r0, r1, #3"), Kind::alu, 1, 0},
    InsnCase{enc("cmp r8, r9"), Kind::alu, 1, 0},
    InsnCase{enc("mov r8, sp"), Kind::alu, 1, 0},
    InsnCase{enc("add sp, r1"), Kind::alu, 1, 0},
    InsnCase{enc("add r0, sp, #8"), Kind::alu, 1, 0},
    InsnCase{enc("sub sp, #16"), Kind::alu, 1, 0},
    InsnCase{enc("add r0, pc, #8"), Kind::alu, 1, 0},
    InsnCase{enc("mov.w r0, #0x100"), Kind::alu, 1, 0},
    InsnCase{enc("add.w r0, r0, r1, lsl #2"), Kind::alu, 1, 0},
    InsnCase{enc("movw r0, #0x1234"), Kind::alu, 1, 0},
    InsnCase{enc("movt r0, #0x1234"), Kind::alu, 1, 0},
    InsnCase{enc("addw r0, r1, #0xFFF"), Kind::alu, 1, 0},
    InsnCase{enc("ubfx r0, r1, #3, #4"), Kind::alu, 1, 0},
    InsnCase{enc("bfi r0, r1, #3, #4"), Kind::alu, 1, 0},
    InsnCase{enc("ssat r0, #8, r1"), Kind::alu, 1, 0},
    InsnCase{enc("clz r0, r1"), Kind::alu, 1, 0},
    InsnCase{enc("rbit r0, r1"), Kind::alu, 1, 0},
    InsnCase{enc("rev r0, r1"), Kind::alu, 1, 0},
    InsnCase{enc("revsh r0, r1"), Kind::alu, 1, 0},
    InsnCase{enc("sxtb r0, r1"), Kind::alu, 1, 0},
    InsnCase{enc("uxth.w r0, r1, ror #8"), Kind::alu, 1, 0},
    InsnCase{enc("lsl.w r0, r1, r2"), Kind::alu, 1, 0}));

// Accumulating costs one cycle more than the plain product: 2 against 1 for 32-bit results and 5
// against 4 for 64-bit ones. On the chip a division takes 2 to 12 cycles depending on its
// operands; classify() sees just the encoding, so it charges a fixed 7.
INSTANTIATE_TEST_SUITE_P(MultiplyDivide, InstructionCost, ::testing::Values(
    InsnCase{enc("muls r0, r1, r0"), Kind::multiply, 1, 0},
    InsnCase{enc("mul r0, r1, r2"), Kind::multiply, 1, 0},
    InsnCase{enc("mla r0, r1, r2, r3"), Kind::multiply, 2, 0},
    InsnCase{enc("mls r0, r1, r2, r3"), Kind::multiply, 2, 0},
    InsnCase{enc("umull r0, r1, r2, r3"), Kind::multiply_long, 4, 0},
    InsnCase{enc("smull r0, r1, r2, r3"), Kind::multiply_long, 4, 0},
    InsnCase{enc("umlal r0, r1, r2, r3"), Kind::multiply_long, 5, 0},
    InsnCase{enc("smlal r0, r1, r2, r3"), Kind::multiply_long, 5, 0},
    InsnCase{enc("sdiv r0, r1, r2"), Kind::divide, 7, 0},
    InsnCase{enc("udiv r0, r1, r2"), Kind::divide, 7, 0}));

// Transfers of several registers cost 1 cycle plus 1 per register: PUSH.W {r4-r11, lr} moves nine
// and takes 10, and LDRD and STRD take 1 + 2. A single store costs 1 with an immediate offset but
// 2 with a register offset, in the narrow and the wide encoding alike.
INSTANTIATE_TEST_SUITE_P(LoadsStores, InstructionCost, ::testing::Values(
    InsnCase{enc("ldr r0, [r1]"), Kind::load, 2, 0},
    InsnCase{enc("ldr r0, [r1, r2]"), Kind::load, 2, 0},
    InsnCase{enc("ldrb r0, [r1, #1]"), Kind::load, 2, 0},
    InsnCase{enc("ldrsh r0, [r1, r2]"), Kind::load, 2, 0},
    InsnCase{enc("ldr r0, [sp, #4]"), Kind::load, 2, 0},
    InsnCase{enc("ldr r0, [pc, #8]"), Kind::load, 2, 0},
    InsnCase{enc("ldr.w r0, [r1, #4095]"), Kind::load, 2, 0},
    InsnCase{enc("ldr r0, [r1, #-4]"), Kind::load, 2, 0},
    InsnCase{enc("ldr r0, [r1], #4"), Kind::load, 2, 0},
    InsnCase{enc("ldr r0, [r1, #4]!"), Kind::load, 2, 0},
    InsnCase{enc("ldr.w r0, [r1, r2, lsl #2]"), Kind::load, 2, 0},
    InsnCase{enc("ldr.w r0, [pc, #-8]"), Kind::load, 2, 0},
    InsnCase{enc("ldrsb.w r0, [r1, #1]"), Kind::load, 2, 0},
    InsnCase{enc("ldrt r0, [r1, #4]"), Kind::load, 2, 0},
    InsnCase{enc("str r0, [r1]"), Kind::store, 1, 0},
    InsnCase{enc("strb r0, [r1, #1]"), Kind::store, 1, 0},
    InsnCase{enc("str r0, [sp, #4]"), Kind::store, 1, 0},
    InsnCase{enc("strh.w r0, [r1, #-2]"), Kind::store, 1, 0},
    InsnCase{enc("str r0, [r1], #4"), Kind::store, 1, 0},
    InsnCase{enc("str r0, [r1, r2]"), Kind::store, 2, 0},
    InsnCase{enc("str.w r0, [r1, r2, lsl #2]"), Kind::store, 2, 0},
    InsnCase{enc("ldrd r0, r1, [r2, #8]"), Kind::load_double, 3, 0},
    InsnCase{enc("ldrd r0, r1, [pc, #8]"), Kind::load_double, 3, 0},
    InsnCase{enc("strd r0, r1, [r2, #-8]!"), Kind::store_double, 3, 0},
    InsnCase{enc("ldmia r0!, {r1, r2, r3}"), Kind::load_multiple, 4, 0},
    InsnCase{enc("stmia r0!, {r1, r2}"), Kind::store_multiple, 3, 0},
    InsnCase{enc("ldm.w r0, {r1, r2}"), Kind::load_multiple, 3, 0},
    InsnCase{enc("ldmdb r0, {r1-r4}"), Kind::load_multiple, 5, 0},
    InsnCase{enc("push {r4, r5, lr}"), Kind::store_multiple, 4, 0},
    InsnCase{enc("push.w {r4-r11, lr}"), Kind::store_multiple, 10, 0},
    InsnCase{enc("pop {r4, r5}"), Kind::load_multiple, 3, 0},
    InsnCase{enc("ldrex r0, [r1]"), Kind::load_exclusive, 2, 0},
    InsnCase{enc("ldrexb r0, [r1]"), Kind::load_exclusive, 2, 0},
    InsnCase{enc("strex r2, r0, [r1, #4]"), Kind::store_exclusive, 2, 0},
    InsnCase{enc("strexh r2, r0, [r1]"), Kind::store_exclusive, 2, 0},
    InsnCase{enc("clrex"), Kind::clrex, 1, 0},
    InsnCase{enc("pld [r0, #4]"), Kind::hint, 1, 0}));

// The refill grows with how late the target is known: 1 when it is in the encoding, 2 when it
// comes from a register, 3 when it is loaded from memory or from a branch table. LDR to PC counts
// as an indirect branch, yet keeps the 2 base cycles of a load. A POP with PC stays a load
// multiple and is told apart by its refill alone.
INSTANTIATE_TEST_SUITE_P(FlowChanges, InstructionCost, ::testing::Values(
    InsnCase{enc("b ."), Kind::branch, 1, 1},
    InsnCase{enc("b.w ."), Kind::branch, 1, 1},
    InsnCase{enc("beq ."), Kind::branch, 1, 1, true},
    InsnCase{enc("bgt.w ."), Kind::branch, 1, 1, true},
    InsnCase{enc("bl 1f"), Kind::branch, 1, 1},
    InsnCase{enc("cbz r0, 1f"), Kind::branch, 1, 1, true},
    InsnCase{enc("cbnz r7, 1f"), Kind::branch, 1, 1, true},
    InsnCase{enc("bx lr"), Kind::branch_indirect, 1, 2},
    InsnCase{enc("blx r3"), Kind::branch_indirect, 1, 2},
    InsnCase{enc("mov pc, lr"), Kind::branch_indirect, 1, 2},
    InsnCase{enc("add pc, r0"), Kind::branch_indirect, 1, 2},
    InsnCase{enc("pop {r4, pc}"), Kind::load_multiple, 3, 3},
    InsnCase{enc("pop.w {r4-r11, pc}"), Kind::load_multiple, 10, 3},
    InsnCase{enc("ldmia.w r0, {r1, pc}"), Kind::load_multiple, 3, 3},
    InsnCase{enc("ldr pc, [sp], #4"), Kind::branch_indirect, 2, 3},
    InsnCase{enc("ldr.w pc, [r0, #4]"), Kind::branch_indirect, 2, 3},
    InsnCase{enc("tbb [pc, r0]"), Kind::table_branch, 3, 3},
    InsnCase{enc("tbh [pc, r0, lsl #1]"), Kind::table_branch, 3, 3}));

// ISB's 3 cycles are all base cost, with no refill, because it goes on to the next instruction and
// is not a taken branch. SVC, BKPT and UDF have no cycles of their own here.
INSTANTIATE_TEST_SUITE_P(ControlAndHints, InstructionCost, ::testing::Values(
    InsnCase{enc("it eq"), Kind::it, 1, 0},
    InsnCase{enc("itete ne"), Kind::it, 1, 0},
    InsnCase{enc("dmb"), Kind::barrier, 1, 0},
    InsnCase{enc("dsb"), Kind::barrier, 1, 0},
    InsnCase{enc("isb"), Kind::isb, 3, 0},
    InsnCase{enc("nop"), Kind::hint, 1, 0},
    InsnCase{enc("nop.w"), Kind::hint, 1, 0},
    InsnCase{enc("yield"), Kind::hint, 1, 0},
    InsnCase{enc("sev"), Kind::hint, 1, 0},
    InsnCase{enc("wfi"), Kind::sleep, 1, 0},
    InsnCase{enc("wfe"), Kind::sleep, 1, 0},
    InsnCase{enc("wfi.w"), Kind::sleep, 1, 0},
    InsnCase{enc("mrs r0, primask"), Kind::system, 1, 0},
    InsnCase{enc("msr basepri, r0"), Kind::system, 2, 0},
    InsnCase{enc("cpsid i"), Kind::system, 1, 0},
    InsnCase{enc("cpsie f"), Kind::system, 1, 0},
    InsnCase{enc("svc #1"), Kind::exception, 0, 0},
    InsnCase{enc("bkpt #0"), Kind::exception, 0, 0},
    InsnCase{enc("udf #0"), Kind::exception, 0, 0},
    InsnCase{enc("udf.w #0"), Kind::exception, 0, 0}));

// Encodings that have no instruction on a Cortex-M3.
INSTANTIATE_TEST_SUITE_P(NotOnThisCore, InstructionCost, ::testing::Values(
    InsnCase{enc(".inst.w 0xee000a10"), Kind::coprocessor, 0, 0},   // VMOV s0, r0
    InsnCase{enc(".inst.w 0xee100f10"), Kind::coprocessor, 0, 0},   // MRC p15
    InsnCase{enc(".inst.w 0xfb10f000"), Kind::undefined, 0, 0},     // SMULBB (DSP)
    InsnCase{enc(".inst.w 0xfb80f0f0"), Kind::undefined, 0, 0},     // SDIV with a bad op2
    InsnCase{enc(".inst.w 0xf000e800"), Kind::undefined, 0, 0},     // BLX immediate
    InsnCase{enc(".inst.w 0xe80dc000"), Kind::undefined, 0, 0},     // SRS
    InsnCase{enc(".inst.w 0xf9500000"), Kind::undefined, 0, 0},     // signed word load
    InsnCase{enc(".inst.n 0xba80"), Kind::undefined, 0, 0}));
// clang-format on

// ---------------------------------------------------------------- blocks

constexpr uint32_t kFlash = 0x08000100;
// Code at this address is fetched without flash wait states, so a block's cost here is that of its
// instructions alone, whatever the mode.
constexpr uint32_t kRam = 0x20000100;
// Indices into a block's cycles array. With the prefetch on the index is the number of wait
// states; the two names without it lie 3 higher, so two wait states give 2 or 5.
constexpr int kL0 = 0, kL1 = 1, kL2 = 2, kL1NoPrefetch = 4, kL2NoPrefetch = 5;

struct BlockCase {
  const char *name;
  const Assembled &code;
  // The same code costs differently by address: it decides between flash and RAM and where the
  // 8-byte flash lines begin.
  uint32_t address;
  int mode;
  // A load or store right after a single load overlaps it by one cycle: two loads take 2 + 2 - 1 =
  // 3, three take 4. An immediate-offset store already costs 1 and saves nothing, so LDR with STR
  // is 2 + 1 = 3. A folded IT costs 0, which makes CMP, IT and MOVEQ 1 + 0 + 1 = 2.
  int cycles;
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class BlockCost : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockCost, Cycles) {
  const BlockCase &c = GetParam();
  ASSERT_NE(c.code.text, nullptr) << "snippet not assembled";
  // One call works out the block's cost for all modes; the case picks the one it checks.
  const auto block = vboard::timing::cost_block(c.address, c.code.halfwords());
  EXPECT_EQ(block.cycles[c.mode], c.cycles) << c.code.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Pipelining, BlockCost, ::testing::Values(
    // The TRM's own examples of neighbouring loads and stores.
    BlockCase{"LoadLoad", enc("ldr r0, [r1]|ldr r1, [r2]"), kRam, kL0, 3},
    BlockCase{"LoadStoreImmediate", enc("ldr r0, [r1, r2]|str r0, [r3, #20]"), kRam, kL0, 3},
    BlockCase{"LoadStoreRegister", enc("ldr r0, [r1, r2]|str r1, [r3, r2]"), kRam, kL0, 3},
    BlockCase{"ThreeLoads", enc("ldr r0, [r1, r5]|ldr r1, [r2]|ldr r2, [r3, #4]"), kRam, kL0, 4},
    // The loaded register feeds the next address: no overlap.
    BlockCase{"AddressDependsOnLoad", enc("ldr r0, [r1]|ldr r2, [r0]"), kRam, kL0, 4},
    BlockCase{"AddressDependsOnWriteback", enc("ldr r0, [r1], #4|ldr r2, [r1]"), kRam, kL0, 4},
    BlockCase{"ExclusivesPipelineAsLoads", enc("ldrex r0, [r1]|strex r2, r0, [r1]"), kRam, kL0, 3},
    // Nothing pipelines after a store, nor around LDRD and LDM.
    BlockCase{"StoreThenLoad", enc("str r0, [r1, r2]|ldr r2, [r3]"), kRam, kL0, 4},
    BlockCase{"LoadDoubleThenLoad", enc("ldrd r0, r1, [r2]|ldr r3, [r4]"), kRam, kL0, 5},
    BlockCase{"LoadThenLoadMultiple", enc("ldr r0, [r1]|ldm r2, {r3, r4}"), kRam, kL0, 5},
    BlockCase{"NotNeighbours", enc("ldr r0, [r1]|adds r3, #1|ldr r2, [r4]"), kRam, kL0, 5},
    // IT folds onto a preceding 16-bit instruction.
    BlockCase{"ItFolded", enc("cmp r0, #1|it eq|moveq r0, #2"), kRam, kL0, 2},
    BlockCase{"ItAfterWide", enc("cmp.w r0, #1|it eq|moveq r0, #2"), kRam, kL0, 3},
    BlockCase{"ItFirst", enc("it eq|moveq r0, #2"), kRam, kL0, 2}));

// A flash line is 8 bytes. Four wide instructions need 4 cycles to execute and two lines to fetch:
// 2 x 2 = 4 at one wait state, which hides behind execution, but 2 x 3 = 6 at two, which does not.
// Eight narrow ones take 8 cycles for the same two lines. Without prefetch the crossing into the
// second line adds its waits to the 4: 5 or 6. A literal adds them to the load: 2 + 1 + 2 = 5.
INSTANTIATE_TEST_SUITE_P(Flash, BlockCost, ::testing::Values(
    // 16-bit code: the prefetch keeps up even at two wait states.
    BlockCase{"Narrow16BytesL2", enc("adds r0, #1|adds r0, #1|adds r0, #1|adds r0, #1|adds r0, #1|adds r0, #1|adds r0, #1|adds r0, #1"), kFlash, kL2, 8},
    // 32-bit code outruns it: 16 bytes need 2 lines x 3 cycles.
    BlockCase{"Wide16BytesL0", enc("add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1"), kFlash, kL0, 4},
    BlockCase{"Wide16BytesL1", enc("add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1"), kFlash, kL1, 4},
    BlockCase{"Wide16BytesL2", enc("add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1"), kFlash, kL2, 6},
    BlockCase{"Wide16BytesInRam", enc("add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1"), kRam, kL2, 4},
    // Without the prefetch buffer each line crossed into waits.
    BlockCase{"Wide16BytesL1NoPrefetch", enc("add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1"), kFlash, kL1NoPrefetch, 5},
    BlockCase{"Wide16BytesL2NoPrefetch", enc("add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1|add.w r0, r0, #1"), kFlash, kL2NoPrefetch, 6},
    // A literal pool in flash is read through the flash interface.
    BlockCase{"LiteralL2", enc("ldr r0, [pc, #0]|adds r0, #1"), kFlash, kL2, 5},
    BlockCase{"LiteralL0", enc("ldr r0, [pc, #0]|adds r0, #1"), kFlash, kL0, 3},
    BlockCase{"LiteralInRam", enc("ldr r0, [pc, #0]|adds r0, #1"), kRam, kL2, 3},
    // The tight loop: its branch is charged not taken here.
    BlockCase{"LoopBodyL2", enc("1: subs r0, #1|bne 1b"), kFlash, kL2, 2}));
// clang-format on

TEST(BlockShape, LengthCountAndLastInstruction) {
  // The sizes are 2, 2, 4 and 2 bytes, so the POP begins at offset 8.
  const Assembled &code = enc("push {r4, lr}|ldr r4, [r0]|add.w r4, r4, #1|pop {r4, pc}");
  ASSERT_NE(code.text, nullptr);
  const auto b = vboard::timing::cost_block(kFlash, code.halfwords());
  EXPECT_EQ(b.instructions, 4u);
  EXPECT_EQ(b.length, 10u);
  EXPECT_EQ(b.fall_through(), kFlash + 10u);
  EXPECT_EQ(b.refill, 3);  // POP with PC
  // The start of the 8-byte line that holds the last instruction. taken_cycles() needs it to tell
  // whether a branch target is already buffered.
  EXPECT_EQ(b.last_line, kFlash + 8u);
  // PUSH 3, LDR 2, ADD.W 1 and POP 3. The refill is left out, as it is due only if the block ends
  // in a jump.
  EXPECT_EQ(b.cycles[kL0], 3 + 2 + 1 + 3);
}

// A block can leave only through its last instruction, so a BX placed earlier in the halfwords
// must not leave its refill behind.
TEST(BlockShape, RefillComesFromTheLastInstructionOnly) {
  const struct {
    const Assembled &code;
    int refill;
  } cases[] = {
      {enc("adds r0, #1|bx lr"), 2},
      {enc("adds r0, #1|b ."), 1},
      {enc("bx lr|adds r0, #1"), 0},
      {enc("adds r0, #1"), 0},
  };
  for (const auto &c : cases) {
    ASSERT_NE(c.code.text, nullptr);
    EXPECT_EQ(vboard::timing::cost_block(kRam, c.code.halfwords()).refill, c.refill) << c.code.text;
  }
}

TEST(BlockShape, WideFirstInstructionOffTheWordBoundary) {
  const Assembled &code = enc("add.w r0, r0, #1|bx lr");
  ASSERT_NE(code.text, nullptr);
  EXPECT_FALSE(vboard::timing::cost_block(kFlash, code.halfwords()).wide_unaligned_entry);
  // The core fetches aligned words, so a wide instruction at an address ending in 2 is spread over
  // two of them and needs a second fetch on entry. A narrow one at the same address lies within
  // one word.
  EXPECT_TRUE(vboard::timing::cost_block(kFlash + 2, code.halfwords()).wide_unaligned_entry);
  const Assembled &narrow = enc("adds r0, #1|bx lr");
  EXPECT_FALSE(vboard::timing::cost_block(kFlash + 2, narrow.halfwords()).wide_unaligned_entry);
}

TEST(BlockShape, CutOffWideInstructionCountsAsUndefined) {
  // 0xF8D0 announces a 32-bit encoding, but the array ends before its second halfword.
  const uint16_t cut[] = {0x3001, 0xF8D0};  // adds r0, #1; then the first half of LDR.W
  const auto b = vboard::timing::cost_block(kRam, cut);
  // The cut-off half counts as an instruction of 2 bytes, so the length matches what was passed
  // in, and it costs nothing: the one cycle is the ADDS.
  EXPECT_EQ(b.instructions, 2u);
  EXPECT_EQ(b.length, 4u);
  EXPECT_EQ(b.cycles[kL0], 1);
}

// ---------------------------------------------------------------- taken branches

vboard::timing::Block block_at(uint32_t address, const Assembled &code) {
  return vboard::timing::cost_block(address, code.halfwords());
}

TEST(TakenBranch, RefillPlusTargetFetch) {
  const Assembled &branch = enc("adds r0, #1|b .");
  const Assembled &narrow = enc("adds r0, #1|bx lr");
  const Assembled &wide = enc("add.w r0, r0, #1|bx lr");
  ASSERT_NE(branch.text, nullptr);
  const auto from = block_at(0x08000100, branch);  // the branch sits in line 0x08000100
  // The cases below are chosen around this line, so the test stops if the branch lies elsewhere.
  ASSERT_EQ(from.last_line, 0x08000100u);
  const struct {
    const char *what;
    uint32_t target;
    const Assembled &code;
    int mode;
    // What the jump adds to the branch's own base cycle. B brings a refill of 1; a target that is
    // not buffered adds the wait states, 1 + 2 = 3 in kL2. The branch's own line and, with
    // prefetch on, the next one are buffered and cost just the refill, while the line before is
    // not. A wide target off the word boundary adds one fetch more.
    uint32_t extra;
  } cases[] = {
      {"zero wait states", 0x08000400, narrow, kL0, 1},
      {"two wait states, target not buffered", 0x08000400, narrow, kL2, 3},
      {"target in the branch's line", 0x08000104, narrow, kL2, 1},
      {"target in the prefetched next line", 0x08000108, narrow, kL2, 1},
      {"next line without the prefetch buffer", 0x08000108, narrow, kL2NoPrefetch, 3},
      {"line before the branch", 0x080000F8, narrow, kL2, 3},
      {"target in RAM", 0x20000400, narrow, kL2, 1},
      {"wide target off the word boundary", 0x08000402, wide, kL1, 1 + 1 + 1},
      {"wide target on the word boundary", 0x08000404, wide, kL1, 1 + 1},
  };
  for (const auto &c : cases) {
    const auto to = block_at(c.target, c.code);
    // This overload takes the whole block that is being left; the one below takes just its refill
    // and last line, and both must agree.
    EXPECT_EQ(vboard::timing::taken_cycles(from, to, c.mode), c.extra) << c.what;
    // What the bench keeps of the previous block gives the same.
    EXPECT_EQ(vboard::timing::taken_cycles(from.refill, from.last_line, to, c.mode), c.extra) << c.what;
  }
}

TEST(TakenBranch, NothingWhenTheLastInstructionCannotBranch) {
  const Assembled &plain = enc("adds r0, #1");
  const Assembled &target = enc("adds r0, #1|bx lr");
  // The plain block has no refill, and that alone makes the result 0: the target's two wait states
  // are not charged either, since the block merely runs on.
  EXPECT_EQ(vboard::timing::taken_cycles(block_at(0x08000100, plain), block_at(0x08000400, target), kL2), 0u);
}

TEST(TakenBranch, IndirectAndLoadedTargetsRefillLonger) {
  const Assembled &target = enc("adds r0, #1|bx lr");
  // In RAM and at zero wait states the target adds nothing, so the numbers below are the refills
  // alone.
  const auto to = block_at(0x20000400, target);
  EXPECT_EQ(vboard::timing::taken_cycles(block_at(0x20000000, enc("bx lr")), to, kL0), 2u);
  EXPECT_EQ(vboard::timing::taken_cycles(block_at(0x20000000, enc("pop {r4, pc}")), to, kL0), 3u);
  EXPECT_EQ(vboard::timing::taken_cycles(block_at(0x20000000, enc("tbb [pc, r0]")), to, kL0), 3u);
}

TEST(ExceptionFetch, WaitStatesAndAlignmentOfTheFirstInstruction) {
  const Assembled &narrow = enc("adds r0, #1|bx lr");
  const Assembled &wide = enc("add.w r0, r0, #1|bx lr");
  // There is no refill in these figures, only the fetch of the handler's first instruction: 2 wait
  // states, one more for a wide instruction off the word boundary, and nothing from RAM or in kL0.
  EXPECT_EQ(vboard::timing::exception_fetch_cycles(block_at(0x08000400, narrow), kL2), 2u);
  EXPECT_EQ(vboard::timing::exception_fetch_cycles(block_at(0x08000402, wide), kL2), 3u);
  EXPECT_EQ(vboard::timing::exception_fetch_cycles(block_at(0x20000400, narrow), kL2), 0u);
  EXPECT_EQ(vboard::timing::exception_fetch_cycles(block_at(0x08000400, narrow), kL0), 0u);
}

TEST(FlashMode, FromFlashAcr) {
  EXPECT_EQ(vboard::timing::flash_mode(0x30), 0);  // reset value: prefetch on (and its status), no wait state
  // Bit 5 is the prefetch status and makes no difference: 0x32 and 0x12 give the same mode.
  EXPECT_EQ(vboard::timing::flash_mode(0x32), 2);
  EXPECT_EQ(vboard::timing::flash_mode(0x12), 2);
  // Bit 4 is clear, so the prefetch is off and 3 is added to the wait states: 1 + 3 = 4, and 2 + 3
  // = 5 on the next line.
  EXPECT_EQ(vboard::timing::flash_mode(0x01), 4);
  EXPECT_EQ(vboard::timing::flash_mode(0x02), 5);
  EXPECT_EQ(vboard::timing::flash_mode(0x17), 2);  // reserved latencies count as two
  EXPECT_EQ(vboard::timing::flash_mode(0x3A), 2);  // HLFCYA ignored
}

}  // namespace
}  // namespace bench_test
