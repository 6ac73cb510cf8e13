// Live runs of the command line as a person at a desk uses them: a terminal
// program on serial port 2's pseudo-terminal, `nc` on the RTT port, Ctrl-C
// to end the run.
#include <gmock/gmock.h>
#include <termios.h>

#include <string>

#include "live_process.hpp"

namespace board_test {
namespace {

using live_test::Process;
using live_test::TcpClient;
using std::chrono::milliseconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr milliseconds kDeadline{15000};
const std::string kFirstLine = "Init finished,go to while loop ";
const std::string kStats = "stats virtual_s=[0-9.]+ wall_s=[0-9.]+ instructions=[0-9]+ stack_max=[0-9]+\n$";

std::vector<std::string> vboard(std::vector<std::string> args) {
  args.insert(args.begin(), {VBOARD_CLI, "run", KESTREL_ELF, "--board", "kestrel", "--stats"});
  return args;
}

// The board has booted once the probe has read its first trace line.
void wait_for_boot(Process &board) {
  ASSERT_TRUE(board.wait_for(" rtt \"" + kFirstLine + "\"", kDeadline)) << board.err();
}

TEST(LiveRun, SerialPortOnAPseudoTerminalEchoesAFrame) {
  Process board(vboard({"--uart-pty", "2"}));
  ASSERT_TRUE(board.started());
  const auto path = board.wait_for_err("serial port 2 on (/dev/pts/[0-9]+)\n", kDeadline);
  ASSERT_TRUE(path) << board.err();
  ASSERT_NO_FATAL_FAILURE(wait_for_boot(board));

  // As picocom opens it: raw, the bench's side set the line up.
  const int tty = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  const std::string frame = "ping\r\n\x01\xff";
  ASSERT_EQ(::write(tty, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  std::string echo;
  const auto until = live_test::Clock::now() + kDeadline;
  while (echo.size() < frame.size() && live_test::Clock::now() < until) {
    pollfd p{tty, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[64];
      const ssize_t n = ::read(tty, buf, sizeof buf);
      if (n > 0) {
        echo.append(buf, static_cast<size_t>(n));
      }
    }
    board.pump(milliseconds(0));
  }
  ::close(tty);
  EXPECT_EQ(echo, frame) << "bytes pass untouched both ways";

  board.signal(SIGINT);
  EXPECT_EQ(board.wait(kDeadline), 0) << board.err();
  EXPECT_THAT(board.out(), HasSubstr(" uart2 \"ping\\r\\n\\001\\377\"")) << "the echo is on the timeline too";
}

TEST(LiveRun, RttPortHandsALateClientTheFirstLinesAndTakesTypedText) {
  Process board(vboard({"--rtt-port", "0"}));
  const auto port = board.wait_for_err("RTT channel 0 on 127.0.0.1:([0-9]+)\n", kDeadline);
  ASSERT_TRUE(port) << board.err();
  // The client comes after the first line was read.
  ASSERT_NO_FATAL_FAILURE(wait_for_boot(board));
  TcpClient nc(std::stoi(*port));
  ASSERT_TRUE(nc.connected());
  EXPECT_THAT(nc.receive_until(kFirstLine + "\r\n", kDeadline), HasSubstr(kFirstLine + "\r\n"));
  nc.send("abc");
  EXPECT_THAT(nc.receive_until("recv Len:3,data:abc\r\n", kDeadline), HasSubstr("recv Len:3,data:abc\r\n"));

  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(kDeadline), 0) << board.err();
  EXPECT_THAT(board.out(), HasSubstr(" rtt \"recv Len:3,data:abc\""));
}

// Ctrl-C ends a live run (which has no end of its own) and SIGTERM a
// scripted one as they would end by themselves: the last RTT read, the
// stats line, exit status 0.
TEST(LiveRun, StopSignalsEndAnyRunCleanly) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {"live, Ctrl-C", {"--uart-tcp", "1=0"}, SIGINT},
      {"scripted, SIGTERM", {"--for", "1000"}, SIGTERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Process board(vboard(c.args));
    ASSERT_NO_FATAL_FAILURE(wait_for_boot(board));
    board.signal(c.signal);
    EXPECT_EQ(board.wait(kDeadline), 0) << board.err();
    EXPECT_THAT(board.err(), ContainsRegex(kStats));
    EXPECT_THAT(board.err(), Not(HasSubstr("virtual_s=1000.")));
  }
}

}  // namespace
}  // namespace board_test
