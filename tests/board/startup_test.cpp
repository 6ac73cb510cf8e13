// Start-up, tick, priorities, handlers and faults, on both images.
#include <gmock/gmock.h>

#include "board_support.hpp"

namespace board_test {
namespace {

// The set-enable and set-pending registers act only on the bits written as one, so plain writes to
// kIser0 and kIspr0 leave other interrupts alone. The priority registers at kIpr hold one byte per
// interrupt, so kIpr + 30 belongs to IRQ 30.
constexpr uint32_t kAircr = 0xE000ED0C, kShpr3 = 0xE000ED20, kIser0 = 0xE000E100, kIspr0 = 0xE000E200,
                   kIpr = 0xE000E400;
constexpr uint32_t kRccApb1enr = 0x4002101C, kRccApb2enr = 0x40021018;
constexpr uint32_t kTim4 = 0x40000800, kAdc1 = 0x40012400;

// Each test works on its own board, booted from the image under test. It changes registers or
// calls a firmware function from outside, lets virtual time pass, and then reads back registers,
// counters or the recorded fault.
class Startup : public ::testing::TestWithParam<BoardKind> {
 protected:
  Startup() : board(elf(GetParam()), GetParam(), quiet()) {}

  void SetUp() override { boot(board); }

  // The firmware is alive: not halted, and the tick still advances.
  void expect_running() {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. The fault is dereferenced only when the assertion fails, that is,
    // when the board has halted.
    ASSERT_FALSE(board.halted()) << describe(*board.fault());
    const uint32_t before = ticks(board);
    board.run_for(5ms);
    // The 5 ms may begin anywhere within a tick period, so one tick less is accepted. The unsigned
    // difference stays right if the counter wraps.
    EXPECT_GE(ticks(board) - before, 4u);
    ASSERT_FALSE(board.halted()) << describe(*board.fault());
  }

  Board board;
};

TEST_P(Startup, PriorityGroupFourAndLowestSysTickPriority) {
  // A PRIGROUP value of 3 gives all four implemented priority bits to pre-emption and none to
  // sub-priority.
  EXPECT_EQ((board.read32(kAircr) >> 8) & 7u, 3u) << "NVIC_PriorityGroup_4";
  // Only the upper four bits of a priority byte are implemented, so priority 15 reads back as
  // 0xF0.
  EXPECT_EQ(board.read32(kShpr3) >> 24, 0xF0u) << "SysTick priority 15";
  // The first value is what the firmware believes, the second what the board model is clocked at.
  // Delays and the tick are right only if the two agree.
  EXPECT_EQ(board.read32(board.symbol("SystemCoreClock")), 72'000'000u);
  EXPECT_EQ(board.machine().clocks().hclk, 72'000'000u);
}

TEST_P(Startup, TickAdvancesOncePerMillisecond) {
  const uint32_t start = ticks(board);
  board.run_for(2000ms);
  const uint32_t elapsed = ticks(board) - start;
  EXPECT_GE(elapsed, 1999u);
  EXPECT_LE(elapsed, 2001u);
}

TEST_P(Startup, SystemExceptionsReturnToTheSuperLoop) {
  for (const int e : {vboard::exc::nmi, vboard::exc::svcall, vboard::exc::pendsv, vboard::exc::debugmonitor}) {
    const uint64_t taken = board.machine().exceptions_taken();
    board.pend_exception(e);
    board.run_for(1ms);
    EXPECT_GE(board.machine().exceptions_taken(), taken + 2) << "exception " << e << " and a tick";
    EXPECT_FALSE(board.machine().exception_active(e));
    ASSERT_NO_FATAL_FAILURE(expect_running());
  }
  EXPECT_EQ(board.run_until_reached("SoftTimerUpdate", 10ms).status, vboard::RunResult::Status::condition);
}

TEST_P(Startup, InterruptWithoutHandlerHaltsInDefaultHandler) {
  // The interrupt is enabled and then made pending by software, so the watchdog peripheral itself
  // need not be set up.
  board.write32(kIser0, 1u << 0);  // WWDG_IRQn
  board.write32(kIspr0, 1u << 0);
  board.run_for(1ms);
  ASSERT_TRUE(board.halted());
  EXPECT_EQ(board.fault()->handler, "Default_Handler");
  // External interrupts follow the 16 system exception numbers, so IRQ 0 is exception 16.
  EXPECT_EQ(board.fault()->exception, 16);
}

// The read at 0x60000000 raises a bus fault. With no BusFault handler enabled the core escalates
// it to HardFault, while BFAR still holds the address that was read.
TEST_P(Startup, BusFaultHaltsInHardFault) {
  // kestrel dumps bytes with HexPrint; wagtail does not link it, so it copies.
  const auto r = GetParam() == BoardKind::kestrel ? board.call("HexPrint", {0x60000000, 4})
                                                  : board.call("memcpy", {board.place("...."), 0x60000000, 4});
  EXPECT_EQ(r.status, vboard::CallResult::Status::halted);
  ASSERT_TRUE(board.halted());
  EXPECT_EQ(board.fault()->handler, "HardFault_Handler");
  EXPECT_EQ(board.fault()->bfar, 0x60000000u);
  EXPECT_EQ(board.timeline().on("fault").size(), 1u);
}

TEST_P(Startup, FailedParameterCheckReturnsAndTheFirmwareGoesOn) {
  // A flag mask of 0 selects no interrupt, which the parameter check rejects. The call must still
  // return.
  const auto r = board.call("TIM_ClearITPendingBit", {kTim4, 0});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_NO_FATAL_FAILURE(expect_running());
}

// The TIM4 and ADC1_2 handlers acknowledge their interrupt: the flag is
// cleared, the line drops, and the board does not stay in the handler.
TEST_P(Startup, Tim4HandlerClearsTheUpdateFlag) {
  board.write32(kRccApb1enr, board.read32(kRccApb1enr) | (1u << 2));
  board.write32(kTim4 + 0x2C, 999);     // ARR
  board.write32(kTim4 + 0x28, 71);      // PSC: 1 MHz
  // UG loads the new prescaler at once but also sets the update flag. SR is therefore cleared
  // before UIE is set, or an interrupt would already be waiting when the line is enabled.
  board.write32(kTim4 + 0x14, 1);       // UG
  board.write32(kTim4 + 0x10, 0);       // SR
  board.write32(kTim4 + 0x0C, 1);       // DIER.UIE
  board.write8(kIpr + 30, 0x80);
  board.write32(kIser0, 1u << 30);      // TIM4_IRQn
  board.write32(kTim4, 1);              // CEN
  const uint64_t taken = board.machine().exceptions_taken();
  board.run_for(10ms);
  EXPECT_EQ(board.read32(kTim4 + 0x10) & 1u, 0u);
  // The timer counts 1000 steps at 1 MHz, one update per millisecond, so 10 ms brings about 20
  // exceptions with the ticks. A handler that left the flag set would be entered again and again
  // and overshoot the upper limit.
  EXPECT_GE(board.machine().exceptions_taken() - taken, 19u) << "ten ticks and ten updates";
  EXPECT_LE(board.machine().exceptions_taken() - taken, 22u);
  ASSERT_NO_FATAL_FAILURE(expect_running());
}

TEST_P(Startup, AdcHandlerClearsEndOfConversion) {
  board.write32(kRccApb2enr, board.read32(kRccApb2enr) | (1u << 9));
  board.write32(kAdc1 + 0x04, 1u << 5);  // CR1.EOCIE
  board.write32(kIser0, 1u << 18);       // ADC1_2_IRQn
  // On this ADC the first write of ADON only powers the converter up. Writing it again while it is
  // set starts a conversion, so the exception count is taken between the two.
  board.write32(kAdc1 + 0x08, 1);        // ADON: power up
  board.run_for(10us);
  const uint64_t taken = board.machine().exceptions_taken();
  board.write32(kAdc1 + 0x08, 1);        // ADON again: convert
  board.run_for(100us);
  // STRT shows that a conversion did begin. Without it, a clear EOC could just mean that nothing
  // was converted.
  EXPECT_EQ(board.read32(kAdc1) & 0x10u, 0x10u) << "a conversion started (STRT)";
  EXPECT_EQ(board.read32(kAdc1) & 2u, 0u) << "EOC cleared by the handler";
  EXPECT_EQ(board.machine().exceptions_taken() - taken, 1u) << "one ADC interrupt, no tick yet";
  EXPECT_FALSE(board.machine().irq_line(18));
  ASSERT_NO_FATAL_FAILURE(expect_running());
}

INSTANTIATE_TEST_SUITE_P(Images, Startup, ::testing::Values(BoardKind::kestrel, BoardKind::wagtail), board_name);

class FailingCrystal : public ::testing::TestWithParam<BoardKind> {};

// With the crystal failing, the core stays at 8 MHz and a tick must be 8000 cycles. A reload value
// still meant for 72 MHz would make each tick last 9 ms, giving about 111 ticks in this second.
TEST_P(FailingCrystal, TickStillLastsOneMillisecond) {
  Board board(elf(GetParam()), GetParam(), quiet(true));
  boot(board);
  EXPECT_EQ(board.machine().clocks().hclk, 8'000'000u);
  EXPECT_EQ(board.read32(board.symbol("SystemCoreClock")), 8'000'000u);
  const uint32_t start = ticks(board);
  board.run_for(1000ms);
  const uint32_t elapsed = ticks(board) - start;
  EXPECT_GE(elapsed, 999u);
  EXPECT_LE(elapsed, 1001u);
  EXPECT_FALSE(board.halted());
}

INSTANTIATE_TEST_SUITE_P(Images, FailingCrystal, ::testing::Values(BoardKind::kestrel, BoardKind::wagtail),
                         board_name);

}  // namespace
}  // namespace board_test
