// System Control Space registers: SysTick, NVIC, SCB (ARMv7-M B3.2-B3.4),
// with the Cortex-M3 r1p1 identification an STM32F103 reports.
#include <algorithm>
#include <cstdio>

#include "core/core.hpp"

namespace vboard {

namespace {

constexpr uint32_t kCsrEnable = 1u << 0;
constexpr uint32_t kCsrTickint = 1u << 1;
constexpr uint32_t kCsrClksource = 1u << 2;
constexpr uint32_t kCsrCountflag = 1u << 16;
constexpr uint32_t kCalib = 0x00002328u;  // 9000: 1 ms at HCLK/8 = 9 MHz

// Identification registers of the core (ID_PFR0 .. ID_ISAR4).
constexpr uint32_t kIdRegs[] = {0x00000030u, 0x00000200u, 0x00100000u, 0x00000000u, 0x00100030u, 0x00000000u,
                                0x01000000u, 0x00000000u, 0x01141110u, 0x02111000u, 0x21112231u, 0x01111110u,
                                0x01310132u};
// Peripheral and component ID of the SCS, 0xFD0 .. 0xFFC.
constexpr uint32_t kComponentIds[] = {0x04, 0, 0, 0, 0x00, 0xB0, 0x0B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};

// SHCSR bit -> exception, for the active and pended bits.
struct ShcsrBit {
  uint32_t bit;
  int exception;
  bool active;
};
constexpr ShcsrBit kShcsrBits[] = {
    {0, exc::memmanage, true},  {1, exc::busfault, true},      {3, exc::usagefault, true},
    {7, exc::svcall, true},     {8, exc::debugmonitor, true},  {10, exc::pendsv, true},
    {11, exc::systick, true},   {12, exc::usagefault, false},  {13, exc::memmanage, false},
    {14, exc::busfault, false}, {15, exc::svcall, false},
};

}  // namespace

Scs::Scs(Machine &machine) : Peripheral(machine, "SCS"), st_timer_(machine, [this] { systick_wrap(); }) {}

Nvic &Scs::nvic() { return *machine().nvic_; }

void Scs::reset() {
  st_timer_.cancel();
  st_ctrl_ = 0;
  st_countflag_ = false;
  st_load_ = 0;
  st_anchor_value_ = 0;
  st_anchor_tick_ = 0;
  actlr_ = 0;
}

// ---------------------------------------------------------------- SysTick

uint64_t Scs::tick_of(uint64_t cycle) const { return (st_ctrl_ & kCsrClksource) != 0 ? cycle : cycle / 8; }

uint64_t Scs::cycle_of_tick(uint64_t tick) const { return (st_ctrl_ & kCsrClksource) != 0 ? tick : tick * 8; }

uint32_t Scs::systick_value() {
  if ((st_ctrl_ & kCsrEnable) == 0) {
    return st_anchor_value_;
  }
  systick_sync();
  const uint64_t elapsed = tick_of(machine().cycles()) - st_anchor_tick_;
  const uint64_t v0 = st_anchor_value_;
  if (v0 > 0 && elapsed <= v0) {
    return static_cast<uint32_t>(v0 - elapsed);
  }
  const uint64_t since_zero = v0 > 0 ? elapsed - v0 : elapsed;
  if (st_load_ == 0 || since_zero == 0) {
    return 0;
  }
  const uint64_t period = uint64_t{st_load_} + 1;
  const uint64_t r = since_zero % period;
  return r == 0 ? 0 : static_cast<uint32_t>(period - r);
}

// Takes the counter's current value as the new anchor (before a change of
// LOAD, clock source or enable).
void Scs::systick_anchor() {
  st_anchor_value_ = systick_value();
  st_anchor_tick_ = tick_of(machine().cycles());
}

void Scs::systick_schedule() {
  st_timer_.cancel();
  if ((st_ctrl_ & kCsrEnable) == 0) {
    return;
  }
  uint64_t wrap;
  if (st_anchor_value_ > 0) {
    wrap = st_anchor_tick_ + st_anchor_value_;
  } else if (st_load_ > 0) {
    wrap = st_anchor_tick_ + st_load_ + 1;
  } else {
    return;  // counting from 0 with LOAD 0 never signals
  }
  st_timer_.start_at(cycle_of_tick(wrap));
}

// The counter went from 1 to 0: COUNTFLAG, and the exception if enabled.
void Scs::systick_wrap() {
  const uint64_t now_tick = tick_of(machine().cycles());
  uint64_t wrap = st_anchor_value_ > 0 ? st_anchor_tick_ + st_anchor_value_ : st_anchor_tick_ + st_load_ + 1;
  if (st_load_ > 0 && now_tick > wrap) {
    // Several periods passed inside one block: the latest wrap counts.
    wrap += (now_tick - wrap) / (uint64_t{st_load_} + 1) * (uint64_t{st_load_} + 1);
  }
  st_anchor_tick_ = wrap;
  st_anchor_value_ = 0;
  st_countflag_ = true;
  if ((st_ctrl_ & kCsrTickint) != 0) {
    machine().pend_exception(exc::systick);
  }
  systick_schedule();
}

// A wrap due before now that the queue has not delivered yet (we are inside
// a block) is delivered first, so that registers read consistently.
void Scs::systick_sync() {
  if (st_timer_.pending() && st_timer_.due() <= machine().cycles()) {
    st_timer_.cancel();
    systick_wrap();
  }
}

// ---------------------------------------------------------------- SCB helpers

uint32_t Scs::icsr() {
  Machine &m = machine();
  const uint32_t ipsr = m.reg(Reg::xpsr) & 0x1FFu;
  uint32_t value = ipsr;
  if (nvic().active.count() <= 1) {
    value |= 1u << 11;  // RETTOBASE
  }
  const int pending = m.best_pending(true);
  if (pending > 0) {
    value |= static_cast<uint32_t>(pending) << 12;
  }
  for (int irq = 0; irq < nvic().irq_lines; ++irq) {
    if (m.effective_pending(exc::irq0 + irq)) {
      value |= 1u << 22;  // ISRPENDING
      break;
    }
  }
  if (m.effective_pending(exc::systick)) {
    value |= 1u << 26;
  }
  if (m.effective_pending(exc::pendsv)) {
    value |= 1u << 28;
  }
  if (m.effective_pending(exc::nmi)) {
    value |= 1u << 31;
  }
  return value;
}

void Scs::write_icsr(uint32_t value) {
  Machine &m = machine();
  if ((value & (1u << 31)) != 0) {
    m.pend_exception(exc::nmi);
  }
  if ((value & (1u << 28)) != 0) {
    m.pend_exception(exc::pendsv);
  } else if ((value & (1u << 27)) != 0) {
    nvic().latch.reset(exc::pendsv);
  }
  if ((value & (1u << 26)) != 0) {
    m.pend_exception(exc::systick);
  } else if ((value & (1u << 25)) != 0) {
    nvic().latch.reset(exc::systick);
  }
}

void Scs::write_aircr(uint32_t value, uint32_t mask) {
  // Writes without the key in the upper half-word are ignored.
  if ((mask & 0xFFFF0000u) != 0xFFFF0000u || (value >> 16) != scb::kAircrKey) {
    return;
  }
  if ((mask & 0x700u) != 0) {
    nvic().prigroup = (value >> 8) & 7u;
    machine().exception_check_ = true;
    machine().deadline_ = 0;
  }
  if ((value & 3u) != 0) {
    machine().warn("aircr-vectreset", "AIRCR VECTRESET/VECTCLRACTIVE written outside debug state (UNPREDICTABLE); ignored");
  }
  if ((value & 4u) != 0) {
    machine().system_reset_request();
  }
}

uint32_t Scs::shcsr() {
  uint32_t value = nvic().shcsr_enables;
  for (const ShcsrBit &b : kShcsrBits) {
    const bool set = b.active ? nvic().active.test(static_cast<size_t>(b.exception))
                              : nvic().latch.test(static_cast<size_t>(b.exception));
    if (set) {
      value |= 1u << b.bit;
    }
  }
  return value;
}

void Scs::write_shcsr(uint32_t value) {
  nvic().shcsr_enables = value & (7u << 16);
  for (const ShcsrBit &b : kShcsrBits) {
    auto &bits = b.active ? nvic().active : nvic().latch;
    bits.set(static_cast<size_t>(b.exception), (value & (1u << b.bit)) != 0);
  }
  machine().exception_check_ = true;
  machine().deadline_ = 0;
}

// ---------------------------------------------------------------- registers

uint32_t Scs::read(uint32_t offset, Access access) {
  Nvic &n = nvic();
  Machine &m = machine();
  const uint32_t irq_words = static_cast<uint32_t>(n.irq_lines + 31) / 32;
  const auto irq_bits = [&](uint32_t word, auto test) {
    uint32_t value = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const int irq = static_cast<int>(word * 32 + bit);
      if (irq < n.irq_lines && test(exc::irq0 + irq)) {
        value |= 1u << bit;
      }
    }
    return value;
  };

  if (offset >= 0x100 && offset < 0x120) {
    return irq_bits((offset - 0x100) / 4, [&](int e) { return n.enabled.test(static_cast<size_t>(e)); });
  }
  if (offset >= 0x180 && offset < 0x1A0) {
    return irq_bits((offset - 0x180) / 4, [&](int e) { return n.enabled.test(static_cast<size_t>(e)); });
  }
  if ((offset >= 0x200 && offset < 0x220) || (offset >= 0x280 && offset < 0x2A0)) {
    return irq_bits((offset & 0x1Fu) / 4, [&](int e) { return m.effective_pending(e); });
  }
  if (offset >= 0x300 && offset < 0x320) {
    return irq_bits((offset - 0x300) / 4, [&](int e) { return n.active.test(static_cast<size_t>(e)); });
  }
  if (offset >= 0x400 && offset < 0x4F0) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const int irq = static_cast<int>(offset - 0x400 + i);
      if (irq < n.irq_lines) {
        value |= uint32_t{n.priority[static_cast<size_t>(exc::irq0 + irq)]} << (8 * i);
      }
    }
    return value;
  }
  if (offset >= 0xD18 && offset < 0xD24) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const int e = static_cast<int>(offset - 0xD18 + i) + 4;
      value |= uint32_t{n.priority[static_cast<size_t>(e)]} << (8 * i);
    }
    return value;
  }
  if (offset >= 0xD40 && offset < 0xD40 + sizeof(kIdRegs)) {
    return kIdRegs[(offset - 0xD40) / 4];
  }
  if (offset >= 0xFD0) {
    return kComponentIds[(offset - 0xFD0) / 4];
  }
  if (offset >= 0xD90 && offset < 0xDBC) {
    return 0;  // no MPU on this chip: MPU_TYPE reads 0, the rest RAZ
  }
  switch (offset) {
    case 0x004: return irq_words - 1;  // ICTR
    case 0x008: return actlr_;
    case 0x010: {
      systick_sync();
      const uint32_t value = st_ctrl_ | (st_countflag_ ? kCsrCountflag : 0u);
      if (access != Access::debug) {
        st_countflag_ = false;  // COUNTFLAG clears on read
      }
      return value;
    }
    case 0x014: return st_load_;
    case 0x018: return systick_value();
    case 0x01C: return kCalib;
    case 0xD00: return scb::kCpuid;
    case 0xD04: return icsr();
    case 0xD08: return n.vtor;
    case 0xD0C: return (scb::kAircrKeyRead << 16) | (n.prigroup << 8);
    case 0xD10: return n.scr;
    case 0xD14: return n.ccr;
    case 0xD24: return shcsr();
    case 0xD28: return n.cfsr;
    case 0xD2C: return n.hfsr;
    case 0xD30: return n.dfsr;
    case 0xD34: return n.mmfar;
    case 0xD38: return n.bfar;
    case 0xD3C: return 0;  // AFSR: nothing implementation-defined
    case 0xDFC: {
      uint32_t value = n.demcr & ~scb::MON_PEND;
      if (m.effective_pending(exc::debugmonitor)) {
        value |= scb::MON_PEND;
      }
      return value;
    }
    default: return unmodelled_read(offset, access);
  }
}

void Scs::write(uint32_t offset, uint32_t value, uint32_t mask, Access access) {
  Nvic &n = nvic();
  Machine &m = machine();
  const auto irq_update = [&](uint32_t word, auto apply) {
    const uint32_t bits = value & mask;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const int irq = static_cast<int>(word * 32 + bit);
      if ((bits & (1u << bit)) != 0 && irq < n.irq_lines) {
        apply(static_cast<size_t>(exc::irq0 + irq));
      }
    }
    m.exception_check_ = true;
    m.deadline_ = 0;
  };

  if (offset >= 0x100 && offset < 0x120) {
    irq_update((offset - 0x100) / 4, [&](size_t e) { n.enabled.set(e); });
    return;
  }
  if (offset >= 0x180 && offset < 0x1A0) {
    irq_update((offset - 0x180) / 4, [&](size_t e) { n.enabled.reset(e); });
    return;
  }
  if (offset >= 0x200 && offset < 0x220) {
    irq_update((offset - 0x200) / 4, [&](size_t e) { n.latch.set(e); });
    return;
  }
  if (offset >= 0x280 && offset < 0x2A0) {
    irq_update((offset - 0x280) / 4, [&](size_t e) {
      n.latch.reset(e);
      m.relatch_line(static_cast<int>(e));  // an asserted line pends it again at once
    });
    return;
  }
  if (offset >= 0x300 && offset < 0x320) {
    return;  // IABR is read-only
  }
  if (offset >= 0x400 && offset < 0x4F0) {
    for (uint32_t i = 0; i < 4; ++i) {
      const int irq = static_cast<int>(offset - 0x400 + i);
      if (((mask >> (8 * i)) & 0xFFu) != 0 && irq < n.irq_lines) {
        n.priority[static_cast<size_t>(exc::irq0 + irq)] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
      }
    }
    m.exception_check_ = true;
    m.deadline_ = 0;
    return;
  }
  if (offset >= 0xD18 && offset < 0xD24) {
    for (uint32_t i = 0; i < 4; ++i) {
      const int e = static_cast<int>(offset - 0xD18 + i) + 4;
      const bool implemented = e == exc::memmanage || e == exc::busfault || e == exc::usagefault ||
                               e == exc::svcall || e == exc::debugmonitor || e == exc::pendsv || e == exc::systick;
      if (((mask >> (8 * i)) & 0xFFu) != 0 && implemented) {
        n.priority[static_cast<size_t>(e)] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
      }
    }
    m.exception_check_ = true;
    m.deadline_ = 0;
    return;
  }
  if ((offset >= 0xD40 && offset < 0xD80) || offset >= 0xFD0 || (offset >= 0xD90 && offset < 0xDBC)) {
    return;  // identification and (absent) MPU registers ignore writes
  }
  switch (offset) {
    case 0x008: actlr_ = merge(actlr_, value, mask) & 7u; return;
    case 0x010: {
      systick_sync();
      const uint32_t next = merge(st_ctrl_, value, mask) & (kCsrEnable | kCsrTickint | kCsrClksource);
      if (next == st_ctrl_) {
        return;
      }
      systick_anchor();
      st_ctrl_ = next;
      st_anchor_tick_ = tick_of(m.cycles());
      systick_schedule();
      return;
    }
    case 0x014:
      systick_anchor();
      st_load_ = merge(st_load_, value, mask) & 0x00FFFFFFu;
      systick_schedule();
      return;
    case 0x018:
      // Any write clears the counter and COUNTFLAG.
      systick_sync();
      st_anchor_value_ = 0;
      st_anchor_tick_ = tick_of(m.cycles());
      st_countflag_ = false;
      systick_schedule();
      return;
    case 0xD04: write_icsr(value & mask); return;
    case 0xD08: n.vtor = merge(n.vtor, value, mask) & 0x3FFFFF80u; return;
    case 0xD0C: write_aircr(value, mask); return;
    case 0xD10:
      n.scr = merge(n.scr, value, mask) & 0x16u;
      if ((n.scr & 4u) != 0) {
        m.warn("scr-sleepdeep", "SCR.SLEEPDEEP set: the chip's Stop/Standby modes are not modelled (WFI sleeps only)");
      }
      return;
    case 0xD14:
      n.ccr = merge(n.ccr, value, mask) & 0x31Bu;
      if ((n.ccr & (scb::UNALIGN_TRP | scb::DIV_0_TRP)) != 0) {
        m.warn("ccr-traps", "CCR.UNALIGN_TRP/DIV_0_TRP set: the bench cannot trap these; accesses and divisions go on");
      }
      return;
    case 0xD24: write_shcsr(merge(shcsr(), value, mask)); return;
    case 0xD28: n.cfsr = clear_by_one(n.cfsr, value, mask); return;
    case 0xD2C: n.hfsr = clear_by_one(n.hfsr, value, mask); return;
    case 0xD30: n.dfsr = clear_by_one(n.dfsr, value, mask); return;
    case 0xD34: n.mmfar = merge(n.mmfar, value, mask); return;
    case 0xD38: n.bfar = merge(n.bfar, value, mask); return;
    case 0xD3C: return;
    case 0xDFC: {
      const uint32_t next = merge(n.demcr, value, mask);
      n.demcr = next & 0x010F07F1u & ~scb::MON_PEND;
      if ((mask & scb::MON_PEND) != 0) {
        if ((next & scb::MON_PEND) != 0) {
          m.pend_exception(exc::debugmonitor);
        } else {
          n.latch.reset(exc::debugmonitor);
        }
      }
      return;
    }
    case 0xF00:
      if ((mask & 0x1FFu) != 0 && (value & 0x1FFu) < static_cast<uint32_t>(n.irq_lines)) {
        m.pend_irq(static_cast<int>(value & 0x1FFu));
      }
      return;
    default: unmodelled_write(offset, access); return;
  }
}

}  // namespace vboard
