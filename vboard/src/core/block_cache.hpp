// What the run loop needs of each translated block, decoded once when
// Unicorn first runs it: how many instructions it holds, whether any of
// them may lower SP, and what it costs in core cycles (core/timing.hpp) at
// each flash setting. Indexed by address; a different size at the same
// address (code rewritten, or a block split differently) is decoded again.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/thumb.hpp"
#include "core/timing.hpp"
#include "vboard/bus/bus.hpp"

namespace vboard {

struct BlockInfo {
  uint64_t key = ~0ull;
  uint32_t count = 0;
  uint32_t end = 0;        // the fall-through address
  uint32_t last_line = 0;  // flash line of the last instruction
  uint16_t cost[timing::kFlashModes] = {};  // the block alone, its last branch not taken
  uint8_t refill = 0;      // of the last instruction, when it can branch
  bool wide_entry = false;  // first instruction 32-bit and not word aligned
  bool writes_sp = false;
  // Holds an instruction whose effect the registers and memory do not
  // show (the exclusive monitor, the event register, a sleep): the run
  // loop never skips ahead over it.
  bool unsteady = false;
};

struct BlockCache {
  static constexpr size_t kSize = 1u << 16;
  static constexpr uint32_t kMaxBytes = 4096;  // far beyond any translated block

  BlockCache() : entries(kSize), data(entries.data()) {}

  // Hot: no library calls.
  BlockInfo &at(uint32_t pc) { return data[(pc >> 1) & (kSize - 1)]; }
  static uint64_t key_of(uint32_t pc, uint32_t size) { return (static_cast<uint64_t>(size) << 32) | pc; }
  // Blocks starting in [begin, end) are decoded again when they next run
  // (their code was written).
  void drop(uint32_t begin, uint32_t end) {
    for (uint64_t pc = begin & ~1u; pc < end && pc - begin < 2 * kSize; pc += 2) {
      BlockInfo &info = at(static_cast<uint32_t>(pc));
      if (static_cast<uint32_t>(info.key) - begin < end - begin) {
        info.key = ~0ull;
      }
    }
  }
  // Every block is decoded again when it next runs.
  void clear() {
    for (BlockInfo &info : entries) {
      info.key = ~0ull;
    }
  }

  // Cold: each translated block is decoded once. `halfwords` receives the
  // block's code (empty when it is not in flash or RAM).
  __attribute__((noinline)) static void decode(const Bus &bus, BlockInfo &info, uint32_t address, uint32_t size,
                                               std::vector<uint16_t> &halfwords) {
    info.key = key_of(address, size);
    info.end = address + size;
    info.writes_sp = false;
    info.unsteady = true;  // until known
    halfwords.assign(std::min(size, kMaxBytes) / 2u, 0);
    if (halfwords.empty() ||
        !bus.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(halfwords.data()),
                                                     halfwords.size() * 2u))) {
      // Not from flash or RAM: one cycle per half-word, nothing else known.
      halfwords.clear();
      info.count = (size + 1) / 2;
      info.refill = 0;
      info.wide_entry = false;
      info.last_line = 0;
      for (uint16_t &c : info.cost) {
        c = static_cast<uint16_t>(std::min<uint32_t>(info.count, 0xFFFFu));
      }
      return;
    }
    const timing::Block cost = timing::cost_block(address, halfwords);
    info.count = cost.instructions;
    info.refill = cost.refill;
    info.wide_entry = cost.wide_unaligned_entry;
    info.last_line = cost.last_line;
    for (int mode = 0; mode < timing::kFlashModes; ++mode) {
      info.cost[mode] = cost.cycles[mode];
    }
    info.unsteady = false;
    for (size_t i = 0; i < halfwords.size();) {
      const bool wide = thumb::is_32bit(halfwords[i]) && i + 1 < halfwords.size();
      const uint16_t hw2 = wide ? halfwords[i + 1] : 0;
      info.writes_sp = info.writes_sp || thumb::may_lower_sp(halfwords[i], hw2);
      info.unsteady = info.unsteady || thumb::hidden_state(halfwords[i], hw2);
      i += wide ? 2 : 1;
    }
  }

  std::vector<BlockInfo> entries;
  BlockInfo *data;
};

}  // namespace vboard
