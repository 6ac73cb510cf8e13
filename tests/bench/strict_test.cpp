// The strict core against bench_strict: what silicon does with unaligned
// accesses, divide traps, the exclusive monitor, SP's low bits, WFE, the
// NVIC's pending rules, VTOR, FLASH_ACR, the system memory and the debug
// units, and images without symbols.
#include <gmock/gmock.h>

#include <sstream>

#include "bench_strict/bench_strict.h"
#include "bench_support.hpp"
#include "vboard_cli.hpp"

namespace bench_test {
namespace {

using ::testing::HasSubstr;

namespace cfsr {
// The UsageFault status is the upper halfword of CFSR, so its bits 8 and 9 stand at 24 and 25 of
// the whole register.
constexpr uint32_t UNALIGNED = 1u << 24, DIVBYZERO = 1u << 25;
}
// HFSR.FORCED: set when a configurable fault is escalated to HardFault, for example because its
// own handler is not enabled.
constexpr uint32_t kForced = 1u << 30;
// TRCENA in DEMCR gates the whole DWT unit. CYCCNTENA is bit 0 of DWT_CTRL and is written as a
// plain 1 below.
constexpr uint32_t kDemcr = 0xE000EDFC, kTrcena = 1u << 24, kDwtCtrl = 0xE0001000, kCyccnt = 0xE0001004;

// bench_strict booted to its idle loop: 72 MHz from the PLL, two flash wait
// states, prefetch on.
class Strict : public ::testing::Test {
 protected:
  // Start-up code has to finish before a function can be called from outside, hence the 2 ms run
  // here. Each test gets its own board, whose clock therefore stands at about 2 ms when the test
  // body begins; the FLASH_ACR test measures against that.
  explicit Strict(const char *name = "bench_strict", vboard::BootOptions options = quiet())
      : board(image(name), BoardKind::kestrel, options) {
    board.run_for(2ms);
  }

  // Hands the result back unjudged, so a test can expect a halt or a timeout as well as a return.
  // The timeout is simulated time.
  vboard::CallResult call(std::string_view fn, std::initializer_list<uint32_t> args = {},
                          vboard::Duration timeout = 10ms) {
    return board.call(fn, args, timeout);
  }
  // For calls that must return. The check is an EXPECT because gtest's ASSERT macros cannot be
  // used in a function with a result; after a failed call the test goes on with whatever r.value
  // holds.
  uint32_t value(std::string_view fn, std::initializer_list<uint32_t> args = {}) {
    const vboard::CallResult r = call(fn, args);
    EXPECT_TRUE(r.ok()) << fn << ": " << r.error;
    return r.value;
  }
  uint32_t var(std::string_view name) { return board.read32(board.symbol(name)); }
  // Text for failure messages. The halted() check comes first because fault() is dereferenced.
  std::string why() { return board.halted() ? describe(*board.fault()) : "not halted"; }

  Board board;
};

// ---------------------------------------------------------------- alignment

struct AccessCase {
  const char *name;
  const char *function;
  // The first argument is the byte offset into strict_buffer. Rows with a second argument pass 1
  // there to switch on the trap for ordinary loads and stores; LDRD, STRD, LDM, STM and the
  // exclusives need no such switch to fault.
  std::vector<uint32_t> args;
  bool faults;
  // An LDRD row expects the XOR of the two words, so that one return value covers both registers:
  // at offset 4, 0x07060504 ^ 0x0B0A0908 = 0x0C0C0C0C.
  uint32_t returns = 0;  // when it does not
};
// gtest finds this by argument-dependent lookup and prints the row's name instead of the bytes of
// the struct.
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

// The second tuple element says whether UsageFault is enabled. Every access row runs both ways, so
// the 23 rows make 46 tests.
class Alignment : public Strict, public ::testing::WithParamInterface<std::tuple<AccessCase, bool>> {};

// With SHCSR.USGFAULTENA the fault is a UsageFault, without it a HardFault
// (FORCED); CFSR.UNALIGNED either way, at the instruction itself.
TEST_P(Alignment, UnalignedAccessFaultsWhereSiliconDoes) {
  const auto &[c, usage_fault] = GetParam();
  value("usage_fault_enable", {usage_fault ? 1u : 0u});
  // The arguments are a vector here, which the fixture's call() cannot take as an
  // initializer_list, so the function is looked up by name and called by address.
  const auto fn = board.image().find(c.function);
  ASSERT_TRUE(fn);
  const vboard::CallResult r = board.call_address(fn->value, c.args, 10ms);
  // An access that is allowed has to return the same value whether or not UsageFault is enabled.
  if (!c.faults) {
    ASSERT_TRUE(r.ok()) << why();
    EXPECT_EQ(r.value, c.returns);
    return;
  }
  // This has to stop the test on failure, since the next line dereferences fault().
  ASSERT_EQ(r.status, vboard::CallResult::Status::halted);
  const vboard::Fault &f = *board.fault();
  EXPECT_EQ(f.handler, usage_fault ? "UsageFault_Handler" : "HardFault_Handler") << why();
  EXPECT_EQ(f.cfsr & cfsr::UNALIGNED, cfsr::UNALIGNED) << why();
  // With UsageFault enabled nothing is escalated, so FORCED must stay clear; disabled, the same
  // error reaches HardFault and sets it.
  EXPECT_EQ(f.hfsr & kForced, usage_fault ? 0u : kForced) << why();
  EXPECT_TRUE(f.pc_exact) << why();
  // The PC is mapped back to the function that contains it. A PC already in a handler, or back in
  // the caller, would give another name.
  const vboard::Symbol *at = board.image().function_at(f.pc);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->name, c.function) << "the stacked PC is the access itself";
}

// strict_buffer holds byte i at offset i.
INSTANTIATE_TEST_SUITE_P(
    Cases, Alignment,
    ::testing::Combine(
        ::testing::Values(
            AccessCase{"LdrdWordAligned", "unaligned_ldrd", {4}, false, 0x07060504u ^ 0x0B0A0908u},
            AccessCase{"LdrdDoublewordAligned", "unaligned_ldrd", {0}, false, 0x03020100u ^ 0x07060504u},
            AccessCase{"LdrdOdd", "unaligned_ldrd", {1}, true},
            AccessCase{"LdrdHalfword", "unaligned_ldrd", {2}, true},
            AccessCase{"StrdHalfword", "unaligned_strd", {2}, true},
            AccessCase{"LdmOdd", "unaligned_ldm", {3}, true},
            AccessCase{"StmHalfword", "unaligned_stm", {2}, true},
            AccessCase{"StmdbOdd", "unaligned_stmdb", {1}, true},
            AccessCase{"LdrexAligned", "unaligned_ldrex", {4}, false, 0x07060504u},
            AccessCase{"LdrexHalfword", "unaligned_ldrex", {2}, true},
            AccessCase{"StrexWithoutReservationFails", "unaligned_strex", {0}, false, 1},
            AccessCase{"StrexOdd", "unaligned_strex", {1}, true},
            AccessCase{"LdrexhHalfword", "unaligned_ldrexh", {2}, false, 0x0302u},
            AccessCase{"LdrexhOdd", "unaligned_ldrexh", {1}, true},
            AccessCase{"LdrexbOdd", "unaligned_ldrexb", {3}, false, 3},
            AccessCase{"LdrWithoutTrap", "unaligned_ldr", {1, 0}, false, 0x04030201u},
            AccessCase{"LdrTrapping", "unaligned_ldr", {1, 1}, true},
            AccessCase{"LdrAlignedTrapping", "unaligned_ldr", {4, 1}, false, 0x07060504u},
            AccessCase{"StrTrapping", "unaligned_str", {2, 1}, true},
            AccessCase{"LdrhWithoutTrap", "unaligned_ldrh", {3, 0}, false, 0x0403u},
            AccessCase{"LdrhTrapping", "unaligned_ldrh", {3, 1}, true},
            AccessCase{"StrhTrapping", "unaligned_strh", {1, 1}, true},
            AccessCase{"LdrbNeverTraps", "trapping_ldrb", {5}, false, 5}),
        ::testing::Bool()),
    [](const auto &info) {
      // gtest needs unique names of letters, digits and underscores; the suffix keeps the two runs
      // of a row apart, as in LdrdOdd_UsageFault and LdrdOdd_HardFault.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_UsageFault" : "_HardFault");
    });

// Unicorn runs an IT block as one step: the fault comes with its own PC and
// status, once the block is through (a documented limit of the bench).
TEST_F(Strict, FaultInsideAnItBlockNamesTheInstruction) {
  // The aligned call comes first because the unaligned one leaves the board halted.
  EXPECT_TRUE(call("unaligned_strd_in_it", {0}).ok());
  EXPECT_EQ(board.read32(board.symbol("strict_buffer")), 0xA5u) << "aligned: it stores";
  EXPECT_EQ(call("unaligned_strd_in_it", {2}).status, vboard::CallResult::Status::halted);
  ASSERT_TRUE(board.halted());
  const vboard::Fault &f = *board.fault();
  // UsageFault is not enabled in this test, so the alignment error arrives as a HardFault.
  EXPECT_EQ(f.handler, "HardFault_Handler") << why();
  EXPECT_EQ(f.cfsr & cfsr::UNALIGNED, cfsr::UNALIGNED) << why();
  // The first halfword is enough to tell the instruction: it carries the STRD opcode with
  // pre-indexing, a positive offset, no write-back and r1 as the base. The two data registers are
  // in the second halfword.
  EXPECT_EQ(board.read16(f.pc), 0xE9C1u) << "the stacked PC is the STRD's (strd r2, r3, [r1])";
}

TEST_F(Strict, UnalignedStoresThatRunStoreLittleEndian) {
  value("unaligned_str", {1, 0});
  // The word lies at offsets 1 to 4 as D4 C3 B2 A1. The read is made by the bench and not by the
  // core, so its odd address does not trap.
  EXPECT_EQ(board.read32(board.symbol("strict_buffer") + 1), 0xA1B2C3D4u);
  // Offsets 5 and 6 are just past the word stored before, so the two stores do not overlap.
  value("unaligned_strh", {5, 0});
  EXPECT_EQ(board.read16(board.symbol("strict_buffer") + 5), 0xBEEFu);
  EXPECT_THAT(board.warnings(), ::testing::IsEmpty()) << "setting the trap bits is nothing to warn about";
}

// ---------------------------------------------------------------- divide

TEST_F(Strict, DivisionByZeroGivesZeroUnlessTrapping) {
  // The arguments are dividend, divisor and whether DIV_0_TRP is set. With the trap off, the core
  // defines the quotient of a division by zero as 0.
  EXPECT_EQ(value("divide_unsigned", {7, 0, 0}), 0u);
  EXPECT_EQ(value("divide_signed", {static_cast<uint32_t>(-7), 0, 0}), 0u);
  EXPECT_EQ(value("divide_unsigned", {7, 2, 1}), 3u) << "a divisor that is not zero never traps";
  // SDIV rounds towards zero: -7 / 2 is -3 and not -4. The result comes back as unsigned bits and
  // is cast before comparing.
  EXPECT_EQ(static_cast<int32_t>(value("divide_signed", {static_cast<uint32_t>(-7), 2, 1})), -3);
}

TEST_F(Strict, DivisionByZeroTrapsWithDiv0Trp) {
  // A trapped division leaves its board halted, so each function needs a freshly booted one.
  for (const char *fn : {"divide_unsigned", "divide_signed"}) {
    Board fresh(image("bench_strict"), BoardKind::kestrel, quiet());
    fresh.run_for(2ms);
    // Without this the trap would be escalated and the handler would be HardFault_Handler.
    ASSERT_TRUE(fresh.call("usage_fault_enable", {1}).ok());
    EXPECT_EQ(fresh.call(fn, {7, 0, 1}).status, vboard::CallResult::Status::halted) << fn;
    ASSERT_TRUE(fresh.halted()) << fn;
    EXPECT_EQ(fresh.fault()->handler, "UsageFault_Handler") << fn;
    EXPECT_EQ(fresh.fault()->cfsr & cfsr::DIVBYZERO, cfsr::DIVBYZERO) << fn;
  }
}

// ---------------------------------------------------------------- exclusive monitor

TEST_F(Strict, ExceptionBetweenLdrexAndStrexMakesTheStoreFail) {
  // The function returns the STREX status, which is 0 when the store was made and 1 when it was
  // refused.
  EXPECT_EQ(value("exclusive_across_irq", {0}), 0u) << "no interrupt: the store succeeds";
  // Taken after the successful store, so that the refused one can be shown to leave the word as it
  // was.
  const uint32_t stored = board.read32(board.symbol("strict_buffer") + 8);
  EXPECT_EQ(var("exti3_count"), 0u);
  EXPECT_EQ(value("exclusive_across_irq", {1}), 1u) << "the interrupt's entry and return clear the monitor";
  EXPECT_EQ(var("exti3_count"), 1u);
  EXPECT_EQ(board.read32(board.symbol("strict_buffer") + 8), stored) << "a failed STREX stores nothing";
  EXPECT_EQ(value("exclusive_across_irq", {0}), 0u) << "a new LDREX opens the monitor again";
}

TEST_F(Strict, FailedStrexInsideAnItBlockMovesTheBlockOn) {
  const uint32_t address = board.symbol("strict_buffer") + 8;
  const uint32_t before = board.read32(address);
  // Both calls must give 0x11 in the upper byte, and just bit 0, the STREX status, may differ:
  // 0x1100 when stored, 0x1101 when refused. A refused STREX must therefore not upset the rest of
  // the IT block.
  EXPECT_EQ(value("exclusive_in_it", {0}), 0x1100u);
  EXPECT_EQ(board.read32(address), before + 1) << "stored";
  EXPECT_EQ(value("exclusive_in_it", {1}), 0x1101u);
  EXPECT_EQ(var("exti3_count"), 1u);
  // The word has gone up by one in total, from the first call alone; a second store would show as
  // before + 2.
  EXPECT_EQ(board.read32(address), before + 1) << "a failed STREX stores nothing";
}

// ---------------------------------------------------------------- SP

TEST_F(Strict, SpKeepsItsLowBitsClear) {
  const uint32_t sp = value("sp_low_bits", {0});
  EXPECT_EQ(sp % 4, 0u);
  EXPECT_FALSE(board.halted());
}

TEST_F(Strict, WritingSpWithLowBitsSetBreaksTheRun) {
  // Each of the three values with a low bit set halts the board, so each starts on a new one.
  for (uint32_t low : {1u, 2u, 3u}) {
    Board fresh(image("bench_strict"), BoardKind::kestrel, quiet());
    fresh.run_for(2ms);
    EXPECT_EQ(fresh.call("sp_low_bits", {low}).status, vboard::CallResult::Status::halted) << low;
    ASSERT_TRUE(fresh.halted());
    // silicon_rule marks a halt because the program did something the chip forbids, and cause says
    // in words which rule it was.
    EXPECT_TRUE(fresh.fault()->silicon_rule) << describe(*fresh.fault());
    EXPECT_THAT(fresh.fault()->cause, HasSubstr("bits [1:0] of SP"));
    const vboard::Symbol *at = fresh.image().function_at(fresh.fault()->pc);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->name, "sp_low_bits");
    // The break is reported once on the "rule" channel and not again for later instructions.
    ASSERT_EQ(fresh.timeline().on("rule").size(), 1u);
  }
}

// ---------------------------------------------------------------- WFE, NVIC

// The call's WFE waits with EXTI2 pending but masked by PRIMASK; SysTick
// pends 100 us later, also masked.
TEST_F(Strict, WfeIgnoresAMaskedPendingInterruptAndSevOnPendWakesIt) {
  // At 72 MHz, 7200 cycles are the 100 us until SysTick. EXTI2 is pending before the WFE, so it
  // brings no new pending event; with SEVONPEND set, SysTick's change to pending is one, even
  // though PRIMASK masks it.
  EXPECT_EQ(value("wfe_masked_pending", {1, 7200}), 1u) << "woken by SysTick becoming pending";
  // 5 ms is fifty times the SysTick delay, so a wake-up that was merely late would still be seen
  // as a return instead of a timeout.
  EXPECT_EQ(call("wfe_masked_pending", {0, 7200}, 5ms).status, vboard::CallResult::Status::timeout)
      << "nothing wakes it without SEVONPEND";
}

TEST_F(Strict, PulseWhileTheHandlerRunsPendsItAgain) {
  // EXTI3 is interrupt 9 of this device, which is also its bit number in NVIC_ISER0.
  constexpr int kExti3 = 9;
  auto &core = board.machine().core();
  board.write32(0xE000E100, 1u << kExti3);  // NVIC_ISER0
  core.drive_irq_line(kExti3, true);
  // The run stops on reaching the handler. Entry has already moved the interrupt from pending to
  // active, so the edges that follow meet an active handler.
  ASSERT_EQ(board.run_until_reached("EXTI3_IRQHandler", 1ms).status, vboard::RunResult::Status::condition);
  core.drive_irq_line(kExti3, false);
  core.drive_irq_line(kExti3, true);  // asserted again while active
  // The line is low again before the handler returns. The second run must come from the latched
  // pending bit, not from the level.
  core.drive_irq_line(kExti3, false);
  board.run_for(100us);
  // One run for the first assertion and one for the pulse during the handler.
  EXPECT_EQ(var("exti3_count"), 2u);
  // Held asserted through the return instead: pending again as it returns.
  core.drive_irq_line(kExti3, true);
  ASSERT_EQ(board.run_until_reached("EXTI3_IRQHandler", 1ms).status, vboard::RunResult::Status::condition);
  // With the line held high, each return pends the interrupt again, so the handler can run several
  // times in these 20 us.
  board.run_for(20us);
  core.drive_irq_line(kExti3, false);
  board.run_for(100us);
  // The two earlier runs, the one just entered and at least one more after its return. How many
  // more fit into 20 us depends on the handler's length, hence the lower bound.
  EXPECT_GE(var("exti3_count"), 4u);
}

TEST_F(Strict, VectPendingHonoursBasepriAndFaultmaskButNotPrimask) {
  // VECTPENDING holds exception numbers, and those of external interrupts start at 16: EXTI2 is
  // interrupt 8, so 24.
  constexpr uint32_t kExti2 = 16 + 8;
  // The arguments are BASEPRI and FAULTMASK. BASEPRI 0 masks nothing; any other value masks
  // priorities numerically equal to it or greater, so an interrupt at 0x80 passes 0xC0 but is held
  // back by 0x80 and 0x40.
  EXPECT_EQ(value("icsr_vectpending", {0, 0}), kExti2) << "PRIMASK alone";
  EXPECT_EQ(value("icsr_vectpending", {0xC0, 0}), kExti2) << "BASEPRI less urgent than the interrupt";
  EXPECT_EQ(value("icsr_vectpending", {0x80, 0}), 0u) << "BASEPRI at its priority";
  EXPECT_EQ(value("icsr_vectpending", {0x40, 0}), 0u) << "BASEPRI more urgent";
  EXPECT_EQ(value("icsr_vectpending", {0, 1}), 0u) << "FAULTMASK";
}

TEST_F(Strict, VectorTableMovesToAnAlignedCopy) {
  EXPECT_EQ(value("vtor_exception", {board.symbol("ram_vectors")}), 1u);
  // All ones are written and read back: bits 29 to 7 stick, while bits 31, 30 and 6 to 0 read as
  // zero.
  EXPECT_EQ(value("vtor_probe", {0xFFFFFFFFu}), 0x3FFFFF80u) << "TBLOFF and TBLBASE are implemented";
  EXPECT_FALSE(board.halted()) << "a misaligned VTOR that takes no exception does no harm";
}

TEST_F(Strict, ExceptionThroughAMisalignedVectorTableBreaksTheRun) {
  // An offset of 0x100 is a multiple of 128, so VTOR can hold it, but the table is then 256 bytes
  // off the 512-byte boundary it needs.
  EXPECT_EQ(call("vtor_exception", {board.symbol("ram_vectors") + 0x100}).status,
            vboard::CallResult::Status::halted);
  ASSERT_TRUE(board.halted());
  EXPECT_TRUE(board.fault()->silicon_rule);
  EXPECT_THAT(board.fault()->cause, HasSubstr("aligned to 512 bytes"));
}

TEST_F(Strict, SoftwareVectresetBreaksTheRun) {
  // The upper halfword is the key without which AIRCR ignores a write; bit 0 is VECTRESET.
  EXPECT_EQ(call("aircr_write", {0x05FA0001u}).status, vboard::CallResult::Status::halted);
  ASSERT_TRUE(board.halted());
  EXPECT_TRUE(board.fault()->silicon_rule);
  EXPECT_THAT(board.fault()->cause, HasSubstr("VECTRESET"));
}

// ---------------------------------------------------------------- FLASH_ACR

struct AcrCase {
  const char *name;
  // Bits 2 to 0 are the wait states, bit 3 the half-cycle access and bit 4 the prefetch enable.
  // 0x12 is thus two wait states with prefetch, and 0x1A the same with half-cycle access added.
  uint32_t acr;
  const char *cause;  // null: fetches stay sound
};
void PrintTo(const AcrCase &c, std::ostream *os) { *os << c.name; }

class FlashAcr : public Strict, public ::testing::WithParamInterface<AcrCase> {};

TEST_P(FlashAcr, At72MHzFetchesNeedTwoWaitStates) {
  const AcrCase &c = GetParam();
  // The call's status is left unchecked on purpose, as the halt may come during the call or after
  // it.
  call("flash_acr_write", {c.acr});  // returns to the bench: the next fetch is the idle loop's
  board.run_for(1ms);
  if (c.cause == nullptr) {
    EXPECT_FALSE(board.halted()) << why();
    return;
  }
  ASSERT_TRUE(board.halted());
  EXPECT_TRUE(board.fault()->silicon_rule);
  EXPECT_THAT(board.fault()->cause, HasSubstr(c.cause));
  EXPECT_THAT(board.fault()->cause, HasSubstr("72 MHz"));
  // Every later fetch would break the rule too, yet one line is expected, with the same text as
  // the fault's cause.
  const auto lines = board.timeline().on("rule");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload, board.fault()->cause);
  // The board booted for 2 ms and the run would end about 1 ms later, so 100 us separates an
  // immediate halt from one noticed at the end.
  EXPECT_LT(board.now(), vboard::to_picos(2ms + 100us)) << "at once, not at the end of the run";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashAcr,
    ::testing::Values(AcrCase{"TwoWaitStates", 0x12, nullptr}, AcrCase{"OneWaitState", 0x11, "1 flash wait state"},
                      AcrCase{"NoWaitState", 0x10, "0 flash wait states"},
                      AcrCase{"PrefetchSwitchedOff", 0x02, "prefetch buffer switched off"},
                      AcrCase{"HalfCycleAccess", 0x1A, "half-cycle access"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- system memory, debug units

TEST_F(Strict, SystemMemoryHoldsTheDeviceSignatureAndFactoryOptionBytes) {
  // The size register counts in Kbytes.
  EXPECT_EQ(value("read_flash_size"), 512u);
  const auto &uid = board.info().unique_id;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(value("read_unique_id", {i}), uid[i]) << i;
  }
  // If all three words were zero, the comparisons above could pass on memory that was never filled
  // in.
  EXPECT_NE(uid[0] | uid[1] | uid[2], 0u);
  // Each option byte is followed by its complement: read protection 0xA5 with 0x5A, then the user
  // byte 0xFF with 0x00.
  EXPECT_EQ(value("read_option_bytes", {0}), 0x00FF5AA5u) << "not read-protected, user options erased";
  // The remaining words hold the data and write-protection bytes, all erased: 0xFF with complement
  // 0x00, twice per word.
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(value("read_option_bytes", {i}), 0x00FF00FFu) << i;
  }
  // The low 12 bits, 0x414, are the device number and the upper halfword, 0x1003, is the revision.
  EXPECT_EQ(value("read_dbgmcu_idcode"), 0x10036414u) << "high density, revision Y";
  // The reads above must not have been reported as accesses to something the bench does not model.
  for (const vboard::BusReport &r : board.bus_reports()) {
    EXPECT_THAT(r.peripheral, ::testing::Not(::testing::AnyOf("SYSTEM_MEMORY", "OPTION_BYTES", "DBGMCU")))
        << std::hex << r.address;
  }
}

TEST(SystemMemory, TheMediumDensityPartSaysItsOwnSize) {
  Board board(WAGTAIL_ELF, BoardKind::wagtail, quiet());
  EXPECT_EQ(board.read16(0x1FFFF7E0), 64u);
  // The mask leaves the device number alone and drops the revision.
  EXPECT_EQ(board.read32(0xE0042000) & 0xFFFu, 0x410u);
  EXPECT_NE(board.read32(0x1FFFF7E8), Board(KESTREL_ELF, BoardKind::kestrel, quiet()).read32(0x1FFFF7E8));
}

TEST_F(Strict, CycleCounterDelayLoopEnds) {
  const uint32_t waited = value("cyccnt_delay", {7200});
  EXPECT_GE(waited, 7200u);
  // The loop sees the counter only once per pass, so it may overshoot; 50 cycles are allowed for
  // that.
  EXPECT_LT(waited, 7200u + 50u);
}

TEST_F(Strict, CycleCounterCountsOnlyWithTrcenaAndCyccntena) {
  // CYCCNTENA is set while TRCENA is still clear. It is not written again later, so the setting
  // has to be kept for the count to start once TRCENA is set.
  board.write32(kDwtCtrl, 1);
  board.write32(kCyccnt, 0);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(kCyccnt), 0u) << "DEMCR.TRCENA clear";
  board.write32(kDemcr, kTrcena);
  board.run_for(1ms);
  const uint32_t counted = board.read32(kCyccnt);
  EXPECT_GE(counted, 72000u) << "one millisecond of the 72 MHz core";
  EXPECT_LE(counted, 72000u + 64u) << "and the rest of the block it ended in";
  board.write32(kDwtCtrl, 0);
  board.run_for(1ms);
  // Compared exactly: a stopped counter keeps its value and does not go back to zero.
  EXPECT_EQ(board.read32(kCyccnt), counted) << "CYCCNTENA clear";
  EXPECT_EQ(board.read32(kDwtCtrl) >> 28, 4u) << "four comparators";
}

// ---------------------------------------------------------------- timing models

// The cycle model's figures against the hand counts are printed by
// vboard_benchmark (CycleModel rows), not asserted here. What is checked is
// that --timing chooses between two models: the cycle model charges a
// taken branch its refill and the flash wait states, the simple one does
// not.
TEST(TimingModels, TheSimpleModelCountsFewerCyclesForTheSameLoop) {
  uint32_t counted[2] = {};
  for (const vboard::TimingModel timing : {vboard::TimingModel::cycles, vboard::TimingModel::simple}) {
    vboard::BootOptions options = quiet();
    options.timing = timing;
    Board board(image("bench_strict"), BoardKind::kestrel, options);
    board.run_for(2ms);
    const vboard::CallResult r = board.call("bench_tight_loop", {1000});
    ASSERT_TRUE(r.ok()) << r.error;
    // The comparison serves as the index: the cycle model's count goes to 0 and the simple model's
    // to 1.
    counted[timing == vboard::TimingModel::simple] = r.value;
  }
  EXPECT_LT(counted[1], counted[0]);
}

// ---------------------------------------------------------------- images without symbols

// The image's HardFault vector is the start-up code's default handler: the
// name the symbols give it, and the name the stripped image's vector table
// gives it (the address most vectors share).
TEST(WithoutSymbols, FaultHandlersComeFromTheVectorTable) {
  std::vector<std::string> timelines;
  for (const char *name : {"bench_strict_fault", "bench_strict_fault_stripped"}) {
    Board board(image(name), BoardKind::kestrel, quiet());
    board.run_for(10ms);
    ASSERT_TRUE(board.halted()) << name;
    EXPECT_EQ(board.fault()->handler, "Default_Handler") << name;
    EXPECT_EQ(board.fault()->exception, vboard::exc::hardfault) << name;
    ASSERT_EQ(board.timeline().on("fault").size(), 1u) << name;
    // The handler, PC and LR; the names and lines that symbols add aside.
    std::istringstream line(board.timeline().on("fault")[0].payload);
    std::string word, kept;
    while (line >> word) {
      // The first word, the handler's name, is kept because kept is still empty then; after it
      // just the pc= and lr= words are.
      if (kept.empty() || word.starts_with("pc=") || word.starts_with("lr=")) {
        kept += word + " ";
      }
    }
    timelines.push_back(kept);
  }
  EXPECT_EQ(timelines[0], timelines[1]);
  // The regex has to match the whole string, including the space that the loop puts after each
  // word.
  EXPECT_THAT(timelines[1], ::testing::MatchesRegex("Default_Handler pc=0x[0-9A-F]{8} lr=0x[0-9A-F]{8} "));
}

TEST(WithoutSymbols, TheStackRegionNeedsTheLinkersSymbol) {
  Board with(image("bench_strict_overflow"), BoardKind::kestrel, quiet());
  with.run_for(10ms);
  ASSERT_TRUE(with.halted());
  // This name comes from the bench's own stack check, not from a vector. Without symbols there is
  // no lower limit to check against, so the same program runs on.
  EXPECT_EQ(with.fault()->handler, "StackOverflow");
  Board without(image("bench_strict_overflow_stripped"), BoardKind::kestrel, quiet());
  without.run_for(10ms);
  EXPECT_FALSE(without.halted()) << "the whole RAM below the initial SP";
  EXPECT_GE(without.stack_max(), 4096u);
}

using vboard_cli::Output;

TEST(StrictCli, AStrippedImageThatFaultsExitsWithThree) {
  const Output out = vboard_cli::run("run " + image("bench_strict_fault_stripped") + " --for 0.01");
  // The exit statuses tested here are 0 for a run that completes, 2 for a bad option value, 3 for
  // a fault and 4 for a broken silicon rule.
  EXPECT_EQ(out.status, 3) << out.err;
  ASSERT_FALSE(out.lines.empty());
  EXPECT_THAT(out.lines.back(), HasSubstr(" fault Default_Handler pc=0x"));
  EXPECT_THAT(out.err, HasSubstr("fault handlers: the ones the vector table names"));
  EXPECT_THAT(out.err, HasSubstr("main stack region: all RAM below the initial SP, 0x20000000 to 0x20010000"));
}

TEST(StrictCli, TooFewWaitStatesExitWithFourAndSaySo) {
  const Output out = vboard_cli::run("run " + image("bench_strict_latency_stripped") + " --for 0.01");
  EXPECT_EQ(out.status, 4) << out.err;
  ASSERT_EQ(out.on("rule").size(), 1u) << out.out;
  EXPECT_THAT(out.on("rule")[0], HasSubstr("SYSCLK 72 MHz with 0 flash wait states"));
  EXPECT_THAT(out.err, HasSubstr("broke a silicon rule: instruction fetch from flash at 0x08"));
}

TEST(StrictCli, TimingModelIsAnOption) {
  EXPECT_EQ(vboard_cli::run("run " + image("bench_strict") + " --for 0.01 --timing simple").status, 0);
  EXPECT_EQ(vboard_cli::run("run " + image("bench_strict") + " --for 0.01 --timing cycles").status, 0);
  // An unknown model name is refused and does not fall back to a default.
  EXPECT_EQ(vboard_cli::run("run " + image("bench_strict") + " --for 0.01 --timing fast").status, 2);
}

}  // namespace
}  // namespace bench_test
