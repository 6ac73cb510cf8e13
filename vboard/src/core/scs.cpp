// System Control Space registers: SysTick, NVIC, SCB (ARMv7-M B3.2-B3.4),
// with the Cortex-M3 r1p1 identification an STM32F103 reports.
#include "core/scs.hpp"

#include <algorithm>

#include "core/nvic.hpp"

namespace vboard {

namespace {

namespace csr {
constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16;
}
namespace icsr {
constexpr uint32_t RETTOBASE = 1u << 11, ISRPENDING = 1u << 22, PENDSTCLR = 1u << 25, PENDSTSET = 1u << 26,
                   PENDSVCLR = 1u << 27, PENDSVSET = 1u << 28, NMIPENDSET = 1u << 31;
constexpr unsigned kVectPendingShift = 12;
}  // namespace icsr
namespace aircr {
constexpr uint32_t VECTRESET = 1u << 0, VECTCLRACTIVE = 1u << 1, SYSRESETREQ = 1u << 2, PRIGROUP = 7u << 8;
}
constexpr uint32_t kCalib = 0x00002328u;  // 9000: 1 ms at HCLK/8 = 9 MHz
// Bits 7 to 29 are kept, so a table base is rounded down to 128 bytes: 0x08004044 is stored as
// 0x08004000.
constexpr uint32_t kVtorMask = 0x3FFFFF80u;
// Bits 1, 2 and 4: SLEEPONEXIT, SLEEPDEEP and SEVONPEND.
constexpr uint32_t kScrMask = 0x16u;
// Bits 0, 1, 3, 4, 8 and 9, the six CCR flags named in namespace scb; other bits read back as 0.
constexpr uint32_t kCcrMask = 0x31Bu;
constexpr uint32_t kDemcrMask = 0x010F07F1u;
constexpr uint32_t kDemcrTrcena = 1u << 24;
constexpr uint32_t kActlrMask = 7u;
constexpr uint32_t kPriorityBits = 0xF0u;  // four implemented bits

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
  // True if the bit mirrors the active set, false if it mirrors the pending latch.
  bool active;
};
// The fault enables, bits 16 to 18, are not in this table: they have no exception state behind
// them and live in shcsr_enables.
constexpr ShcsrBit kShcsrBits[] = {
    {0, exc::memmanage, true},  {1, exc::busfault, true},      {3, exc::usagefault, true},
    {7, exc::svcall, true},     {8, exc::debugmonitor, true},  {10, exc::pendsv, true},
    {11, exc::systick, true},   {12, exc::usagefault, false},  {13, exc::memmanage, false},
    {14, exc::busfault, false}, {15, exc::svcall, false},
};

// Kinds for irq_bits(). irq_update() takes its own codes 0 to 3, so the two must not be mixed: 1
// is pending here but clear-enable there.
enum IrqKind { kEnabled, kPending, kActive };

}  // namespace

// The map is built once and holds member pointers, so it carries no device state; the object is
// passed in with each access. Registers with a count share one handler, which finds its element in
// index. A register with both a field and on_write, such as SYST_RVR, has its field stored before
// the handler runs.
const RegisterMap<Scs> &Scs::registers() {
  using S = Scs;
  static const RegisterMap<Scs> map(0x1000, {
      {.name = "ICTR", .offset = 0x004, .on_read = &S::read_ictr, .on_write = &S::ignore},
      {.name = "ACTLR", .offset = 0x008, .rw = kActlrMask, .field = &S::actlr_},
      {.name = "SYST_CSR", .offset = 0x010, .on_read = &S::read_csr, .on_write = &S::write_csr},
      {.name = "SYST_RVR", .offset = 0x014, .field = &S::st_load_, .on_write = &S::write_rvr},
      {.name = "SYST_CVR", .offset = 0x018, .on_read = &S::read_cvr, .on_write = &S::write_cvr},
      {.name = "SYST_CALIB", .offset = 0x01C, .reset = kCalib, .field = &S::calib_, .on_write = &S::ignore},
      {.name = "NVIC_ISER", .offset = 0x100, .on_read = &S::read_iser, .on_write = &S::write_iser, .count = 8},
      {.name = "NVIC_ICER", .offset = 0x180, .on_read = &S::read_iser, .on_write = &S::write_icer, .count = 8},
      {.name = "NVIC_ISPR", .offset = 0x200, .on_read = &S::read_ispr, .on_write = &S::write_ispr, .count = 8},
      {.name = "NVIC_ICPR", .offset = 0x280, .on_read = &S::read_ispr, .on_write = &S::write_icpr, .count = 8},
      {.name = "NVIC_IABR", .offset = 0x300, .on_read = &S::read_iabr, .on_write = &S::ignore, .count = 8},
      {.name = "NVIC_IPR", .offset = 0x400, .on_read = &S::read_ipr, .on_write = &S::write_ipr, .count = 60},
      {.name = "CPUID", .offset = 0xD00, .on_read = &S::read_cpuid, .on_write = &S::ignore},
      {.name = "ICSR", .offset = 0xD04, .on_read = &S::read_icsr, .on_write = &S::write_icsr},
      {.name = "VTOR", .offset = 0xD08, .on_read = &S::read_vtor, .on_write = &S::write_vtor},
      {.name = "AIRCR", .offset = 0xD0C, .on_read = &S::read_aircr, .on_write = &S::write_aircr},
      {.name = "SCR", .offset = 0xD10, .on_read = &S::read_scr, .on_write = &S::write_scr},
      {.name = "CCR", .offset = 0xD14, .on_read = &S::read_ccr, .on_write = &S::write_ccr},
      {.name = "SHPR", .offset = 0xD18, .on_read = &S::read_shpr, .on_write = &S::write_shpr, .count = 3},
      {.name = "SHCSR", .offset = 0xD24, .on_read = &S::read_shcsr, .on_write = &S::write_shcsr},
      {.name = "CFSR", .offset = 0xD28, .on_read = &S::read_cfsr, .on_write = &S::write_cfsr},
      {.name = "HFSR", .offset = 0xD2C, .on_read = &S::read_hfsr, .on_write = &S::write_hfsr},
      {.name = "DFSR", .offset = 0xD30, .on_read = &S::read_dfsr, .on_write = &S::write_dfsr},
      {.name = "MMFAR", .offset = 0xD34, .on_read = &S::read_mmfar, .on_write = &S::write_mmfar},
      {.name = "BFAR", .offset = 0xD38, .on_read = &S::read_bfar, .on_write = &S::write_bfar},
      // Nothing implementation-defined.
      {.name = "AFSR", .offset = 0xD3C, .field = &S::afsr_, .on_write = &S::ignore},
      {.name = "ID", .offset = 0xD40, .on_read = &S::read_id, .on_write = &S::ignore, .count = 13},
      // No MPU on this chip: MPU_TYPE reads 0, the rest RAZ/WI.
      {.name = "MPU", .offset = 0xD90, .on_write = &S::ignore, .count = 11},
      {.name = "DEMCR", .offset = 0xDFC, .on_read = &S::read_demcr, .on_write = &S::write_demcr},
      {.name = "STIR", .offset = 0xF00, .on_write = &S::write_stir},
      {.name = "PID_CID", .offset = 0xFD0, .on_read = &S::read_component_id, .on_write = &S::ignore, .count = 12},
  });
  return map;
}

Scs::Scs(Machine &machine, Core &core, EventQueue &events, Reporter &reporter)
    : Peripheral(machine, "SCS"),
      core_(core),
      events_(events),
      reporter_(reporter),
      st_timer_(events, [this] { systick_wrap(); }) {}

uint32_t Scs::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Scs::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

// The timer goes first, so that a wrap scheduled before the reset cannot fire after it. Exception
// state in the Nvic is not touched here.
void Scs::reset() {
  st_timer_.cancel();
  st_ctrl_ = 0;
  st_countflag_ = false;
  st_anchor_value_ = 0;
  st_anchor_tick_ = 0;
  registers().reset(*this);
}

// Write handler of the read-only registers: the value is dropped without a report.
void Scs::ignore(const RegWrite &) {}

// ---------------------------------------------------------------- SysTick

uint64_t Scs::tick_of(uint64_t cycle) const { return (st_ctrl_ & csr::CLKSOURCE) != 0 ? cycle : cycle / 8; }

// Gives the first cycle of a tick. At HCLK/8, cycle 8007 lies in tick 1000, and tick 1000 starts
// at cycle 8000.
uint64_t Scs::cycle_of_tick(uint64_t tick) const { return (st_ctrl_ & csr::CLKSOURCE) != 0 ? tick : tick * 8; }

// Nothing counts down in the model: the value is worked out from the anchor and the ticks passed
// since. While disabled, the anchor value itself is the frozen count.
uint32_t Scs::systick_value() {
  if ((st_ctrl_ & csr::ENABLE) == 0) {
    return st_anchor_value_;
  }
  // May move the anchor to a later wrap, so the anchor is read after it.
  systick_sync();
  const uint64_t elapsed = tick_of(events_.cycles()) - st_anchor_tick_;
  const uint64_t v0 = st_anchor_value_;
  if (v0 > 0 && elapsed <= v0) {
    return static_cast<uint32_t>(v0 - elapsed);
  }
  // Ticks since the counter first reached 0; an anchor value of 0 means that it stood there at the
  // anchor.
  const uint64_t since_zero = v0 > 0 ? elapsed - v0 : elapsed;
  // With LOAD 0 there is nothing to reload, so the counter stays at 0.
  if (st_load_ == 0 || since_zero == 0) {
    return 0;
  }
  // A period has LOAD + 1 ticks, as the 0 takes one too.
  const uint64_t period = uint64_t{st_load_} + 1;
  const uint64_t r = since_zero % period;
  // With LOAD 9, anchor value 3 and 15 ticks elapsed, 12 ticks have passed since 0, r is 2 and the
  // value is 8: the counter went 0, 9, 8.
  return r == 0 ? 0 : static_cast<uint32_t>(period - r);
}

// Takes the counter's current value as the new anchor (before a change of
// LOAD, clock source or enable).
void Scs::systick_anchor() {
  // The value has to be taken before the tick: it is computed from the old anchor tick. Both still
  // use the clock source and LOAD in force, so callers change those afterwards.
  st_anchor_value_ = systick_value();
  st_anchor_tick_ = tick_of(events_.cycles());
}

// Replaces the timer with one for the next wrap. It has to follow a change of the anchor, LOAD or
// control bits, or the timer would fire for the old settings.
void Scs::systick_schedule() {
  st_timer_.cancel();
  if ((st_ctrl_ & csr::ENABLE) == 0) {
    return;
  }
  uint64_t wrap;
  if (st_anchor_value_ > 0) {
    wrap = st_anchor_tick_ + st_anchor_value_;
  } else if (st_load_ > 0) {
    // The first tick from 0 loads LOAD, and LOAD more bring it back to 0: with LOAD 8999 that is
    // 9000 ticks, or 72000 cycles at HCLK/8.
    wrap = st_anchor_tick_ + st_load_ + 1;
  } else {
    return;  // counting from 0 with LOAD 0 never signals
  }
  st_timer_.start_at(cycle_of_tick(wrap));
}

// The counter went from 1 to 0: COUNTFLAG, and the exception if enabled.
void Scs::systick_wrap() {
  const uint64_t now_tick = tick_of(events_.cycles());
  // The wrap is recomputed from the anchor as systick_schedule() did, not taken as the present
  // tick, because delivery may come late.
  uint64_t wrap = st_anchor_value_ > 0 ? st_anchor_tick_ + st_anchor_value_ : st_anchor_tick_ + st_load_ + 1;
  // With LOAD 9, a wrap due at tick 100 and the present tick 125, two further periods fit and the
  // wrap becomes 120. With LOAD 0 there is a single wrap and no period to add.
  if (st_load_ > 0 && now_tick > wrap) {
    // Several periods passed inside one block: the latest wrap counts.
    wrap += (now_tick - wrap) / (uint64_t{st_load_} + 1) * (uint64_t{st_load_} + 1);
  }
  // Anchoring at the wrap itself keeps late deliveries from adding up to a drift.
  st_anchor_tick_ = wrap;
  st_anchor_value_ = 0;
  // Wraps skipped above are merged: the flag is set and the exception pended once for the lot.
  st_countflag_ = true;
  if ((st_ctrl_ & csr::TICKINT) != 0) {
    core_.pend_exception(exc::systick);
  }
  systick_schedule();
}

// A wrap due before now that the queue has not delivered yet (we are inside
// a block) is delivered first, so that registers read consistently.
void Scs::systick_sync() {
  if (st_timer_.pending() && st_timer_.due() <= events_.cycles()) {
    // Cancelled before the direct call, or the queue would deliver the same wrap a second time.
    st_timer_.cancel();
    systick_wrap();
  }
}

uint32_t Scs::read_csr(const RegRead &r) {
  // An overdue wrap must set COUNTFLAG before the flag is read and cleared, or this read would
  // miss it and a later one report it.
  systick_sync();
  const uint32_t value = st_ctrl_ | (st_countflag_ ? csr::COUNTFLAG : 0u);
  // A debug read leaves the flag alone, so that looking at the register does not take it from the
  // firmware.
  if (r.access != Access::debug) {
    st_countflag_ = false;  // COUNTFLAG clears on read
  }
  return value;
}

void Scs::write_csr(const RegWrite &w) {
  // A wrap already due is handled under the old TICKINT, before the new bits apply.
  systick_sync();
  const uint32_t next = w.merged(st_ctrl_) & (csr::ENABLE | csr::TICKINT | csr::CLKSOURCE);
  // Rewriting the same bits leaves the anchor and the timer as they are.
  if (next == st_ctrl_) {
    return;
  }
  // Freezes the count with the old clock source, before st_ctrl_ changes what a tick is.
  systick_anchor();
  st_ctrl_ = next;
  // The anchor tick is taken again in the new clock's units: cycle 8000 is tick 1000 at HCLK/8 but
  // tick 8000 at HCLK. Keeping the old number would make the elapsed time wrong.
  st_anchor_tick_ = tick_of(events_.cycles());
  systick_schedule();
}

void Scs::write_rvr(const RegWrite &w) {
  // The field took the write already; the counter's anchor is the old LOAD's.
  const uint32_t load = w.merged(w.old) & 0x00FFFFFFu;
  // The old LOAD is put back for the moment, so that the current count and any overdue wrap are
  // worked out with the period they ran under.
  st_load_ = w.old;
  systick_anchor();
  // A running count is not cut short: with LOAD 9 and the counter at 4, writing 99 still gives
  // four ticks to 0, and the reload after that takes 99.
  st_load_ = load;
  systick_schedule();
}

uint32_t Scs::read_cvr(const RegRead &) { return systick_value(); }

void Scs::write_cvr(const RegWrite &) {
  // Any write clears the counter and COUNTFLAG.
  systick_sync();
  st_anchor_value_ = 0;
  st_anchor_tick_ = tick_of(events_.cycles());
  st_countflag_ = false;
  systick_schedule();
}

// ---------------------------------------------------------------- NVIC

uint32_t Scs::irq_bits(unsigned word, int kind) {
  const Nvic &n = nvic();
  uint32_t value = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const int irq = static_cast<int>(word * 32 + bit);
    // Bits beyond the implemented lines stay 0. With 60 lines, word 1 ends at bit 27, which is IRQ
    // 59.
    if (irq >= n.irq_lines) {
      break;
    }
    const int e = exc::irq0 + irq;
    // Enable and active bits come straight from the Nvic, but pending is asked of the core instead
    // of read from the latch.
    const bool set = kind == kEnabled   ? n.enabled.test(static_cast<size_t>(e))
                     : kind == kActive ? n.active.test(static_cast<size_t>(e))
                                       : core_.exception_pending(e);
    value |= set ? 1u << bit : 0u;
  }
  return value;
}

// ICER shares this reader with ISER, and ICPR shares the next with ISPR: the set and clear
// registers are two write views of the same bits.
uint32_t Scs::read_iser(const RegRead &r) { return irq_bits(r.index, kEnabled); }
uint32_t Scs::read_ispr(const RegRead &r) { return irq_bits(r.index, kPending); }
uint32_t Scs::read_iabr(const RegRead &r) { return irq_bits(r.index, kActive); }

// Applies a write of ones to one word of IRQ bits; zeros and lines not implemented change nothing.
// Kind 0 sets enable, 1 clears enable, 2 sets pending and 3 clears pending.
void Scs::irq_update(unsigned word, uint32_t bits, int kind) {
  Nvic &n = nvic();
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const int irq = static_cast<int>(word * 32 + bit);
    if ((bits & (1u << bit)) == 0 || irq >= n.irq_lines) {
      continue;
    }
    const auto e = static_cast<size_t>(exc::irq0 + irq);
    switch (kind) {
      case 0: n.enabled.set(e); break;
      case 1: n.enabled.reset(e); break;
      case 2: core_.pend_exception(static_cast<int>(e)); break;
      default:
        // The latch is cleared before the line is looked at again; the other way round would wipe
        // out the new pending state.
        n.latch.reset(e);
        core_.relatch_line(static_cast<int>(e));  // an asserted line pends it again at once
        break;
    }
  }
  // Requested after the loop, when the whole word has been applied. Enabling needs it too, since
  // the IRQ may already be pending.
  core_.request_exception_check();
}

// Masking turns the bytes not written into zeros, which have no effect in these registers, so byte
// and half-word writes need no merging.
void Scs::write_iser(const RegWrite &w) { irq_update(w.index, w.value & w.mask, 0); }
void Scs::write_icer(const RegWrite &w) { irq_update(w.index, w.value & w.mask, 1); }
void Scs::write_ispr(const RegWrite &w) { irq_update(w.index, w.value & w.mask, 2); }
void Scs::write_icpr(const RegWrite &w) { irq_update(w.index, w.value & w.mask, 3); }

// Four IRQs share a word, lowest in the low byte: index 2, byte 1 is IRQ 9. Bytes past the last
// line read 0.
uint32_t Scs::read_ipr(const RegRead &r) {
  const Nvic &n = nvic();
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const int irq = static_cast<int>(r.index * 4 + i);
    if (irq < n.irq_lines) {
      value |= uint32_t{n.priority[static_cast<size_t>(exc::irq0 + irq)]} << (8 * i);
    }
  }
  return value;
}

void Scs::write_ipr(const RegWrite &w) {
  Nvic &n = nvic();
  for (uint32_t i = 0; i < 4; ++i) {
    const int irq = static_cast<int>(w.index * 4 + i);
    // A byte store changes the priority of its own IRQ and leaves the three neighbours alone.
    if (((w.mask >> (8 * i)) & 0xFFu) != 0 && irq < n.irq_lines) {
      // The low four bits are dropped: writing 0xAB stores 0xA0.
      n.priority[static_cast<size_t>(exc::irq0 + irq)] = static_cast<uint8_t>((w.value >> (8 * i)) & kPriorityBits);
    }
  }
  core_.request_exception_check();
}

void Scs::write_stir(const RegWrite &w) {
  // The field is an IRQ number, not an exception number: 5 pends exception 21. Numbers past the
  // last line are ignored.
  const uint32_t irq = w.value & 0x1FFu;
  if ((w.mask & 0x1FFu) != 0 && irq < static_cast<uint32_t>(nvic().irq_lines)) {
    core_.pend_exception(exc::irq0 + static_cast<int>(irq));
  }
}

// ---------------------------------------------------------------- SCB

uint32_t Scs::read_ictr(const RegRead &) { return static_cast<uint32_t>(nvic().irq_lines + 31) / 32 - 1; }
uint32_t Scs::read_cpuid(const RegRead &) { return scb::kCpuid; }

uint32_t Scs::read_icsr(const RegRead &) {
  const Nvic &n = nvic();
  // The low nine bits are the number of the exception being handled, 0 in Thread mode.
  uint32_t value = core_.reg(Reg::xpsr) & xpsr::IPSR;
  // Set when no exception or a single one is active, that is, when no other is preempted beneath
  // it.
  if (n.active.count() <= 1) {
    value |= icsr::RETTOBASE;
  }
  value |= static_cast<uint32_t>(core_.vect_pending()) << icsr::kVectPendingShift;
  for (int irq = 0; irq < n.irq_lines; ++irq) {
    if (core_.exception_pending(exc::irq0 + irq)) {
      value |= icsr::ISRPENDING;
      break;
    }
  }
  value |= core_.exception_pending(exc::systick) ? icsr::PENDSTSET : 0u;
  value |= core_.exception_pending(exc::pendsv) ? icsr::PENDSVSET : 0u;
  value |= core_.exception_pending(exc::nmi) ? icsr::NMIPENDSET : 0u;
  return value;
}

void Scs::write_icsr(const RegWrite &w) {
  // Zeros do nothing here, so software can write a single bit without reading the register first.
  const uint32_t value = w.value & w.mask;
  if ((value & icsr::NMIPENDSET) != 0) {
    core_.pend_exception(exc::nmi);
  }
  // If set and clear are written together, set wins, here and for SysTick below.
  if ((value & icsr::PENDSVSET) != 0) {
    core_.pend_exception(exc::pendsv);
  } else if ((value & icsr::PENDSVCLR) != 0) {
    nvic().latch.reset(exc::pendsv);
  }
  if ((value & icsr::PENDSTSET) != 0) {
    core_.pend_exception(exc::systick);
  } else if ((value & icsr::PENDSTCLR) != 0) {
    nvic().latch.reset(exc::systick);
  }
}

uint32_t Scs::read_vtor(const RegRead &) { return nvic().vtor; }
void Scs::write_vtor(const RegWrite &w) { nvic().vtor = w.merged(nvic().vtor) & kVtorMask; }

// The key reads back as a different value from the one to be written, so a value read cannot be
// written back unchanged. With prigroup 3 the register reads 0xFA050300.
uint32_t Scs::read_aircr(const RegRead &) { return (scb::kAircrKeyRead << 16) | (nvic().prigroup << 8); }

// The key must arrive in the same access as the fields, so a byte or low half-word write has no
// effect. Writing 0x05FA0300 sets prigroup 3; 0x05FA0004 requests a reset and also sets prigroup
// to 0.
void Scs::write_aircr(const RegWrite &w) {
  // Writes without the key in the upper half-word are ignored.
  if ((w.mask & 0xFFFF0000u) != 0xFFFF0000u || (w.value >> 16) != scb::kAircrKey) {
    return;
  }
  // A write of the upper half-word alone can pass the key test, but it must leave the priority
  // grouping as it is.
  if ((w.mask & aircr::PRIGROUP) != 0) {
    nvic().prigroup = (w.value & aircr::PRIGROUP) >> 8;
    // A new grouping can change which pending exception may preempt.
    core_.request_exception_check();
  }
  if ((w.value & (aircr::VECTRESET | aircr::VECTCLRACTIVE)) != 0 && w.access != Access::debug) {
    // Meant for a debugger with the core halted; from software UNPREDICTABLE.
    core_.break_rule("AIRCR VECTRESET/VECTCLRACTIVE written by software (UNPREDICTABLE outside debug state)");
    // A reset request in the same write is dropped, but the priority grouping above has been
    // stored.
    return;
  }
  if ((w.value & aircr::SYSRESETREQ) != 0) {
    core_.request_system_reset();
  }
}

uint32_t Scs::read_scr(const RegRead &) { return nvic().scr; }

void Scs::write_scr(const RegWrite &w) {
  nvic().scr = w.merged(nvic().scr) & kScrMask;
  // The bit is stored and reads back as written; the warning tells that sleep is no deeper for it.
  if ((nvic().scr & scb::SLEEPDEEP) != 0) {
    reporter_.warn("scr-sleepdeep", "SCR.SLEEPDEEP set: the chip's Stop/Standby modes are not modelled (WFI sleeps only)");
  }
}

uint32_t Scs::read_ccr(const RegRead &) { return nvic().ccr; }

void Scs::write_ccr(const RegWrite &w) {
  nvic().ccr = w.merged(nvic().ccr) & kCcrMask;
  // The core gets the value as stored, with the unimplemented bits removed.
  core_.ccr_written(nvic().ccr);
}

// System handler priorities of exceptions 4..15; only the configurable ones
// are implemented.
uint32_t Scs::read_shpr(const RegRead &r) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // The first byte belongs to exception 4: index 1, byte 3 is exception 11, SVCall, and index 2,
    // byte 3 is 15, SysTick.
    const int e = static_cast<int>(r.index * 4 + i) + 4;
    value |= uint32_t{nvic().priority[static_cast<size_t>(e)]} << (8 * i);
  }
  return value;
}

void Scs::write_shpr(const RegWrite &w) {
  for (uint32_t i = 0; i < 4; ++i) {
    const int e = static_cast<int>(w.index * 4 + i) + 4;
    // Exceptions 7 to 10 and 13 have no priority byte; writes to them are dropped.
    const bool implemented = e == exc::memmanage || e == exc::busfault || e == exc::usagefault ||
                             e == exc::svcall || e == exc::debugmonitor || e == exc::pendsv || e == exc::systick;
    if (((w.mask >> (8 * i)) & 0xFFu) != 0 && implemented) {
      nvic().priority[static_cast<size_t>(e)] = static_cast<uint8_t>((w.value >> (8 * i)) & kPriorityBits);
    }
  }
  core_.request_exception_check();
}

// The register is not stored as such: it is put together from the enables, the active set and the
// latch, so it follows exception entries and returns by itself.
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

uint32_t Scs::read_shcsr(const RegRead &) { return shcsr(); }

void Scs::write_shcsr(const RegWrite &w) {
  // Merging with the current state keeps the bits of bytes not written.
  const uint32_t value = w.merged(shcsr());
  nvic().shcsr_enables = value & (scb::MEMFAULTENA | scb::BUSFAULTENA | scb::USGFAULTENA);
  for (const ShcsrBit &b : kShcsrBits) {
    auto &bits = b.active ? nvic().active : nvic().latch;
    // Zeros count here: a full-word write of 0x00070000 enables the three faults but also clears
    // the active and pended bits of the table. Software that means to change the enables alone has
    // to write back what it read.
    bits.set(static_cast<size_t>(b.exception), (value & (1u << b.bit)) != 0);
  }
  core_.request_exception_check();
}

uint32_t Scs::read_cfsr(const RegRead &) { return nvic().cfsr; }
// The status bits are sticky: writing a one clears a bit and a zero keeps it, so a handler can
// write back the value it read. HFSR and DFSR work alike.
void Scs::write_cfsr(const RegWrite &w) { nvic().cfsr = clear_by_one(nvic().cfsr, w.value, w.mask); }
uint32_t Scs::read_hfsr(const RegRead &) { return nvic().hfsr; }
void Scs::write_hfsr(const RegWrite &w) { nvic().hfsr = clear_by_one(nvic().hfsr, w.value, w.mask); }
uint32_t Scs::read_dfsr(const RegRead &) { return nvic().dfsr; }
void Scs::write_dfsr(const RegWrite &w) { nvic().dfsr = clear_by_one(nvic().dfsr, w.value, w.mask); }
uint32_t Scs::read_mmfar(const RegRead &) { return nvic().mmfar; }
// The fault addresses, here and in BFAR, are plain storage: a write replaces the bytes it covers.
void Scs::write_mmfar(const RegWrite &w) { nvic().mmfar = w.merged(nvic().mmfar); }
uint32_t Scs::read_bfar(const RegRead &) { return nvic().bfar; }
void Scs::write_bfar(const RegWrite &w) { nvic().bfar = w.merged(nvic().bfar); }
// The map's count of 13 equals the table's length and bounds the index; the two must change
// together, as must the 12 of the component IDs.
uint32_t Scs::read_id(const RegRead &r) { return kIdRegs[r.index]; }
uint32_t Scs::read_component_id(const RegRead &r) { return kComponentIds[r.index]; }

uint32_t Scs::read_demcr(const RegRead &) {
  // MON_PEND is not kept in demcr; it is taken from the exception's pending state, so that it
  // drops when the exception is taken.
  uint32_t value = nvic().demcr & ~scb::MON_PEND;
  if (core_.exception_pending(exc::debugmonitor)) {
    value |= scb::MON_PEND;
  }
  return value;
}

void Scs::write_demcr(const RegWrite &w) {
  const uint32_t next = w.merged(nvic().demcr);
  if (((next ^ nvic().demcr) & kDemcrTrcena) != 0) {
    // Called before the new value is stored, so the core still finds the old TRCENA in demcr.
    core_.trace_enable_changing();
  }
  nvic().demcr = next & kDemcrMask & ~scb::MON_PEND;
  // As demcr holds no MON_PEND, the merged value has 0 there when that byte is not written.
  // Without this test, a byte write elsewhere in the register would clear a pending debug monitor
  // exception.
  if ((w.mask & scb::MON_PEND) != 0) {
    if ((next & scb::MON_PEND) != 0) {
      core_.pend_exception(exc::debugmonitor);
    } else {
      nvic().latch.reset(exc::debugmonitor);
    }
  }
}

}  // namespace vboard
