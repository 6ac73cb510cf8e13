// Counting the passes of a loop that change nothing instead of running them:
// the board ends in the same state, at the same cycle, with the same counts
// as when every pass runs; loops that change something or sense time are
// never skipped; a debugger's breakpoints turn it off.
#include <gtest/gtest.h>

#include "bench_support.hpp"

namespace bench_test {
namespace {

vboard::BootOptions with_fast_forward(bool on) {
  vboard::BootOptions options = quiet();
  options.fast_forward = on;
  return options;
}

struct State {
  uint64_t cycles, instructions, exceptions;
  uint32_t stack_max;
  std::vector<uint32_t> registers;
  std::vector<uint8_t> ram;
  bool operator==(const State &) const = default;
};

State state_of(Board &board) {
  vboard::Machine &m = board.machine();
  State s{m.cycles(), m.instructions(), m.exceptions_taken(), m.stack_max(), {}, {}};
  for (int r = 0; r <= static_cast<int>(vboard::Reg::control); ++r) {
    s.registers.push_back(m.reg(static_cast<vboard::Reg>(r)));
  }
  const auto ram = m.ram_view();
  s.ram.assign(ram.begin(), ram.end());
  return s;
}

TEST(FastForward, IdleFirmwareEndsAsIfEveryPassRan) {
  for (const auto &[elf, kind] : {std::pair{KESTREL_ELF, BoardKind::kestrel}, {WAGTAIL_ELF, BoardKind::wagtail}}) {
    SCOPED_TRACE(elf);
    Board fast(elf, kind, with_fast_forward(true));
    Board slow(elf, kind, with_fast_forward(false));
    // Stops at odd times, inside passes; console input typed between.
    for (Board *b : {&fast, &slow}) {
      b->rtt_input_at(60ms, "hello\r\n");
    }
    for (const auto until : {3ms, 41ms, 120ms}) {
      fast.run_for(until);
      slow.run_for(until);
      EXPECT_EQ(state_of(fast), state_of(slow));
    }
    EXPECT_GT(fast.machine().passes_skipped(), 1000u);
    EXPECT_EQ(slow.machine().passes_skipped(), 0u);
    EXPECT_EQ(fast.rtt_lines(), slow.rtt_lines());
  }
}

// bench_rtt's idle loop polls the console's ring: the probe's writes into
// it between two passes (the polls that otherwise only look) must end the
// skipping, and the echo comes at the same cycle.
TEST(FastForward, InputThatAProbeWritesIsSeenAtOnce) {
  Board fast(image("bench_rtt"), BoardKind::kestrel, with_fast_forward(true));
  Board slow(image("bench_rtt"), BoardKind::kestrel, with_fast_forward(false));
  for (Board *b : {&fast, &slow}) {
    b->run_for(1ms);
    ASSERT_TRUE(b->call("rtt_init").ok());
    b->rtt_input_at(vboard::to_duration(b->now()) + 3ms, "one");
    b->rtt_input_at(vboard::to_duration(b->now()) + 7ms, "two");
  }
  for (const auto until : {2ms, 3ms, 5ms}) {
    fast.run_for(until);
    slow.run_for(until);
    EXPECT_EQ(state_of(fast), state_of(slow));
    EXPECT_EQ(fast.rtt_lines(), slow.rtt_lines());
  }
  EXPECT_EQ(slow.rtt_lines(), (std::vector<std::string>{"got:one", "got:two"}));
  EXPECT_GT(fast.machine().passes_skipped(), 0u);
}

TEST(FastForward, LoopsThatChangeMemoryAreRun) {
  // bench_strict's main loop counts its passes in RAM.
  Board board(image("bench_strict"), BoardKind::kestrel, with_fast_forward(true));
  board.run_for(20ms);
  EXPECT_EQ(board.machine().passes_skipped(), 0u);
}

TEST(FastForward, OffWhileABreakpointIsSet) {
  Board board(KESTREL_ELF, BoardKind::kestrel, with_fast_forward(true));
  board.run_for(50ms);
  vboard::Machine &m = board.machine();
  ASSERT_TRUE(m.add_breakpoint(board.symbol("HardFault_Handler")));
  const uint64_t before = m.passes_skipped();
  board.run_for(20ms);
  EXPECT_EQ(m.passes_skipped(), before);
  m.remove_breakpoint(board.symbol("HardFault_Handler"));
  board.run_for(20ms);
  EXPECT_GT(m.passes_skipped(), before);
}

}  // namespace
}  // namespace bench_test
