// The machine as a debugger's target (MachineTarget): breakpoints on any
// instruction, steps, watchpoints, BKPT, probe-like memory access, on
// bench_debug, whose instructions carry symbols.
#include <gmock/gmock.h>

#include "bench_support.hpp"
#include "debug/machine_target.hpp"
#include "vboard/models/usart.hpp"

namespace bench_test {
namespace {

using vboard::debug::GdbSignal;
using vboard::debug::MachineTarget;
using vboard::debug::MemoryRegion;
using vboard::debug::Reg;
using vboard::debug::StopReason;
using vboard::debug::WatchKind;
using Kind = StopReason::Kind;

constexpr vboard::Picos kMs = vboard::kPicosPerSecond / 1000;
constexpr uint32_t kGpioaOdr = 0x4001080C;

class Debugger : public ::testing::Test {
 protected:
  Debugger() : board(image("bench_debug"), BoardKind::kestrel, quiet()), target(board.machine()) {
    const auto r = board.run_until_reached("straight", 50ms);
    EXPECT_EQ(r.status, vboard::RunResult::Status::condition);
  }

  uint32_t sym(const char *name) { return board.symbol(name) & ~1u; }
  uint32_t pc() { return target.read_register(Reg::pc) & ~1u; }
  uint32_t loops() { return board.read32(sym("loops")); }

  // Slices of 1 ms until the target stops, at most `limit` of them.
  StopReason run(int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      if (auto stop = target.run_slice(kMs)) {
        return *stop;
      }
    }
    ADD_FAILURE() << "no stop within " << limit << " ms";
    return StopReason::interrupted();
  }

  Board board;
  MachineTarget target;
};

TEST_F(Debugger, BreakpointInsideABlockStopsBeforeItsInstruction) {
  // straight() is one translated block; straight_2 and straight_3 are inside.
  for (const char *at : {"straight_2", "straight_3"}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(target.add_breakpoint(sym(at)));
    const StopReason first = run();
    ASSERT_EQ(first.kind, Kind::breakpoint);
    EXPECT_EQ(pc(), sym(at));
    const uint32_t n = loops();
    // r0 came in as `loops`; the instructions before the breakpoint ran.
    EXPECT_EQ(target.read_register(Reg::r0), n + (std::string(at) == "straight_2" ? 1 : 3));
    // Resumed, it runs on from there and stops there again a loop later.
    ASSERT_EQ(run().kind, Kind::breakpoint);
    EXPECT_EQ(pc(), sym(at));
    EXPECT_EQ(loops(), n + 1);
    target.remove_breakpoint(sym(at));
  }
  EXPECT_FALSE(board.halted());
}

// The run loop counts a block when it enters it: a stop inside the block
// must give back what did not run, or every stop would add time.
TEST_F(Debugger, StopsInsideABlockCountOnlyWhatRan) {
  const auto iteration = [&](const char *at) {
    EXPECT_TRUE(target.add_breakpoint(sym(at)));
    EXPECT_EQ(run().kind, Kind::breakpoint);
    const uint64_t instructions = board.instructions();
    const uint64_t cycles = board.cycles();
    EXPECT_EQ(run().kind, Kind::breakpoint);
    target.remove_breakpoint(sym(at));
    return std::pair{board.instructions() - instructions, board.cycles() - cycles};
  };
  const auto at_block_start = iteration("straight");
  EXPECT_GT(at_block_start.first, 10u);
  EXPECT_EQ(iteration("straight_3"), at_block_start);
  EXPECT_EQ(iteration("after_store"), at_block_start);
}

// While any code hook is set, Unicorn leaves a stale PC when the run loop
// stops the core between blocks (the end of a slice, an event): the run
// must go on exactly as without the breakpoint.
TEST_F(Debugger, ABreakpointNeverReachedChangesNothing) {
  Board plain(image("bench_debug"), BoardKind::kestrel, quiet());
  MachineTarget plain_target(plain.machine());
  ASSERT_EQ(plain.run_until_reached("straight", 50ms).status, vboard::RunResult::Status::condition);
  ASSERT_TRUE(target.add_breakpoint(sym("PendSV_Handler")));
  for (int slice = 0; slice < 200; ++slice) {
    ASSERT_FALSE(target.run_slice(kMs / 20));
    ASSERT_FALSE(plain_target.run_slice(kMs / 20));
  }
  EXPECT_EQ(board.instructions(), plain.instructions());
  EXPECT_EQ(loops(), plain.read32(sym("loops")));
  EXPECT_EQ(pc(), plain_target.read_register(Reg::pc) & ~1u);
}

TEST_F(Debugger, BoardRunsToAnInstructionInsideABlock) {
  ASSERT_EQ(board.run_until_reached("straight_3", 10ms).status, vboard::RunResult::Status::condition);
  EXPECT_EQ(pc(), sym("straight_3"));
  EXPECT_EQ(target.read_register(Reg::r0), loops() + 3);
}

TEST_F(Debugger, StepsOneInstructionAtATime) {
  ASSERT_EQ(pc(), sym("straight"));
  const uint32_t back = target.read_register(Reg::lr) & ~1u;
  const uint32_t r0 = target.read_register(Reg::r0);
  const uint64_t instructions = board.instructions();
  const vboard::Picos time = board.now();
  struct Step {
    uint32_t pc;
    uint32_t r0;
  } expected[] = {
      {sym("straight_2"), r0 + 1}, {sym("straight_3"), r0 + 3}, {sym("straight_3") + 2, r0 + 6}, {back, r0 + 6}};
  for (const Step &e : expected) {
    const StopReason s = target.step();
    EXPECT_EQ(s.kind, Kind::step_done);
    EXPECT_EQ(pc(), e.pc);
    EXPECT_EQ(target.read_register(Reg::r0), e.r0);
  }
  EXPECT_EQ(board.instructions(), instructions + 4);
  EXPECT_GT(board.now(), time);
  // A breakpoint on the instruction stepped does not hold the step back.
  ASSERT_TRUE(target.add_breakpoint(pc()));
  const uint32_t from = pc();
  EXPECT_EQ(target.step().kind, Kind::step_done);
  EXPECT_NE(pc(), from);
  EXPECT_EQ(board.instructions(), instructions + 5);
}

TEST_F(Debugger, StepWithAnExceptionDueStopsOnTheHandlersFirstInstruction) {
  ASSERT_TRUE(target.add_breakpoint(sym("straight_2")));
  ASSERT_EQ(run().kind, Kind::breakpoint);
  target.remove_breakpoint(sym("straight_2"));
  board.pend_exception(vboard::exc::pendsv);
  const uint64_t instructions = board.instructions();
  EXPECT_EQ(target.step().kind, Kind::step_done);
  EXPECT_EQ(pc(), sym("PendSV_Handler"));
  EXPECT_EQ(target.read_register(Reg::xpsr) & 0x1FFu, 14u) << "in PendSV";
  EXPECT_EQ(target.read_register(Reg::lr), 0xFFFFFFF9u);
  EXPECT_EQ(board.instructions(), instructions) << "entry is the step; nothing ran";
  // Back from the handler, straight_2 runs as it would have.
  ASSERT_TRUE(target.add_breakpoint(sym("straight_3")));
  ASSERT_EQ(run().kind, Kind::breakpoint);
  EXPECT_EQ(board.read32(sym("pendsv_count")), 1u);
  EXPECT_EQ(target.read_register(Reg::r0), loops() + 3);
}

// Unicorn runs an IT block's instructions as one: no stop may fall between
// them, or going on would run one of them twice.
TEST_F(Debugger, StopsDueInsideAnItBlockComeAfterIt) {
  ASSERT_TRUE(target.add_breakpoint(sym("it_insn")));
  ASSERT_EQ(run().kind, Kind::breakpoint);
  target.remove_breakpoint(sym("it_insn"));
  const uint32_t r0 = target.read_register(Reg::r0);
  const uint64_t instructions = board.instructions();
  EXPECT_EQ(target.step().kind, Kind::step_done);
  EXPECT_EQ(pc(), sym("after_it")) << "a step of the IT instruction runs its block";
  EXPECT_EQ(target.read_register(Reg::r0), r0 + 3);
  EXPECT_EQ(board.read32(sym("it_stored")), r0 + 1);
  EXPECT_EQ(board.instructions(), instructions + 4);

  // A watchpoint hit by the store in the middle stops after the block.
  ASSERT_TRUE(target.add_watchpoint(sym("it_stored"), 4, WatchKind::write));
  const StopReason s = run();
  EXPECT_EQ(s.kind, Kind::watchpoint);
  EXPECT_EQ(pc(), sym("after_it"));
  const uint32_t stored = board.read32(sym("it_stored"));
  EXPECT_EQ(target.read_register(Reg::r0), stored + 2);
  target.remove_watchpoint(sym("it_stored"), 4, WatchKind::write);
  // Going on runs nothing of the block again.
  ASSERT_TRUE(target.add_breakpoint(sym("straight")));
  ASSERT_EQ(run().kind, Kind::breakpoint);
  EXPECT_EQ(board.read32(sym("it_result")), stored + 2);
}

TEST_F(Debugger, WatchpointsStopAfterTheAccess) {
  const uint32_t watched = sym("watched");
  struct Case {
    const char *name;
    uint32_t address, length;
    WatchKind kind;
    uint32_t stop_pc;  // 0: checked otherwise
    uint32_t reported;
  } cases[] = {
      {"write", watched, 4, WatchKind::write, sym("after_store"), watched},
      {"read", watched, 4, WatchKind::read, sym("after_load"), watched},
      {"access", watched, 4, WatchKind::access, sym("after_store"), watched},
      {"a byte inside a word store", watched + 2, 1, WatchKind::write, sym("after_store"), watched + 2},
      {"a peripheral register", kGpioaOdr, 4, WatchKind::write, 0, kGpioaOdr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(target.add_watchpoint(c.address, c.length, c.kind));
    const uint32_t n = loops();
    const StopReason s = run();
    ASSERT_EQ(s.kind, Kind::watchpoint);
    EXPECT_EQ(s.address, c.reported);
    EXPECT_EQ(s.watch, c.kind);
    if (c.stop_pc != 0) {
      EXPECT_EQ(pc(), c.stop_pc);
    } else {
      EXPECT_EQ(board.read32(kGpioaOdr), n & 0xFFu) << "the store is done";
      EXPECT_GT(pc(), sym("main"));
    }
    target.remove_watchpoint(c.address, c.length, c.kind);
  }
  // With none left, the board runs freely.
  EXPECT_FALSE(target.run_slice(5 * kMs));
}

TEST_F(Debugger, BkptStopsForADebuggerAndIsAHardFaultWithout) {
  const uint32_t action = sym("action");
  target.set_debugger_attached(true);
  board.write32(action, 1);
  ASSERT_EQ(run().kind, Kind::breakpoint);
  EXPECT_EQ(pc(), sym("bkpt_insn"));
  EXPECT_FALSE(board.halted());
  // As on silicon, it stays there until the debugger moves PC past it.
  EXPECT_EQ(run().kind, Kind::breakpoint);
  EXPECT_EQ(pc(), sym("bkpt_insn"));
  ASSERT_TRUE(target.write_register(Reg::pc, sym("bkpt_insn") + 2));
  EXPECT_FALSE(target.run_slice(kMs));

  target.set_debugger_attached(false);
  board.write32(action, 1);
  const StopReason s = run();
  ASSERT_EQ(s.kind, Kind::signal);
  EXPECT_EQ(s.signal, GdbSignal::trap) << "HFSR.DEBUGEVT";
  ASSERT_TRUE(board.halted());
  EXPECT_EQ(board.fault()->frame.pc, sym("bkpt_insn"));

  // A reset brings the halted board back, at the reset vector.
  target.reset(true);
  EXPECT_FALSE(board.halted());
  EXPECT_EQ(pc(), board.read32(4) & ~1u);
  EXPECT_EQ(target.read_register(Reg::msp), board.read32(0));
  EXPECT_FALSE(target.run_slice(kMs));
}

TEST_F(Debugger, ReadsPeripheralsAsAProbeWithoutSideEffects) {
  // USART1 receiving, its interrupt off: RXNE and, after the line idles,
  // IDLE stay up until the CPU reads SR then DR.
  constexpr uint32_t kRccApb2enr = 0x40021018, kUsart1 = 0x40013800;
  std::vector<uint8_t> on(4);
  ASSERT_EQ(target.read_memory(kRccApb2enr, on), 4u);
  on[1] |= 0x40;  // USART1EN
  ASSERT_TRUE(target.write_memory(kRccApb2enr, on));
  const uint8_t brr_cr1[] = {0x71, 0x02, 0, 0, 0x0C, 0x20, 0, 0};  // 115200 baud at 72 MHz; TE RE UE
  ASSERT_TRUE(target.write_memory(kUsart1 + 0x08, brr_cr1));
  vboard::usart(board.machine(), 1).peer_send(board.now(), "A");
  board.run_for(1ms);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> regs(8);  // SR, DR
    ASSERT_EQ(target.read_memory(kUsart1, regs), 8u);
    EXPECT_EQ(regs[0] & 0x30, 0x30) << "RXNE and IDLE, round " << round;
    EXPECT_EQ(regs[4], 'A');
  }
}

TEST_F(Debugger, MemoryMapAndBitBandAliases) {
  const auto map = target.memory_map();
  const auto has = [&](MemoryRegion::Kind kind, uint32_t start, uint32_t length) {
    return std::any_of(map.begin(), map.end(), [&](const MemoryRegion &r) {
      return r.kind == kind && r.start == start && r.length == length;
    });
  };
  EXPECT_TRUE(has(MemoryRegion::Kind::rom, 0, 512 * 1024)) << "the boot alias";
  EXPECT_TRUE(has(MemoryRegion::Kind::flash, 0x08000000, 512 * 1024));
  EXPECT_TRUE(has(MemoryRegion::Kind::ram, 0x20000000, 64 * 1024));
  EXPECT_TRUE(has(MemoryRegion::Kind::io, 0x22000000, 64 * 1024 * 32));
  EXPECT_TRUE(has(MemoryRegion::Kind::io, 0x40013800, 0x400)) << "USART1";
  EXPECT_TRUE(has(MemoryRegion::Kind::io, 0x42270000, 0x400 * 32)) << "USART1's bit-band alias";
  EXPECT_TRUE(has(MemoryRegion::Kind::io, 0xE000E000, 0x1000)) << "the system control space";
  const auto flash = std::find_if(map.begin(), map.end(), [](auto &r) { return r.kind == MemoryRegion::Kind::flash; });
  EXPECT_EQ(flash->block_size, 2048u);

  const uint32_t loaded = sym("loaded");
  const uint32_t alias = 0x22000000 + (loaded - 0x20000000) * 32;
  const uint8_t value[] = {0x05, 0, 0, 0};
  ASSERT_TRUE(target.write_memory(loaded, value));
  std::vector<uint8_t> bits(12);  // bits 0..2
  ASSERT_EQ(target.read_memory(alias, bits), 12u);
  EXPECT_THAT(bits, ::testing::ElementsAre(1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0));
  const uint8_t one[] = {1, 0, 0, 0};
  ASSERT_TRUE(target.write_memory(alias + 4, one));
  EXPECT_EQ(board.read32(loaded), 7u);
  // Nothing is written where part of the range has nothing behind it.
  constexpr uint32_t kLastRamWord = 0x2000FFFC;
  const uint32_t before = board.read32(kLastRamWord);
  std::vector<uint8_t> span(8, 0xAA);
  EXPECT_FALSE(target.write_memory(kLastRamWord, span));
  EXPECT_EQ(board.read32(kLastRamWord), before);
  std::vector<uint8_t> probe(8);
  EXPECT_EQ(target.read_memory(kLastRamWord, probe), 4u) << "RAM's last word, then nothing";
  EXPECT_EQ(target.read_memory(0x40013FFC, probe), 4u) << "ADC3's last word, then a gap";
}

}  // namespace
}  // namespace bench_test
