// Shared by the bench self-tests: images, boards and the bench_core log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_core/bench_core.h"
#include "vboard/board.hpp"

namespace bench_test {

using namespace std::chrono_literals;
using vboard::Board;
using vboard::BoardKind;

inline std::string image(const char *name) { return std::string(TEST_IMAGE_DIR) + "/" + name + ".elf"; }

inline vboard::BootOptions quiet() {
  vboard::BootOptions options;
  options.quiet = true;
  return options;
}

// bench_core booted to its idle loop.
class BenchCore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test gets its own board and no notes
  // or variables carry over from another.
  explicit BenchCore(BoardKind kind = BoardKind::kestrel) : board(image("bench_core"), kind, quiet()) {
    board.run_for(1ms);
  }

  uint32_t call(std::string_view fn, std::initializer_list<uint32_t> args = {}) {
    const vboard::CallResult r = board.call(fn, args);
    // A failed call is recorded without ending the test, so the caller still gets r.value and must
    // not take it as proof of success.
    EXPECT_TRUE(r.ok()) << fn << ": " << r.error;
    return r.value;
  }

  std::vector<bench::Note> notes() {
    const uint32_t count = board.read32(board.symbol("note_count"));
    std::vector<bench::Note> out(count);
    // The raw bytes are copied straight into host structs, so bench::Note must have the same
    // layout in the image as in this build.
    const auto bytes = board.read_bytes(board.symbol("notes"), count * sizeof(bench::Note));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  // Tags only, for order checks.
  std::vector<uint32_t> tags() {
    std::vector<uint32_t> out;
    for (const auto &n : notes()) {
      out.push_back(n.tag);
    }
    return out;
  }

  // Reads a full 32 bits whatever the symbol's type; a narrower variable would bring its
  // neighbours' bytes along.
  uint32_t var(std::string_view name) { return board.read32(board.symbol(name)); }

  Board board;
};

}  // namespace bench_test
