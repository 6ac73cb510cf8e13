// What the run loop needs of each translated block, decoded once when
// Unicorn first runs it: how many instructions it holds and whether any of
// them may lower SP. Indexed by address; a different size at the same
// address (code rewritten, or a block split differently) is decoded again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/thumb.hpp"
#include "vboard/bus/bus.hpp"

namespace vboard {

struct BlockInfo {
  uint64_t key = ~0ull;
  uint32_t count = 0;
  bool writes_sp = false;
};

struct BlockCache {
  static constexpr size_t kSize = 1u << 16;

  BlockCache() : entries(kSize), data(entries.data()) {}

  // Hot: no library calls.
  BlockInfo &at(uint32_t pc) { return data[(pc >> 1) & (kSize - 1)]; }
  static uint64_t key_of(uint32_t pc, uint32_t size) { return (static_cast<uint64_t>(size) << 32) | pc; }

  // Cold: each translated block is decoded once.
  __attribute__((noinline)) static void decode(const Bus &bus, BlockInfo &info, uint32_t address, uint32_t size) {
    info.key = key_of(address, size);
    info.count = 0;
    info.writes_sp = false;
    for (uint32_t at = 0; at < size;) {
      uint16_t hw[2] = {0, 0};
      if (!bus.read_memory(address + at, std::span<uint8_t>(reinterpret_cast<uint8_t *>(hw), 2))) {
        info.count += (size - at + 1) / 2;  // not from flash or RAM: one per half-word
        break;
      }
      const bool wide = thumb::is_32bit(hw[0]);
      if (wide) {
        bus.read_memory(address + at + 2, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw[1]), 2));
      }
      info.writes_sp = info.writes_sp || thumb::may_lower_sp(hw[0], hw[1]);
      at += wide ? 4 : 2;
      ++info.count;
    }
  }

  std::vector<BlockInfo> entries;
  BlockInfo *data;
};

}  // namespace vboard
