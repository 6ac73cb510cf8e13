// wagtail's demo end to end: key releases seen on the LEDs and the trace on
// serial port 1, which sends one line at a time and drops a line offered
// while the previous one is still going out.
#include <gmock/gmock.h>

#include <array>

#include "demo_support.hpp"

namespace board_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Key 2 released twice, 1000 ms apart, then key 1. The releases are timed
// for dispatches half-way between two blink steps and away from LED 1's
// changes (LED 1 changes on steps 4, 10, 14, 20, ...; the key dispatches
// fall between steps 12 and 13, 32 and 33, 52 and 53).
class WagtailDemo : public ::testing::Test {
 protected:
  WagtailDemo() : board(WAGTAIL_ELF, BoardKind::wagtail, quiet()) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(started = boot_demo(board));
    seen = ms(board.now());
    const double t0 = started.led2;
    releases = {t0 + 595, t0 + 1595, t0 + 2595};
    vboard::press_key_at(board.machine(), 2, at_ms(releases[0] - 100), 100ms);
    vboard::press_key_at(board.machine(), 2, at_ms(releases[1] - 100), 100ms);
    vboard::press_key_at(board.machine(), 1, at_ms(releases[2] - 100), 100ms);
    run_to(board, t0 + 3300);  // LED 1 watched a further 600 ms after key 1
  }
  void TearDown() override { EXPECT_FALSE(board.halted()) << describe(*board.fault()); }

  static bool dispatched_after(double t, double release) { return t - release >= 29 && t - release <= 37; }

  Board board;
  Started started;
  double seen = 0;  // after start-up
  std::array<double, 3> releases{};
};

// Each key 2 release lights LED 2 at once for a 300 ms on phase (6 steps,
// the first of them already under way) and then leaves it dark for 2700 ms;
// the second restarts that pattern. Key 1 turns LED 1 off for ever.
TEST_F(WagtailDemo, KeyTwoRestartsLed2AndKeyOneTurnsLed1OffForEver) {
  const auto led2 = edges(board, 2, started.led2);
  ASSERT_EQ(led2.size(), 6u) << "on, off at 500 ms, then on and off for each release";
  EXPECT_THAT(pattern({led2[0], led2[1]}), ElementsAre("on 10"));
  for (const size_t i : {0u, 1u}) {
    SCOPED_TRACE("key 2 release " + std::to_string(i + 1));
    const Edge &on = led2[2 + 2 * i], &off = led2[3 + 2 * i];
    EXPECT_TRUE(on.on);
    EXPECT_TRUE(dispatched_after(on.ms, releases[i])) << on.ms - releases[i] << " ms after the release";
    EXPECT_FALSE(off.on);
    EXPECT_GT(off.ms - on.ms, 5 * kStepMs) << "6 steps, the first one partly gone";
    EXPECT_LE(off.ms - on.ms, 6 * kStepMs + 1);
  }

  auto led1 = edges(board, 1, started.led1);
  ASSERT_EQ(led1.size(), 12u) << "blinking until key 1, off after it";
  const Edge off = led1.back();
  led1.pop_back();
  EXPECT_THAT(pattern(led1), ElementsAreArray(blinking(4, 6, 2550))) << "to the on phase key 1 cuts short";
  EXPECT_FALSE(off.on);
  EXPECT_TRUE(dispatched_after(off.ms, releases[2])) << off.ms - releases[2] << " ms after the release";
  EXPECT_FALSE(vboard::led_lit(board.machine(), 1));
}

// What port 1 sends. A release offers "pfnShortRelease", then the action's
// line and the LED's line back to back: only the first goes out. The same
// happens when both LEDs change in one blink step, LED 1 first: LED 2's
// 500/500 changes all fall on LED 1's, and only its 300/2700 off phases
// started by key 2 show.
TEST_F(WagtailDemo, TraceOnSerialPort1KeepsTheFirstOfLinesOfferedBackToBack) {
  const auto lines = trace(board, "uart1", seen);
  EXPECT_THAT(texts(lines), ElementsAre("Led1TurnOff\r\n",      // 200 ms
                                        "Led1TurnOn\r\n",       // 500: LED 2 off as well
                                        "pfnShortRelease\r\n",  // key 2: LED 2 on
                                        "Led1TurnOff\r\n",      // 700
                                        "Led2TurnOff\r\n",      // 900
                                        "Led1TurnOn\r\n",       // 1000
                                        "Led1TurnOff\r\n",      // 1200
                                        "Led1TurnOn\r\n",       // 1500
                                        "pfnShortRelease\r\n",  // key 2: LED 2 on
                                        "Led1TurnOff\r\n",      // 1700
                                        "Led2TurnOff\r\n",      // 1900
                                        "Led1TurnOn\r\n",       // 2000
                                        "Led1TurnOff\r\n",      // 2200
                                        "Led1TurnOn\r\n",       // 2500
                                        "pfnShortRelease\r\n"   // key 1: LED 1 off
                                        ));
  // Each LED line goes out right after the change it reports.
  for (const Line &l : lines) {
    if (l.text.starts_with("Led")) {
      const auto change = edges(board, static_cast<unsigned>(l.text[3] - '0'), l.ms - 0.2);
      ASSERT_FALSE(change.empty()) << l.text;
      EXPECT_LT(change.front().ms, l.ms) << l.text;
      EXPECT_EQ(change.front().on, l.text.find("On") != std::string::npos) << l.text << " at " << l.ms << " ms";
    }
  }
}

}  // namespace
}  // namespace board_test
