// Code written into RAM and run (bench_ram_code): every call runs the code
// as it is in memory now, whether the same address held other code that
// already ran, or the running code rewrote itself.
#include <gtest/gtest.h>

#include "bench_support.hpp"

namespace bench_test {
namespace {

class RamCode : public ::testing::Test {
 protected:
  RamCode() : board(image("bench_ram_code"), BoardKind::kestrel, quiet()) { board.run_for(1ms); }

  uint32_t call(std::string_view fn, std::initializer_list<uint32_t> args = {}) {
    const vboard::CallResult r = board.call(fn, args);
    EXPECT_TRUE(r.ok()) << fn << ": " << r.error;
    return r.value;
  }
  // Instructions a call runs.
  uint64_t counted(std::string_view fn) {
    const uint64_t before = board.instructions();
    call(fn);
    return board.instructions() - before;
  }

  Board board;
};

TEST_F(RamCode, RewrittenCodeRunsAsWritten) {
  // Each call rewrites the function that the one before ran.
  for (const uint32_t value : {1u, 2u, 200u, 7u}) {
    EXPECT_EQ(call("ram_code_return", {value}), value);
    EXPECT_EQ(call("ram_code_run"), value);
  }
  // The same address, other sizes.
  EXPECT_EQ(call("ram_code_sum", {5, 3}), 8u);
  EXPECT_EQ(call("ram_code_return", {9}), 9u);
  EXPECT_EQ(call("ram_code_wide", {0x1234}), 0x1234u);
  EXPECT_EQ(call("ram_code_sum", {40, 2}), 42u);
}

TEST_F(RamCode, InstructionsCountedAsRewritten) {
  // Same address, same size: three instructions, then two.
  EXPECT_EQ(call("ram_code_sum", {5, 1}), 6u);
  const uint64_t three = counted("ram_code_run");
  EXPECT_EQ(call("ram_code_wide", {6}), 6u);
  const uint64_t two = counted("ram_code_run");
  EXPECT_EQ(three - two, 1u);
}

TEST_F(RamCode, CodeRewritingItselfRunsTheNewInstruction) {
  struct Case {
    const char *fn;
    const char *what;
  };
  for (const Case c : {Case{"ram_code_patch_ahead", "further on in the running block"},
                       Case{"ram_code_patch_other", "in another block of the page"}}) {
    SCOPED_TRACE(c.what);
    // The template copied in again over code that ran, then patched.
    EXPECT_EQ(call(c.fn, {3}), 3u);
    EXPECT_EQ(call(c.fn, {4}), 4u);
    // Patched again where it ran patched: no copy in between.
    EXPECT_EQ(call("ram_code_rerun", {5}), 5u);
    EXPECT_EQ(call("ram_code_rerun", {6}), 6u);
  }
}

}  // namespace
}  // namespace bench_test
