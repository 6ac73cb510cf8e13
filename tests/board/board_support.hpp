// Booting the real images for the board tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "vboard/board.hpp"

namespace vboard {
inline void PrintTo(BoardKind kind, std::ostream *os) { *os << (kind == BoardKind::kestrel ? "kestrel" : "wagtail"); }
}  // namespace vboard

namespace board_test {

using namespace std::chrono_literals;
using vboard::Board;
using vboard::BoardKind;

inline const char *elf(BoardKind kind) { return kind == BoardKind::kestrel ? KESTREL_ELF : WAGTAIL_ELF; }

inline vboard::BootOptions quiet(bool hse_fail = false) {
  vboard::BootOptions options;
  options.quiet = true;
  options.hse_fail = hse_fail;
  return options;
}

inline std::string board_name(const ::testing::TestParamInfo<BoardKind> &info) {
  return info.param == BoardKind::kestrel ? "kestrel" : "wagtail";
}

// Boots an image until its super-loop runs its first pass.
inline void boot(Board &board) {
  const auto r = board.run_until_reached("SoftTimerUpdate", 500ms);
  ASSERT_EQ(r.status, vboard::RunResult::Status::condition)
      << (board.halted() ? describe(*board.fault()) : "SoftTimerUpdate not reached");
}

inline uint32_t ticks(Board &board) { return board.read32(board.symbol("tickCnt")); }

// RTT lines read after the first `seen` ones.
inline std::vector<std::string> rtt_lines_from(const Board &board, size_t seen) {
  const auto lines = board.rtt_lines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end()};
}

}  // namespace board_test
