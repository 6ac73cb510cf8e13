// The bus and the chip's models: RCC, clock gating and reset lines, APB
// narrow writes, bit-banding, unmodelled peripherals, TIM4 and ADC, and the
// DMA requests of ADC1 and TIM2.
#include <gmock/gmock.h>

#include "bench_support.hpp"
#include "vboard/models/adc.hpp"
#include "vboard/models/dma.hpp"

namespace bench_test {
namespace {

// The offsets are those of the RCC block: the clock enable registers used here are AHBENR for DMA1
// and APB1ENR for TIM2 and TIM4.
constexpr uint32_t kRcc = 0x40021000, kCr = kRcc + 0x00, kCfgr = kRcc + 0x04, kApb1rstr = kRcc + 0x10,
                   kAhbenr = kRcc + 0x14, kApb1enr = kRcc + 0x1C, kCsr = kRcc + 0x24;
constexpr uint32_t kHseon = 1u << 16, kHserdy = 1u << 17, kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr uint32_t kTim4 = 0x40000800, kTim4Sr = kTim4 + 0x10, kTim4Egr = kTim4 + 0x14, kTim4Psc = kTim4 + 0x28,
                   kTim4Arr = kTim4 + 0x2C;

TEST(ClockTree, SystemInitBringsThePllUpAfterTheCrystalIsReady) {
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  // Catches the firmware just after it switches the crystal on, so that the 100 us below are
  // counted from there.
  ASSERT_TRUE(board.run_until([&] { return (board.read32(kCr) & kHseon) != 0; }, 5ms, 1us));
  board.run_for(100us);  // 800 cycles of the 1000 the crystal needs
  uint32_t cr = board.read32(kCr);
  EXPECT_EQ(cr & (kHseon | kHserdy), kHseon) << "crystal starting, not ready yet";
  // Mask 0xC is SWS, the source in use as the hardware reports it; the firmware's request is in
  // the two bits below.
  EXPECT_EQ(board.read32(kCfgr) & 0xCu, 0u) << "still on HSI";
  EXPECT_EQ(board.machine().clocks().hclk, 8'000'000u);
  board.run_for(1ms);
  cr = board.read32(kCr);
  EXPECT_EQ(cr & (kHserdy | kPllrdy), kHserdy | kPllrdy);
  EXPECT_EQ(board.read32(kCfgr) & 0xCu, 0x8u) << "SWS = PLL";
  const vboard::Clocks &c = board.machine().clocks();
  EXPECT_EQ(c.sysclk, 72'000'000u);
  EXPECT_EQ(c.hclk, 72'000'000u);
  // APB1 is divided by two, which gives 36 MHz. The timer clock doubles that again, hence 72 MHz
  // below.
  EXPECT_EQ(c.pclk1, 36'000'000u);
  EXPECT_EQ(c.pclk2, 72'000'000u);
  EXPECT_EQ(c.tim1clk, 72'000'000u) << "APB1 timers run at twice a divided PCLK1";
  // The firmware's own variable in RAM, compared with the model's clocks: both sides must agree on
  // 72 MHz.
  EXPECT_EQ(board.read32(board.symbol("SystemCoreClock")), 72'000'000u);
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(board.warnings().empty()) << board.warnings().front();
}

TEST(ClockTree, FailingCrystalLeavesTheCoreOnHsi) {
  vboard::BootOptions options = quiet();
  options.hse_fail = true;
  Board board(image("bench_core"), BoardKind::kestrel, options);
  // Long enough for the firmware's wait for the crystal to run out, after which it carries on with
  // the 8 MHz internal oscillator.
  board.run_for(50ms);
  EXPECT_EQ(board.read32(kCr) & (kHseon | kHserdy | kPllon), 0u) << "SystemInit gave up and switched it off";
  EXPECT_EQ(board.machine().clocks().hclk, 8'000'000u);
  EXPECT_EQ(board.read32(board.symbol("SystemCoreClock")), 8'000'000u);
}

TEST(ClockTree, PllSettingsAndRunningSourcesAreLocked) {
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  board.run_for(1ms);
  const uint32_t cfgr = board.read32(kCfgr);
  // PLLMUL is the four bits from 18 up. The whole register must read back unchanged, since the
  // multiplier is locked while the PLL is on.
  board.write32(kCfgr, cfgr & ~(0xFu << 18));  // PLLMUL while the PLL runs
  EXPECT_EQ(board.read32(kCfgr), cfgr);
  // The crystal feeds the PLL and the PLL feeds SYSCLK, so neither can be switched off. This has
  // to come before the switch to HSI below, which ends that dependency.
  board.write32(kCr, board.read32(kCr) & ~(kHseon | kPllon));  // both feed SYSCLK
  EXPECT_EQ(board.read32(kCr) & (kHseon | kPllon), kHseon | kPllon);
  board.write32(kCfgr, cfgr & ~3u);  // back to HSI: switches at once, HSI is ready
  EXPECT_EQ(board.read32(kCfgr) & 0xCu, 0u);
  EXPECT_EQ(board.machine().clocks().hclk, 8'000'000u);
}

// RCC_CSR's reset flags say why the chip last reset, gathered until RMVF.
TEST(ResetFlags, PowerOnSoftwareResetAndRemoval) {
  // The mask covers bits 26 to 31, the reset flags. RMVF is bit 24 and stays outside it, so it
  // does not disturb the comparisons.
  constexpr uint32_t kFlags = 0xFC000000u, kRmvf = 1u << 24, kPinrstf = 1u << 26, kPorrstf = 1u << 27,
                     kSftrstf = 1u << 28;
  // AIRCR takes a write only with 05FA in its upper half; the 4 in the lower half requests the
  // reset.
  constexpr uint32_t kAircr = 0xE000ED0C, kSysResetReq = 0x05FA0004;
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  EXPECT_EQ(board.read32(kCsr) & kFlags, kPorrstf | kPinrstf) << "power-on";
  board.write32(kCsr, kRmvf);
  EXPECT_EQ(board.read32(kCsr) & kFlags, 0u);
  board.write32(kAircr, kSysResetReq);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(kCsr) & kFlags, kSftrstf | kPinrstf) << "software reset after RMVF";
  // A reset of the whole machine acts as a power-on: the flag for it returns although RMVF removed
  // it earlier.
  board.machine().reset();
  EXPECT_EQ(board.read32(kCsr) & kFlags, kPorrstf | kPinrstf) << "power-on again";
  board.write32(kAircr, kSysResetReq);
  board.run_for(1ms);
  // No RMVF was written since the power-on, so its flag stays beside the new one: 0x08000000,
  // 0x10000000 and 0x04000000 together.
  EXPECT_EQ(board.read32(kCsr) & kFlags, kPorrstf | kSftrstf | kPinrstf) << "gathered until removed";
}

// In these tests call() runs a helper on the simulated CPU, so the access takes the bus as
// firmware's would, while board.read32 and board.write32 reach memory from outside, as a debugger
// does.
class Bus : public BenchCore {};

TEST_F(Bus, PeripheralWithItsClockOffReadsZeroAndIgnoresWrites) {
  // Bit 2 of APB1ENR is TIM4's clock. The test means nothing unless it starts off.
  ASSERT_EQ(board.read32(kApb1enr) & 4u, 0u);
  call("poke32", {kTim4Arr, 1234});
  EXPECT_EQ(call("peek32", {kTim4Arr}), 0u);
  ASSERT_FALSE(board.bus_reports().empty());
  EXPECT_EQ(board.bus_reports().back().kind, vboard::BusReport::Kind::clock_off);
  EXPECT_EQ(board.bus_reports().back().peripheral, "TIM4");
  call("poke32", {kApb1enr, 4});
  // Written again because the first write was dropped, not kept back until the clock came on.
  call("poke32", {kTim4Arr, 1234});
  EXPECT_EQ(call("peek32", {kTim4Arr}), 1234u);
}

TEST_F(Bus, ResetBitResetsThePeripheralAndHoldsIt) {
  call("poke32", {kApb1enr, 4});
  call("poke32", {kTim4Arr, 1234});
  // The same bit position as in APB1ENR. The reset lasts as long as the bit is set, so it must be
  // cleared before TIM4 takes writes again.
  call("poke32", {kApb1rstr, 4});
  EXPECT_EQ(call("peek32", {kTim4Arr}), 0u);
  call("poke32", {kTim4Arr, 99});
  EXPECT_EQ(call("peek32", {kTim4Arr}), 0u) << "held in reset";
  call("poke32", {kApb1rstr, 0});
  call("poke32", {kTim4Arr, 99});
  EXPECT_EQ(call("peek32", {kTim4Arr}), 99u);
}

TEST_F(Bus, ApbNarrowWritesAreReplicatedOverTheWord) {
  call("poke32", {kApb1enr, 4});
  // APB puts the byte on all four lanes, 0x12121212, whichever address was used. The register
  // keeps 16 bits of it and reads 0x1212.
  call("poke8", {kTim4Psc + 1, 0x12});
  EXPECT_EQ(call("peek32", {kTim4Psc}), 0x1212u);
  // Aimed at the upper half, yet it lands in the lower one, because the half-word is repeated in
  // both.
  call("poke16", {kTim4Psc + 2, 0x3456});
  EXPECT_EQ(call("peek32", {kTim4Psc}), 0x3456u);
  EXPECT_EQ(call("peek16", {kTim4Psc}), 0x3456u);
  EXPECT_EQ(call("peek8", {kTim4Psc + 1}), 0x34u);
}

TEST_F(Bus, AhbNarrowWritesChangeOnlyTheirBytes) {
  const uint32_t cfgr = call("peek32", {kCfgr});
  // Byte 3 holds bits 24 to 31, so 0x04 there is 0x04000000 in the word. On AHB the other three
  // bytes keep their values.
  call("poke8", {kCfgr + 3, 0x04});  // MCO = SYSCLK, nothing else
  EXPECT_EQ(call("peek32", {kCfgr}), (cfgr & 0x00FFFFFFu) | 0x04000000u);
}

TEST_F(Bus, TimerStatusFlagsClearByWritingZero) {
  call("poke32", {kApb1enr, 4});
  call("poke32", {kTim4Egr, 1});  // UG sets UIF
  EXPECT_EQ(call("peek32", {kTim4Sr}) & 1u, 1u);
  call("poke32", {kTim4Sr, 0xFFFF});
  EXPECT_EQ(call("peek32", {kTim4Sr}) & 1u, 1u) << "writing 1 keeps the flag";
  // Bit 0 is the only zero in the value, so only UIF is cleared. Firmware can thus clear one flag
  // without losing others that were set meanwhile.
  call("poke32", {kTim4Sr, 0xFFFE});
  EXPECT_EQ(call("peek32", {kTim4Sr}) & 1u, 0u);
}

TEST_F(Bus, UnmodelledPeripheralIsReportedOnceAndReadsZero) {
  // SPI2, which nothing in this project uses.
  call("poke32", {0x4002101C, 1u << 14});  // its clock on
  // Counted after the clock enable, so only the accesses to SPI2 itself can add to it. The three
  // that follow must add one report.
  const size_t before = board.bus_reports().size();
  EXPECT_EQ(call("peek32", {0x40003800}), 0u);
  call("poke32", {0x40003800, 0x0044});
  EXPECT_EQ(call("peek32", {0x40003800}), 0u);
  ASSERT_EQ(board.bus_reports().size(), before + 1) << "one report per register";
  const vboard::BusReport &r = board.bus_reports().back();
  EXPECT_EQ(r.kind, vboard::BusReport::Kind::unmodelled);
  EXPECT_EQ(r.peripheral, "SPI2");
  EXPECT_EQ(r.address, 0x40003800u);
  EXPECT_FALSE(board.halted());
}

TEST_F(Bus, BitBandAliasesSetAndReadSingleBits) {
  const uint32_t word = board.place(std::vector<uint8_t>(4, 0), 4);
  // Every bit of the region has a word of its own: 32 alias bytes for each byte, 4 for each bit.
  // For a word at 0x20000100 the alias starts at 0x22002000, and bit 5 is at 0x22002014.
  const uint32_t alias = 0x22000000u + (word - 0x20000000u) * 32;
  call("poke32", {alias + 5 * 4, 1});
  call("poke8", {alias + 12 * 4, 1});
  EXPECT_EQ(board.read32(word), (1u << 5) | (1u << 12));
  EXPECT_EQ(call("peek32", {alias + 12 * 4}), 1u);
  EXPECT_EQ(call("peek32", {alias + 13 * 4}), 0u);
  call("poke32", {alias + 5 * 4, 0});
  EXPECT_EQ(board.read32(word), 1u << 12);
  // Peripherals too: TIM4's ARR bit 3 through its alias.
  call("poke32", {kApb1enr, 4});
  // ARR is 0x82C into the peripheral region; times 32 that is 0x10580, and bit 3 adds 12, giving
  // 0x4201058C.
  call("poke32", {0x42000000u + (kTim4Arr - 0x40000000u) * 32 + 3 * 4, 1});
  EXPECT_EQ(call("peek32", {kTim4Arr}), 8u);
}

TEST_F(Bus, AdcConvertsTheInputVoltage) {
  // The input is in millivolts against 3300: half of it reads 2048, and the full 3300 reads 4095,
  // the largest 12-bit result.
  board.machine().find_model<vboard::Adc>()->set_input(3, 1650);
  EXPECT_EQ(call("adc_read", {3}), 2048u);
  EXPECT_EQ(call("peek32", {0x40012400}) & 2u, 0u) << "reading DR cleared EOC";
  board.machine().find_model<vboard::Adc>()->set_input(3, 3300);
  call("adc_start_irq", {3});
  board.run_for(100us);
  EXPECT_EQ(var("adc_count"), 1u);
  EXPECT_EQ(var("adc_value"), 4095u);
}

// ---------------------------------------------------------------- DMA requests

constexpr uint32_t kDma1 = 0x40020000;
// Channels are numbered from 1 and lie 20 bytes apart: channel 2 has its CCR at 0x4002001C.
// Channel 0 does not exist and would give an address below the first channel.
constexpr uint32_t dma_ccr(unsigned ch) { return kDma1 + 0x08 + 20 * (ch - 1); }
constexpr uint32_t dma_cndtr(unsigned ch) { return dma_ccr(ch) + 4; }
constexpr uint32_t dma_cpar(unsigned ch) { return dma_ccr(ch) + 8; }
constexpr uint32_t dma_cmar(unsigned ch) { return dma_ccr(ch) + 12; }
// Peripheral and memory size are separate fields, and both are set to 16 bits.
constexpr uint32_t kDmaEn = 1u << 0, kDmaDir = 1u << 4, kDmaPinc = 1u << 6, kDmaMinc = 1u << 7,
                   kDmaHalfwords = (1u << 8) | (1u << 10);

// ADC1's request goes to DMA1 channel 1 and is a level: a conversion that
// ends while the channel is off is served once the channel is on, and each
// conversion is served once.
TEST_F(Bus, Adc1RequestWaitsForDmaChannelOne) {
  constexpr uint32_t kAdc1Cr2 = 0x40012408, kAdc1Dr = 0x4001244C, kAdonDma = 0x101;
  auto &adc = *board.machine().find_model<vboard::Adc>();
  adc.set_input(3, 1650);
  ASSERT_EQ(call("adc_read", {3}), 2048u);  // powered, calibrated, channel 3 in the sequence
  board.write32(kAhbenr, board.read32(kAhbenr) | 1u);
  const uint32_t buffer = board.place(std::vector<uint8_t>(4, 0), 4);
  board.write32(dma_cndtr(1), 2);
  board.write32(dma_cpar(1), kAdc1Dr);
  board.write32(dma_cmar(1), buffer);
  // This write only turns the DMA bit on. ADON starts a conversion only when no other bit of the
  // register changes with it, hence the identical write that follows.
  board.write32(kAdc1Cr2, kAdonDma);
  board.write32(kAdc1Cr2, kAdonDma);  // ADON again: a conversion
  board.run_for(100us);
  EXPECT_EQ(board.read16(buffer), 0u) << "the channel is off";
  // Count and addresses are in place before the enable bit, as the channel may serve the waiting
  // request at once.
  board.write32(dma_ccr(1), kDmaHalfwords | kDmaMinc | kDmaEn);
  board.run_for(10us);
  EXPECT_EQ(board.read16(buffer), 2048u) << "the held request is served";
  EXPECT_EQ(board.read32(dma_cndtr(1)), 1u) << "once";
  adc.set_input(3, 3300);
  // One write is enough now, since the register already holds this value.
  board.write32(kAdc1Cr2, kAdonDma);
  board.run_for(100us);
  // The memory address has moved on by one half-word, so the first result is still in place in
  // front of it.
  EXPECT_EQ(board.read16(buffer + 2), 4095u);
  EXPECT_EQ(board.read32(dma_cndtr(1)), 0u);
  EXPECT_EQ(vboard::dma1(board.machine()).transfers(1), 2u);
}

// TIM2's update request goes to DMA1 channel 2: each update event that
// sets UIF raises it while UDE is set, and the channel serves it once.
struct UpdateRequestCase {
  const char *what;
  uint32_t dier, cr1;
  uint32_t transfers;  // for two UG events
};

// CR1 never gets its counter enable bit, so the only update events are the two made through EGR.
// UIF is not cleared between them; the first case expects two transfers, so the request follows
// the event, not a rising flag.
TEST_F(Bus, TimerUpdateEventRequestsItsDmaChannel) {
  constexpr uint32_t kTim2 = 0x40000000, kCr1 = kTim2, kDier = kTim2 + 0x0C, kEgr = kTim2 + 0x14;
  constexpr uint32_t kUde = 1u << 8, kUrs = 1u << 2;
  board.write32(kApb1enr, board.read32(kApb1enr) | 1u);
  board.write32(kAhbenr, board.read32(kAhbenr) | 1u);
  const uint32_t from = board.place(std::vector<uint8_t>{1, 2, 3, 4});
  const UpdateRequestCase cases[] = {
      {"UDE", kUde, 0, 2},
      {"UDE with URS: UG updates without a request", kUde, kUrs, 0},
      {"UDE clear", 0, 0, 0},
  };
  for (const UpdateRequestCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A new zeroed target for each case, so that a byte copied in an earlier case cannot be taken
    // for this one's.
    const uint32_t to = board.place(std::vector<uint8_t>(4, 0));
    // The channel has to be off here, as its count cannot be reloaded while it is enabled.
    board.write32(dma_ccr(2), 0);
    board.write32(dma_cndtr(2), 4);
    board.write32(dma_cpar(2), to);
    board.write32(dma_cmar(2), from);
    board.write32(dma_ccr(2), kDmaDir | kDmaPinc | kDmaMinc | kDmaEn);
    board.write32(kCr1, c.cr1);
    board.write32(kDier, c.dier);
    board.write32(kEgr, 1);
    board.run_for(10us);
    board.write32(kEgr, 1);
    board.run_for(10us);
    // CNDTR counts down from 4, so the difference is the number of requests served.
    EXPECT_EQ(4u - board.read32(dma_cndtr(2)), c.transfers);
    EXPECT_EQ(board.read8(to), c.transfers > 0 ? 1u : 0u);
  }
  EXPECT_THAT(board.warnings(), ::testing::Not(::testing::Contains(::testing::HasSubstr("TIM2"))));
}

}  // namespace
}  // namespace bench_test
