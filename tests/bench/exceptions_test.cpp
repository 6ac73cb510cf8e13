// Exception entry, return, priorities and masking against bench_core.
#include <gmock/gmock.h>

#include "bench_support.hpp"

namespace bench_test {
namespace {

using namespace bench;
using ::testing::ElementsAre;

// Each test runs a scenario inside the firmware through `call`, or pends an exception from the
// board side, and then checks the trail the code left behind. `tags()` gives the order of handler
// entries, exits and thread markers, while `notes()` gives the values recorded with them, so an
// index into the notes matches the position in the tag list. Where handlers run outside a call,
// `run_for` has to advance the board before anything is read. The constants are the EXC_RETURN
// values for going back to thread mode on the main stack, to handler mode, and to thread mode on
// the process stack.
constexpr uint32_t kThreadMsp = 0xFFFFFFF9u, kHandler = 0xFFFFFFF1u, kThreadPsp = 0xFFFFFFFDu;

using Exceptions = BenchCore;

TEST_F(Exceptions, HigherPriorityPreemptsAndLowerOneTailChains) {
  // The counter is cumulative, so it is sampled first and only its growth is checked.
  const uint64_t chains = board.machine().tail_chains();
  call("scenario_preempt");
  EXPECT_THAT(tags(), ElementsAre(kMarker | 1, kEnter | kExti0, kEnter | kExti1, kLeave | kExti1, kMarker | 0x10,
                                  kLeave | kExti0, kEnter | kExti2, kLeave | kExti2, kMarker | 2));
  const auto n = notes();
  // Positions in the tag list above: 1 is the EXTI0 entry, 2 the nested EXTI1 entry, 6 the EXTI2
  // entry that follows EXTI0's exit without a thread marker between.
  EXPECT_EQ(n[1].a, kThreadMsp);
  EXPECT_EQ(n[2].a, kHandler) << "nested entry returns to handler mode";
  EXPECT_EQ(n[6].a, kThreadMsp) << "tail-chained entry keeps the first EXC_RETURN";
  // External interrupts start at exception 16, and EXTI1 is interrupt 7, so its handler reads 23.
  EXPECT_EQ(n[2].c, 16u + 7u) << "IPSR holds the exception number";
  EXPECT_EQ(n[6].b, n[1].b) << "tail-chaining reuses the frame: same SP";
  EXPECT_GT(board.machine().tail_chains(), chains);
}

// EXTI2 cuts into EXTI0, but EXTI1 waits until EXTI0 has left. After marker 3 both EXTI1 and EXTI0
// run, EXTI1 first although EXTI0 has the lower number, so it is the priority and not the number
// that decides.
TEST_F(Exceptions, SameGroupDoesNotPreemptAndSubPriorityOrdersPending) {
  call("scenario_subpriority");
  EXPECT_THAT(tags(), ElementsAre(kMarker | 1, kEnter | kExti0, kEnter | kExti2, kLeave | kExti2, kMarker | 0x11,
                                  kLeave | kExti0, kEnter | kExti1, kLeave | kExti1, kMarker | 2, kMarker | 3,
                                  kEnter | kExti1, kLeave | kExti1, kEnter | kExti0, kLeave | kExti0, kMarker | 4));
}

TEST_F(Exceptions, BasepriHoldsOffItsLevelAndBelowUntilLowered) {
  call("scenario_basepri");
  EXPECT_THAT(tags(), ElementsAre(kMarker | 1, kMarker | 2, kEnter | kExti1, kLeave | kExti1, kMarker | 3,
                                  kMarker | 4, kEnter | kExti0, kLeave | kExti0, kMarker | 5));
  // Note 3 is the EXTI1 exit, after two markers and the entry.
  EXPECT_EQ(notes()[3].a, 0x80u) << "the handler runs with BASEPRI still set";
}

// The NMI pair falls between markers 2 and 3, while EXTI0 has to wait for marker 3. PendSV
// likewise shows up only after marker 5.
TEST_F(Exceptions, PrimaskHoldsOffInterruptsButNotNmiAndFaultmaskHoldsOffPendSv) {
  call("scenario_primask");
  EXPECT_THAT(tags(), ElementsAre(kMarker | 1, kMarker | 2, kEnter | kNmi, kLeave | kNmi, kMarker | 3,
                                  kEnter | kExti0, kLeave | kExti0, kMarker | 4, kMarker | 5, kEnter | kPendSv,
                                  kLeave | kPendSv, kMarker | 6));
}

struct StackCase {
  // SP modulo 8 just before the exception, 0 or 4.
  uint32_t misalign;
  uint32_t stkalign;
  bool adjusted;  // frame moved down by 4 and xPSR bit 9 set
};

class StackAlignment : public BenchCore, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StackAlignment, FrameIsPlacedAsCcrStkalignSaysAndSpComesBackExactly) {
  const StackCase c = GetParam();
  const uint32_t sp_after = call("scenario_stack", {c.misalign, c.stkalign});
  const uint32_t sp_before = var("probe_sp");
  const auto n = notes();
  // Fatal, because the checks below index the second note.
  ASSERT_EQ(n.size(), 2u);
  const uint32_t frame = n[1].a;
  EXPECT_EQ(sp_before % 8, c.misalign);
  EXPECT_EQ(sp_after, sp_before);
  // The basic frame is eight words, 32 bytes. With SP at 0x20004FFC and alignment on, the frame
  // goes to 0x20004FFC - 36 = 0x20004FD8, a multiple of 8.
  EXPECT_EQ(frame, sp_before - 32 - (c.adjusted ? 4 : 0));
  // The first word of the vector table is the initial main SP, so the difference is the stack
  // depth at the frame.
  EXPECT_GE(board.stack_max(), board.read32(0x08000000) - frame) << "the stacked frame counts";
  // Bit 9 records the 4-byte padding; exception return needs it to restore SP exactly.
  EXPECT_EQ((n[1].b >> 9) & 1u, c.adjusted ? 1u : 0u);
  // The low nine bits are the exception number, which is 0 in thread mode.
  EXPECT_EQ(n[1].b & 0x1FFu, 0u) << "stacked xPSR of thread mode";
  EXPECT_EQ(n[1].b & (1u << 24), 1u << 24) << "T bit stacked";
}

// The last case is the telling one: with STKALIGN off, an SP that is 4 off stays so and no padding
// is recorded.
INSTANTIATE_TEST_SUITE_P(Cases, StackAlignment,
                         ::testing::Values(StackCase{0, 1, false}, StackCase{4, 1, true}, StackCase{0, 0, false},
                                           StackCase{4, 0, false}));

TEST_F(Exceptions, ThreadOnProcessStackStacksThereAndReturnsWithFd) {
  // Stacks grow down, so the starting SP is one past the 64 words, 256 bytes above the symbol.
  const uint32_t top = board.symbol("psp_stack") + 64 * 4;
  const uint32_t psp_after = call("scenario_psp");
  const auto n = notes();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].a, kThreadPsp);
  EXPECT_EQ(n[1].a, top - 32) << "frame on the process stack";
  EXPECT_EQ(psp_after, top);
  // CONTROL bit 1 selects the process stack in thread mode.
  EXPECT_EQ(board.reg(vboard::Reg::control) & 2u, 0u) << "back on the main stack";
}

TEST_F(Exceptions, SvcIsTakenAtOnceWithItsImmediateAndFrame) {
  EXPECT_EQ(call("scenario_svc", {1234}), 1235u);
  const auto n = notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().tag, kSvc);
  EXPECT_EQ(n.back().a, 42u);
  EXPECT_EQ(n.back().b, 1234u);
}

TEST_F(Exceptions, VectorTableRelocatedWithVtor) {
  call("scenario_vtor");
  EXPECT_THAT(tags(), ElementsAre(kEnter | kRamVector, kEnter | kExti4, kLeave | kExti4));
}

TEST_F(Exceptions, PendingIsKeptWhileDisabledAndTakenOnEnable) {
  const uint32_t ispr0 = 0xE000E200, iser0 = 0xE000E100, icer0 = 0xE000E180;
  // Disabled before it is pended; otherwise the handler would run at once and clear the pending
  // bit.
  call("poke32", {icer0, 1u << 6});
  call("poke32", {ispr0, 1u << 6});
  board.run_for(1ms);
  EXPECT_EQ(call("peek32", {ispr0}) & (1u << 6), 1u << 6);
  EXPECT_EQ(var("note_count"), 0u);
  call("poke32", {iser0, 1u << 6});
  board.run_for(1ms);
  // Entering the handler clears the pending bit, so no write to a clear register is needed.
  EXPECT_EQ(call("peek32", {ispr0}) & (1u << 6), 0u);
  EXPECT_THAT(tags(), ElementsAre(kEnter | kExti0, kLeave | kExti0));
}

TEST_F(Exceptions, SoftwarePendedSystemExceptionsReturn) {
  // Nothing executes between these calls, so all three are pending when the run starts. They run
  // in another order than they were pended: NMI has a fixed higher priority, and among equal
  // priorities the lower number wins, DebugMonitor 12 before PendSV 14.
  for (const int e : {vboard::exc::nmi, vboard::exc::pendsv, vboard::exc::debugmonitor}) {
    board.pend_exception(e);
  }
  const uint32_t loops = var("loop_count");
  board.run_for(1ms);
  EXPECT_THAT(tags(), ElementsAre(kEnter | kNmi, kLeave | kNmi, kEnter | kDebugMon, kLeave | kDebugMon,
                                  kEnter | kPendSv, kLeave | kPendSv));
  EXPECT_GT(var("loop_count"), loops) << "thread mode goes on";
  EXPECT_FALSE(board.halted());
}

// A level-sensitive line that stays asserted pends its interrupt again at
// every return: a handler that does not clear its flag never lets go.
TEST_F(Exceptions, LevelInterruptHeldAssertedReentersUntilCleared) {
  call("tim4_start", {71, 999, 0});  // 1 MHz counter, update every 1 ms
  // Long enough for the first update to have raised the line before the counters are sampled.
  board.run_for(3ms);
  const uint32_t loops = var("loop_count");
  const uint32_t entries = var("tim4_count");
  board.run_for(1ms);
  EXPECT_EQ(var("loop_count"), loops) << "thread mode starved";
  // At 72 MHz, 1 ms is 72000 cycles, so more than 1000 entries means under 72 cycles for each.
  EXPECT_GT(var("tim4_count") - entries, 1000u);
}

TEST_F(Exceptions, LevelInterruptClearedInItsHandlerRunsOncePerUpdate) {
  call("tim4_start", {71, 999, 1});
  board.run_for(10ms);
  const uint32_t entries = var("tim4_count");
  // Ten updates are due in 10 ms; one either way allows for where the window starts.
  EXPECT_GE(entries, 9u);
  EXPECT_LE(entries, 11u);
  const uint32_t loops = var("loop_count");
  board.run_for(1ms);
  EXPECT_GT(var("loop_count"), loops);
}

TEST_F(Exceptions, SleepOnExitSleepsAfterReturningToThreadMode) {
  constexpr uint32_t kScr = 0xE000ED10, kIser0 = 0xE000E100;
  call("poke32", {kIser0, 1u << 6});
  // Set before the interrupt is pended, since the bit takes effect on the return from a handler.
  call("poke32", {kScr, 2});  // SLEEPONEXIT
  board.pend_irq(6);
  board.run_for(100us);
  const uint32_t loops = var("loop_count");
  const uint64_t instructions = board.instructions();
  board.run_for(1ms);
  EXPECT_EQ(var("loop_count"), loops) << "asleep after the handler";
  EXPECT_EQ(board.instructions(), instructions);
  EXPECT_THAT(tags(), ElementsAre(kEnter | kExti0, kLeave | kExti0));
  // Written from the board side, as the sleeping core executes no code that could do it.
  board.write32(kScr, 0);
  board.pend_irq(6);  // wakes it; the return goes back to the loop
  board.run_for(100us);
  EXPECT_GT(var("loop_count"), loops);
}

TEST_F(Exceptions, WfiSleepsUntilTheNextInterruptWithoutCountingInstructions) {
  call("systick_start", {71999, 7});  // 1 ms, processor clock, interrupt
  // Stops about halfway to the first tick, leaving WFI nearly 500 us to sleep through.
  board.run_for(500us);
  const uint64_t before = board.instructions();
  const vboard::Picos t0 = board.now();
  const uint32_t ticks = call("wfi_once");
  EXPECT_EQ(ticks, var("systick_count"));
  // Time is in picoseconds: 400 us, somewhat under the remainder to leave room for the calls.
  EXPECT_GE(board.now() - t0, 400'000'000u) << "time jumped to the tick";
  // Waiting 400 us awake would take about 28800 cycles, so this bound tells sleep from a busy
  // loop.
  EXPECT_LT(board.instructions() - before, 2000u) << "sleeping executes nothing";
}

}  // namespace
}  // namespace bench_test
