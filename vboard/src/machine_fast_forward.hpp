// Skipping ahead over the passes of a loop that change nothing.
//
// Firmware spends most of its time in loops that wait for something: a
// super-loop whose pass finds nothing to do, a poll of a flag an interrupt
// sets. Between two events (the next one of the queue, the end of the run)
// such a pass runs again and again and leaves the core exactly as it found
// it. The run loop proves that of one pass and then counts the passes up
// to the next event instead of running them:
//   - it takes a loop head: the target of a backward branch (or the head
//     that worked last time), and there a snapshot: every core register,
//     SRAM, the cycle meter's state;
//   - it watches one pass: no event, exception, stop or new translation,
//     no block with an instruction whose effect the registers and memory
//     do not show (the exclusive monitor, the event register, a sleep:
//     BlockInfo::unsteady), no peripheral access but steady reads
//     (Bus::unsteady(): no write, no read with a side effect or of a value
//     that changes with time);
//   - at the next arrival at the head it compares. Equal: the pass is a
//     function of that state alone (flash does not change, the steady
//     reads give what they gave), so every further pass runs the same path
//     at the same cost in cycles and instructions, until something outside
//     the core acts, and that is an event. It adds whole passes' cycles
//     and instructions while the head is still reached before the deadline,
//     and the run goes on normally from there: whatever happens next sees
//     the same state at the same cycle as if every pass had run. (The
//     stack's depth is the same in every pass: stack_max does not move.)
// After the skip the snapshot stays good across events that only observe
// (a probe's poll reads memory and may write RAM, and nothing else: it
// changes no model): the first arrival at the head that finds the same
// state again skips at once.
// Off while a debugger has anything set (breakpoints, watchpoints, a
// step): those observe single instructions.
#pragma once

#include <cstdint>
#include <vector>

#include "core/block_cache.hpp"
#include "core/cycle_meter.hpp"
#include "vboard/machine.hpp"

namespace vboard {

struct Machine::FastForward {
  explicit FastForward(Machine &machine) : m(machine) {}
  FastForward(const FastForward &) = delete;
  FastForward &operator=(const FastForward &) = delete;

  static constexpr uint8_t kOff = 0, kSeek = 1, kWatch = 2;
  static constexpr uint32_t kNoHead = 1;  // never a block address (odd)
  // A pass longer than this many blocks is not looked for.
  static constexpr uint32_t kMaxPassBlocks = 4096;
  // A head whose passes differ this many times in a row is dropped, and
  // tried again after kRetryCycles.
  static constexpr unsigned kMaxMisses = 3;
  static constexpr uint64_t kRetryCycles = uint64_t{1} << 20;
  static constexpr size_t kMaxRejected = 16;

  // Before block `pc` runs (from `previous`), in seek or watch mode.
  void block(uint32_t pc, uint32_t previous, const BlockInfo &info);
  // Something other than the code ran (an event, an exception, a stop):
  // look for a head again, if skipping is allowed now.
  void rearm();
  // The snapshot is the steady state of the last skip's head, as long as
  // only events that observe act (see above); resume() then waits at that
  // head with it (false when skipping is off now).
  bool resumable() const { return resumable_; }
  bool resume();

  bool enabled = true;
  uint32_t good_head = kNoHead;  // where the last skip happened
  uint64_t passes = 0;           // skipped so far

 private:
  void snapshot(uint32_t pc);
  void take(uint32_t pc);
  bool same_state();
  void skip();
  void miss();
  void reject();
  bool rejected(uint32_t pc) const;

  Machine &m;
  unsigned misses_ = 0;
  bool resumable_ = false;  // the snapshot is good_head's steady state
  uint64_t pass_cycles_ = 0, pass_instructions_ = 0;
  struct Rejected {
    uint32_t pc;
    uint64_t until;
  };
  std::vector<Rejected> rejected_;
  uint32_t registers_[Cpu::kRegs] = {};
  std::vector<uint8_t> ram_;
  CycleMeter meter_;
  bool check_sp_ = false;
  uint64_t cycles_ = 0;
  uint64_t instructions_ = 0;
};

}  // namespace vboard
