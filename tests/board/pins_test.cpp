// The LED and key pins on both boards, as a probe on port B sees them, and
// key 1's CAN frame on kestrel.
#include <gmock/gmock.h>


#include "board_support.hpp"
#include "vboard_cli.hpp"
#include "vboard/models/board_io.hpp"

namespace board_test {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kGpiob = 0x40010C00, kCrl = kGpiob + 0x00, kCrh = kGpiob + 0x04, kOdr = kGpiob + 0x0C;
constexpr uint32_t kRccApb2enr = 0x40021018, kRccApb1enr = 0x4002101C;
constexpr uint32_t kRccAhbenr = 0x40021014, kDma1Ccr4 = 0x40020044;
constexpr uint32_t kGpiobEn = 1u << 3, kUsart1En = 1u << 14, kDma1En = 1u << 0;

class Pins : public ::testing::TestWithParam<BoardKind> {
 protected:
  Pins() : board(elf(GetParam()), GetParam(), quiet()) {}
  void SetUp() override { boot(board); }

  uint32_t call(std::string_view fn, uint32_t arg) {
    const auto r = board.call(fn, {arg});
    EXPECT_TRUE(r.ok()) << fn << "(" << arg << "): " << r.error;
    return r.value;
  }

  vboard::PinLevel level(unsigned pin) { return vboard::gpio_port(board.machine(), 'B').level(pin); }
  uint32_t nibble(unsigned pin) { return board.read32(pin < 8 ? kCrl : kCrh) >> (4 * (pin % 8)) & 0xFu; }

  Board board;
};

TEST_P(Pins, LedFunctionsDriveTheirPinAlone) {
  struct Led {
    unsigned index, pin;
  };
  for (const Led led : {Led{1, 13}, Led{2, 14}}) {
    SCOPED_TRACE("LED " + std::to_string(led.index));
    for (const bool on : {true, false, true}) {
      const uint32_t others = board.read32(kOdr) & ~(1u << led.pin);
      call(on ? "LedTurnOn" : "LedTurnOff", led.index);
      EXPECT_EQ(level(led.pin), on ? vboard::PinLevel::low : vboard::PinLevel::high);
      EXPECT_EQ(vboard::led_lit(board.machine(), led.index), on);
      EXPECT_EQ(board.read32(kOdr) & ~(1u << led.pin), others) << "other pins of port B untouched";
    }
  }
}

TEST_P(Pins, KeyLevelFollowsTheKey) {
  for (const unsigned key : {1u, 2u}) {
    SCOPED_TRACE("key " + std::to_string(key));
    EXPECT_EQ(call("KeyLevelRead", key), 1u) << "up: the pull-up";
    vboard::press_key(board.machine(), key);
    EXPECT_EQ(call("KeyLevelRead", key), 0u) << "held down";
    vboard::release_key(board.machine(), key);
    EXPECT_EQ(call("KeyLevelRead", key), 1u);
  }
}

TEST_P(Pins, InitConfiguresThePinAsThePartSays) {
  // Undo start-up's set-up with a debugger's writes, then let the calls redo it.
  board.write32(kCrh, (board.read32(kCrh) & ~(0xFu << 20 | 0xFu << 28)) | 0x4u << 20 | 0x4u << 28);
  board.write32(kOdr, (board.read32(kOdr) | 1u << 13) & ~(1u << 15));
  const uint32_t odr = board.read32(kOdr);
  call("LedInit", 1);
  EXPECT_EQ(nibble(13), 0x1u) << "output push-pull, 10 MHz";
  EXPECT_EQ(board.read32(kOdr), odr) << "no level set";
  EXPECT_EQ(call("KeyInit", 2), 1u);
  EXPECT_EQ(nibble(15), 0x8u) << "input with pull";
  EXPECT_EQ(board.read32(kOdr) & (1u << 15), 1u << 15) << "pull-up";
  EXPECT_EQ(level(15), vboard::PinLevel::high);
}

// With the clocks of port B, serial port 1 and its DMA off, any access to
// them would be reported by the bench; an index other than 1 or 2 makes
// none, turns on no clock and (wagtail) starts no trace line. Serial port 1
// is first let go idle, so that a line would be sent, not dropped as busy.
TEST_P(Pins, BadIndexesTouchNothing) {
  ASSERT_TRUE(board.run_until([&] { return (board.read32(kDma1Ccr4) & 1u) == 0; }, 100ms));
  board.run_for(50us);
  ASSERT_EQ(board.read32(kDma1Ccr4) & 1u, 0u) << "serial port 1 idle";
  const uint32_t crl = board.read32(kCrl), crh = board.read32(kCrh), odr = board.read32(kOdr);
  const uint32_t apb1 = board.read32(kRccApb1enr), ahb = board.read32(kRccAhbenr);
  const size_t reports = board.bus_reports().size();
  const uint32_t apb2 = board.read32(kRccApb2enr);
  board.write32(kRccApb2enr, apb2 & ~(kGpiobEn | kUsart1En));
  board.write32(kRccAhbenr, ahb & ~kDma1En);
  call("LedInit", 3);
  call("LedInit", 0);
  call("LedTurnOn", 0);
  call("LedTurnOn", 3);
  call("LedTurnOff", 3);
  call("LedTurnOff", 255);
  EXPECT_EQ(call("KeyInit", 0), 0u);
  EXPECT_EQ(call("KeyInit", 3), 0u);
  EXPECT_EQ(call("KeyLevelRead", 3), 0u);
  EXPECT_EQ(call("KeyLevelRead", 0), 0u);
  EXPECT_EQ(board.read32(kRccApb2enr), apb2 & ~(kGpiobEn | kUsart1En)) << "no clock turned on";
  EXPECT_EQ(board.read32(kRccApb1enr), apb1);
  EXPECT_EQ(board.read32(kRccAhbenr), ahb & ~kDma1En);
  for (size_t i = reports; i < board.bus_reports().size(); ++i) {
    ADD_FAILURE() << "access to " << board.bus_reports()[i].peripheral;
  }
  board.write32(kRccApb2enr, apb2);
  board.write32(kRccAhbenr, ahb);
  EXPECT_EQ(board.read32(kCrl), crl);
  EXPECT_EQ(board.read32(kCrh), crh);
  EXPECT_EQ(board.read32(kOdr), odr);
}

INSTANTIATE_TEST_SUITE_P(Boards, Pins, ::testing::Values(BoardKind::kestrel, BoardKind::wagtail), board_name);

TEST(LedChannels, KestrelStartsBothLedsBlinking) {
  Board board(KESTREL_ELF, BoardKind::kestrel, quiet());
  board.run_for(1200ms);
  const auto led1 = board.timeline().on("led1");
  const auto led2 = board.timeline().on("led2");
  std::vector<std::string> l1, l2;
  for (const auto &o : led1) l1.push_back(o.payload);
  for (const auto &o : led2) l2.push_back(o.payload);
  // LedInit lights it (the pin drives the reset ODR's 0), the blink engine
  // turns it off, then on for its first on phase.
  EXPECT_THAT(l1, ElementsAre("on", "off", "on", "off"));
  EXPECT_THAT(l2, ElementsAre("on", "off", "on", "off", "on"));
  ASSERT_EQ(led1.size(), 4u);
  const double on_ms = static_cast<double>(led1[3].time - led1[2].time) / 1e9;
  EXPECT_NEAR(on_ms, 200.0, 5.0) << "LED 1: 200 ms on";
}

TEST(KeyOne, ReleaseSendsTheFrameOnKestrel) {
  Board board(KESTREL_ELF, BoardKind::kestrel, quiet());
  boot(board);
  ASSERT_TRUE(board.run_until_rtt("Init finished", 10ms));
  const size_t seen = board.rtt_lines().size();
  vboard::press_key_at(board.machine(), 1, vboard::to_duration(board.now()) + 10ms, 100ms);
  board.run_for(200ms);
  board.poll_probe(true);
  const auto lines = board.rtt_lines();
  EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
              ElementsAre("pfnShortRelease", "Key1ReleaseRespond", "Can_Send_Msg! ID:123",
                          "01 02 03 04 05 06 07 08 "));
  EXPECT_THAT(board.timeline().payloads("can"), ElementsAre("board 123#0102030405060708"));
  EXPECT_FALSE(vboard::led_lit(board.machine(), 1)) << "LED 1 steadily off";
}

vboard_cli::Output run_cli(const std::string &args) { return vboard_cli::run("run " + args); }

// Without the peer, key 1's frame goes out once and nobody answers it.
TEST(PressCli, KeyOneWithoutThePeer) {
  const vboard_cli::Output out =
      run_cli(std::string(KESTREL_ELF) + " --board kestrel --for 0.5 --press 1@200+100 --no-can-peer");
  ASSERT_EQ(out.status, 0);
  EXPECT_THAT(out.on("can"), ElementsAre("board 123#0102030405060708 noack"));
}

TEST(PressCli, MalformedPressesAreUsageErrors) {
  const std::string kestrel = std::string(KESTREL_ELF) + " --board kestrel --for 0.001 ";
  for (const char *arg : {"--press 3@100+100", "--press 0@1+1", "--press 1@100", "--press 1@x+5", "--press 1@100+0",
                          "--press @1+1", "--press 1@1+", "--press 1+1@1", "--press 1@-5+1", "--press 12345678901@1+1"}) {
    EXPECT_EQ(run_cli(kestrel + arg).status, 2) << arg;
  }
  EXPECT_EQ(run_cli(kestrel + "--press 2@0+1").status, 0);
}

}  // namespace
}  // namespace board_test
