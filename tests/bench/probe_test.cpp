// The RTT probe against bench_rtt, whose control block is laid out by hand.
#include <gmock/gmock.h>

#include "bench_support.hpp"

namespace bench_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Probe : public ::testing::Test {
 protected:
  // The firmware has a millisecond to start up before a test calls into it. The control block is
  // not set up here, so tests can look at the time before it exists.
  Probe() : board(image("bench_rtt"), BoardKind::kestrel, quiet()) { board.run_for(1ms); }

  void init() {
    // An ASSERT in a helper leaves only the helper: the test goes on, with the failure recorded.
    ASSERT_TRUE(board.call("rtt_init").ok());
    board.run_for(2ms);  // a scan finds it within a millisecond
  }

  void write(std::string_view text) {
    const uint32_t at = board.place(text);
    const auto r = board.call("rtt_write", {at});
    ASSERT_TRUE(r.ok());
    // rtt_write returns how many bytes it took, so a short count means the ring had no room and
    // the later checks would be misleading.
    ASSERT_EQ(r.value, text.size()) << "ring full";
    // The text may go only after the call that reads it. Releasing it each time keeps repeated
    // writes from using up the RAM for placed data.
    board.release_placed();
  }

  Board board;
};

TEST_F(Probe, FindsTheBlockOnlyOnceItsIdIsWritten) {
  board.run_for(5ms);
  EXPECT_FALSE(board.rtt_control_block());
  init();
  ASSERT_TRUE(board.rtt_control_block());
  EXPECT_EQ(*board.rtt_control_block(), board.symbol("cb"));
}

TEST_F(Probe, SplitsLinesAndDropsTheCarriageReturn) {
  init();
  // The doubled newline makes an empty line, which is kept. "thr" has no end yet, so it is held
  // back and joined with the "ee" of the next write.
  write("one\r\ntwo\n\nthr");
  board.run_for(1ms);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("one", "two", ""));
  write("ee\r\n");
  board.run_for(1ms);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("one", "two", "", "three"));
}

TEST_F(Probe, MovesReadOffsetAsAProbeDoes) {
  init();
  write("abc");
  board.run_for(1ms);
  // The first up descriptor follows the 16-byte ID and two 4-byte channel counts, hence 24. Within
  // it the write offset is at 12 and the read offset at 16.
  const uint32_t up = board.symbol("cb") + 24;
  EXPECT_EQ(board.read32(up + 12), 3u) << "WrOff";
  EXPECT_EQ(board.read32(up + 16), 3u) << "RdOff caught up";
}

TEST_F(Probe, ReadsAcrossTheRingsEnd) {
  init();
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string line = "line " + std::to_string(i) + " of twelve";  // 64-byte ring wraps often
    write(line + "\n");
    // Lets the probe drain the ring between writes. A line with its newline takes 17 or 18 bytes,
    // so a fourth would not fit in 64 if nothing were read.
    board.run_for(200us);
    expected += line;
  }
  std::string got;
  for (const auto &line : board.rtt_lines()) {
    got += line;
  }
  // The joined text shows that no byte was lost or repeated at the wrap; the count below shows
  // that the line breaks survived too.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(board.rtt_lines().size(), 12u);
}

TEST_F(Probe, PartialLineIsFlushedOnlyOnRequest) {
  init();
  write("no end");
  board.run_for(1ms);
  EXPECT_THAT(board.rtt_lines(), IsEmpty());
  // The argument asks for the flush: without it the unfinished text would stay in the probe's
  // buffer.
  board.poll_probe(true);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("no end"));
}

TEST_F(Probe, LinesAreOnTheTimelineQuotedAndInTimeOrder) {
  init();
  write("a \"b\"\t\\\n");
  board.run_for(1ms);
  const auto rtt = board.timeline().on("rtt");
  ASSERT_EQ(rtt.size(), 1u);
  // The payload is the printable form, with quotes around it and the quote, tab and backslash
  // escaped; data holds the bytes as they were sent, less the newline.
  EXPECT_EQ(rtt[0].payload, "\"a \\\"b\\\"\\t\\\\\"");
  EXPECT_EQ(rtt[0].data, "a \"b\"\t\\");
  EXPECT_GT(rtt[0].time, 0u);
}

TEST_F(Probe, ConsoleInputReachesTheDownRingAndIsEchoed) {
  init();
  board.rtt_input("abc");
  board.run_for(2ms);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("got:abc"));
}

TEST_F(Probe, InputLongerThanTheDownRingWaitsForRoom) {
  init();
  // These 36 characters need at least three fills of the ring, 15 + 15 + 6, so the probe has to
  // keep the rest and write on as the firmware reads.
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";  // ring of 16 holds 15
  board.rtt_input(text);
  board.run_for(10ms);
  std::string echoed;
  for (const auto &line : board.rtt_lines()) {
    ASSERT_EQ(line.rfind("got:", 0), 0u) << line;
    // The 4 is the length of "got:". One echo cannot carry more than the ring held.
    EXPECT_LE(line.size() - 4, 15u);
    echoed += line.substr(4);
  }
  EXPECT_EQ(echoed, text);
}

// Console input with no control block to write it to is lost, said once.
TEST_F(Probe, InputWithoutAControlBlockIsLostAndSaidOnce) {
  board.rtt_input("abc");
  // A second loss for the same reason adds no second entry, which the size check below relies on.
  board.rtt_input("def");
  const auto lost = board.timeline().on("lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, "rtt console input: no RTT control block found");
  init();
  board.run_for(5ms);
  EXPECT_THAT(board.rtt_lines(), IsEmpty()) << "nothing typed before reaches the firmware later";
}

// SWJ_CFG = 100 turns serial-wire debug off: the probe reads and writes
// nothing more, and says so once; SW-DP back (an AFIO reset), it reads on.
TEST_F(Probe, LosesTheTargetWhileSerialWireDebugIsOff) {
  constexpr uint32_t kApb2enr = 0x40021018, kApb2rstr = 0x4002100C, kMapr = 0x40010004;
  init();
  write("before\n");
  board.run_for(1ms);
  // AFIO's clock comes first: a peripheral whose clock is off ignores writes, and MAPR would stay
  // as it was.
  board.write32(kApb2enr, board.read32(kApb2enr) | 1u);
  board.write32(kMapr, 4u << 24);
  // The firmware does not depend on the probe: its text goes into the ring and waits there.
  write("after\n");
  board.run_for(2ms);
  board.rtt_input("abc");
  board.run_for(2ms);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("before"));
  const auto probe = board.timeline().on("probe");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].payload, "lost the target: AFIO_MAPR SWJ_CFG=100 turned serial-wire debug off");
  const auto lost = board.timeline().on("lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, "rtt console input: the probe has lost the target");

  // Resetting AFIO puts MAPR back to its reset value, which has serial-wire debug on. The bit is
  // cleared again because the peripheral is held in reset while it is set.
  board.write32(kApb2rstr, 1u);
  board.write32(kApb2rstr, 0);
  board.run_for(1ms);
  // "after" was still in the ring and is read now. The "abc" typed meanwhile was lost, so no echo
  // of it appears.
  EXPECT_THAT(board.rtt_lines(), ElementsAre("before", "after"));
  // The second entry marks the target's return.
  EXPECT_EQ(board.timeline().on("probe").size(), 2u);
}

TEST_F(Probe, InputTypedLaterArrivesAtItsTime) {
  init();
  // The time is absolute, so it is built from now. The check at 4 ms falls before the input is
  // due, and the one at 6 ms after it.
  board.rtt_input_at(vboard::to_duration(board.now()) + 5ms, "late");
  board.run_for(4ms);
  EXPECT_THAT(board.rtt_lines(), IsEmpty());
  board.run_for(2ms);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("got:late"));
}

TEST_F(Probe, RefusesTwoIdsAndRecoversWhenOneGoes) {
  // The decoy is there before the real block, so the probe sees two IDs from its first find on and
  // cannot settle on one.
  ASSERT_TRUE(board.call("rtt_decoy", {1}).ok());
  init();
  write("hidden\n");
  board.run_for(3ms);
  EXPECT_FALSE(board.rtt_control_block());
  EXPECT_THAT(board.rtt_lines(), IsEmpty());
  EXPECT_THAT(board.warnings(), ::testing::Contains(::testing::HasSubstr("refuses")));
  ASSERT_TRUE(board.call("rtt_decoy", {0}).ok());
  board.run_for(3ms);
  // The line written during the refusal was never taken from the ring, so it is read once a single
  // ID is left.
  EXPECT_THAT(board.rtt_lines(), ElementsAre("hidden"));
}

// Probes read words: an ID off a word boundary is no control block (and no
// second one beside the real block); a block whose ID goes is looked for
// again, and found once the ID is back.
TEST_F(Probe, TakesOnlyAWordAlignedIdAndLooksAgainWhenItGoes) {
  // Ten letters and blanks, five written zeros and the literal's own closing zero make the 16
  // bytes of the ID that are copied below.
  static constexpr char kId[] = "SEGGER RTT\0\0\0\0\0";
  std::vector<uint8_t> off_word(2 + 16, 0);
  // The two bytes in front move the ID off the word boundary.
  std::copy(kId, kId + 16, off_word.begin() + 2);
  board.place(off_word);
  board.run_for(3ms);
  EXPECT_FALSE(board.rtt_control_block());
  init();
  ASSERT_TRUE(board.rtt_control_block());
  const uint32_t cb = *board.rtt_control_block();
  EXPECT_EQ(cb, board.symbol("cb"));

  // Losing the first letter is enough: the probe checks the ID again while it runs and does not
  // rely on the address it once found.
  board.write8(cb, 0);  // the ID is gone
  board.run_for(1ms);
  EXPECT_FALSE(board.rtt_control_block());
  board.write8(cb, 'S');
  board.run_for(2ms);
  ASSERT_TRUE(board.rtt_control_block());
  write("back\n");
  board.run_for(1ms);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("back"));
  // Two IDs would have brought the warning about refusing, so an empty list shows that the
  // misaligned one was not counted.
  EXPECT_THAT(board.warnings(), IsEmpty());
}

TEST_F(Probe, BrokenDescriptorIsReportedNotRead) {
  init();
  // Text is waiting before the descriptor is broken, so an empty result means that the probe
  // declined to read it.
  write("x\n");
  ASSERT_TRUE(board.call("rtt_break_up_size").ok());
  board.run_for(1ms);
  EXPECT_THAT(board.rtt_lines(), IsEmpty());
  EXPECT_THAT(board.warnings(), ::testing::Contains(::testing::HasSubstr("up channel 0")));
  EXPECT_FALSE(board.halted());
}

TEST(ProbeOff, NothingIsReadWithoutAProbe) {
  vboard::BootOptions options = quiet();
  // The choice is made at boot, which is why this test builds its own board instead of using the
  // fixture.
  options.probe = false;
  Board board(image("bench_rtt"), BoardKind::kestrel, options);
  board.run_for(1ms);
  ASSERT_TRUE(board.call("rtt_init").ok());
  board.run_for(5ms);
  EXPECT_FALSE(board.rtt_control_block());
}

}  // namespace
}  // namespace bench_test
