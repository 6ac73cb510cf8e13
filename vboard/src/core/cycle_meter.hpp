// Charges each block the core runs, in core cycles, as core/timing.hpp's
// model says: the block's own cost at the flash setting, plus the refill
// and flash wait of a taken branch into it, or the fetch of a handler's (or
// the returned-to code's) first instruction after an exception entry or
// return, whose own 12, 10 or 6 cycles the core charges when it happens.
// With the simple model every instruction is one cycle and nothing else
// costs anything (the bench's first time base).
#pragma once

#include <cstdint>

#include "core/block_cache.hpp"
#include "core/timing.hpp"

namespace vboard {

struct CycleMeter {
  bool exact = true;  // the cycle model; false: one cycle per instruction
  int mode = 0;       // timing::flash_mode() of FLASH_ACR
  uint32_t latency = 0;
  bool prefetch = true;
  bool after_exception = false;  // the next block is the first after an entry or return
  // The block that ran last: where it falls through, the refill of its
  // last instruction and the flash line it sits in.
  uint32_t fall_through = 0;
  uint8_t refill = 0;
  uint32_t last_line = 0;

  void set_flash_mode(int m) {
    mode = m;
    latency = static_cast<uint32_t>(timing::mode_latency(m));
    prefetch = timing::mode_prefetch(m);
  }
  // Control arrived other than by a branch (reset, a call from the bench):
  // no refill is charged for it.
  void restart() {
    after_exception = false;
    refill = 0;
  }

  // Hot: runs before every block.
  uint32_t charge(const BlockInfo &b, uint32_t pc) {
    if (!exact) {
      return b.count;
    }
    uint32_t cost = b.cost[mode];
    const bool flash_wait = latency != 0 && timing::in_flash(pc);
    if (after_exception) {
      after_exception = false;
      cost += (b.wide_entry ? 1u : 0u) + (flash_wait ? latency : 0u);
    } else if (pc != fall_through && refill != 0) {
      cost += refill + (b.wide_entry ? 1u : 0u);
      const uint32_t line = pc & ~7u;
      if (flash_wait && line != last_line && !(prefetch && line == last_line + 8u)) {
        cost += latency;
      }
    }
    fall_through = b.end;
    refill = b.refill;
    last_line = b.last_line;
    return cost;
  }
};

}  // namespace vboard
