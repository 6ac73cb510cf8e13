// The test API itself: calls, test data, conditions, scheduled actions,
// determinism, images that cannot be loaded.
#include <gmock/gmock.h>

#include <fstream>

#include "bench_support.hpp"

namespace bench_test {
namespace {

using Api = BenchCore;

// Drives a simulated board through the bench API and checks what other tests rely on: calls into
// the firmware, placed data, timed runs, scheduled actions and resets. The Api tests use their
// fixture's board with its call and var helpers, while the rest build their own Board to control
// its image, kind or first instruction. Time is virtual and moves on only as the board runs, so
// tests start a timer, run for a set span and then compare counters in firmware memory.
TEST_F(Api, CallPassesFourArgumentsAndRestoresTheInterruptedContext) {
  const uint32_t pc = board.reg(vboard::Reg::pc);
  const uint32_t sp = board.reg(vboard::Reg::sp);
  const uint32_t r4 = board.reg(vboard::Reg::r4);
  EXPECT_EQ(call("add4", {1, 2, 3, 4}), 1u + 4 + 9 + 16);
  EXPECT_EQ(board.reg(vboard::Reg::pc), pc);
  EXPECT_EQ(board.reg(vboard::Reg::sp), sp);
  EXPECT_EQ(board.reg(vboard::Reg::r4), r4);
  const uint32_t loops = var("loop_count");
  board.run_for(100us);
  EXPECT_GT(var("loop_count"), loops) << "the super-loop goes on after the call";
}

TEST_F(Api, InterruptsAreServicedDuringACall) {
  call("systick_start", {7199, 7});  // every 100 us
  const uint32_t ticks = var("systick_count");
  const auto r = board.call("spin_forever", {}, std::chrono::milliseconds(2));
  EXPECT_EQ(r.status, vboard::CallResult::Status::timeout);
  // 7200 cycles at 72 MHz last 100 us, so the 2 ms timeout spans 20 periods; 19 allows for where
  // the first one falls.
  EXPECT_GE(var("systick_count") - ticks, 19u);
  EXPECT_FALSE(board.halted());
  // spin_forever never returns by itself, so the loop can move again only if the timeout dropped
  // the call and restored the earlier context.
  const uint32_t loops = var("loop_count");
  board.run_for(100us);
  EXPECT_GT(var("loop_count"), loops) << "after a timeout the board goes on where it was";
}

TEST_F(Api, UnknownOrAmbiguousFunctionIsNotCalled) {
  const auto r = board.call("no_such_function");
  EXPECT_EQ(r.status, vboard::CallResult::Status::no_symbol);
  EXPECT_THAT(r.error, ::testing::HasSubstr("no_such_function"));
  // A failed lookup must leave the board able to take the next call.
  EXPECT_EQ(board.call("add4", {1, 2, 3, 4}).value, 30u);
  EXPECT_THROW(board.symbol("no_such_variable"), std::out_of_range);
}

// stack_max: bytes from the stack top (initial MSP) down to the lowest MSP seen.
TEST(StackMax, IsZeroBeforeTheFirstInstruction) {
  // Nothing has run yet, so the lowest MSP seen is still the initial one.
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  EXPECT_EQ(board.stack_max(), 0u);
}

TEST_F(Api, StackMaxFollowsTheDeepestCallAndKeepsIt) {
  EXPECT_GT(board.stack_max(), 0u) << "start-up used some stack";
  std::vector<uint32_t> depth;
  // Each depth goes one level beyond the last, so subtracting neighbouring results cancels the
  // shared call overhead and leaves one frame.
  for (uint32_t levels : {6u, 7u, 8u}) {
    call("recurse", {levels});
    depth.push_back(board.stack_max());
  }
  const uint32_t frame = depth[1] - depth[0];
  EXPECT_GE(frame, 64u) << "a level holds its 64-byte pad";
  EXPECT_EQ(depth[2] - depth[1], frame) << "each level counted once";
  call("recurse", {2});
  EXPECT_EQ(board.stack_max(), depth[2]) << "the deepest point stays";
}

TEST_F(Api, PlacedDataIsInFreeRamAndReadableByTheFirmware) {
  const uint32_t a = board.place(std::vector<uint8_t>{0x11, 0x22, 0x33});
  const uint32_t b = board.place("xyz");
  EXPECT_GE(a, board.symbol("_ebss"));
  // "xyz" and its terminator take four bytes, so b + 4 is the first address behind them and must
  // still lie below the stack area.
  EXPECT_LT(b + 4, board.symbol("_sstack"));
  EXPECT_EQ(a % 8, 0u);
  EXPECT_GE(b, a + 3);
  EXPECT_EQ(call("peek8", {a + 1}), 0x22u);
  EXPECT_EQ(call("peek8", {b + 3}), 0u) << "NUL-terminated";
  // Releasing makes the space available again: the next placement gets address a, so earlier
  // addresses must not be used after this.
  board.release_placed();
  EXPECT_EQ(board.place("again"), a);
  EXPECT_THROW(board.place(std::vector<uint8_t>(70000)), std::runtime_error);
}

TEST_F(Api, BadRequestsChangeNothing) {
  // One more than the four arguments that registers r0 to r3 can carry.
  const uint32_t args[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(board.call_address(board.symbol("add4"), args).status, vboard::CallResult::Status::bad_arguments);
  board.pend_irq(-1);  // would be SysTick's number minus one
  board.pend_exception(0);
  board.pend_exception(1);  // reset cannot be pended
  board.pend_exception(200);
  // Read before any time passes, so a wrongly accepted request would be taken during the run and
  // raise the count.
  const uint64_t taken = board.machine().exceptions_taken();
  board.run_for(1ms);
  EXPECT_EQ(board.machine().exceptions_taken(), taken);
  // 0xFFFFFFF0 + 64 wraps past 2^32 to 0x30, so a range check on the wrapped end alone would miss
  // it.
  EXPECT_THROW(board.read_bytes(0xFFFFFFF0, 64), std::out_of_range);
  EXPECT_FALSE(board.halted());
}

TEST_F(Api, MemoryOutsideEverythingThrows) {
  EXPECT_THROW(board.read32(0x60000000), std::out_of_range);
  EXPECT_THROW(board.write8(0x30000000, 1), std::out_of_range);
  EXPECT_EQ(board.read32(0), board.read32(0x08000000)) << "flash aliased at 0";
}

TEST_F(Api, RunUntilStopsWhenTheConditionHoldsOrTimesOut) {
  call("systick_start", {71999, 7});
  const uint32_t start = var("systick_count");
  auto r = board.run_until([&] { return var("systick_count") >= start + 3; }, 10ms);
  EXPECT_EQ(r.status, vboard::RunResult::Status::condition);
  // Equality shows that the condition is tested often enough to stop before a fourth 1 ms tick.
  EXPECT_EQ(var("systick_count"), start + 3);
  r = board.run_until([] { return false; }, 2ms);
  EXPECT_EQ(r.status, vboard::RunResult::Status::timeout);
}

TEST_F(Api, ActionsRunAtTheirVirtualTime) {
  vboard::Picos when = 0;
  // The action is given an absolute board time, not a delay, hence the current time is added.
  const auto at = vboard::to_duration(board.now()) + 3ms;
  board.at(at, [&] {
    when = board.now();
    board.pend_exception(vboard::exc::pendsv);
  });
  board.run_for(5ms);
  EXPECT_GE(when, vboard::to_picos(at));
  // Picos count picoseconds, so 1'000'000 of them make the one microsecond allowed.
  EXPECT_LT(when, vboard::to_picos(at) + 1'000'000) << "within a microsecond";
  EXPECT_THAT(tags(), ::testing::ElementsAre(bench::kEnter | bench::kPendSv, bench::kLeave | bench::kPendSv));
}

TEST(Determinism, SameInputsGiveTheSameRunCycleForCycle) {
  const auto run = [] {
    Board board(image("bench_core"), BoardKind::kestrel, quiet());
    board.run_for(1ms);
    board.call("systick_start", {7199, 7});
    board.call("tim4_start", {71, 99, 1});
    board.call("scenario_preempt");
    board.run_for(20ms);
    // Instruction and cycle counts and the final pc are compared along with the counters, since
    // equal counters alone could hide a shift in timing.
    return std::make_tuple(board.instructions(), board.cycles(), board.read32(board.symbol("loop_count")),
                           board.read32(board.symbol("tim4_count")), board.reg(vboard::Reg::pc));
  };
  EXPECT_EQ(run(), run());
}

TEST(Images, UnreadableImagesAreRefusedWithTheReason) {
  EXPECT_THROW(Board("/nonexistent.elf", BoardKind::kestrel, quiet()), std::runtime_error);
  const std::string text = ::testing::TempDir() + "not-elf.txt";
  std::ofstream(text) << "hello";
  // Caught by hand because the message is checked too, not just the exception type.
  try {
    Board board(text, BoardKind::kestrel, quiet());
    FAIL() << "loaded a text file";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("not an ELF"));
  }
}

TEST(Images, KestrelImageDoesNotFitTheSmallChip) {
  // bench_core is linked for the VE: its stack top lies beyond the C8's RAM.
  Board board(image("bench_core"), BoardKind::wagtail, quiet());
  // Construction accepts the image; the mismatch shows only once the code runs.
  board.run_for(1ms);
  EXPECT_TRUE(board.halted());
}

TEST(SystemReset, AircrResetRequestRestartsTheFirmware) {
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  board.run_for(1ms);
  board.call("poke32", {board.symbol("loop_count"), 0});
  board.run_for(100us);
  ASSERT_GT(board.read32(board.symbol("loop_count")), 0u);
  // The register ignores a write without 0x05FA in its upper half; bit 2 requests the reset.
  board.call("poke32", {0xE000ED0C, 0x05FA0004});
  board.run_for(10us);
  // 10 us is too short for the restarted firmware to have raised the clock; after 2 ms more it is
  // back at 72 MHz.
  EXPECT_EQ(board.machine().clocks().hclk, 8'000'000u) << "clock tree back at reset";
  board.run_for(2ms);
  EXPECT_EQ(board.machine().clocks().hclk, 72'000'000u);
  EXPECT_FALSE(board.halted());
}

TEST(SystemReset, InterruptLineHeldAcrossResetWorksAfterwards) {
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  board.run_for(1ms);
  // The clock comes first, as a peripheral without one ignores register writes.
  board.call("poke32", {0x4002101C, 4});          // TIM4 clock
  board.call("poke32", {0x4000080C, 1});          // UIE
  board.call("poke32", {0x40000814, 1});          // UG: UIF, line asserted (NVIC line disabled)
  // Confirms the starting point: the line is high and stays so, because no handler runs to clear
  // the flag.
  ASSERT_TRUE(board.machine().irq_line(30));
  board.call("poke32", {0xE000ED0C, 0x05FA0004});
  board.run_for(2ms);
  EXPECT_FALSE(board.machine().irq_line(30)) << "TIM4 reset drops its line";
  // 72 x 1000 cycles at 72 MHz give an update every 1 ms, so 5 ms must bring at least four.
  board.call("tim4_start", {71, 999, 1});
  board.run_for(5ms);
  EXPECT_GE(board.read32(board.symbol("tim4_count")), 4u);
}

}  // namespace
}  // namespace bench_test
