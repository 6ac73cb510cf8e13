// The demo on both images, end to end: the LED patterns counted in blink
// steps, a long hold of the keys, and the engines' steps when the super-loop
// is held up.
#include <gmock/gmock.h>

#include <algorithm>

#include "demo_support.hpp"

namespace board_test {
namespace {

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class Demo : public ::testing::TestWithParam<BoardKind> {
 protected:
  Demo() : board(elf(GetParam()), GetParam(), quiet()) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(started = boot_demo(board));
    if (kestrel()) {
      ASSERT_TRUE(board.run_until_rtt("Init finished", 10ms));
    }
    seen = ms(board.now());
  }
  void TearDown() override { EXPECT_FALSE(board.halted()) << describe(*board.fault()); }

  bool kestrel() const { return GetParam() == BoardKind::kestrel; }
  int led1_off() const { return kestrel() ? 56 : 6; }  // LED 1 is on 4 steps on both
  bool lit(unsigned led) { return vboard::led_lit(board.machine(), led); }

  Board board;
  Started started;
  double seen = 0;  // start-up over, its line read: later trace is the test's
};

TEST_P(Demo, LedsStartLitAndBlinkTheirPatterns) {
  EXPECT_TRUE(lit(1));
  EXPECT_TRUE(lit(2));
  // kestrel until LED 1 has come on again after its 3 s period.
  const double span = kestrel() ? 3250 : 1250;
  run_to(board, started.led2 + span);
  EXPECT_THAT(pattern(edges(board, 1, started.led1)), ElementsAreArray(blinking(4, led1_off(), span)));
  EXPECT_THAT(pattern(edges(board, 2, started.led2)), ElementsAreArray(blinking(10, 10, span)));
}

// Both keys held 3 s and released: a long press and a long release, for
// which the demo has no action. Nothing is traced but the LED lines of
// wagtail's blinking, no frame goes out, and the LEDs blink on untouched.
TEST_P(Demo, ThreeSecondHoldDoesNothing) {
  const double press = started.led2 + 100;
  vboard::press_key_at(board.machine(), 1, at_ms(press), 3000ms);
  vboard::press_key_at(board.machine(), 2, at_ms(press + 20), 3000ms);
  const double span = 3270;  // releases dispatched by 3150
  run_to(board, started.led2 + span);
  board.poll_probe(true);

  const auto lines = texts(trace(board, trace_channel(GetParam()), seen));
  if (kestrel()) {
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_THAT(board.timeline().payloads("can"), IsEmpty());
  } else {
    EXPECT_THAT(lines, Each(AnyOf("Led1TurnOn\r\n", "Led1TurnOff\r\n", "Led2TurnOn\r\n", "Led2TurnOff\r\n")));
  }
  EXPECT_THAT(pattern(edges(board, 1, started.led1)), ElementsAreArray(blinking(4, led1_off(), span)));
  EXPECT_THAT(pattern(edges(board, 2, started.led2)), ElementsAreArray(blinking(10, 10, span)));
}

// Key 1 goes down and the super-loop is then held up for 2 s inside the
// blink callback. Each engine is handed its nominal step once for the
// whole hold: LED 2's phase that spans the hold lasts 10 steps plus the
// hold, and the blink goes on in whole steps; the key, down 2.3 s by the
// clock but only about 60 samples, is a short press, so its release is
// dispatched (the engine's "pfnShortRelease") about 30 ms after it comes up
// and LED 1 goes and stays dark.
TEST_P(Demo, EnginesCountNominalStepsWhenTheSuperLoopIsHeldUp) {
  const double press = started.led2 + 1000, release = press + 2300;
  vboard::press_key_at(board.machine(), 1, at_ms(press), 2300ms);
  run_to(board, press + 100);
  const Hold hold = hold_up_blink_callback(board, 2000ms);
  ASSERT_GT(hold.length, 1999);
  run_to(board, release + 1300);
  board.poll_probe(true);

  EXPECT_THAT(pattern(edges(board, 2, started.led2), hold),
              ElementsAreArray(blinking(10, 10, release + 1300 - started.led2 - hold.length)));

  const auto lines = trace(board, trace_channel(GetParam()), seen);
  const auto dispatched = std::find_if(lines.begin(), lines.end(),
                                       [](const Line &l) { return l.text.starts_with("pfn"); });
  ASSERT_NE(dispatched, lines.end()) << "no key event traced";
  EXPECT_EQ(dispatched->text, kestrel() ? "pfnShortRelease" : "pfnShortRelease\r\n");
  EXPECT_GE(dispatched->ms - release, 29.0);
  EXPECT_LE(dispatched->ms - release, 37.0);
  EXPECT_FALSE(lit(1));
  EXPECT_THAT(edges(board, 1, dispatched->ms + 1), IsEmpty()) << "LED 1 stays dark";
}

INSTANTIATE_TEST_SUITE_P(Images, Demo, ::testing::Values(BoardKind::kestrel, BoardKind::wagtail), board_name);

}  // namespace
}  // namespace board_test
