// kestrel's trace on RTT channel 0 and its console input, as a probe sees them.
#include <gmock/gmock.h>

#include <algorithm>

#include "board_support.hpp"
#include "vboard_cli.hpp"

namespace board_test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Boots the image afresh for each fixture test and checks what it writes on the trace channel. The
// fixture runs its own board until the start-up line has been read, so a test can note how many
// lines there are, act, and compare only the later ones. The last test goes through the command
// line instead and needs no fixture.
class KestrelTrace : public ::testing::Test {
 protected:
  KestrelTrace() : board(KESTREL_ELF, BoardKind::kestrel, quiet()) {}

  // An ASSERT that fails here keeps the test body from running; on a halted board the message
  // describes the fault.
  void SetUp() override {
    const auto r = board.run_until_rtt("Init finished", 200ms);
    ASSERT_EQ(r.status, vboard::RunResult::Status::condition)
        << (board.halted() ? describe(*board.fault()) : "no start-up line");
  }


  Board board;
};

TEST_F(KestrelTrace, FirstLineIsTheStartUpLineAndNothingComesBeforeIt) {
  EXPECT_THAT(board.rtt_lines(), ElementsAre("Init finished,go to while loop "));
  board.poll_probe(true);
  EXPECT_THAT(board.rtt_lines(), ElementsAre("Init finished,go to while loop ")) << "no partial text either";
}

TEST_F(KestrelTrace, TypedInputIsTracedOnce) {
  const size_t seen = board.rtt_lines().size();
  board.rtt_input("abc");
  board.run_for(50ms);
  // ElementsAre matches the whole list, so a second copy of the line would fail too.
  EXPECT_THAT(rtt_lines_from(board, seen), ElementsAre("recv Len:3,data:abc"));
}

TEST_F(KestrelTrace, NothingIsTracedWhenNothingIsTyped) {
  const size_t seen = board.rtt_lines().size();
  board.run_for(300ms);
  board.poll_probe(true);
  EXPECT_THAT(rtt_lines_from(board, seen), ::testing::IsEmpty());
}

TEST_F(KestrelTrace, FailedParameterCheckPrintsItsLine) {
  const size_t seen = board.rtt_lines().size();
  // 0x40000800 is TIM4, a valid timer, so it is the empty interrupt mask that fails the check; the
  // call must still return.
  ASSERT_TRUE(board.call("TIM_ClearITPendingBit", {0x40000800, 0}).ok());
  board.run_for(5ms);
  const auto lines = rtt_lines_from(board, seen);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("assert_failed,file:[^,]*stm32f10x_tim\\.cpp,line:[0-9]+"));
}

TEST_F(KestrelTrace, TimelineShowsTheStartUpLineQuoted) {
  const auto rtt = board.timeline().on("rtt");
  ASSERT_EQ(rtt.size(), 1u);
  EXPECT_THAT(vboard::Timeline::format(rtt[0]),
              MatchesRegex("[0-9]+\\.[0-9]{3} rtt \"Init finished,go to while loop \""));
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// The command line's contract on the real image.
TEST(KestrelCli, OneSecondRunPrintsTheStartUpLine) {
  const vboard_cli::Output out = vboard_cli::run(std::string("run ") + KESTREL_ELF + " --board kestrel --for 1");
  EXPECT_EQ(out.status, 0);
  // Other events may come before the first RTT line, so it is searched for.
  const auto first_rtt = std::find_if(out.lines.begin(), out.lines.end(),
                                      [](const std::string &l) { return l.find(" rtt ") != std::string::npos; });
  ASSERT_NE(first_rtt, out.lines.end());
  EXPECT_THAT(*first_rtt, MatchesRegex("[0-9]+\\.[0-9]{3} rtt \"Init finished,go to while loop \""));
}

}  // namespace
}  // namespace board_test
