// GPIO ports and AFIO: pin levels from configuration, output data, pulls
// and the outside world; BSRR/BRR; the configuration lock; remaps.
#include <gmock/gmock.h>

#include "bench_support.hpp"
#include "vboard/models/gpio.hpp"

namespace bench_test {
namespace {

using vboard::PinDrive;
using vboard::PinLevel;
using vboard::PinMode;

constexpr uint32_t kApb2enr = 0x40021018, kApb2rstr = 0x4002100C;
constexpr uint32_t kGpioB = 0x40010C00, kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10,
                   kBrr = 0x14, kLckr = 0x18;
constexpr uint32_t kAfio = 0x40010000, kMapr = kAfio + 0x04, kExticr1 = kAfio + 0x08, kMapr2 = kAfio + 0x1C;
constexpr uint32_t kIopbEn = 1u << 3, kAfioEn = 1u << 0;

class Gpio : public ::testing::Test {
 protected:
  Gpio() : board(image("bench_core"), BoardKind::kestrel, quiet()), port(vboard::gpio_port(board.machine(), 'B')) {
    board.run_for(1ms);
    board.write32(kApb2enr, board.read32(kApb2enr) | kIopbEn | kAfioEn);
  }

  // Sets one pin's CNF/MODE nibble as firmware does, by read-modify-write.
  void configure(unsigned pin, uint32_t nibble) {
    const uint32_t reg = kGpioB + (pin < 8 ? kCrl : kCrh);
    const uint32_t shift = (pin & 7u) * 4;
    board.write32(reg, (board.read32(reg) & ~(0xFu << shift)) | (nibble << shift));
  }

  // A read as the CPU makes it (LCKR reads are part of its key sequence).
  uint32_t cpu_read(uint32_t address) {
    uint32_t v = 0;
    EXPECT_TRUE(board.machine().bus_read(address, 4, v, vboard::Access::cpu));
    return v;
  }

  Board board;
  vboard::GpioPort &port;
};

constexpr uint32_t kInFloating = 0x4, kInPull = 0x8, kAnalog = 0x0, kOutPp = 0x1, kOutOd = 0x5, kAfPp = 0x9,
                   kAfOd = 0xD;

TEST_F(Gpio, ResetLeavesEveryPinAFloatingInput) {
  EXPECT_EQ(board.read32(kGpioB + kCrl), 0x44444444u);
  EXPECT_EQ(board.read32(kGpioB + kCrh), 0x44444444u);
  EXPECT_EQ(board.read32(kGpioB + kOdr), 0u);
  // PB11 is serial port 3's RX: the adapter on it idles high. PB4 is the
  // debug port's NJTRST, with its pull-up.
  EXPECT_EQ(board.read32(kGpioB + kIdr), (1u << 11) | (1u << 4));
  for (unsigned pin = 0; pin < 16; ++pin) {
    EXPECT_EQ(port.mode(pin), PinMode::floating);
    EXPECT_EQ(port.level(pin), pin == 11 || pin == 4 ? PinLevel::high : PinLevel::floating) << pin;
  }
}

// Level of a pin for each configuration, output data bit and outside drive.
struct LevelCase {
  const char *what;
  uint32_t nibble;
  bool odr;
  PinDrive outside;
  PinLevel level;
  bool idr;
};

TEST_F(Gpio, PinLevelFollowsConfigurationDataAndOutsideDrive) {
  const LevelCase cases[] = {
      {"floating input, nothing attached", kInFloating, false, PinDrive::none, PinLevel::floating, false},
      {"floating input driven high", kInFloating, false, PinDrive::high, PinLevel::high, true},
      {"floating input driven low", kInFloating, true, PinDrive::low, PinLevel::low, false},
      {"pull-up (ODR 1), released key", kInPull, true, PinDrive::none, PinLevel::high, true},
      {"pull-up (ODR 1), key pressed", kInPull, true, PinDrive::low, PinLevel::low, false},
      {"pull-down (ODR 0), open", kInPull, false, PinDrive::none, PinLevel::low, false},
      {"pull-down (ODR 0), driven high", kInPull, false, PinDrive::high, PinLevel::high, true},
      {"analog input reads 0 even when high", kAnalog, false, PinDrive::high, PinLevel::high, false},
      {"push-pull output 1", kOutPp, true, PinDrive::none, PinLevel::high, true},
      {"push-pull output 0", kOutPp, false, PinDrive::none, PinLevel::low, false},
      {"open-drain output 1 lets go", kOutOd, true, PinDrive::none, PinLevel::floating, false},
      {"open-drain output 1, outside pulls high", kOutOd, true, PinDrive::high, PinLevel::high, true},
      {"open-drain output 0", kOutOd, false, PinDrive::high, PinLevel::low, false},
      {"AF push-pull ignores ODR (peripheral drives low)", kAfPp, true, PinDrive::none, PinLevel::low, false},
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.what);
    port.drive(5, PinDrive::none);
    board.write32(kGpioB + (c.odr ? kBsrr : kBrr), 1u << 5);
    configure(5, c.nibble);
    port.drive(5, c.outside);
    EXPECT_EQ(port.level(5), c.level);
    EXPECT_EQ((board.read32(kGpioB + kIdr) >> 5) & 1u, c.idr ? 1u : 0u);
  }
}

TEST_F(Gpio, AlternateFunctionOutputReachesThePinOnlyInAfMode) {
  port.set_af_output(10, true);
  EXPECT_EQ(port.level(10), PinLevel::floating) << "still an input";
  configure(10, kOutPp);
  EXPECT_EQ(port.level(10), PinLevel::low) << "general-purpose output: ODR, not the peripheral";
  configure(10, kAfPp);
  EXPECT_EQ(port.level(10), PinLevel::high);
  port.set_af_output(10, false);
  EXPECT_EQ(port.level(10), PinLevel::low);
  configure(10, kAfOd);
  port.set_af_output(10, true);
  EXPECT_EQ(port.level(10), PinLevel::floating) << "open drain lets go of a high";
}

TEST_F(Gpio, BitSetAndResetTouchOnlyTheirPins) {
  board.write32(kGpioB + kOdr, 0xA5A5);
  board.write32(kGpioB + kBsrr, 0x0002'0040);  // set 6, reset 1
  EXPECT_EQ(board.read32(kGpioB + kOdr), 0xA5E5u);
  board.write32(kGpioB + kBsrr, 0x0100'0100);  // set and reset 8: set wins
  EXPECT_EQ(board.read32(kGpioB + kOdr), 0xA5E5u | 0x100u);
  board.write32(kGpioB + kBrr, 0x8001);
  EXPECT_EQ(board.read32(kGpioB + kOdr), (0xA5E5u | 0x100u) & ~0x8001u);
  EXPECT_EQ(board.read32(kGpioB + kBsrr), 0u) << "write-only";
  EXPECT_EQ(board.read32(kGpioB + kBrr), 0u) << "write-only";
  const uint32_t idr = board.read32(kGpioB + kIdr);
  board.write32(kGpioB + kIdr, ~idr & 0xFFFF);
  EXPECT_EQ(board.read32(kGpioB + kIdr), idr) << "IDR is read-only";
}

TEST_F(Gpio, ListenersSeeEachChangeOfLevelOnce) {
  std::vector<PinLevel> seen;
  vboard::on_pin_change(board.machine(), "PB13", [&](PinLevel l) { seen.push_back(l); });
  configure(13, kOutPp);                     // ODR 0: low
  board.write32(kGpioB + kBsrr, 1u << 13);   // high
  board.write32(kGpioB + kBsrr, 1u << 13);   // no change
  board.write32(kGpioB + kBsrr, 1u << 12);   // another pin
  board.write32(kGpioB + kBrr, 1u << 13);    // low
  configure(13, kInFloating);                // let go
  EXPECT_THAT(seen, ::testing::ElementsAre(PinLevel::low, PinLevel::high, PinLevel::low, PinLevel::floating));
}

TEST_F(Gpio, OutsideDriveSurvivesAPortReset) {
  configure(1, kInPull);
  board.write32(kGpioB + kBsrr, 1u << 1);
  vboard::drive_pin(board.machine(), "PB1", PinDrive::low);
  board.write32(kApb2rstr, kIopbEn);
  board.write32(kApb2rstr, 0);
  EXPECT_EQ(board.read32(kGpioB + kCrl), 0x44444444u);
  EXPECT_EQ(vboard::pin_level(board.machine(), "PB1"), PinLevel::low) << "the key is still held";
  vboard::drive_pin(board.machine(), "PB1", PinDrive::none);
  EXPECT_EQ(vboard::pin_level(board.machine(), "PB1"), PinLevel::floating) << "no pull after reset";
}

TEST_F(Gpio, ClockOffIgnoresWritesAndReadsZero) {
  board.write32(kApb2enr, board.read32(kApb2enr) & ~kIopbEn);
  board.write32(kGpioB + kOdr, 0xFFFF);
  EXPECT_EQ(board.read32(kGpioB + kCrl), 0u);
  board.write32(kApb2enr, board.read32(kApb2enr) | kIopbEn);
  EXPECT_EQ(board.read32(kGpioB + kOdr), 0u);
}

TEST_F(Gpio, PinNamesAreCheckedStrictly) {
  EXPECT_EQ(vboard::parse_pin("PB13"), (vboard::PinId{1, 13}));
  EXPECT_EQ(vboard::parse_pin("PA0"), (vboard::PinId{0, 0}));
  EXPECT_EQ(vboard::parse_pin("PE15"), (vboard::PinId{4, 15}));
  for (const char *bad : {"", "P", "PB", "PB16", "PF1", "pb1", "PB01", "PB1x", "PB-1", "PB100", "XB1"}) {
    EXPECT_FALSE(vboard::parse_pin(bad)) << bad;
  }
  EXPECT_THROW(vboard::drive_pin(board.machine(), "PZ1", PinDrive::low), std::invalid_argument);
}

// ---------------------------------------------------------------- lock

struct LockCase {
  const char *what;
  std::vector<uint32_t> writes;  // LCKR values, then two CPU reads
  bool locks;
};

TEST_F(Gpio, LockKeySequenceLocksTheChosenPinsUntilReset) {
  const uint32_t k = 1u << 16, pins = 0x2002;  // PB1, PB13
  const LockCase cases[] = {
      {"write 1, 0, 1, read", {k | pins, pins, k | pins}, true},
      {"LCK changed inside the sequence", {k | pins, pins, k | 0x2000}, false},
      {"missing the 0 write", {k | pins, k | pins}, false},
      {"0 first", {pins, k | pins, pins}, false},
      {"restarted sequence completes", {k | pins, k | pins, pins, k | pins}, true},
  };
  for (const LockCase &c : cases) {
    SCOPED_TRACE(c.what);
    board.write32(kApb2rstr, kIopbEn);
    board.write32(kApb2rstr, 0);
    for (const uint32_t v : c.writes) {
      board.write32(kGpioB + kLckr, v);
    }
    EXPECT_EQ(cpu_read(kGpioB + kLckr) & k, 0u) << "the first read gives 0";
    EXPECT_EQ((cpu_read(kGpioB + kLckr) & k) != 0, c.locks);
    configure(1, kOutPp);
    configure(2, kOutPp);
    EXPECT_EQ(port.mode(1), c.locks ? PinMode::floating : PinMode::output_pp);
    EXPECT_EQ(port.mode(2), PinMode::output_pp) << "not a locked pin";
    board.write32(kGpioB + kOdr, 0x2);  // output data is never locked
    EXPECT_EQ(board.read32(kGpioB + kOdr), 0x2u);
  }
}

TEST_F(Gpio, ReadInsideTheLockSequenceAbortsIt) {
  const uint32_t k = 1u << 16;
  board.write32(kGpioB + kLckr, k | 1u);
  cpu_read(kGpioB + kLckr);
  board.write32(kGpioB + kLckr, 1u);
  board.write32(kGpioB + kLckr, k | 1u);
  cpu_read(kGpioB + kLckr);
  EXPECT_EQ(cpu_read(kGpioB + kLckr) & k, 0u);
}

// ---------------------------------------------------------------- AFIO

TEST_F(Gpio, SwjConfigIsWriteOnlyAndRemapsReadBack) {
  vboard::Afio &afio = vboard::afio(board.machine());
  int remaps = 0;
  afio.on_remap([&] { ++remaps; });
  board.write32(kMapr, (2u << 24) | (1u << 2) | (3u << 4));  // JTAG off, USART1 and USART3 remapped
  EXPECT_EQ(board.read32(kMapr), (1u << 2) | (3u << 4)) << "SWJ_CFG reads as 0";
  EXPECT_EQ(afio.swj_cfg(), 2u);
  board.write32(kMapr, board.read32(kMapr) & ~(1u << 2));  // a read-modify-write loses SWJ_CFG
  EXPECT_EQ(afio.swj_cfg(), 0u);
  EXPECT_EQ(remaps, 2);
  board.write32(kMapr, 0xFFFFFFFFu & ~(7u << 24));
  EXPECT_EQ(board.read32(kMapr), 0x001FFFFFu) << "reserved bits stay 0";
  board.write32(kMapr2, 0xFFFFFFFFu);
  EXPECT_EQ(board.read32(kMapr2), 0x7E0u);
  board.write32(kExticr1, 0xFFFF1234u);
  EXPECT_EQ(board.read32(kExticr1), 0x1234u);
  EXPECT_EQ(afio.exti_port(0), 4u);
  EXPECT_EQ(afio.exti_port(3), 1u);
  EXPECT_TRUE(board.warnings().empty());
  board.write32(kMapr, 4u << 24);
  EXPECT_THAT(board.warnings(), ::testing::Contains(::testing::HasSubstr("SWJ_CFG=100")));
}

// The debug port owns PA13..PA15, PB3 and PB4 until SWJ_CFG releases them:
// configured as outputs driving against the debug port's pulls, they show
// the pulls while owned and the output data once released.
struct SwjCase {
  uint32_t swj_cfg;
  const char *owned;  // one letter a pin, in the order of kDebugPins: 'o' owned, '-' released
};

TEST_F(Gpio, DebugPortOwnsItsPinsUntilSwjConfigReleasesThem) {
  constexpr uint32_t kGpioA = 0x40010800, kIopaEn = 1u << 2;
  board.write32(kApb2enr, board.read32(kApb2enr) | kIopaEn);
  // PA13, PA14, PA15 and PB3, PB4 as push-pull outputs, each driving the
  // other way from its pull: PA14 (pulled down) high, the rest low.
  board.write32(kGpioA + kCrh, 0x11144444u);
  board.write32(kGpioA + kOdr, 1u << 14);
  configure(3, kOutPp);
  configure(4, kOutPp);
  board.write32(kGpioB + kOdr, 0);
  const char *pins[] = {"PA13", "PA14", "PA15", "PB3", "PB4"};
  const PinLevel pulled[] = {PinLevel::high, PinLevel::low, PinLevel::high, PinLevel::floating, PinLevel::high};
  const PinLevel driven[] = {PinLevel::low, PinLevel::high, PinLevel::low, PinLevel::low, PinLevel::low};
  const SwjCase cases[] = {
      {0, "ooooo"},  // full SWJ: the reset state
      {1, "oooo-"},  // without NJTRST
      {2, "oo---"},  // SW-DP only, as DisableJTAG leaves it
      {4, "-----"},  // JTAG-DP and SW-DP off
      {0, "ooooo"},  // taken back
  };
  for (const SwjCase &c : cases) {
    SCOPED_TRACE(c.swj_cfg);
    board.write32(kMapr, c.swj_cfg << 24);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(vboard::pin_level(board.machine(), pins[i]), c.owned[i] == 'o' ? pulled[i] : driven[i]) << pins[i];
    }
  }
  // A reset of AFIO puts SWJ_CFG back to full SWJ.
  board.write32(kMapr, 4u << 24);
  board.write32(kApb2rstr, kAfioEn);
  board.write32(kApb2rstr, 0);
  EXPECT_EQ(vboard::pin_level(board.machine(), "PA15"), PinLevel::high);
  EXPECT_TRUE(vboard::gpio_port(board.machine(), 'A').debug_owned(15));
}

}  // namespace
}  // namespace bench_test
