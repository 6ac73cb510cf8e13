// kestrel's demo end to end: key releases seen on LED 1, on the CAN bus with
// the peer node and in the RTT trace; the peer's frames in the trace.
#include <gmock/gmock.h>

#include "demo_support.hpp"
#include "vboard/models/bxcan.hpp"

namespace board_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class KestrelDemo : public ::testing::Test {
 protected:
  KestrelDemo() : board(KESTREL_ELF, BoardKind::kestrel, quiet()) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(started = boot_demo(board));
    ASSERT_TRUE(board.run_until_rtt("Init finished", 10ms));
    seen = ms(board.now());
  }
  void TearDown() override { EXPECT_FALSE(board.halted()) << describe(*board.fault()); }

  void press(unsigned key, double at, Duration hold = 100ms) {
    vboard::press_key_at(board.machine(), key, at_ms(at), hold);
  }
  vboard::CanPeer &peer() { return board.machine().find_model<vboard::BxCan>()->bus()->peer(); }

  Board board;
  Started started;
  double seen = 0;  // after the start-up line
};

// Key 1 released twice after 100 ms presses, then key 2 (LED 1 has passed
// the time at which its blink would have lit it again by then). Each key 1
// release turns LED 1 off, traces the send and its payload, and puts frame
// 0x123 01..08 on the bus, which the peer acknowledges; key 2 lights LED 1
// for good. LED 2 blinks 500/500 throughout.
TEST_F(KestrelDemo, KeyReleasesSwitchLed1AndKey1SendsTheFrame) {
  const double t0 = started.led2;
  const double releases[] = {t0 + 120, t0 + 1100, t0 + 3400};
  press(1, releases[0] - 100);
  press(1, releases[1] - 100);
  press(2, releases[2] - 100);
  const double span = 6500;  // LED 1 watched a further 3 s after key 2
  run_to(board, t0 + span);
  board.poll_probe(true);

  const auto lines = trace(board, "rtt", seen);
  EXPECT_THAT(texts(lines),
              ElementsAre("pfnShortRelease", "Key1ReleaseRespond", "Can_Send_Msg! ID:123", "01 02 03 04 05 06 07 08 ",
                          "pfnShortRelease", "Key1ReleaseRespond", "Can_Send_Msg! ID:123", "01 02 03 04 05 06 07 08 ",
                          "pfnShortRelease", "Key2ReleaseRespond"));
  ASSERT_EQ(lines.size(), 10u);
  for (const size_t i : {0u, 4u, 8u}) {
    const double after = lines[i].ms - releases[i / 4];
    EXPECT_TRUE(after >= 29 && after <= 37) << "release " << i / 4 << " dispatched " << after << " ms after";
  }

  // Acknowledged: the bus shows no "noack", each right after its trace.
  const auto frames = board.timeline().on("can");
  ASSERT_EQ(frames.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].payload, "board 123#0102030405060708");
    EXPECT_NEAR(ms(frames[i].time), lines[4 * i + 3].ms, 1.0);
  }

  const auto led1 = edges(board, 1, started.led1);
  ASSERT_EQ(led1.size(), 3u) << "on at start, off at key 1, on at key 2, nothing else";
  EXPECT_FALSE(led1[1].on);
  EXPECT_NEAR(led1[1].ms, lines[0].ms, 1.0);
  EXPECT_TRUE(led1[2].on);
  EXPECT_NEAR(led1[2].ms, lines[8].ms, 1.0);
  EXPECT_THAT(pattern(edges(board, 2, started.led2)), ElementsAreArray(blinking(10, 10, span)));
}

// With its receive interrupt armed, the board takes a peer's frame as soon
// as it arrives, also one that ends just before the 50 ms poll: the
// interrupt's two lines trace it, the poll's never appear.
TEST_F(KestrelDemo, PeerFrameIsTracedByTheInterruptNotByThePoll) {
  ASSERT_EQ(board.run_until_reached("BlinCallBack", 100ms).status, vboard::RunResult::Status::condition);
  const double poll = ms(board.now());
  peer().send_at(at_ms(poll + kStepMs - 0.4), *vboard::parse_candump("321#AABB"));
  peer().send_at(at_ms(poll + 75), *vboard::parse_candump("456#01"));
  board.run_for(1ms);
  ASSERT_EQ(board.run_until_reached("BlinCallBack", 100ms).status, vboard::RunResult::Status::condition);
  const double next_poll = ms(board.now());
  run_to(board, poll + 160);
  board.poll_probe(true);

  const auto frames = board.timeline().on("can");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "peer 321#AABB");
  EXPECT_LT(ms(frames[0].time), next_poll) << "ended before the poll ran";
  EXPECT_GT(ms(frames[0].time), next_poll - 0.3);
  EXPECT_EQ(frames[1].payload, "peer 456#01");
  EXPECT_THAT(texts(trace(board, "rtt", seen)), ElementsAre("Can Recv! ID:321", "AA BB ", "Can Recv! ID:456", "01 "));
}

}  // namespace
}  // namespace board_test
