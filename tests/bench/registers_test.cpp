// NVIC, SCB and SysTick registers as the core's software sees them, written
// and read by the CPU (bench_core's peek/poke helpers) unless said otherwise.
#include <gmock/gmock.h>

#include "bench_support.hpp"

namespace bench_test {
namespace {

constexpr uint32_t kIser0 = 0xE000E100, kIcer0 = 0xE000E180, kIspr0 = 0xE000E200, kIcpr0 = 0xE000E280,
                   kIabr0 = 0xE000E300, kIpr = 0xE000E400, kStir = 0xE000EF00, kIctr = 0xE000E004;
constexpr uint32_t kCpuid = 0xE000ED00, kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kAircr = 0xE000ED0C,
                   kCcr = 0xE000ED14, kShpr2 = 0xE000ED1C, kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24,
                   kCfsr = 0xE000ED28;
constexpr uint32_t kStCtrl = 0xE000E010, kStLoad = 0xE000E014, kStVal = 0xE000E018, kStCalib = 0xE000E01C;

using Registers = BenchCore;

TEST_F(Registers, IdentifyAsCortexM3OnAHighDensityStm32) {
  EXPECT_EQ(call("peek32", {kCpuid}), 0x411FC231u);
  // The register holds the number of 32-line words less one, so 1 stands for two words.
  EXPECT_EQ(call("peek32", {kIctr}), 1u) << "60 lines: two words of NVIC bits";
  EXPECT_EQ(call("peek32", {kCcr}) & (1u << 9), 1u << 9) << "STKALIGN";
  EXPECT_EQ(call("peek32", {kStCalib}), 0x2328u);
  EXPECT_EQ(call("peek32", {kVtor}), 0x08000000u) << "as SystemInit left it";
}

TEST_F(Registers, PriorityBytesKeepOnlyTheFourImplementedBits) {
  call("poke8", {kIpr + 6, 0xFF});
  EXPECT_EQ(call("peek8", {kIpr + 6}), 0xF0u);
  call("poke16", {kIpr + 8, 0x3456});
  // Each byte loses its lower four bits, 0x56 to 0x50 and 0x34 to 0x30. The upper two bytes were
  // not written and stay zero.
  EXPECT_EQ(call("peek32", {kIpr + 8}), 0x00003050u) << "half-word write sets two bytes only";
  call("poke32", {kIpr + 4, 0x12345678});
  // The bytes are masked one by one: 12, 34, 56 and 78 become 10, 30, 50 and 70. The word also
  // replaces the 0xF0 that the first write left at offset 6.
  EXPECT_EQ(call("peek32", {kIpr + 4}), 0x10305070u);
  EXPECT_EQ(call("peek8", {kIpr + 5}), 0x50u);
}

TEST_F(Registers, EnableAndPendingBitsSetAndClearIndependently) {
  call("poke32", {kIser0, 0x00000300});
  EXPECT_EQ(call("peek32", {kIser0}) & 0x300u, 0x300u);
  EXPECT_EQ(call("peek32", {kIcer0}) & 0x300u, 0x300u) << "ICER reads the enables too";
  call("poke32", {kIcer0, 0x00000100});
  EXPECT_EQ(call("peek32", {kIser0}) & 0x300u, 0x200u);
  call("poke32", {kIcer0, 0x200});
  call("poke32", {kIspr0, 0x00000400});
  EXPECT_EQ(call("peek32", {kIcpr0}) & 0x400u, 0x400u);
  call("poke32", {kIcpr0, 0x00000400});
  EXPECT_EQ(call("peek32", {kIspr0}) & 0x400u, 0u);
  call("poke32", {kIabr0, 0xFFFFFFFF});
  EXPECT_EQ(call("peek32", {kIabr0}), 0u) << "IABR is read-only";
}

TEST_F(Registers, LinesBeyondTheChipReadAsZero) {
  call("poke32", {kIser0 + 4, 0xFFFFFFFF});
  EXPECT_EQ(call("peek32", {kIser0 + 4}), 0x0FFFFFFFu) << "lines 32..59 exist";
  call("poke32", {kIser0 + 8, 0xFFFFFFFF});
  EXPECT_EQ(call("peek32", {kIser0 + 8}), 0u);
  call("poke32", {kIcer0 + 4, 0xFFFFFFFF});
}

TEST_F(Registers, SoftwareTriggerPendsByNumber) {
  // STIR takes the line's number, not a bit mask: 5 sets bit 5 of ISPR.
  call("poke32", {kStir, 5});  // RCC_IRQn, disabled
  EXPECT_EQ(call("peek32", {kIspr0}) & (1u << 5), 1u << 5);
  const uint32_t icsr = call("peek32", {kIcsr});
  EXPECT_EQ(icsr & (1u << 22), 1u << 22) << "ISRPENDING";
  call("poke32", {kIcpr0, 1u << 5});
}

TEST_F(Registers, AircrIgnoresWritesWithoutTheKey) {
  const uint32_t before = call("peek32", {kAircr});
  // The key reads back as FA05, not as the 05FA that has to be written, so writing a read value
  // back changes nothing.
  EXPECT_EQ(before >> 16, 0xFA05u) << "VECTKEYSTAT";
  call("poke32", {kAircr, 0x00000500});
  EXPECT_EQ(call("peek32", {kAircr}), before);
  call("poke16", {kAircr, 0x0500});
  EXPECT_EQ(call("peek32", {kAircr}), before) << "half-word cannot carry the key";
  // With the key in the upper half, the 5 in bits 8 to 10 is taken as the priority grouping.
  call("poke32", {kAircr, 0x05FA0500});
  EXPECT_EQ(call("peek32", {kAircr}) & 0x700u, 0x500u);
}

TEST_F(Registers, SystemHandlerPrioritiesAndStatus) {
  // The top byte is SysTick's priority and the one below it PendSV's. Both values have their lower
  // four bits clear, so they read back whole.
  call("poke32", {kShpr3, 0xF0A00000});
  EXPECT_EQ(call("peek8", {kShpr3 + 3}), 0xF0u);
  EXPECT_EQ(call("peek8", {kShpr3 + 2}), 0xA0u);
  call("poke32", {kShpr2, 0xFFFFFFFF});
  EXPECT_EQ(call("peek32", {kShpr2}), 0xF0000000u) << "only SVCall's byte exists";
  call("poke32", {kShcsr, 1u << 18});
  EXPECT_EQ(call("peek32", {kShcsr}), 1u << 18);
  call("poke32", {kShcsr, 0});
}

TEST_F(Registers, IcsrPendsAndClearsPendSvAndShowsTheActiveVector) {
  call("poke32", {kIcsr, 1u << 28});
  // PendSV is taken in this time: its pending bit clears on entry, and the active vector number is
  // back to zero after the return.
  board.run_for(100us);
  EXPECT_EQ(call("peek32", {kIcsr}) & ((1u << 28) | 0x1FFu), 0u) << "taken, nothing active in thread mode";
  EXPECT_EQ(call("peek32", {kCfsr}), 0u);
}

// SysTick counts LOAD + 1 cycles per period on the processor clock.
TEST_F(Registers, SysTickPeriodFollowsLoadAndClockSource) {
  // At 72 MHz, 71999 gives 72000 cycles, or 1 ms, so 10 ticks in 10 ms; 7199 gives 100 us and 100
  // ticks. Control value 3 leaves the clock source bit clear, which selects an eighth of the
  // clock: 9000 cycles at 9 MHz are 1 ms again.
  struct Case {
    uint32_t load, ctrl, ms, expected;
  } cases[] = {{71999, 7, 10, 10}, {7199, 7, 10, 100}, {8999, 3, 10, 10}};
  for (const Case &c : cases) {
    call("systick_start", {c.load, c.ctrl});
    const uint32_t before = var("systick_count");
    board.run_for(std::chrono::milliseconds(c.ms));
    const uint32_t ticks = var("systick_count") - before;
    // One tick either way is allowed, as the window does not start on a period's edge.
    EXPECT_GE(ticks + 1, c.expected) << c.load << "/" << c.ctrl;
    EXPECT_LE(ticks, c.expected + 1) << c.load << "/" << c.ctrl;
  }
  // Stops the timer, so that its interrupt does not run on after the test's checks.
  call("systick_start", {0, 0});
}

TEST_F(Registers, SysTickCountflagClearsOnCpuReadNotOnDebugRead) {
  call("systick_start", {719, 5});  // 10 us, no interrupt
  board.run_for(50us);
  // The debug read must come before the CPU's, which clears the flag. The order of these three
  // reads is the test.
  EXPECT_EQ(board.read32(kStCtrl) & (1u << 16), 1u << 16) << "a probe's read leaves it";
  EXPECT_EQ(call("peek32", {kStCtrl}) & (1u << 16), 1u << 16);
  EXPECT_EQ(call("peek32", {kStCtrl}) & (1u << 16), 0u) << "read-to-clear";
  // Five more periods set COUNTFLAG again, so the write to VAL has something to clear.
  board.run_for(50us);
  call("poke32", {kStVal, 12345});
  EXPECT_EQ(call("peek32", {kStCtrl}) & (1u << 16), 0u) << "a VAL write clears COUNTFLAG";
  // The written 12345 is not stored: any write sets the counter to zero, and it reloads from LOAD,
  // which is at most 719.
  EXPECT_LE(call("peek32", {kStVal}), 719u);
  EXPECT_EQ(call("peek32", {kStLoad}), 719u);
  call("systick_start", {0, 0});
}

TEST_F(Registers, SysTickValueCountsDown) {
  // The longest period, 2^24 cycles or about 233 ms at 72 MHz, so the counter cannot reload
  // between the two reads and a - b is the plain number of cycles.
  call("systick_start", {0xFFFFFF, 5});
  board.run_for(10us);  // past the first reload from 0
  const uint32_t a = board.read32(kStVal);
  board.run_for(1ms);
  const uint32_t b = board.read32(kStVal);
  EXPECT_EQ(a - b, 72000u) << "72 MHz processor clock";
  call("systick_start", {0, 0});
}

}  // namespace
}  // namespace bench_test
