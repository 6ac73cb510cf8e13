// The machine's debugging hooks: breakpoints at any instruction, watchpoints
// on CPU accesses, single steps and BKPT for an attached debugger, all on
// Unicorn hooks that cost nothing while none is set.
//
// How they stop the core exactly where a debugger expects it:
// - A breakpoint is a code hook on its one address. Unicorn emits code-hook
//   calls when it translates a block, so adding one drops the blocks that
//   hold the address; the hook stops the CPU before the instruction runs.
// - Watchpoints are memory hooks over their ranges (these take effect at
//   once, peripheral windows included). A match is noted; a trace hook (a
//   code hook on every instruction, set while watchpoints or a step need
//   it) stops the CPU before the next instruction, so the stop comes after
//   the access, as the DWT's does.
// - A step runs with the trace hook: the first instruction is the one at
//   PC, the next one that would run stops it.
// - Unicorn runs the instructions an IT instruction makes conditional as
//   one: stopped before one of them, it would have run it all the same, and
//   run it again on going on. A step or watchpoint stop due inside an IT
//   block therefore comes before the first instruction after it (a step of
//   the IT instruction runs the whole block); GDB itself moves breakpoints
//   out of IT blocks onto the IT instruction.
// The run loop counts a block's instructions when it enters the block; a
// stop inside a block gives back the count of the instructions not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vboard/machine.hpp"

namespace vboard {

struct Machine::DebugHooks {
  explicit DebugHooks(Machine &machine);
  DebugHooks(const DebugHooks &) = delete;
  DebugHooks &operator=(const DebugHooks &) = delete;

  static void on_breakpoint(uc_struct *uc, uint64_t address, uint32_t size, void *user);
  static void on_trace(uc_struct *uc, uint64_t address, uint32_t size, void *user);
  static void on_access(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *user);

  bool add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  void breakpoint(uint32_t pc);
  void trace(uint32_t pc);
  void access(bool write, uint32_t address, uint32_t size);
  bool bkpt_instruction(uint32_t pc);
  // Stops the CPU before the instruction at `pc` for `why`.
  void stop_at(uint32_t pc, DebugStop why);
  // Puts the trace hook in or takes it out as stepping and watching need.
  void sync_trace();
  // Drops translated code around [begin, end) so hooks added or removed
  // there take effect; empty `end`: every place code can run from.
  void retranslate(uint32_t begin, uint32_t end);
  void retranslate_all();

  Machine &m;
  struct Breakpoint {
    size_t hook = 0;  // Unicorn's uc_hook
    unsigned users = 0;
  };
  std::map<uint32_t, Breakpoint> breakpoints;
  std::vector<uint32_t> board_breakpoints;  // set_breakpoints()
  struct Watch {
    uint32_t address = 0;
    uint32_t length = 0;
    WatchAccess kind = WatchAccess::write;
    size_t hook = 0;  // Unicorn's uc_hook
  };
  std::vector<Watch> watches;
  size_t trace_hook = 0;
  bool tracing = false;
  bool stepping = false;
  bool step_started = false;  // the step's instruction is under way
  uint32_t step_pc = 0;
  // The instructions an IT instruction just seen makes conditional:
  // Unicorn runs them without a stop between, so a stop due there waits
  // for the first instruction after them.
  uint32_t it_begin = 0;
  uint32_t it_end = 0;
  std::optional<DebugStop> stop;       // the CPU stopped for the debugger
  std::optional<DebugStop> watch_hit;  // an access matched; the stop follows
};

}  // namespace vboard
