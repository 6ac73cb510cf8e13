// The command line as scripts use it: timeline on stdout, exit status.
#include <gmock/gmock.h>


#include "bench_support.hpp"
#include "vboard_cli.hpp"

namespace bench_test {
namespace {

using vboard_cli::Output;

Output run_cli(const std::string &args) { return vboard_cli::run(args); }

TEST(Cli, FaultIsTheLastLineAndExitStatusIsThree) {
  const Output out = run_cli("run " + image("bench_boot_fault") + " --board kestrel --for 0.01");
  EXPECT_EQ(out.status, 3);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_THAT(out.lines.back(),
              ::testing::MatchesRegex("[0-9]+\\.[0-9]{3} fault HardFault_Handler pc=0x[0-9a-f]{8} lr=0x[0-9a-f]{8}"));
}

TEST(Cli, UsageErrorsExitWithTwo) {
  for (const std::string &args : {std::string("run"), "run " + image("bench_core") + " --board owl",
                                 "run " + image("bench_core") + " --board kestrel --for -1",
                                 "run " + image("bench_core") + " --board kestrel --rtt-in 5", std::string("fly")}) {
    EXPECT_EQ(run_cli(args).status, 2) << args;
  }
}

// Values that are not what the option takes, and options the board cannot
// take, are refused before the run: exit 2, stderr says which.
TEST(Cli, MalformedValuesAndInputsTheBoardCannotTakeExitWithTwo) {
  struct Case {
    const char *options;
    const char *said;
  };
  const Case cases[] = {
      {"--for nan", "--for"},
      {"--for inf", "--for"},
      {"--for 1e3", "--for"},
      {"--for 2x", "--for"},
      {"--for 0", "--for"},
      {"--press 1@nan+10", "--press"},
      {"--uart 1@5=41zz", "--uart"},
      {"--uart-rate 4=9600", "--uart-rate"},
      {"--uart-rate 1=9600baud", "--uart-rate"},
      {"--uart-rate 1=100", "--uart-rate"},
      {"--uart-rate 1=9600 --uart-rate 1=19200", "--uart-rate"},
      {"--board wagtail --can 5=123#", "--can"},
      {"--board wagtail --no-can-peer", "--no-can-peer"},
      {"--no-can-peer --can 5=123#", "--can"},
  };
  for (const Case &c : cases) {
    std::string args = "run " + image("bench_core") + " --for 0.01 " + c.options;
    if (std::string(c.options).find("--board") == std::string::npos) {
      args += " --board kestrel";
    }
    const Output out = run_cli(args);
    EXPECT_EQ(out.status, 2) << c.options;
    EXPECT_THAT(out.err, ::testing::HasSubstr(c.said)) << c.options;
    EXPECT_THAT(out.lines, ::testing::IsEmpty()) << c.options;
  }
}

// bench_core has no RTT control block and never enables USART2: what is
// sent to it is lost, and the timeline says so once for each.
TEST(Cli, InputsThatReachNothingAreSaidOnce) {
  const Output out = run_cli("run " + image("bench_core") +
                             " --board kestrel --for 0.01 --uart-rate 2=9600 --uart 2@1=41 --uart 2@3=42 "
                             "--rtt-in 2=a --rtt-in 4=b");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.lines, ::testing::ElementsAre(
                             "1.000 lost uart2 bytes on PA3 reach no receiver: USART2's clock is off",
                             "2.000 lost rtt console input: no RTT control block found"));
}

TEST(Cli, AnImageThatCannotBeLoadedExitsWithOne) {
  for (const std::string &path : {std::string("/nonexistent/image.elf"), std::string("/dev/null"),
                                  std::string(TEST_IMAGE_DIR)}) {
    const Output out = run_cli("run " + path + " --board kestrel");
    EXPECT_EQ(out.status, 1) << path;
    EXPECT_THAT(out.err, ::testing::HasSubstr(path)) << "says which file";
  }
}

TEST(Cli, TheBoardComesFromTheImageWhenNotGiven) {
  const Output out = run_cli("run " + image("bench_core") + " --for 0.01");
  EXPECT_EQ(out.status, 0) << out.err;
}

TEST(Cli, RunsQuietImageToTheEnd) {
  const Output out = run_cli("run " + image("bench_core") + " --board kestrel --for 0.01 --stats");
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.lines, ::testing::IsEmpty());
  EXPECT_THAT(out.err, ::testing::MatchesRegex(
                           "stats virtual_s=0\\.010000 wall_s=[0-9.]+ instructions=[0-9]+ stack_max=[1-9][0-9]*\n"));
}

}  // namespace
}  // namespace bench_test
