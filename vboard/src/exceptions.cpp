// Exception entry and return, priorities, masking, faults (ARMv7-M B1.5).
// Unicorn runs the code; the bench does what the core's exception logic
// does: stacking, EXC_RETURN, tail-chaining, escalation to HardFault.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core.hpp"
#include "thumb.hpp"
#include "vboard/machine.hpp"

namespace vboard {

namespace {

// Flags that pick which mask registers execution_priority_masked() counts; 0 leaves just the
// priority set by active exceptions.
enum Masks : int { kBasepri = 1, kPrimask = 2, kFaultmask = 4, kAllMasks = 7 };

constexpr uint32_t kXpsrIpsr = 0x1FFu;
constexpr uint32_t kXpsrAlign = 1u << 9;
constexpr uint32_t kXpsrT = 1u << 24;

bool xn_region(uint32_t address) {
  return (address >= 0x40000000u && address < 0x60000000u) || address >= 0xA0000000u;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- priorities

int Machine::exception_priority(int exception) const {
  switch (exception) {
    case 1: return -3;
    case exc::nmi: return -2;
    case exc::hardfault: return -1;
    default: return nvic_->priority[static_cast<size_t>(exception)];
  }
}

// Keeps the bits that decide pre-emption. With PRIGROUP 4 the mask is (2 << 4) - 1 = 0x1F, so 0x70
// and 0x60 both become 0x60 and neither pre-empts the other. The fixed negative priorities pass
// through unmasked, as the 0xFF would turn -1 into a positive number.
int Machine::group_priority(int priority) const {
  if (priority < 0) {
    return priority;
  }
  // PRIGROUP n: bits [n:0] are sub-priority.
  return priority & ~static_cast<int>((2u << nvic_->prigroup) - 1u) & 0xFF;
}

int Machine::execution_priority(bool with_masks) const {
  return execution_priority_masked(with_masks ? kAllMasks : 0);
}

int Machine::execution_priority_masked(int masks) const {
  // 256 is one step less urgent than 255, so with nothing active and no mask set even an exception
  // at 255 can be taken.
  int priority = 256;
  const auto &active = nvic_->active;
  // The minimum over all active exceptions is needed, because an exception keeps its active bit
  // while a more urgent one is nested on top of it.
  for (size_t e = active._Find_first(); e < active.size(); e = active._Find_next(e)) {
    priority = std::min(priority, group_priority(exception_priority(static_cast<int>(e))));
  }
  if ((masks & kBasepri) != 0) {
    const uint32_t basepri = reg(Reg::basepri) & 0xF0u;  // four implemented bits
    if (basepri != 0) {
      priority = std::min(priority, group_priority(static_cast<int>(basepri)));
    }
  }
  if ((masks & kPrimask) != 0 && (reg(Reg::primask) & 1u) != 0) {
    priority = std::min(priority, 0);
  }
  if ((masks & kFaultmask) != 0 && (reg(Reg::faultmask) & 1u) != 0) {
    priority = std::min(priority, -1);
  }
  return priority;
}

// System exceptions without an enable bit here report true. The three configurable faults depend
// on SHCSR bits 16 to 18, and raise_fault() escalates to HardFault when the bit is clear.
bool Machine::exception_enabled(int exception) const {
  switch (exception) {
    case exc::nmi:
    case exc::hardfault:
    case exc::svcall:
    case exc::debugmonitor:
    case exc::pendsv:
    case exc::systick: return true;
    case exc::memmanage: return (nvic_->shcsr_enables & (1u << 16)) != 0;
    case exc::busfault: return (nvic_->shcsr_enables & (1u << 17)) != 0;
    case exc::usagefault: return (nvic_->shcsr_enables & (1u << 18)) != 0;
    default: return exception >= exc::irq0 && exception < nvic_->exceptions() && nvic_->enabled.test(static_cast<size_t>(exception));
  }
}

bool Machine::effective_pending(int exception) const { return nvic_->latch.test(static_cast<size_t>(exception)); }

// A level-sensitive line pends its interrupt whenever it is asserted while
// the interrupt is not active; the pending state then stays until entry or
// ICPR, even if the line drops (ARMv7-M B3.4.1).
void Machine::relatch_line(int exception) {
  // System exceptions give a negative irq and have no line, so exception_return() can pass its
  // number as it is. The active test keeps an asserted line from pending its own running handler
  // again.
  const int irq = exception - exc::irq0;
  if (irq >= 0 && nvic_->line(irq) && !nvic_->active.test(static_cast<size_t>(exception))) {
    nvic_->latch.set(static_cast<size_t>(exception));
    exception_check_ = true;
    deadline_ = 0;
  }
}

// Picks the lowest priority number among pending exceptions, or -1 when none qualifies. The scan
// runs upwards and replaces its choice on a strictly smaller value, so a tie goes to the lower
// exception number. Full priorities are compared: sub-priority orders pending exceptions although
// it does not count for pre-emption.
int Machine::best_pending(bool require_enabled) const {
  const std::bitset<kMaxExceptions> &pending = nvic_->latch;
  int best = -1;
  int best_priority = 0;
  for (size_t e = pending._Find_first(); e < pending.size(); e = pending._Find_next(e)) {
    const int exception = static_cast<int>(e);
    if (exception >= nvic_->exceptions() || (require_enabled && !exception_enabled(exception))) {
      continue;
    }
    const int priority = exception_priority(exception);
    if (best < 0 || priority < best_priority) {
      best = exception;
      best_priority = priority;
    }
  }
  return best;
}

bool Machine::exception_pending(int exception) const {
  return exception > 0 && exception < nvic_->exceptions() && effective_pending(exception);
}

bool Machine::exception_active(int exception) const {
  return exception > 0 && exception < nvic_->exceptions() && nvic_->active.test(static_cast<size_t>(exception));
}

bool Machine::irq_line(int irq) const { return nvic_->line(irq); }

void Machine::pend_exception(int exception) {
  if (exception < exc::nmi || exception >= nvic_->exceptions()) {
    return;
  }
  nvic_->latch.set(static_cast<size_t>(exception));
  exception_check_ = true;
  deadline_ = 0;
}

void Machine::irq_line_changed(int irq, bool level) {
  if (irq < 0 || irq >= 64) {
    return;
  }
  // Several sources can share a line, so levels are counted: with two asserted, one dropping
  // leaves 1. A source must report changes alone, as repeating a level would skew the count.
  auto &count = nvic_->line_sources[static_cast<size_t>(irq)];
  count += level ? 1 : -1;
  relatch_line(exc::irq0 + irq);
}

// ---------------------------------------------------------------- entry

bool Machine::try_take_exception(uint32_t return_address) {
  const int best = best_pending(true);
  if (best < 0) {
    exception_check_ = false;
    return false;
  }
  const int priority = group_priority(exception_priority(best));
  // Strictly less, so an exception in the running one's group waits: execution at 0x60 holds off a
  // pending 0x60 but gives way to 0x40.
  if (priority < execution_priority_masked(kAllMasks)) {
    enter_exception(best, return_address, false, 0);
    exception_check_ = true;
    return true;
  }
  // Held off only by PRIMASK, BASEPRI or FAULTMASK: look again at every
  // block, so that CPSIE or a lower BASEPRI takes it at once.
  exception_check_ = priority < execution_priority_masked(0);
  // When an active handler is what holds the exception off, the flag is now false;
  // exception_return() sets it again as that handler ends.
  return false;
}

void Machine::refresh_mode_flags() {
  // Unicorn caches the CPU mode in its translation flags and does not
  // recompute them when IPSR is written; writing the flags back does.
  uint32_t nzcv = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
}

bool Machine::read_frame(uint32_t address, ExceptionFrame &frame) const {
  uint32_t words[8];
  if (!read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(words), sizeof words))) {
    return false;
  }
  frame = ExceptionFrame{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
  return true;
}

// Stacks the interrupted context, unless tail_chain says a frame is already there, then switches
// to handler mode at the vector. The vector is read first, so a failed read can turn into a
// HardFault before registers or stack change. In a tail-chain, tail_exc_return goes into LR
// unchanged, so the last handler of the chain still returns to the original context.
void Machine::enter_exception(int exception, uint32_t return_address, bool tail_chain, uint32_t tail_exc_return) {
  uint32_t vector = 0;
  const uint32_t vector_address = (nvic_->vtor & 0x3FFFFF80u) + 4u * static_cast<uint32_t>(exception);
  if (!read_memory(vector_address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&vector), 4))) {
    // A vector that cannot be read is a HardFault (VECTTBL), or lockup.
    if (exception == exc::hardfault || exception == exc::nmi) {
      lockup("vector table read at " + hex(vector_address) + " failed", return_address);
      return;
    }
    nvic_->hfsr |= scb::VECTTBL;
    pending_cause_ = "vector table read at " + hex(vector_address) + " failed";
    pending_cause_exact_ = true;
    exception = exc::hardfault;
    read_memory((nvic_->vtor & 0x3FFFFF80u) + 4u * exc::hardfault, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&vector), 4));
  }

  const uint32_t xpsr = reg(Reg::xpsr);
  uint32_t exc_return = tail_exc_return;
  uint32_t frame_address = 0;
  if (!tail_chain) {
    const bool handler_mode = (xpsr & kXpsrIpsr) != 0;
    const uint32_t control = reg(Reg::control);
    const bool on_psp = !handler_mode && (control & 2u) != 0;
    const uint32_t sp = on_psp ? reg(Reg::psp) : reg(Reg::msp);
    // With STKALIGN, a stack pointer at 4 mod 8 gets a padding word, noted in bit 9 of the stacked
    // xPSR. SP 0x20001004 - 32 = 0x20000FE4 becomes 0x20000FE0; on return, 0x20000FE0 + 32 =
    // 0x20001000, and OR-ing in 4 restores 0x20001004.
    const bool align = (nvic_->ccr & scb::STKALIGN) != 0 && (sp & 4u) != 0;
    frame_address = (sp - 32u) & ~(align ? 4u : 0u);
    const uint32_t words[8] = {reg(Reg::r0), reg(Reg::r1), reg(Reg::r2), reg(Reg::r3), reg(Reg::r12),
                               reg(Reg::lr), return_address & ~1u, (xpsr & ~kXpsrAlign) | (align ? kXpsrAlign : 0u)};
    if (!write_memory(frame_address, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(words), sizeof words))) {
      nvic_->cfsr |= scb::STKERR;
      lockup("exception stacking at " + hex(frame_address) + " failed", return_address);
      return;
    }
    // Records the way back for exception_return(): low nibble 1 is handler mode, 9 thread mode on
    // MSP, D thread mode on PSP.
    exc_return = handler_mode ? 0xFFFFFFF1u : on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u;
    if (on_psp) {
      set_reg(Reg::psp, frame_address);
      set_reg(Reg::control, control & ~2u);  // in thread mode, so the stacks swap
    } else {
      set_reg(Reg::msp, frame_address);
      if (frame_address < lowest_msp_ && frame_address >= kRamBase) {
        lowest_msp_ = frame_address;
      }
    }
  } else {
    // Nothing is stacked, so this finds the frame left by the first entry; it is needed for the
    // report in check_halting_handler().
    frame_address = (exc_return & 0xFu) == 0xDu ? reg(Reg::psp) : reg(Reg::msp);
  }

  // Handler mode: IPSR = exception, IT state cleared, T from the vector.
  set_reg(Reg::xpsr, (xpsr & 0xF8000000u) | ((vector & 1u) != 0 ? kXpsrT : 0u) | static_cast<uint32_t>(exception));
  refresh_mode_flags();
  set_reg(Reg::lr, exc_return);
  set_reg(Reg::pc, vector);  // bit 0 is the T bit, as for BX
  // Moving from pending to active lets the same exception be pended again while its handler runs,
  // to be taken after the return.
  nvic_->active.set(static_cast<size_t>(exception));
  nvic_->latch.reset(static_cast<size_t>(exception));
  event_register_ = true;
  sleeping_ = false;
  ++exceptions_taken_;
  tail_chains_ += tail_chain ? 1 : 0;

  // Applies to fresh main-stack frames: a tail-chain stacks nothing, and nibble D means the
  // process stack. The frame is already written, so the report can read it back, and the early
  // return makes the overflow the reported fault even if the handler is a halting one. A limit of
  // 0 turns the check off.
  if (stack_limit_ != 0 && !tail_chain && frame_address < stack_limit_ && frame_address >= kRamBase &&
      (exc_return & 0xFu) != 0xDu) {
    Fault f;
    f.handler = "StackOverflow";
    f.exception = exception;
    read_frame(frame_address, f.frame);
    f.pc = f.frame.pc;
    f.lr = f.frame.lr;
    f.frame_address = frame_address;
    f.exc_return = exc_return;
    f.cause = "exception frame at " + hex(frame_address) + " below the main stack's region (" + hex(stack_limit_) + ")";
    halt(std::move(f));
    return;
  }
  check_halting_handler(exception, vector, frame_address, exc_return);
  // The cause belongs to this entry alone; left in place, it would be blamed for a later,
  // unrelated exception that reaches a halting handler.
  pending_cause_.clear();
  pending_cause_exact_ = true;
}

// Stops the run if the handler just entered is listed in halting_, keyed by address without the
// Thumb bit. PC and LR come from the stacked frame, as the live registers already belong to the
// handler.
void Machine::check_halting_handler(int exception, uint32_t handler, uint32_t frame_address, uint32_t exc_return) {
  auto it = halting_.find(handler & ~1u);
  if (it == halting_.end()) {
    return;
  }
  Fault f;
  f.handler = it->second;
  f.exception = exception;
  read_frame(frame_address, f.frame);
  f.pc = f.frame.pc;
  f.lr = f.frame.lr;
  f.pc_exact = pending_cause_exact_;
  f.frame_address = frame_address;
  f.exc_return = exc_return;
  f.cfsr = nvic_->cfsr;
  f.hfsr = nvic_->hfsr;
  f.bfar = nvic_->bfar;
  f.mmfar = nvic_->mmfar;
  f.cause = pending_cause_;
  if (f.cause.empty()) {
    f.cause = exception >= exc::irq0 ? "interrupt " + std::to_string(exception - exc::irq0) + " has no handler"
                                     : "exception " + std::to_string(exception) + " entered";
  }
  halt(std::move(f));
}

void Machine::lockup(std::string cause, uint32_t pc) {
  Fault f;
  f.handler = "Lockup";
  f.pc = pc;
  f.lr = reg(Reg::lr);
  f.cfsr = nvic_->cfsr;
  f.hfsr = nvic_->hfsr;
  f.bfar = nvic_->bfar;
  f.cause = std::move(cause);
  halt(std::move(f));
}

// Enters the fault at once instead of latching it, so callers set the status bits first for the
// report to copy. return_address is what gets stacked; pc_exact tells whether the caller could pin
// down the instruction.
void Machine::raise_fault(int exception, uint32_t return_address, bool pc_exact, std::string cause) {
  pending_cause_ = std::move(cause);
  pending_cause_exact_ = pc_exact;
  const int current = execution_priority_masked(kAllMasks);
  int target = exception;
  // To be taken as itself, a fault must be enabled and strictly more urgent than current
  // execution. A BusFault at priority 0 with PRIMASK set compares 0 >= 0 and becomes a forced
  // HardFault.
  if (exception != exc::hardfault &&
      (!exception_enabled(exception) || group_priority(exception_priority(exception)) >= current)) {
    // Disabled, or not urgent enough to pre-empt: escalated.
    target = exc::hardfault;
    nvic_->hfsr |= scb::FORCED;
  }
  // In HardFault or NMI, or with FAULTMASK set, current is -1 or lower, and a HardFault could not
  // pre-empt either.
  if (target == exc::hardfault && current <= -1) {
    lockup(pending_cause_.empty() ? "fault at HardFault or NMI priority" : pending_cause_, return_address);
    return;
  }
  enter_exception(target, return_address, false, 0);
}

// ---------------------------------------------------------------- return

void Machine::exception_return(uint32_t exc_return) {
  // The order is: validate, deactivate, try a tail-chain, unstack. A tail-chain has to follow
  // deactivation, or the ending handler's own priority would still hold off its successor, and has
  // to precede unstacking, because it reuses the frame.
  const uint32_t xpsr = reg(Reg::xpsr);
  const int exception = static_cast<int>(xpsr & kXpsrIpsr);
  const uint32_t kind = exc_return & 0xFu;
  const auto invpc = [&](const std::string &why) {
    nvic_->cfsr |= scb::INVPC;
    raise_fault(exc::usagefault, exc_return, true, "exception return " + hex(exc_return) + ": " + why);
  };
  // Bits 27 to 4 must be ones and the low nibble 1, 9 or D, so the extended-frame value 0xFFFFFFE9
  // is refused.
  if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 0x1u && kind != 0x9u && kind != 0xDu)) {
    invpc("not a valid EXC_RETURN");
    return;
  }
  if (exception == 0 || !nvic_->active.test(static_cast<size_t>(exception))) {
    invpc("exception " + std::to_string(exception) + " is not active");
    return;
  }
  const bool to_thread = kind != 0x1u;
  // The count includes the exception now returning, so 1 means it is the last and must go to
  // thread mode; with more active, thread mode needs NONBASETHRDENA.
  const size_t nested = nvic_->active.count();
  if (to_thread && nested > 1 && (nvic_->ccr & scb::NONBASETHRDENA) == 0) {
    invpc("return to thread mode with other exceptions active");
    return;
  }
  if (!to_thread && nested == 1) {
    invpc("return to handler mode with no other exception active");
    return;
  }

  nvic_->active.reset(static_cast<size_t>(exception));
  relatch_line(exception);  // a line still asserted pends its interrupt again
  // This has to precede the priority comparison below, which would otherwise still see FAULTMASK's
  // -1 and hold off the tail-chain.
  if (exception != exc::nmi) {
    set_reg(Reg::faultmask, 0);
  }
  event_register_ = true;
  exception_check_ = true;
  deadline_ = 0;

  // Tail-chain: a pending exception that would pre-empt the context we are
  // returning to is entered straight away on the same frame.
  const int best = best_pending(true);
  if (best >= 0 && group_priority(exception_priority(best)) < execution_priority_masked(kAllMasks)) {
    enter_exception(best, 0, true, exc_return);
    return;
  }

  const bool to_psp = kind == 0xDu;
  uint32_t sp = to_psp ? reg(Reg::psp) : reg(Reg::msp);
  ExceptionFrame frame;
  if (!read_frame(sp, frame)) {
    nvic_->cfsr |= scb::UNSTKERR;
    lockup("exception unstacking at " + hex(sp) + " failed", exc_return);
    return;
  }
  sp = (sp + 32u) | (((frame.xpsr & kXpsrAlign) != 0 && (nvic_->ccr & scb::STKALIGN) != 0) ? 4u : 0u);
  const uint32_t new_xpsr = frame.xpsr & ~kXpsrAlign;
  // The stacked IPSR must be 0 for thread mode and non-zero for handler mode. The active bit
  // cleared above is put back before the UsageFault is raised.
  if (to_thread != ((new_xpsr & kXpsrIpsr) == 0)) {
    nvic_->active.set(static_cast<size_t>(exception));
    invpc("stacked IPSR does not match the return mode");
    return;
  }
  set_reg(Reg::xpsr, new_xpsr);
  refresh_mode_flags();
  if (to_thread) {
    // Follows the xPSR write, so the core is already in thread mode when the stack is selected. A
    // return to handler mode leaves CONTROL alone and stays on MSP.
    set_reg(Reg::control, (reg(Reg::control) & ~2u) | (to_psp ? 2u : 0u));
  }
  set_reg(to_psp ? Reg::psp : Reg::msp, sp);
  set_reg(Reg::r0, frame.r0);
  set_reg(Reg::r1, frame.r1);
  set_reg(Reg::r2, frame.r2);
  set_reg(Reg::r3, frame.r3);
  set_reg(Reg::r12, frame.r12);
  set_reg(Reg::lr, frame.lr);
  set_reg(Reg::pc, (frame.pc & ~1u) | ((new_xpsr >> 24) & 1u));
  // The context is already unstacked here, so waking resumes in thread mode right after the
  // interrupted instruction stream.
  if (to_thread && (nvic_->scr & scb::SLEEPONEXIT) != 0) {
    sleeping_ = true;
    stop_emulation();
  }
}

// ---------------------------------------------------------------- CPU events

void Machine::hook_intr(uc_struct *, uint32_t intno, void *user) {
  auto &m = *static_cast<Machine *>(user);
  const uint32_t pc = m.reg(Reg::pc);
  auto &nvic = *m.nvic_;
  switch (intno) {
    case 8:  // exception return: PC holds EXC_RETURN without bit 0
      m.exception_return(pc | 1u);
      break;
    case 2:  // SVC; PC is past the instruction
      // SVC takes the fault path too, so one made where SVCall cannot pre-empt becomes a
      // HardFault.
      m.raise_fault(exc::svcall, pc, true, "");
      break;
    case 7:  // BKPT with no debugger attached
      if ((nvic.demcr & scb::MON_EN) != 0) {
        nvic.dfsr |= 1u << 1;
        m.raise_fault(exc::debugmonitor, pc, true, "breakpoint instruction at " + hex(pc));
      } else {
        nvic.hfsr |= scb::DEBUGEVT;
        m.raise_fault(exc::hardfault, pc, true, "breakpoint instruction at " + hex(pc));
      }
      break;
    case 1:
      nvic.cfsr |= scb::UNDEFINSTR;
      m.raise_fault(exc::usagefault, pc, true, "undefined instruction at " + hex(pc));
      break;
    case 3:  // instruction fetch from an execute-never region
      m.fetch_fault(pc);
      break;
    case 4:
      nvic.cfsr |= scb::PRECISERR;
      // The instruction is not known here, so the current block's address is used and marked
      // inexact.
      m.raise_fault(exc::busfault, m.current_block_, false, "data abort near " + hex(m.current_block_));
      break;
    case 17:
      nvic.cfsr |= scb::NOCP;
      m.raise_fault(exc::usagefault, pc, true, "coprocessor instruction at " + hex(pc));
      break;
    case 18:
      nvic.cfsr |= scb::INVSTATE;
      m.raise_fault(exc::usagefault, pc, true, "execution in ARM state at " + hex(pc));
      break;
    case 22:
      nvic.cfsr |= scb::UNALIGNED;
      m.raise_fault(exc::usagefault, pc, true, "unaligned access at " + hex(pc));
      break;
    case 23:
      nvic.cfsr |= scb::DIVBYZERO;
      m.raise_fault(exc::usagefault, pc, true, "division by zero at " + hex(pc));
      break;
    default:
      m.lockup("CPU exception " + std::to_string(intno) + " the bench does not know", pc);
      break;
  }
  // Without this stop, Unicorn would go on executing after a halt or a sleep.
  if (m.fault_ || m.sleeping_) {
    m.stop_emulation();
  }
}

void Machine::fetch_fault(uint32_t pc) {
  if (xn_region(pc)) {
    nvic_->cfsr |= scb::IACCVIOL;
    raise_fault(exc::memmanage, pc, true, "instruction fetch from execute-never address " + hex(pc));
  } else {
    nvic_->cfsr |= scb::IBUSERR;
    raise_fault(exc::busfault, pc, true, "instruction fetch from unmapped address " + hex(pc));
  }
}

bool Machine::hook_unmapped(uc_struct *, int type, uint64_t address, int size, int64_t, void *user) {
  auto &m = *static_cast<Machine *>(user);
  // Returning false makes Unicorn stop with an error code that lacks the address, so it is kept
  // here for handle_cpu_error().
  m.bad_access_ = {static_cast<uint32_t>(address), static_cast<uint32_t>(size), type};
  return false;
}

bool Machine::hook_invalid_insn(uc_struct *, void *) { return false; }

void Machine::handle_cpu_error(int err) {
  const uint32_t pc = reg(Reg::pc);
  const auto [address, size, type] = bad_access_;
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      // Unicorn leaves PC at the block's start; find the instruction.
      bool unique = false;
      const auto at = thumb::faulting_instruction(*this, current_block_, address, write, unique, current_block_size_);
      // Falls back to the block's start when no instruction is found; the PC counts as exact when
      // one is found and it is unique.
      const uint32_t fault_pc = at ? *at : current_block_;
      const bool exact = at.has_value() && unique;
      std::string what = write ? "write to " : "read of ";
      what += (err == UC_ERR_WRITE_PROT ? "read-only address " : "unmapped address ") + hex(address) + " at " +
              hex(fault_pc);
      if (write) {
        // Stores are buffered: an imprecise fault, stacked PC after it.
        nvic_->cfsr |= scb::IMPRECISERR;
        // The first halfword gives the store's length: a 16-bit store at 0x08000100 stacks
        // 0x08000102, a 32-bit one 0x08000104.
        uint16_t hw = 0;
        read_memory(fault_pc, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw), 2));
        raise_fault(exc::busfault, fault_pc + (thumb::is_32bit(hw) ? 4u : 2u), exact, what);
      } else {
        nvic_->cfsr |= scb::PRECISERR | scb::BFARVALID;
        nvic_->bfar = address;
        raise_fault(exc::busfault, fault_pc, exact, what);
      }
      break;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      fetch_fault(pc);
      break;
    case UC_ERR_INSN_INVALID: {
      // Hints arrive here as invalid instructions with PC already past them, so the preceding
      // instruction is decoded before an undefined instruction is reported.
      const thumb::Hint hint = thumb::hint_before(*this, pc);
      if (hint == thumb::Hint::wfe) {
        // WFE: sleep unless the event register is set.
        if (event_register_) {
          // A recorded event is used up and WFE falls through; the next WFE sleeps unless another
          // event has come in.
          event_register_ = false;
        } else {
          sleeping_ = true;
        }
      } else if (hint == thumb::Hint::yield || hint == thumb::Hint::sev) {
        event_register_ = event_register_ || hint == thumb::Hint::sev;
      } else if ((reg(Reg::xpsr) & kXpsrT) == 0) {
        nvic_->cfsr |= scb::INVSTATE;
        raise_fault(exc::usagefault, pc, true, "execution in ARM state at " + hex(pc));
      } else {
        nvic_->cfsr |= scb::UNDEFINSTR;
        raise_fault(exc::usagefault, pc, true, "undefined instruction at " + hex(pc));
      }
      break;
    }
    case UC_ERR_EXCEPTION:
      nvic_->cfsr |= scb::INVSTATE;
      raise_fault(exc::usagefault, pc, true, "invalid state at " + hex(pc));
      break;
    default:
      lockup(std::string("emulator error: ") + uc_strerror(static_cast<uc_err>(err)), pc);
      break;
  }
}

}  // namespace vboard
