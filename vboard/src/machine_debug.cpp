// Breakpoints, watchpoints, single steps and BKPT for a debugger: see
// machine_debug.hpp for how they stop the core where a debugger expects.
#include "machine_debug.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/block_cache.hpp"
#include "core/cycle_meter.hpp"
#include "core/thumb.hpp"

namespace vboard {

namespace {

// A word access that starts up to 7 bytes before a range still touches it
// (LDRD and STRD move 8 bytes); the hook's own range is only its start.
constexpr uint32_t kWidestAccess = 8;

}  // namespace

Machine::DebugHooks::DebugHooks(Machine &machine) : m(machine) {
  m.core_->on_breakpoint_instruction([this](uint32_t pc) { return bkpt_instruction(pc); });
}

// ---------------------------------------------------------------- Unicorn's calls

void Machine::DebugHooks::on_breakpoint(uc_struct *, uint64_t address, uint32_t, void *user) {
  static_cast<DebugHooks *>(user)->breakpoint(static_cast<uint32_t>(address));
}

void Machine::DebugHooks::on_trace(uc_struct *, uint64_t address, uint32_t, void *user) {
  static_cast<DebugHooks *>(user)->trace(static_cast<uint32_t>(address));
}

void Machine::DebugHooks::on_access(uc_struct *, int type, uint64_t address, int size, int64_t, void *user) {
  static_cast<DebugHooks *>(user)->access(type == UC_MEM_WRITE, static_cast<uint32_t>(address),
                                          static_cast<uint32_t>(std::max(size, 1)));
}

void Machine::DebugHooks::breakpoint(uint32_t pc) {
  if (stop || stepping) {
    return;  // a step runs its one instruction whatever is set on it
  }
  stop_at(pc, watch_hit ? *watch_hit : DebugStop{DebugStop::Kind::breakpoint});
}

void Machine::DebugHooks::trace(uint32_t pc) {
  if (stop) {
    return;
  }
  if (pc >= it_begin && pc < it_end) {
    return;  // no stop between the instructions of an IT block
  }
  if (const std::optional<uint32_t> end = thumb::it_block_end(*m.bus_, pc)) {
    it_begin = pc + 2;
    it_end = *end;
  } else {
    it_begin = it_end = 0;
  }
  if (stepping) {
    if (!step_started && pc == step_pc) {
      step_started = true;
      return;
    }
    // The next instruction, or the first of a handler entered before the
    // step's own could run.
    stop_at(pc, watch_hit ? *watch_hit : DebugStop{DebugStop::Kind::step_done});
    return;
  }
  if (watch_hit) {
    stop_at(pc, *watch_hit);
  }
}

void Machine::DebugHooks::access(bool write, uint32_t address, uint32_t size) {
  if (stop || watch_hit) {
    return;  // the first match is the one reported
  }
  for (const Watch &w : watches) {
    const bool kind = w.kind == WatchAccess::access || (w.kind == WatchAccess::write) == write;
    const bool overlaps = uint64_t{address} < uint64_t{w.address} + w.length && w.address < uint64_t{address} + size;
    if (kind && overlaps) {
      watch_hit = DebugStop{DebugStop::Kind::watchpoint, 0, std::max(address, w.address), w.kind};
      // Inside an access only flags may change; the trace hook (or the next
      // block, whichever comes first) stops the CPU.
      m.request_stop();
      return;
    }
  }
}

bool Machine::DebugHooks::bkpt_instruction(uint32_t pc) {
  if (!m.bkpt_halts_) {
    return false;
  }
  stop_at(pc & ~1u, DebugStop{DebugStop::Kind::bkpt_instruction});
  return true;
}

void Machine::DebugHooks::stop_at(uint32_t pc, DebugStop why) {
  why.pc = pc;
  if (why.kind == DebugStop::Kind::breakpoint) {
    m.breakpoint_hit_ = pc;
  }
  stop = why;
  watch_hit.reset();
  it_begin = it_end = 0;
  m.stop_inside_block(pc);
  m.request_stop();
}

// ---------------------------------------------------------------- hooks in and out

void Machine::DebugHooks::retranslate(uint32_t begin, uint32_t end) {
  uc_ctl_remove_cache(m.cpu_->uc(), begin, end);
}

void Machine::DebugHooks::retranslate_all() {
  // Code runs from flash (at its address or the boot alias) and from SRAM.
  // One call over the whole address space does nothing in Unicorn 2.0.1.
  retranslate(0, m.info_.flash_size);
  retranslate(kFlashBase, kFlashBase + m.info_.flash_size);
  retranslate(kRamBase, kRamBase + m.info_.ram_size);
}

void Machine::DebugHooks::sync_trace() {
  const bool wanted = stepping || !watches.empty();
  if (wanted == tracing) {
    return;
  }
  uc_struct *uc = m.cpu_->uc();
  if (wanted) {
    uc_hook hook = 0;
    // begin > end: every address.
    if (uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_trace), this, 1, 0) != UC_ERR_OK) {
      return;
    }
    trace_hook = hook;
  } else {
    uc_hook_del(uc, trace_hook);
  }
  tracing = wanted;
  // Either way: blocks get the hook's calls, or lose them and their cost.
  retranslate_all();
}

bool Machine::DebugHooks::add_breakpoint(uint32_t address) {
  address &= ~1u;
  if (auto it = breakpoints.find(address); it != breakpoints.end()) {
    ++it->second.users;
    return true;
  }
  if (breakpoints.size() >= kMaxBreakpoints) {
    return false;
  }
  uc_hook hook = 0;
  if (uc_hook_add(m.cpu_->uc(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_breakpoint), this, address,
                  address) != UC_ERR_OK) {
    return false;
  }
  breakpoints.emplace(address, Breakpoint{hook, 1});
  retranslate(address, address + 2);
  return true;
}

void Machine::DebugHooks::remove_breakpoint(uint32_t address) {
  address &= ~1u;
  const auto it = breakpoints.find(address);
  if (it == breakpoints.end() || --it->second.users > 0) {
    return;
  }
  uc_hook_del(m.cpu_->uc(), it->second.hook);
  breakpoints.erase(it);
  retranslate(address, address + 2);
}

// ---------------------------------------------------------------- the machine's side

bool Machine::add_breakpoint(uint32_t address) { return debug_->add_breakpoint(address); }

void Machine::remove_breakpoint(uint32_t address) { debug_->remove_breakpoint(address); }

void Machine::set_breakpoints(std::vector<uint32_t> addresses) {
  for (const uint32_t a : debug_->board_breakpoints) {
    debug_->remove_breakpoint(a);
  }
  debug_->board_breakpoints.clear();
  for (const uint32_t a : addresses) {
    if (debug_->add_breakpoint(a)) {
      debug_->board_breakpoints.push_back(a);
    }
  }
  breakpoint_hit_.reset();
}

bool Machine::add_watchpoint(uint32_t address, uint32_t length, WatchAccess kind) {
  auto &d = *debug_;
  if (length == 0 || uint64_t{address} + length > (uint64_t{1} << 32) || d.watches.size() >= kMaxWatchpoints) {
    return false;
  }
  const int types = kind == WatchAccess::write  ? UC_HOOK_MEM_WRITE
                    : kind == WatchAccess::read ? UC_HOOK_MEM_READ
                                                : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  const uint32_t first = address >= kWidestAccess - 1 ? address - (kWidestAccess - 1) : 0;
  uc_hook hook = 0;
  if (uc_hook_add(cpu_->uc(), &hook, types, reinterpret_cast<void *>(DebugHooks::on_access), debug_.get(), first,
                  address + (length - 1)) != UC_ERR_OK) {
    return false;
  }
  d.watches.push_back(DebugHooks::Watch{address, length, kind, hook});
  d.sync_trace();
  return true;
}

void Machine::remove_watchpoint(uint32_t address, uint32_t length, WatchAccess kind) {
  auto &d = *debug_;
  const auto it = std::find_if(d.watches.begin(), d.watches.end(), [&](const DebugHooks::Watch &w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == d.watches.end()) {
    return;
  }
  uc_hook_del(cpu_->uc(), it->hook);
  d.watches.erase(it);
  d.sync_trace();
}

std::optional<Machine::DebugStop> Machine::take_debug_stop() {
  auto &d = *debug_;
  std::optional<DebugStop> taken;
  if (d.stop) {
    taken = d.stop;
  } else if (d.watch_hit) {
    // The run ended at a block boundary right after the access.
    taken = d.watch_hit;
    taken->pc = reg(Reg::pc) & ~1u;
  }
  d.stop.reset();
  d.watch_hit.reset();
  return taken;
}

std::optional<Machine::DebugStop> Machine::step() { return step_until(cycle_at(now() + kPicosPerSecond)); }

std::optional<Machine::DebugStop> Machine::step_until(uint64_t end) {
  if (halted()) {
    return std::nullopt;
  }
  auto &d = *debug_;
  breakpoint_hit_.reset();  // a step leaves a breakpoint by itself
  d.stepping = true;
  d.step_started = false;
  d.step_pc = reg(Reg::pc) & ~1u;
  d.sync_trace();
  run_until_cycle(end);
  d.stepping = false;
  d.sync_trace();
  std::optional<DebugStop> why = take_debug_stop();
  if (halted()) {
    return std::nullopt;
  }
  if (!why) {
    // Asleep until the end, or stopped before anything ran.
    why = DebugStop{DebugStop::Kind::step_done, reg(Reg::pc) & ~1u};
  }
  return why;
}

bool Machine::leave_breakpoint(uint64_t end) {
  auto &d = *debug_;
  d.stop.reset();
  d.watch_hit.reset();
  const bool on_it = breakpoint_hit_ && !halted() && (reg(Reg::pc) & ~1u) == *breakpoint_hit_;
  breakpoint_hit_.reset();
  if (!on_it) {
    return true;
  }
  const std::optional<DebugStop> stepped = step_until(end);
  if (!stepped) {
    return false;  // halted
  }
  if (stepped->kind != DebugStop::Kind::step_done) {
    d.stop = stepped;  // for take_debug_stop()
    return false;
  }
  return true;
}

}  // namespace vboard
