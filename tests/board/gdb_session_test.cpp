// A GDB session on kestrel as a developer holds one: gdb-multiarch in batch
// mode, started in a folder outside the checkout, against `vboard run
// --gdb`: a breakpoint on the key handler with a key press scheduled, the
// call chain from main, a source step, a variable, a watchpoint that
// catches a polled CAN frame, virtual time standing still while halted,
// and a reset that runs to the first trace line again.
#include <gmock/gmock.h>

#include <regex>
#include <string>

#include "live_process.hpp"

namespace board_test {
namespace {

using live_test::Process;
using std::chrono::milliseconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr milliseconds kDeadline{20000};

std::string gdbinit() {
  std::string path = KESTREL_ELF;
  return path.replace(path.rfind(".elf"), 4, ".gdbinit");
}

std::vector<std::string> all(const std::string &pattern, const std::string &text) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
  }
  return found;
}

TEST(GdbSession, BreaksStepsWatchesAndResetsKestrel) {
  const auto gdb = live_test::find_program("gdb-multiarch");
  if (!gdb) {
    GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
  }
  // Key 1 released at 300 ms; a frame from the peer at 600 ms.
  Process board({VBOARD_CLI, "run", KESTREL_ELF, "--board", "kestrel", "--gdb", "0", "--gdb-wait", "--press",
                 "1@200+100", "--can", "600=321#AABB", "--for", "1.2", "--stats"});
  const auto port = board.wait_for_err("GDB server on 127.0.0.1:([0-9]+)", kDeadline);
  ASSERT_TRUE(port) << board.err();

  const std::vector<std::string> commands = {
      "target remote 127.0.0.1:" + *port,
      "break Key1ReleaseRespond",
      "continue",
      "bt",
      "step",
      "print 'soft_timer.cpp'::tickCnt",
      "delete",
      // The CAN receive interrupt off (NVIC ICER0, line 20): the demo's poll
      // takes the frame.
      "set var *(unsigned int *)0xE000E180 = 0x100000",
      "watch CanRxId",
      "continue",
      "delete",
      "monitor time",
      "shell sleep 0.3",
      "monitor time",
      "monitor reset halt",
      "maintenance flush register-cache",
      "info registers pc",
      "continue",
  };
  std::vector<std::string> argv = {*gdb, "--batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
                                   "-x", gdbinit()};
  for (const std::string &c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  Process session(argv, ::testing::TempDir());
  ASSERT_TRUE(session.started());
  const int gdb_status = session.wait(kDeadline);
  const std::string out = session.out() + session.err();
  EXPECT_EQ(gdb_status, 0) << out;

  // The breakpoint, with the source line: found from outside the checkout.
  EXPECT_THAT(out, ContainsRegex("Breakpoint 1, Key1ReleaseRespond \\(\\) at User/demo.cpp:[0-9]+"));
  EXPECT_THAT(out, HasSubstr("DebugPrintf(\"Key1ReleaseRespond\\r\\n\");"));
  // The chain from main (KeyCallBack tail-calls KeyProcTask: no frame).
  EXPECT_THAT(out, ContainsRegex("#0 +Key1ReleaseRespond \\(\\) at User/demo.cpp:[0-9]+\n"
                                 "(#[0-9]+ [^\n]*\n)*#[0-9]+ [^\n]*KeyProcTask [^\n]*at Utility/key.cpp:[0-9]+\n"
                                 "#[0-9]+ +0x[0-9a-f]+ in SoftTimerUpdate \\(\\) at Utility/soft_timer.cpp:[0-9]+\n"
                                 "#[0-9]+ +0x[0-9a-f]+ in main \\(\\) at User/main.cpp:[0-9]+\n"));
  // DebugPrintf is the RTT kit's printf.
  EXPECT_THAT(out, ContainsRegex("\nSEGGER_RTT_printf \\(.*\\) at Platform/rtt/SEGGER_RTT_printf.cpp:[0-9]+"));
  const auto ticks = all("\\$1 = ([0-9]+)", out);
  ASSERT_EQ(ticks.size(), 1u) << out;
  EXPECT_NEAR(std::stoi(ticks[0]), 330, 30) << "ms since SysTick started: key released at 300, acted on ~30 later";

  EXPECT_THAT(out, ContainsRegex("Hardware watchpoint 2: CanRxId\n+Old value = 0\nNew value = 801\n"));
  EXPECT_THAT(out, ContainsRegex("Can_Receive_Msg \\(.*\\) at BSP/can.cpp:[0-9]+"));
  const auto times = all("virtual time ([0-9.]+ ms, [0-9]+ cycles)", out);
  ASSERT_EQ(times.size(), 2u) << out;
  EXPECT_EQ(times[0], times[1]) << "halted, time stands still";

  EXPECT_THAT(out, ContainsRegex("reset: halted at pc 0x080[0-9a-f]{5}"));
  EXPECT_THAT(out, HasSubstr("exited normally"));

  EXPECT_EQ(board.wait(kDeadline), 0) << board.err();
  // The first trace line, at start-up and again after the reset.
  const auto first_lines = all("([0-9]+\\.[0-9]{3}) rtt \"Init finished,go to while loop \"", board.out());
  ASSERT_EQ(first_lines.size(), 2u) << board.out();
  EXPECT_GT(std::stod(first_lines[1]), 600.0);
  EXPECT_THAT(board.out(), HasSubstr("rtt \"Key1ReleaseRespond\""));
  EXPECT_THAT(board.err(), ContainsRegex("stats virtual_s=1\\.200"));
}

}  // namespace
}  // namespace board_test
