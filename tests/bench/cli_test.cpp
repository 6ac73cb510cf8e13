// The command line as scripts use it: timeline on stdout, exit status.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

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
  // The PC named from the image's symbols and line table; the LR too.
  EXPECT_THAT(out.lines.back(),
              ::testing::MatchesRegex("[0-9]+\\.[0-9]{3} fault HardFault_Handler pc=0x[0-9a-f]{8} "
                                      "<main\\+0x[0-9a-f]+> tests/images/bench_boot_fault/main\\.cpp:[0-9]+ "
                                      "lr=0x[0-9a-f]{8} <[A-Za-z_]+\\+0x[0-9a-f]+>.*"));
}

// The line of a test image's source that holds `text`.
unsigned source_line(const std::string &file, const std::string &text) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + file);
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (line.find(text) != std::string::npos) {
      return n;
    }
  }
  ADD_FAILURE() << text << " not in " << file;
  return 0;
}

// The fault report on stderr names the faulting instruction and each call
// that led to it: the backtrace follows the image's call-frame information,
// and through an exception into the code it interrupted.
TEST(Cli, FaultReportNamesTheCallsThatLedThere) {
  const std::string file = "tests/images/bench_fault_chain/main.cpp";
  const auto at = [&](const std::string &function, const std::string &text) {
    return "<" + function + "(\\+0x[0-9a-f]+)?> " + file + ":" + std::to_string(source_line(file, text));
  };
  const std::string read = at("read_word", "return *reinterpret_cast");
  struct Case {
    const char *image;
    std::vector<std::string> frames;
  } cases[] = {
      {"bench_fault_chain", {read, at("descend", "// the call"), at("main", "// main's call")}},
      {"bench_fault_chain_irq",
       {read, at("descend", "// the call"), at("PendSV_Handler", "// the handler's call"),
        at("wait_here", "// interrupted here") + " \\(interrupted by an exception\\)", at("main", "// main waits")}},
  };
  for (const Case &c : cases) {
    const Output out = run_cli("run " + image(c.image) + " --for 0.01");
    EXPECT_EQ(out.status, 3) << c.image;
    EXPECT_THAT(out.err, ::testing::ContainsRegex("vboard: halted in HardFault_Handler: .*\n  pc=0x[0-9a-f]{8} " + read))
        << c.image;
    std::string chain = "  backtrace:\n";
    for (size_t i = 0; i < c.frames.size(); ++i) {
      chain += "    #" + std::to_string(i) + " 0x[0-9a-f]{8} " + c.frames[i] + "\n";
    }
    EXPECT_THAT(out.err, ::testing::ContainsRegex(chain)) << c.image;
  }
}

// Without debug information the functions are still named, but there is
// no line and no call-frame information: the chain stops at the fault.
TEST(Cli, FaultReportOfAnImageWithoutDebugInformation) {
  const Output out = run_cli("run " + image("bench_fault_chain_nodebug") + " --for 0.01");
  EXPECT_EQ(out.status, 3);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_THAT(out.lines.back(), ::testing::MatchesRegex("[0-9.]+ fault HardFault_Handler pc=0x[0-9a-f]{8} <read_word> "
                                                        "lr=0x[0-9a-f]{8} <descend\\+0x[0-9a-f]+>"));
  EXPECT_THAT(out.err, ::testing::HasSubstr("no line table"));
  EXPECT_THAT(out.err, ::testing::ContainsRegex("  backtrace:\n    #0 0x[0-9a-f]{8} <read_word>\n$"));
}

// A fault outranks an expectation: the run is reported as halted.
TEST(Cli, AFaultTakesPrecedenceOverAnUnmetExpectation) {
  const Output out = run_cli("run " + image("bench_boot_fault") + " --for 0.01 --expect 'never seen'");
  EXPECT_EQ(out.status, 3);
  EXPECT_THAT(out.err, ::testing::HasSubstr("vboard: halted in HardFault_Handler"));
  EXPECT_THAT(out.err, ::testing::HasSubstr("vboard: --expect 'never seen' (1 of 1) was not met"));
  // A fail-on on the fault line itself still exits 3.
  EXPECT_EQ(run_cli("run " + image("bench_boot_fault") + " --for 0.01 --fail-on fault").status, 3);
}

TEST(Cli, VersionIsTheProjectsAndTheCheckouts) {
  const Output out = run_cli("--version");
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.out, ::testing::MatchesRegex("vboard [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [^)]+\\))?\n"));
}

// `vboard run ... | head`: the reader goes away, the run ends there, quietly
// and successfully; the virtual clock shows it did not run on to --for.
TEST(Cli, ABrokenPipeEndsTheRunQuietly) {
  const std::string err = ::testing::TempDir() + "vboard_pipe_" + std::to_string(getpid()) + ".err";
  const std::string command = "bash -c 'set -o pipefail; " + std::string(VBOARD_CLI) + " run " +
                              std::string(KESTREL_ELF) + " --for 100 --stats 2>" + err + " | head -n 2 >/dev/null'";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  std::ifstream in(err);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(err.c_str());
  EXPECT_THAT(said, ::testing::MatchesRegex("stats virtual_s=[0-9]\\.[0-9]+ wall_s=[0-9.]+ instructions=[0-9]+ "
                                            "stack_max=[0-9]+\n"))
      << "nothing but the statistics, well before 100 s";
}

TEST(Cli, UsageErrorsExitWithTwo) {
  for (const std::string &args : {std::string("run"), "run " + image("bench_core") + " --board owl",
                                 "run " + image("bench_core") + " --format yaml",
                                 "run " + image("bench_core") + " --can-replay-from 5",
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
