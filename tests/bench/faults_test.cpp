// Faults: escalation, the status registers, and the halt the bench reports.
#include <gmock/gmock.h>

#include "bench_support.hpp"

namespace bench_test {
namespace {

namespace cfsr {
constexpr uint32_t IACCVIOL = 1u << 0, IBUSERR = 1u << 8, PRECISERR = 1u << 9, IMPRECISERR = 1u << 10,
                   BFARVALID = 1u << 15, UNDEFINSTR = 1u << 16, INVSTATE = 1u << 17, INVPC = 1u << 18;
}
constexpr uint32_t kForced = 1u << 30, kDebugEvt = 1u << 31;

struct FaultCase {
  const char *name;
  const char *function;
  std::vector<uint32_t> args;
  const char *handler;
  uint32_t cfsr;  // bits that must be set
  uint32_t hfsr;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Faults : public BenchCore, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, HaltInTheRightHandlerWithItsStatus) {
  const FaultCase &c = GetParam();
  const auto s = board.image().find(c.function);
  ASSERT_TRUE(s) << c.function;
  const auto r = board.call_address(s->value, c.args, 10ms);
  EXPECT_EQ(r.status, vboard::CallResult::Status::halted);
  ASSERT_TRUE(board.halted());
  const vboard::Fault &f = *board.fault();
  EXPECT_EQ(f.handler, c.handler) << describe(f);
  EXPECT_EQ(f.cfsr & c.cfsr, c.cfsr) << describe(f);
  EXPECT_EQ(f.hfsr & c.hfsr, c.hfsr) << describe(f);
  // Halted for good: nothing runs any more, and the timeline says why.
  const uint64_t instructions = board.instructions();
  EXPECT_EQ(board.run_for(1ms).status, vboard::RunResult::Status::halted);
  EXPECT_EQ(board.instructions(), instructions);
  const auto lines = board.timeline().on("fault");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload.rfind(std::string(c.handler) + " pc=0x", 0), 0u) << lines[0].payload;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"Undefined", "fault_udf", {}, "HardFault_Handler", cfsr::UNDEFINSTR, kForced},
        FaultCase{"UndefinedWithUsageFaultEnabled", "fault_udf_usagefault_enabled", {}, "UsageFault_Handler",
                  cfsr::UNDEFINSTR, 0},
        FaultCase{"ReadUnmapped", "fault_read", {0x60000000}, "HardFault_Handler", cfsr::PRECISERR | cfsr::BFARVALID,
                  kForced},
        FaultCase{"ReadPeripheralGap", "fault_read", {0x40007800}, "HardFault_Handler", cfsr::PRECISERR, kForced},
        FaultCase{"ReadBeyondRam", "fault_read", {0x20010000}, "HardFault_Handler", cfsr::PRECISERR, kForced},
        FaultCase{"WriteUnmapped", "fault_write", {0x60000000, 1}, "HardFault_Handler", cfsr::IMPRECISERR, kForced},
        FaultCase{"WriteFlash", "fault_write", {0x08000100, 1}, "HardFault_Handler", cfsr::IMPRECISERR, kForced},
        FaultCase{"FetchUnmapped", "fault_jump", {0x30000001}, "HardFault_Handler", cfsr::IBUSERR, kForced},
        FaultCase{"FetchFromPeripheral", "fault_jump", {0x40000801}, "HardFault_Handler", cfsr::IACCVIOL, kForced},
        FaultCase{"FetchFromSystemRegion", "fault_jump", {0xE0000001}, "HardFault_Handler", cfsr::IACCVIOL,
                  kForced},
        FaultCase{"ArmState", "fault_jump", {0x08000200}, "HardFault_Handler", cfsr::INVSTATE, kForced},
        FaultCase{"Breakpoint", "fault_bkpt", {}, "HardFault_Handler", 0, kDebugEvt},
        FaultCase{"SvcWithPrimaskSet", "fault_svc_masked", {}, "HardFault_Handler", 0, kForced},
        FaultCase{"BadExcReturn", "fault_bad_exc_return", {}, "HardFault_Handler", cfsr::INVPC, kForced},
        FaultCase{"InterruptWithoutHandler", "fault_irq_without_handler", {}, "Default_Handler", 0, 0},
        FaultCase{"FaultWithFaultmaskSet", "fault_lockup", {}, "Lockup", cfsr::UNDEFINSTR, 0},
        FaultCase{"MainStackBelowItsRegion", "recurse", {200}, "StackOverflow", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

using FaultDetail = BenchCore;

TEST_F(FaultDetail, ReadOfUnmappedAddressReportsTheLoadAndBfar) {
  board.call("fault_read", {0x60000004});
  ASSERT_TRUE(board.halted());
  const vboard::Fault &f = *board.fault();
  EXPECT_EQ(f.bfar, 0x60000004u);
  EXPECT_TRUE(f.pc_exact) << describe(f);
  const vboard::Symbol *fn = board.image().function_at(f.pc);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->name, "fault_read");
  EXPECT_EQ(f.lr, vboard::Machine::kCallReturn | 1u) << "stacked LR: fault_read's caller";
  EXPECT_EQ(f.frame.r0, 0x60000004u);
}

TEST_F(FaultDetail, UndefinedInstructionStacksItsOwnAddress) {
  board.call("fault_udf");
  ASSERT_TRUE(board.halted());
  const vboard::Fault &f = *board.fault();
  uint16_t insn = 0;
  const auto bytes = board.read_bytes(f.pc, 2);
  std::memcpy(&insn, bytes.data(), 2);
  EXPECT_EQ(insn & 0xFF00u, 0xDE00u) << "UDF at the stacked PC";
  EXPECT_EQ(f.exception, vboard::exc::hardfault);
  EXPECT_EQ(f.exc_return, 0xFFFFFFF9u);
}

TEST_F(FaultDetail, FaultStatusBitsClearByWritingOne) {
  board.call("fault_udf");
  ASSERT_TRUE(board.halted());
  constexpr uint32_t kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C;
  EXPECT_EQ(board.read32(kCfsr), cfsr::UNDEFINSTR);
  board.write32(kCfsr, cfsr::INVSTATE);
  EXPECT_EQ(board.read32(kCfsr), cfsr::UNDEFINSTR) << "writing 1 elsewhere leaves it";
  board.write32(kCfsr, cfsr::UNDEFINSTR);
  EXPECT_EQ(board.read32(kCfsr), 0u);
  board.write32(kHfsr, kForced);
  EXPECT_EQ(board.read32(kHfsr), 0u);
}

TEST_F(FaultDetail, FetchFromUnmappedStacksTheTargetAndTheCallersLr) {
  board.call("fault_jump", {0x30000001});
  ASSERT_TRUE(board.halted());
  EXPECT_EQ(board.fault()->pc, 0x30000000u);
  const vboard::Symbol *caller = board.image().function_at(board.fault()->lr & ~1u);
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(caller->name, "fault_jump");
}

TEST_F(FaultDetail, DivisionByZeroDoesNotTrapByDefault) {
  EXPECT_EQ(call("divide", {7, 0}), 0u);
  EXPECT_EQ(call("divide", {7, 2}), 3u);
}

// FLASH_KEYR: KEY1 then KEY2 unlocks FLASH_CR. A wrong key, first or
// second, is a bus error on its write (imprecise: taken once the write has
// left the core, here after the call returned) and locks the interface
// until reset, right keys included.
struct FlashKeyCase {
  const char *what;
  std::vector<uint32_t> keys;  // the last one is wrong
};

TEST_F(FaultDetail, WrongFlashKeyIsABusErrorAndLocksUntilReset) {
  constexpr uint32_t kKeyr = 0x40022004, kFlashCr = 0x40022010, kLock = 1u << 7;
  constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
  call("poke32", {kKeyr, kKey1});
  call("poke32", {kKeyr, kKey2});
  EXPECT_EQ(board.read32(kFlashCr) & kLock, 0u) << "unlocked";
  const FlashKeyCase cases[] = {
      {"wrong first key", {kKey2}},
      {"wrong second key", {kKey1, kKey1}},
  };
  for (const FlashKeyCase &c : cases) {
    SCOPED_TRACE(c.what);
    Board fresh(image("bench_core"), BoardKind::kestrel, quiet());
    fresh.run_for(1ms);
    for (const uint32_t key : c.keys) {
      fresh.call("poke32", {kKeyr, key});
    }
    fresh.run_for(1ms);
    ASSERT_TRUE(fresh.halted());
    const vboard::Fault &f = *fresh.fault();
    EXPECT_EQ(f.handler, "HardFault_Handler") << describe(f);
    EXPECT_EQ(f.cfsr & cfsr::IMPRECISERR, cfsr::IMPRECISERR) << describe(f);
    EXPECT_THAT(f.cause, ::testing::HasSubstr("FLASH_KEYR"));
    EXPECT_EQ(fresh.read32(kFlashCr) & kLock, kLock);
    fresh.write32(kKeyr, kKey1);  // a debugger's writes fault nothing, and unlock nothing now
    fresh.write32(kKeyr, kKey2);
    EXPECT_EQ(fresh.read32(kFlashCr) & kLock, kLock);
  }
}

TEST_F(FaultDetail, StackOverflowNamesTheStackRegion) {
  board.call("recurse", {200});
  ASSERT_TRUE(board.halted());
  EXPECT_THAT(board.fault()->cause, ::testing::HasSubstr("below"));
  EXPECT_THAT(board.fault()->cause, ::testing::HasSubstr("0x2000FC00"));
}

}  // namespace
}  // namespace bench_test
