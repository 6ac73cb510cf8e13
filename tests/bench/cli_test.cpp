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
