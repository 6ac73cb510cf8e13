#include "core/strict.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/nvic.hpp"
#include "vboard/bus/bus.hpp"
#include "vboard/core/core.hpp"
#include "vboard/core/cpu.hpp"

namespace vboard {

namespace {

bool is_32bit(uint16_t hw) { return (hw >> 11) >= 0x1D; }

bool is_sev(uint16_t hw1, uint16_t hw2) { return hw1 == 0xBF40u || (hw1 == 0xF3AFu && hw2 == 0x8004u); }

// ITAdvance(): the state for the next instruction of the block.
uint8_t it_advance(uint8_t it) {
  if ((it & 7u) == 0) {
    return 0;
  }
  return static_cast<uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
}

uint8_t it_of(uint32_t xpsr) { return static_cast<uint8_t>(((xpsr >> 8) & 0xFCu) | ((xpsr >> 25) & 3u)); }

// ConditionPassed() for `cond` against the N, Z, C, V of xPSR.
bool passed(uint32_t cond, uint32_t xpsr) {
  const bool n = (xpsr >> 31) & 1u, z = (xpsr >> 30) & 1u, c = (xpsr >> 29) & 1u, v = (xpsr >> 28) & 1u;
  bool result = true;
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = n == v && !z; break;
    default: return true;
  }
  return (cond & 1u) != 0 ? !result : result;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

Strict::Strict(Cpu &cpu, Bus &bus, Core &core) : cpu_(cpu), bus_(bus), core_(core) {}

Strict::~Strict() = default;

uint32_t Strict::reg(unsigned n) const { return cpu_.reg(static_cast<Reg>(n)); }

bool Strict::needs_hook(const checks::Checked &c, const checks::SpWrite &w, uint32_t pc) const {
  if (w.source != checks::SpSource::none || c.exclusive) {
    return true;
  }
  switch (c.rule) {
    case checks::Rule::aligned: return !checks::provably_aligned(c, pc);
    case checks::Rule::aligned_if_trap: return trapping_ && !checks::provably_aligned(c, pc);
    case checks::Rule::divide: return trapping_;
    default: return false;
  }
}

bool Strict::scan(uint32_t address, std::span<const uint16_t> halfwords) {
  bool added = false;
  uint8_t it = 0;
  for (size_t i = 0; i < halfwords.size();) {
    const uint16_t hw1 = halfwords[i];
    const bool wide = is_32bit(hw1);
    if (wide && i + 1 >= halfwords.size()) {
      break;
    }
    const uint16_t hw2 = wide ? halfwords[i + 1] : 0;
    const uint32_t pc = address + static_cast<uint32_t>(i) * 2u;
    if (is_sev(hw1, hw2) || needs_hook(checks::classify(hw1, hw2), checks::sp_write(hw1, hw2), pc)) {
      add_site(pc, hw1, hw2, it, i == 0 && it == 0, added);
    }
    it = it_advance(it);
    if (!wide && (hw1 & 0xFF00u) == 0xBF00u && (hw1 & 0xFu) != 0) {
      it = static_cast<uint8_t>(hw1 & 0xFFu);  // IT: the state for the instructions it covers
    }
    i += wide ? 2 : 1;
  }
  return added;
}

void Strict::classify(Site &site) const {
  site.checked = checks::classify(site.hw1, site.hw2);
  site.sp = checks::sp_write(site.hw1, site.hw2);
  site.sev = is_sev(site.hw1, site.hw2);
}

void Strict::add_site(uint32_t pc, uint16_t hw1, uint16_t hw2, uint8_t itstate, bool it_from_xpsr, bool &added) {
  auto [it, fresh] = sites_.try_emplace(pc);
  if (!fresh) {
    // Hooked already; the code there may have changed, or the block around it.
    Site &site = *it->second;
    site.hw1 = hw1;
    site.hw2 = hw2;
    site.itstate = itstate;
    site.it_from_xpsr = it_from_xpsr;
    classify(site);
    return;
  }
  auto site = std::make_unique<Site>();
  site->owner = this;
  site->pc = pc;
  site->hw1 = hw1;
  site->hw2 = hw2;
  site->itstate = itstate;
  site->it_from_xpsr = it_from_xpsr;
  classify(*site);
  uc_hook hook = 0;
  const uc_err err = uc_hook_add(cpu_.uc(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_site), site.get(), pc, pc);
  if (err != UC_ERR_OK) {
    sites_.erase(it);
    throw std::runtime_error(std::string("unicorn: code hook: ") + uc_strerror(err));
  }
  site->hook = hook;
  it->second = std::move(site);
  // Code translated before the hook existed would never call it.
  uc_ctl_remove_cache(cpu_.uc(), pc, pc + (is_32bit(hw1) ? 4u : 2u));
  added = true;
}

bool Strict::traps_written(uint32_t ccr) {
  if (trapping_ || (ccr & (scb::UNALIGN_TRP | scb::DIV_0_TRP)) == 0) {
    return false;
  }
  trapping_ = true;
  return true;
}

void Strict::on_site(uc_struct *, uint64_t, uint32_t, void *user) {
  Site &site = *static_cast<Site *>(user);
  site.owner->check(site);
}

void Strict::check(Site &site) {
  // Code in RAM may have been rewritten since the scan.
  uint16_t hw1 = 0, hw2 = 0;
  if (!bus_.read_memory(site.pc, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw1), 2)) ||
      (is_32bit(hw1) && !bus_.read_memory(site.pc + 2, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw2), 2)))) {
    return;
  }
  if (hw1 != site.hw1 || hw2 != site.hw2) {
    site.hw1 = hw1;
    site.hw2 = hw2;
    site.itstate = 0;
    site.it_from_xpsr = true;
    classify(site);
  }

  uint32_t xpsr = 0;
  uint8_t it = site.itstate;
  const checks::Checked &c = site.checked;
  if (site.it_from_xpsr || it != 0) {
    xpsr = cpu_.reg(Reg::xpsr);
    if (site.it_from_xpsr) {
      it = it_of(xpsr);
    }
    if ((it & 0xFu) != 0 && !passed(it >> 4, xpsr)) {
      return;  // the IT block skips it
    }
  }
  const bool in_it = (it & 0xFu) != 0;
  if (site.sev) {
    core_.send_event();
    return;
  }
  const auto read = [this](unsigned n) { return reg(n); };
  const uint32_t ccr = core_.ccr();

  if (c.rule == checks::Rule::divide) {
    if ((ccr & scb::DIV_0_TRP) != 0 && checks::divisor(c, read) == 0) {
      stop_for({Action::Kind::usage_fault, site.pc, scb::DIVBYZERO, "division by zero at " + hex(site.pc)}, in_it);
    }
    return;
  }
  const bool enforced =
      c.rule == checks::Rule::aligned || (c.rule == checks::Rule::aligned_if_trap && (ccr & scb::UNALIGN_TRP) != 0);
  if (enforced && c.size > 1) {
    const checks::Access a = checks::access(c, site.pc, read);
    if (!a.aligned()) {
      stop_for({Action::Kind::usage_fault, site.pc, scb::UNALIGNED,
                std::string("unaligned ") + (a.write ? "store to " : "load from ") + hex(a.address) + " at " +
                    hex(site.pc)},
               in_it);
      return;
    }
  }
  if (c.exclusive) {
    const checks::Access a = checks::access(c, site.pc, read);
    if (!c.write) {
      monitor_open_ = true;
      monitor_address_ = a.address;
      monitor_value_ = load(a.address, a.bytes);  // what the LDREX is about to read
    } else if (!monitor_open_) {
      fail_store_exclusive(site, it, a);
      return;
    } else {
      monitor_open_ = false;  // a STREX clears the monitor whatever it does
    }
  }
  if (site.sp.source != checks::SpSource::none) {
    const uint32_t value = checks::sp_value(site.sp, site.pc, read, [this](uint32_t address) {
      uint32_t word = 0;
      bus_.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&word), 4));
      return word;
    });
    if ((value & 3u) != 0) {
      core_.break_rule_at("SP written with " + hex(value) + " at " + hex(site.pc) +
                              ": bits [1:0] of SP must be written as zero (UNPREDICTABLE)",
                          site.pc, !in_it);
    }
  }
}

// The monitor was cleared: the store does not happen and Rd gets 1. The
// instruction is skipped (and its IT block moves on). Inside an IT block
// Unicorn does not stop before the instruction: it is made to fail itself
// (its compare-and-swap sees a word that differs from what the LDREX
// read, for as long as the IT block runs).
void Strict::fail_store_exclusive(const Site &site, uint8_t itstate, const checks::Access &a) {
  if ((itstate & 0xFu) == 0) {
    const uint32_t op = (site.hw1 >> 4) & 0x1Fu;
    Action action{Action::Kind::skip_store_exclusive, site.pc, 0, {}};
    action.rd = op == 0x04 ? (site.hw2 >> 8) & 0xFu : site.hw2 & 0xFu;  // STREX, else STREXB/STREXH
    stop_for(std::move(action), false);
    return;
  }
  const uint32_t now = load(a.address, a.bytes);
  if (a.address != monitor_address_ || now != monitor_value_) {
    return;  // it fails by itself
  }
  store(a.address, a.bytes, now ^ 1u);
  Action action{Action::Kind::restore_word, site.pc, 0, {}};
  action.address = a.address;
  action.bytes = a.bytes;
  action.value = now;
  stop_for(std::move(action), true);
}

uint32_t Strict::load(uint32_t address, uint32_t bytes) const {
  uint32_t value = 0;
  bus_.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&value), std::min<uint32_t>(bytes, 4)));
  return value;
}

void Strict::store(uint32_t address, uint32_t bytes, uint32_t value) {
  bus_.write_memory(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&value), std::min<uint32_t>(bytes, 4)));
}

// Registers and PC change only once the emulation has stopped: from inside
// a code hook Unicorn would go on with the rest of the block. Outside an IT
// block it stops before the instruction. Inside one it would stop only
// after the IT block, somewhere the bench cannot tell: the action waits for
// the next block instead, which the run loop starts with it.
void Strict::stop_for(Action action, bool in_it) {
  const uint32_t pc = action.pc;
  action_ = std::move(action);
  if (in_it) {
    core_.attention();
  } else {
    cpu_.stop_at(pc);
  }
}

Strict::Acted Strict::act() {
  if (!action_) {
    return Acted::nothing;
  }
  Action a = std::move(*action_);
  action_.reset();
  if (core_.halted() && a.kind != Action::Kind::restore_word) {
    return Acted::moved;
  }
  switch (a.kind) {
    case Action::Kind::usage_fault:
      core_.usage_fault(a.cfsr, a.pc, std::move(a.cause));
      return Acted::moved;
    case Action::Kind::skip_store_exclusive:
      if (a.rd < 13) {
        cpu_.set_reg(static_cast<Reg>(a.rd), 1);
      }
      cpu_.set_reg(Reg::pc, (a.pc + 4u) | 1u);
      return Acted::moved;
    case Action::Kind::restore_word:
      store(a.address, a.bytes, a.value);
      return Acted::went_on;
  }
  return Acted::went_on;
}

}  // namespace vboard
