// The GDB server against the real gdb-multiarch, in batch mode: GDB must
// take the target description and the memory map, and drive the fake
// target through breakpoints, watchpoints, stepping and monitor commands.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "gdb_session.hpp"

namespace bench_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class GdbMultiarch : public ::testing::Test {
 protected:
  void SetUp() override {
    gdb = find_program("gdb-multiarch");
    if (!gdb) {
      GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    }
  }

  GdbRun session(const std::vector<std::string> &commands) {
    GdbRun run = run_gdb(*gdb, target, server, commands);
    // On failure, the whole transcript explains more than one line.
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
  }

  std::optional<std::string> gdb;
  FakeTarget target;
  GdbServer server{target, 0, {.wait_for_client = true}};
};

TEST_F(GdbMultiarch, TakesTheCoreDescriptionAndTheMemoryMap) {
  const GdbRun run = session({"info registers", "info mem", "x/2xw 0x40013800"});
  EXPECT_THAT(run.output, HasSubstr("0x08000008 in ?? ()"));
  for (const char *reg : {"xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"}) {
    EXPECT_THAT(run.output, ContainsRegex(std::string("\n") + reg + " +0x")) << reg;
  }
  EXPECT_THAT(run.output, ContainsRegex("msp +0x20005000"));
  EXPECT_THAT(run.output, ContainsRegex("0x08000000 0x08010000 flash blocksize 0x800"));
  EXPECT_THAT(run.output, ContainsRegex("0x20000000 0x20005000 rw"));
  EXPECT_THAT(run.output, ContainsRegex("0x40013800 0x40013c00 rw"));
  EXPECT_THAT(run.output, ContainsRegex("0x40013800:\\s+0x03020100\\s+0x07060504"));
}

TEST_F(GdbMultiarch, BreaksWatchesStepsAndDetaches) {
  const GdbRun run = session({"break *0x08000040", "continue", "delete", "watch *(int*)0x20000100", "continue",
                              "delete", "stepi", "info registers pc", "monitor time", "detach"});
  // Flash is read-only to GDB, so it used a hardware breakpoint there.
  EXPECT_THAT(run.output, HasSubstr("automatically using hardware breakpoints"));
  EXPECT_THAT(run.output, HasSubstr("Breakpoint 1, 0x08000040 in ?? ()"));
  EXPECT_THAT(run.output, ContainsRegex("Hardware watchpoint 2: \\*\\(int\\*\\)0x20000100\\s+Old value = [0-9]+\\s+New value = [0-9]+"));
  // GDB steps over the accessing instruction itself, as on silicon.
  EXPECT_THAT(run.output, HasSubstr("0x08000024 in ?? ()"));
  EXPECT_THAT(run.output, ContainsRegex("pc +0x8000026"));
  EXPECT_THAT(run.output, ContainsRegex("virtual time [0-9]+\\.[0-9]{9} ms, [0-9]+ cycles"));
  EXPECT_THAT(run.output, HasSubstr("[Inferior 1 (Remote target) detached]"));
  EXPECT_FALSE(server.attached());
  EXPECT_THAT(target.breakpoints, IsEmpty());
  EXPECT_THAT(target.watchpoints, IsEmpty());
  EXPECT_EQ(server.run_request(), RunRequest::run);
}

TEST_F(GdbMultiarch, ResetsThroughMonitorCommands) {
  const GdbRun run = session({"monitor help", "stepi", "monitor reset halt", "monitor bogus",
                              "maintenance flush register-cache", "info registers pc"});
  EXPECT_THAT(run.output, HasSubstr("monitor reset halt"));
  EXPECT_THAT(run.output, HasSubstr("reset: halted at pc 0x08000008, msp 0x20005000"));
  EXPECT_EQ(target.resets, 1);
  EXPECT_TRUE(target.last_reset_halt);
  EXPECT_THAT(run.output, HasSubstr("unknown monitor command 'bogus'"));
  // GDB keeps its register cache across monitor commands until told.
  EXPECT_THAT(run.output, ContainsRegex("pc +0x8000008"));
  // Quitting GDB detached: the board runs on.
  EXPECT_THAT(run.output, HasSubstr("detached"));
  EXPECT_EQ(server.run_request(), RunRequest::run);
}

TEST_F(GdbMultiarch, UnwindsThroughAnExceptionFrame) {
  // Halted in a handler at 0x08000040 entered from thread code at
  // 0x08000080: lr holds EXC_RETURN (to thread mode on the main stack) and
  // the main stack holds the frame the core pushed.
  const std::uint32_t frame = FakeTarget::kRam + 0x4f00;
  const std::uint32_t stacked[8] = {1, 2, 3, 4, 12, 0x0800'0101, 0x0800'0080, 0x0100'0000};
  for (unsigned i = 0; i < 8; ++i) {
    for (unsigned b = 0; b < 4; ++b) {
      target.ram[frame - FakeTarget::kRam + i * 4 + b] = static_cast<std::uint8_t>(stacked[i] >> (8 * b));
    }
  }
  target.reg(Reg::pc) = 0x0800'0040;
  target.reg(Reg::lr) = 0xffff'fff9;
  target.reg(Reg::sp) = target.reg(Reg::msp) = frame;
  target.reg(Reg::xpsr) = 0x0100'0003;  // HardFault
  const GdbRun run = session({"bt 3", "frame 2", "info registers r0 r12"});
  EXPECT_THAT(run.output, ContainsRegex("#0 +0x08000040 in \\?\\? \\(\\)"));
  EXPECT_THAT(run.output, ContainsRegex("#1 +<signal handler called>"));
  EXPECT_THAT(run.output, ContainsRegex("#2 +0x08000080 in \\?\\? \\(\\)"));
  EXPECT_THAT(run.output, ContainsRegex("r0 +0x1 "));
  EXPECT_THAT(run.output, ContainsRegex("r12 +0xc "));
}

TEST_F(GdbMultiarch, LoadsIntoFlashPageByPage) {
  char path[] = "/tmp/vboard_gdb_load_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const unsigned char blob[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(::write(fd, blob, sizeof blob), static_cast<ssize_t>(sizeof blob));
  ::close(fd);
  const GdbRun run = session({"set gnutarget binary", std::string("load ") + path + " 0x08000100",
                              "x/2xw 0x08000100", "x/xw 0x08000000", "x/xw 0x08000800"});
  ::unlink(path);
  EXPECT_THAT(run.output, ContainsRegex("0x8000100:\\s+0x44332211\\s+0x88776655"));
  // The page written was erased first; the next one was left alone.
  EXPECT_THAT(run.output, ContainsRegex("0x8000000:\\s+0xffffffff"));
  EXPECT_THAT(run.output, ContainsRegex("0x8000800:\\s+0xbf00bf00"));
}

}  // namespace
}  // namespace bench_test
