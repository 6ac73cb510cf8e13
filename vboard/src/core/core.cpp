// Exception entry and return, priorities, masking, faults (ARMv7-M B1.5).
// Unicorn runs the code; the core does what the processor's exception
// logic does: stacking, EXC_RETURN, tail-chaining, escalation to HardFault.
#include "vboard/core/core.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cycle_meter.hpp"
#include "core/nvic.hpp"
#include "core/qemu_exceptions.hpp"
#include "core/strict.hpp"
#include "core/thumb.hpp"
#include "core/timing.hpp"
#include "vboard/bus/bus.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/record/reporter.hpp"
#include "vboard/timeline.hpp"

namespace vboard {

namespace {

// Bits that say which mask registers execution_priority_masked takes into account. Passing 0
// leaves just the active exceptions, which is how try_take_exception tells a masked exception from
// one held off by a running handler.
enum Masks : int { kBasepri = 1, kPrimask = 2, kFaultmask = 4, kAllMasks = 7 };

// True for 0x40000000 to 0x5FFFFFFF and from 0xA0000000 up. fetch_fault uses this to choose
// between MemManage and BusFault, so 0x60000000 to 0x9FFFFFFF counts as executable here.
bool xn_region(uint32_t address) {
  return (address >= 0x40000000u && address < 0x60000000u) || address >= 0xA0000000u;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// The references are kept, not copied, so the CPU, bus, queue, timeline and reporter must outlive
// the core.
Core::Core(const BoardInfo &info, Cpu &cpu, Bus &bus, EventQueue &events, Timeline &timeline, Reporter &reporter)
    : info_(info),
      cpu_(cpu),
      bus_(bus),
      events_(events),
      timeline_(timeline),
      reporter_(reporter),
      nvic_(std::make_unique<Nvic>()),
      meter_(std::make_unique<CycleMeter>()),
      strict_(std::make_unique<Strict>(cpu, bus, *this)) {
  nvic_->irq_lines = info.irq_lines;
}

Core::~Core() = default;

// ---------------------------------------------------------------- reset

void Core::reset() {
  // Clears the exception logic and the sleep and fault state but writes no CPU register. start()
  // loads those from the vector table and pends the lines that are still held.
  nvic_->reset();
  fault_.reset();  // a debugger's reset brings a halted board back
  pending_cause_.clear();
  pending_cause_exact_ = true;
  sleeping_ = false;
  waiting_for_event_ = false;
  event_register_ = false;
  exception_check_ = false;
  deferred_.reset();
  meter_->restart();
  strict_->clear_monitor();
}

// ---------------------------------------------------------------- time, flash, checks

void Core::set_timing(TimingModel model) {
  timing_ = model;
  // The exact flag is what makes exception entry and return advance the event queue; in other
  // timing models they take no time.
  meter_->exact = model == TimingModel::cycles;
}

void Core::set_flash_acr(uint32_t acr) { meter_->set_flash_mode(timing::flash_mode(acr)); }

void Core::set_flash_unreliable(std::string cause) {
  // An empty cause clears the condition quietly. Only a real cause asks the run loop for
  // attention.
  flash_unreliable_ = std::move(cause);
  if (!flash_unreliable_.empty()) {
    events_.attention();
  }
}

uint32_t Core::ccr() const { return nvic_->ccr; }
uint32_t Core::demcr() const { return nvic_->demcr; }

void Core::trace_enable_changing() {
  for (const auto &listener : trace_listeners_) {
    listener();
  }
}

void Core::ccr_written(uint32_t ccr) {
  // The strict checks decide whether the new CCR value affects code already translated. If so,
  // this only leaves a flag and asks for attention; nothing is retranslated from inside the
  // register write.
  if (strict_->traps_written(ccr)) {
    retranslate_ = true;
    events_.attention();
  }
}

void Core::usage_fault(uint32_t cfsr, uint32_t pc, std::string cause) {
  // The status bits go in before the fault is raised, because a lockup or a halting handler copies
  // CFSR into its report during raise_fault.
  nvic_->cfsr |= cfsr;
  raise_fault(exc::usagefault, pc, true, std::move(cause));
  // fault_ is set here when the fault ended in a lockup or in a halting handler. An ordinary
  // handler entry leaves it empty and the CPU keeps running.
  if (fault_) {
    cpu_.stop();
  }
}

void Core::start() {
  for (int irq = 0; irq < nvic_->irq_lines; ++irq) {
    relatch_line(exc::irq0 + irq);  // a line a model still holds pends at once
  }
  // Core registers as after reset: MSP and PC from the vector table at 0.
  const uint32_t sp = read_word_or_zero(0);
  const uint32_t pc = read_word_or_zero(4);
  for (int r = 0; r <= 12; ++r) {
    set_reg(static_cast<Reg>(r), 0);
  }
  // CONTROL and the xPSR are settled before the stack pointers are written, so by then the
  // processor is in thread mode on the main stack.
  set_reg(Reg::control, 0);
  set_reg(Reg::primask, 0);
  set_reg(Reg::basepri, 0);
  set_reg(Reg::faultmask, 0);
  // Bit 0 of the reset vector becomes the T bit, bit 24 of the xPSR: a vector of 0x08000101 gives
  // 0x01000000.
  set_reg(Reg::xpsr, (pc & 1u) << 24);
  cpu_.refresh_mode_flags();
  set_reg(Reg::msp, sp & ~3u);
  // Only a start with no stack top known yet takes it from the vector table. A later start keeps
  // both the top and the lowest MSP seen so far.
  if (stack_top_ == 0) {
    stack_top_ = lowest_msp_ = sp & ~3u;
  }
  set_reg(Reg::psp, 0);
  set_reg(Reg::lr, 0xFFFFFFFFu);
  set_reg(Reg::pc, pc);
  // Checked after the registers are loaded, so the lockup report reads the reset value of LR and
  // not one from an earlier run.
  if ((pc & 1u) == 0) {
    lockup("reset vector without the Thumb bit", pc);
  }
}

void Core::request_system_reset() {
  if (system_reset_) {
    system_reset_();
  }
}

uint32_t Core::read_word_or_zero(uint32_t address) const {
  // The result of the read is ignored: a read that fails without writing anything leaves this
  // zero.
  uint32_t value = 0;
  bus_.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&value), 4));
  return value;
}

// ---------------------------------------------------------------- priorities

int Core::exception_priority(int exception) const {
  // Lower numbers are more urgent. The three fixed priorities are negative so that they beat every
  // configurable one, of which 0 is the most urgent.
  switch (exception) {
    case exc::reset: return -3;
    case exc::nmi: return -2;
    case exc::hardfault: return -1;
    default: return nvic_->priority[static_cast<size_t>(exception)];
  }
}

int Core::group_priority(int priority) const {
  // Fixed priorities have no sub-priority, and the mask below would strip their sign.
  if (priority < 0) {
    return priority;
  }
  // PRIGROUP n: bits [n:0] are sub-priority.
  return priority & ~static_cast<int>((2u << nvic_->prigroup) - 1u) & 0xFF;
}

int Core::execution_priority_masked(int masks) const {
  // 256 is one step less urgent than the lowest configurable priority, so with nothing active and
  // no mask even priority 255 can be taken. From there the result only gets more urgent: an active
  // interrupt at 0x40 with BASEPRI at 0x20 gives 0x20.
  int priority = 256;
  const auto &active = nvic_->active;
  for (size_t e = active._Find_first(); e < active.size(); e = active._Find_next(e)) {
    priority = std::min(priority, group_priority(exception_priority(static_cast<int>(e))));
  }
  if ((masks & kBasepri) != 0) {
    const uint32_t basepri = reg(Reg::basepri) & 0xF0u;  // four implemented bits
    // BASEPRI 0 means no masking. Taken as a priority, it would block every configurable
    // exception.
    if (basepri != 0) {
      priority = std::min(priority, group_priority(static_cast<int>(basepri)));
    }
  }
  // PRIMASK raises the priority to 0, which still lets HardFault and NMI in. FAULTMASK below
  // raises it to -1, which leaves NMI alone.
  if ((masks & kPrimask) != 0 && (reg(Reg::primask) & 1u) != 0) {
    priority = std::min(priority, 0);
  }
  if ((masks & kFaultmask) != 0 && (reg(Reg::faultmask) & 1u) != 0) {
    priority = std::min(priority, -1);
  }
  return priority;
}

bool Core::exception_enabled(int exception) const {
  switch (exception) {
    case exc::nmi:
    case exc::hardfault:
    case exc::svcall:
    case exc::debugmonitor:
    case exc::pendsv:
    case exc::systick: return true;
    case exc::memmanage: return (nvic_->shcsr_enables & scb::MEMFAULTENA) != 0;
    case exc::busfault: return (nvic_->shcsr_enables & scb::BUSFAULTENA) != 0;
    case exc::usagefault: return (nvic_->shcsr_enables & scb::USGFAULTENA) != 0;
    default:
      // Reset and the reserved numbers below the first interrupt end up here and count as
      // disabled. The range is tested first because std::bitset::test throws on an index outside
      // the set.
      return exception >= exc::irq0 && exception < nvic_->exceptions() &&
             nvic_->enabled.test(static_cast<size_t>(exception));
  }
}

// A level-sensitive line pends its interrupt whenever it is asserted while
// the interrupt is not active; the pending state then stays until entry or
// ICPR, even if the line drops (ARMv7-M B3.4.1).
void Core::relatch_line(int exception) {
  // Negative for a system exception, which has no line, so exception_return can call this for
  // whatever exception it ends.
  const int irq = exception - exc::irq0;
  if (irq >= 0 && nvic_->line(irq) && !nvic_->active.test(static_cast<size_t>(exception))) {
    // Read before the bit is set: pended() needs to know whether the exception is newly pending.
    const bool was = nvic_->latch.test(static_cast<size_t>(exception));
    nvic_->latch.set(static_cast<size_t>(exception));
    pended(exception, was);
    request_exception_check();
  }
}

// SCR.SEVONPEND: an exception entering the pending state is a WFE wake-up
// event, enabled or not, masked or not (ARMv7-M B1.5.18).
void Core::pended(int exception, bool was_pending) {
  (void)exception;
  // An exception that was already pending gives no new event, so repeated pending does not wake a
  // later WFE again.
  if (!was_pending && (nvic_->scr & scb::SEVONPEND) != 0) {
    event_register_ = true;
  }
}

// Picks the pending exception with the lowest priority number, sub-priority included. The scan
// goes up through the exception numbers and replaces the best only on a strictly lower value, so
// on a tie the lower number wins: 16 before 17 when both are at 0x40. Returns -1 when there is
// none. Whether the winner may pre-empt is left to the callers, which compare its group priority.
int Core::best_pending(bool require_enabled) const {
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

bool Core::exception_pending(int exception) const {
  // Number 0 stands for thread mode and is not an exception. The range check also keeps the bitset
  // access within bounds.
  return exception > 0 && exception < nvic_->exceptions() && nvic_->latch.test(static_cast<size_t>(exception));
}

bool Core::exception_active(int exception) const {
  return exception > 0 && exception < nvic_->exceptions() && nvic_->active.test(static_cast<size_t>(exception));
}

bool Core::irq_line(int irq) const { return nvic_->line(irq); }

void Core::request_exception_check() {
  // The flag says that priorities must be looked at again; the attention call brings the run loop
  // round to do it. No exception is entered from here, so this can be used from inside a register
  // write.
  exception_check_ = true;
  events_.attention();
}

void Core::pend_exception(int exception) {
  // Reset and number 0 cannot be pended, and numbers beyond the implemented interrupts are
  // ignored.
  if (exception < exc::nmi || exception >= nvic_->exceptions()) {
    return;
  }
  const bool was = nvic_->latch.test(static_cast<size_t>(exception));
  nvic_->latch.set(static_cast<size_t>(exception));
  pended(exception, was);
  request_exception_check();
}

// A line that rises while its interrupt is active makes it pending again
// (active and pending: a pulse during the handler is not lost); a line
// that stays asserted pends it once more when the handler returns
// (relatch_line), as the NVIC's level and pulse rules say (ARMv7-M B3.4.1,
// Cortex-M3 TRM "Level versus pulse interrupts").
void Core::drive_irq_line(int irq, bool level) {
  if (irq < 0 || irq >= 64) {
    return;
  }
  // Several sources can share one line, so asserted sources are counted. With two holding it, one
  // letting go leaves a count of 1 and the line stays high. The count is right only if each source
  // reports changes and not repeated levels, which IrqSource::set takes care of.
  auto &count = nvic_->line_sources[static_cast<size_t>(irq)];
  const bool was_asserted = count > 0;
  count += level ? 1 : -1;
  const int exception = exc::irq0 + irq;
  // relatch_line ignores an active interrupt, so a rise during the handler has to be pended
  // directly here.
  if (!was_asserted && count > 0 && exception < nvic_->exceptions() &&
      nvic_->active.test(static_cast<size_t>(exception))) {
    pend_exception(exception);
    return;
  }
  relatch_line(exception);
}

void IrqSource::set(bool level) {
  // Passing on a repeated level would count this source twice, and the line would stay asserted
  // after the source let go.
  if (level == level_) {
    return;
  }
  level_ = level;
  core_.drive_irq_line(irq_, level);
}

bool Core::wake_pending() const {
  if (waiting_for_event_ && event_register_) {
    return true;
  }
  const int best = best_pending(true);
  // Without a WFE, PRIMASK is left out, so an interrupt it masks still ends the sleep, though it
  // is not taken. With PRIMASK set and an interrupt at 0x40 pending, the limit is 256 and the core
  // wakes; under WFE the limit is 0 and it sleeps on until an event comes.
  const int masks = waiting_for_event_ ? kAllMasks : kBasepri | kFaultmask;
  return best >= 0 && group_priority(exception_priority(best)) < execution_priority_masked(masks);
}

int Core::vect_pending() const {
  const int best = best_pending(true);
  if (best < 0) {
    return 0;
  }
  // The boosts of BASEPRI and FAULTMASK alone, without the active exceptions.
  int boost = 256;
  const uint32_t basepri = reg(Reg::basepri) & 0xF0u;
  if (basepri != 0) {
    boost = group_priority(static_cast<int>(basepri));
  }
  // FAULTMASK is at least as strong as any BASEPRI, so it replaces the boost. Only a pending NMI
  // at -2 is then below it.
  if ((reg(Reg::faultmask) & 1u) != 0) {
    boost = -1;
  }
  return group_priority(exception_priority(best)) < boost ? best : 0;
}

// ---------------------------------------------------------------- entry

bool Core::try_take_exception(uint32_t return_address) {
  // Enters the best pending exception if its group priority beats the current one. return_address
  // is the PC to stack, so it must be where the interrupted code should resume.
  const int best = best_pending(true);
  if (best < 0) {
    exception_check_ = false;
    return false;
  }
  const int priority = group_priority(exception_priority(best));
  if (priority < execution_priority_masked(kAllMasks)) {
    enter_exception(best, return_address, false, 0);
    // Another exception may still be pending, possibly with a more urgent group priority than the
    // one just entered, so the check stays requested.
    exception_check_ = true;
    return true;
  }
  // Held off only by PRIMASK, BASEPRI or FAULTMASK: look again at every
  // block, so that CPSIE or a lower BASEPRI takes it at once.
  exception_check_ = priority < execution_priority_masked(0);
  // When an active exception holds this one off, the flag is now false and blocks run without a
  // check. exception_return asks for a new one when that handler ends.
  return false;
}

// The word order must match the array that enter_exception writes: r0 to r3, r12, LR, PC, xPSR. On
// a failed read the caller's frame is left as it was.
bool Core::read_frame(uint32_t address, ExceptionFrame &frame) const {
  uint32_t words[8];
  if (!bus_.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(words), sizeof words))) {
    return false;
  }
  frame = ExceptionFrame{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
  return true;
}

// The vector table must be naturally aligned to a power of two that holds
// every exception the NVIC supports, 128 bytes at least (ARMv7-M B1.5.3):
// silicon forms the vector's address from VTOR's upper bits and the
// exception number, so a table placed otherwise gives some exceptions
// vectors from outside it.
uint32_t Core::vector_table_alignment() const {
  // For 59 exceptions the table takes 236 bytes, so the alignment doubles once, from 128 to 256.
  uint32_t align = 128;
  while (align < 4u * static_cast<uint32_t>(nvic_->exceptions())) {
    align *= 2;
  }
  return align;
}

// Fetches the vector, stacks a frame unless tail-chaining, switches to handler mode and then looks
// for reasons to halt. The checks that can end in a halt before the switch come first, so their
// reports show the interrupted code's registers. With tail_chain set, the frame already on the
// stack is reused, tail_exc_return goes to LR unchanged and return_address is not stacked.
void Core::enter_exception(int exception, uint32_t return_address, bool tail_chain, uint32_t tail_exc_return) {
  if ((nvic_->vtor & (vector_table_alignment() - 1u)) != 0) {
    break_rule("exception " + std::to_string(exception) + " taken with VTOR " + hex(nvic_->vtor) +
               ": the vector table of " + std::to_string(nvic_->exceptions()) + " exceptions must be aligned to " +
               std::to_string(vector_table_alignment()) + " bytes");
    return;
  }
  uint32_t vector = 0;
  // For exception 15 and VTOR 0x08004000 this is 0x0800403C.
  const uint32_t vector_address = (nvic_->vtor & 0x3FFFFF80u) + 4u * static_cast<uint32_t>(exception);
  if (!bus_.read_memory(vector_address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&vector), 4))) {
    // A vector that cannot be read is a HardFault (VECTTBL), or lockup.
    if (exception == exc::hardfault || exception == exc::nmi) {
      lockup("vector table read at " + hex(vector_address) + " failed", return_address);
      return;
    }
    nvic_->hfsr |= scb::VECTTBL;
    pending_cause_ = "vector table read at " + hex(vector_address) + " failed";
    pending_cause_exact_ = true;
    // From here on the entry is that of HardFault: the IPSR, the active bit and the pending bit
    // below all use the new number.
    exception = exc::hardfault;
    bus_.read_memory((nvic_->vtor & 0x3FFFFF80u) + 4u * exc::hardfault,
                     std::span<uint8_t>(reinterpret_cast<uint8_t *>(&vector), 4));
  }

  const uint32_t psr = reg(Reg::xpsr);
  uint32_t exc_return = tail_exc_return;
  uint32_t frame_address = 0;
  if (!tail_chain) {
    const bool handler_mode = (psr & xpsr::IPSR) != 0;
    const uint32_t control = reg(Reg::control);
    // Handler mode runs on the main stack whatever CONTROL says, so SPSEL counts in thread mode
    // only.
    const bool on_psp = !handler_mode && (control & 2u) != 0;
    const uint32_t sp = on_psp ? reg(Reg::psp) : reg(Reg::msp);
    const bool align = (nvic_->ccr & scb::STKALIGN) != 0 && (sp & 4u) != 0;
    // The frame is kept 8-byte aligned. With SP at 0x20001004, SP - 32 is 0x20000FE4 and clearing
    // bit 2 gives 0x20000FE0. The ALIGN bit in the stacked xPSR records the skipped word, and
    // exception_return adds it back.
    frame_address = (sp - 32u) & ~(align ? 4u : 0u);
    const uint32_t words[8] = {reg(Reg::r0), reg(Reg::r1), reg(Reg::r2), reg(Reg::r3), reg(Reg::r12),
                               reg(Reg::lr), return_address & ~1u,
                               (psr & ~xpsr::ALIGN) | (align ? xpsr::ALIGN : 0u)};
    if (!bus_.write_memory(frame_address,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(words), sizeof words))) {
      nvic_->cfsr |= scb::STKERR;
      lockup("exception stacking at " + hex(frame_address) + " failed", return_address);
      return;
    }
    exc_return = handler_mode ? scb::kReturnToHandler : on_psp ? scb::kReturnToThreadPsp : scb::kReturnToThreadMsp;
    if (on_psp) {
      set_reg(Reg::psp, frame_address);
      set_reg(Reg::control, control & ~2u);  // in thread mode, so the stacks swap
    } else {
      set_reg(Reg::msp, frame_address);
      // Main stack use is recorded here as well as in check_stack, since the handler may return
      // before the next check. Addresses below RAM are not stack depth and are left out.
      if (frame_address < lowest_msp_ && frame_address >= kRamBase) {
        lowest_msp_ = frame_address;
      }
    }
  } else {
    // Nothing is pushed, so the frame is still at the top of the stack that EXC_RETURN names. Its
    // address is needed just for fault reports.
    frame_address = (exc_return & 0xFu) == 0xDu ? reg(Reg::psp) : reg(Reg::msp);
  }

  // Handler mode: IPSR = exception, IT state cleared, T from the vector.
  set_reg(Reg::xpsr, (psr & xpsr::NZCVQ) | ((vector & 1u) != 0 ? xpsr::T : 0u) | static_cast<uint32_t>(exception));
  cpu_.refresh_mode_flags();
  set_reg(Reg::lr, exc_return);
  set_reg(Reg::pc, vector);  // bit 0 is the T bit, as for BX
  // The exception moves from pending to active. The two bits are separate, so a new pulse during
  // the handler can pend it again.
  nvic_->active.set(static_cast<size_t>(exception));
  nvic_->latch.reset(static_cast<size_t>(exception));
  // Exception entry counts as an event: the next WFE finds the register set and goes on without
  // sleeping.
  event_register_ = true;
  sleeping_ = false;
  waiting_for_event_ = false;
  // ARMv7-M clears the local exclusive monitor on exception entry and return, so a STREX whose
  // LDREX ran before the interruption fails and the code retries.
  strict_->clear_monitor();
  if (meter_->exact) {
    events_.advance(tail_chain ? timing::kTailChainCycles : timing::kExceptionEntryCycles);
    meter_->after_exception = true;
  }
  ++exceptions_taken_;
  tail_chains_ += tail_chain ? 1 : 0;

  // Only a frame newly pushed on the main stack is checked: a tail-chain pushes nothing, and the
  // limit does not apply to the process stack (EXC_RETURN ending in 0xD).
  if (stack_limit_ != 0 && !tail_chain && frame_address < stack_limit_ && frame_address >= kRamBase &&
      (exc_return & 0xFu) != 0xDu) {
    Fault f = fault_at_frame("StackOverflow", exception, frame_address, exc_return);
    f.cause = "exception frame at " + hex(frame_address) + " below the main stack's region (" + hex(stack_limit_) + ")";
    halt(std::move(f));
    return;
  }
  // Must come before the cause is cleared, since it copies the cause into the fault. Clearing it
  // afterwards keeps an old cause out of the report of a later, unrelated exception.
  check_halting_handler(exception, vector, frame_address, exc_return);
  pending_cause_.clear();
  pending_cause_exact_ = true;
}

// ---------------------------------------------------------------- halts

void Core::set_halting_handlers(std::vector<std::pair<uint32_t, std::string>> handlers) {
  // The new list replaces the old one. Addresses are stored without the Thumb bit, and
  // check_halting_handler strips it from the vector before the lookup.
  halting_.clear();
  for (auto &[address, name] : handlers) {
    // The first name given for an address wins (Default_Handler before its aliases).
    halting_.emplace(address & ~1u, std::move(name));
  }
}

Fault Core::fault_at_frame(std::string handler, int exception, uint32_t frame_address, uint32_t exc_return) {
  Fault f;
  f.handler = std::move(handler);
  f.exception = exception;
  // PC and LR come from the stacked frame, so they point at the interrupted code and not at the
  // handler. If the frame cannot be read, they keep the default values of the frame.
  read_frame(frame_address, f.frame);
  f.pc = f.frame.pc;
  f.lr = f.frame.lr;
  f.frame_address = frame_address;
  f.exc_return = exc_return;
  return f;
}

Fault Core::fault_here(std::string handler, uint32_t pc) {
  Fault f;
  f.handler = std::move(handler);
  f.pc = pc;
  // LR is the live register, so this suits faults where no frame was stacked.
  f.lr = reg(Reg::lr);
  return f;
}

void Core::check_halting_handler(int exception, uint32_t handler, uint32_t frame_address, uint32_t exc_return) {
  auto it = halting_.find(handler & ~1u);
  if (it == halting_.end()) {
    return;
  }
  Fault f = fault_at_frame(it->second, exception, frame_address, exc_return);
  f.pc_exact = pending_cause_exact_;
  f.cfsr = nvic_->cfsr;
  f.hfsr = nvic_->hfsr;
  f.bfar = nvic_->bfar;
  f.mmfar = nvic_->mmfar;
  f.cause = pending_cause_;
  // Faults leave their cause through raise_fault. A plain interrupt or SVCall has none, so a text
  // is made from the number: with irq0 at 16, exception 22 reads as interrupt 6.
  if (f.cause.empty()) {
    f.cause = exception >= exc::irq0 ? "interrupt " + std::to_string(exception - exc::irq0) + " has no handler"
                                     : "exception " + std::to_string(exception) + " entered";
  }
  halt(std::move(f));
}

// Returns true only when this call halts the board. An MSP equal to the limit is still allowed,
// because the stack is full descending and the word at the limit belongs to the region.
bool Core::check_stack() {
  if (fault_) {
    return false;
  }
  const uint32_t msp = reg(Reg::msp);
  if (msp < lowest_msp_ && msp >= kRamBase) {
    lowest_msp_ = msp;
  }
  if (stack_limit_ == 0 || msp >= stack_limit_ || msp < kRamBase) {
    return false;
  }
  Fault f = fault_here("StackOverflow", cpu_.block());
  // The overflow is noticed between blocks, so the start of the block is the closest known place.
  f.pc_exact = false;
  char cause[96];
  std::snprintf(cause, sizeof cause, "main stack pointer 0x%08X below its region (0x%08X)", msp, stack_limit_);
  f.cause = cause;
  halt(std::move(f));
  return true;
}

void Core::halt(Fault fault) {
  // The first fault wins. Later ones are usually consequences of it and must not replace its
  // report or add a second timeline entry.
  if (fault_) {
    return;
  }
  fault.time = events_.now();
  if (fault.silicon_rule) {
    timeline_.emit(events_.now(), "rule", fault.cause);
  } else {
    // Gives the address in hex and, if a namer is set and knows it, the name after it. The last
    // argument tells the namer that LR is a return address.
    const auto named = [this](const char *key, uint32_t address, bool return_address) {
      char text[24];
      std::snprintf(text, sizeof text, " %s=0x%08x", key, address);
      const std::string names = address_namer_ ? address_namer_(address, return_address) : std::string();
      return names.empty() ? std::string(text) : text + (" " + names);
    };
    timeline_.emit(events_.now(), "fault", fault.handler + named("pc", fault.pc, false) + named("lr", fault.lr, true));
  }
  fault_ = std::move(fault);
  // The run loop stops at the next block; Unicorn must not be stopped from
  // inside a register access.
  events_.attention();
}

void Core::break_rule(std::string cause) {
  // For checks that know only the running block, so the PC is marked as inexact. break_rule_at is
  // for callers that know the instruction.
  Fault f = fault_here("SiliconRule", cpu_.block());
  f.pc_exact = false;
  f.silicon_rule = true;
  f.cause = std::move(cause);
  halt(std::move(f));
}

void Core::break_rule_at(std::string cause, uint32_t pc, bool stop) {
  Fault f = fault_here("SiliconRule", pc);
  f.silicon_rule = true;
  f.cause = std::move(cause);
  halt(std::move(f));
  // halt() only asks for attention, which takes effect at the next block. With stop set, the CPU
  // is also asked to stop at this instruction.
  if (stop) {
    cpu_.stop_at(pc);
  }
}

void Core::attention() { events_.attention(); }

void Core::lockup(std::string cause, uint32_t pc) {
  // Copies the fault status registers, so callers set their CFSR or HFSR bits before calling. No
  // handler is entered: the board halts here.
  Fault f = fault_here("Lockup", pc);
  f.cfsr = nvic_->cfsr;
  f.hfsr = nvic_->hfsr;
  f.bfar = nvic_->bfar;
  f.cause = std::move(cause);
  halt(std::move(f));
}

// ---------------------------------------------------------------- faults

void Core::raise_fault(int exception, uint32_t return_address, bool pc_exact, std::string cause) {
  // Stored before anything is entered, because enter_exception hands the cause to a halting
  // handler's report.
  pending_cause_ = std::move(cause);
  pending_cause_exact_ = pc_exact;
  const int current = execution_priority_masked(kAllMasks);
  int target = exception;
  // A fault is synchronous and cannot wait as pending, so one that may not pre-empt now becomes a
  // HardFault. An SVC with PRIMASK set is such a case: the current priority is 0, no configurable
  // priority is below it, and FORCED is set. A UsageFault at priority 0 inside an interrupt at
  // priority 0 escalates the same way.
  if (exception != exc::hardfault &&
      (!exception_enabled(exception) || group_priority(exception_priority(exception)) >= current)) {
    // Disabled, or not urgent enough to pre-empt: escalated.
    target = exc::hardfault;
    nvic_->hfsr |= scb::FORCED;
  }
  // At -1 or below the core is already in HardFault or NMI, or FAULTMASK is set, and a HardFault
  // cannot pre-empt that.
  if (target == exc::hardfault && current <= -1) {
    lockup(pending_cause_.empty() ? "fault at HardFault or NMI priority" : pending_cause_, return_address);
    return;
  }
  enter_exception(target, return_address, false, 0);
}

void Core::defer_bus_fault(std::string cause, uint32_t bfar, bool precise) {
  // Only the first fault is kept until it is raised. It is recorded here and entered later by
  // raise_deferred_bus_fault, once the caller has a return address.
  if (!deferred_) {
    deferred_ = Deferred{std::move(cause), bfar, precise};
  }
  events_.attention();
}

void Core::raise_deferred_bus_fault(uint32_t return_address) {
  if (!deferred_) {
    return;
  }
  // Moved out and cleared before raising, so the slot is free again if the exception entry itself
  // defers a bus fault.
  const Deferred d = std::move(*deferred_);
  deferred_.reset();
  // BFAR is written and marked valid for a precise fault only. An imprecise one leaves the old
  // address alone.
  nvic_->cfsr |= d.precise ? (scb::PRECISERR | scb::BFARVALID) : scb::IMPRECISERR;
  if (d.precise) {
    nvic_->bfar = d.bfar;
  }
  // The return address is where execution was picked up again, not necessarily the faulting
  // instruction, so the PC is reported as inexact.
  raise_fault(exc::busfault, return_address, false, d.cause);
}

void Core::fetch_fault(uint32_t pc) {
  // Execute-never regions give a MemManage fault even if something is mapped there. Elsewhere the
  // fetch failed on the bus.
  if (xn_region(pc)) {
    nvic_->cfsr |= scb::IACCVIOL;
    raise_fault(exc::memmanage, pc, true, "instruction fetch from execute-never address " + hex(pc));
  } else {
    nvic_->cfsr |= scb::IBUSERR;
    raise_fault(exc::busfault, pc, true, "instruction fetch from unmapped address " + hex(pc));
  }
}

// ---------------------------------------------------------------- return

void Core::exception_return(uint32_t exc_return) {
  const uint32_t psr = reg(Reg::xpsr);
  const int exception = static_cast<int>(psr & xpsr::IPSR);
  const uint32_t kind = exc_return & 0xFu;
  // Raises the UsageFault with the bad EXC_RETURN value as the stacked PC. It does not end
  // exception_return, so each use is followed by a return.
  const auto invpc = [&](const std::string &why) {
    nvic_->cfsr |= scb::INVPC;
    raise_fault(exc::usagefault, exc_return, true, "exception return " + hex(exc_return) + ": " + why);
  };
  // Bits 27 to 4 must be ones. The last digit picks the target: 1 is handler mode, 9 thread mode
  // on the main stack, D thread mode on the process stack. 0xFFFFFFF9 passes and 0xFFFFFFF5 does
  // not.
  if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 0x1u && kind != 0x9u && kind != 0xDu)) {
    invpc("not a valid EXC_RETURN");
    return;
  }
  if (exception == 0 || !nvic_->active.test(static_cast<size_t>(exception))) {
    invpc("exception " + std::to_string(exception) + " is not active");
    return;
  }
  const bool to_thread = kind != 0x1u;
  // The count still includes the exception that is returning, so 1 means nothing is nested below
  // it.
  const size_t nested = nvic_->active.count();
  if (to_thread && nested > 1 && (nvic_->ccr & scb::NONBASETHRDENA) == 0) {
    invpc("return to thread mode with other exceptions active");
    return;
  }
  if (!to_thread && nested == 1) {
    invpc("return to handler mode with no other exception active");
    return;
  }

  // Must come before the next two steps: relatch_line skips active interrupts, and the tail-chain
  // test would otherwise compare against the priority of the handler that is ending.
  nvic_->active.reset(static_cast<size_t>(exception));
  relatch_line(exception);  // a line still asserted pends its interrupt again
  if (exception != exc::nmi) {
    set_reg(Reg::faultmask, 0);
  }
  event_register_ = true;
  request_exception_check();

  // Tail-chain: a pending exception that would pre-empt the context we are
  // returning to is entered straight away on the same frame.
  const int best = best_pending(true);
  // Nothing has been unstacked yet, so the next handler can use the frame as it is. The return
  // address 0 is not stacked, and the same EXC_RETURN later ends the chain.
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
  // Undoes the alignment made on entry: a frame at 0x20000FE0 with ALIGN set gives 0x20001000 with
  // bit 2 added, the original 0x20001004.
  sp = (sp + 32u) | (((frame.xpsr & xpsr::ALIGN) != 0 && (nvic_->ccr & scb::STKALIGN) != 0) ? 4u : 0u);
  const uint32_t new_xpsr = frame.xpsr & ~xpsr::ALIGN;
  if (to_thread != ((new_xpsr & xpsr::IPSR) == 0)) {
    // The exception was made inactive above. It becomes active again so that the fault is raised
    // from within it, at its priority. No register has been restored yet, so the frame is still on
    // the stack.
    nvic_->active.set(static_cast<size_t>(exception));
    invpc("stacked IPSR does not match the return mode");
    return;
  }
  set_reg(Reg::xpsr, new_xpsr);
  cpu_.refresh_mode_flags();
  if (to_thread) {
    // SPSEL is restored only for thread mode; a return to handler mode stays on the main stack.
    set_reg(Reg::control, (reg(Reg::control) & ~2u) | (to_psp ? 2u : 0u));
  }
  set_reg(to_psp ? Reg::psp : Reg::msp, sp);
  set_reg(Reg::r0, frame.r0);
  set_reg(Reg::r1, frame.r1);
  set_reg(Reg::r2, frame.r2);
  set_reg(Reg::r3, frame.r3);
  set_reg(Reg::r12, frame.r12);
  set_reg(Reg::lr, frame.lr);
  // Writing the PC takes bit 0 as the Thumb state, so it is filled from the T bit of the restored
  // xPSR. Without it, Thumb code would resume in ARM state.
  set_reg(Reg::pc, (frame.pc & ~1u) | ((new_xpsr >> 24) & 1u));
  strict_->clear_monitor();
  if (meter_->exact) {
    events_.advance(timing::kExceptionReturnCycles);
    meter_->after_exception = true;
  }
  // Comes last, when the thread's registers are complete, so that waking later continues from the
  // right place.
  if (to_thread && (nvic_->scr & scb::SLEEPONEXIT) != 0) {
    sleeping_ = true;
    cpu_.stop();
  }
}

// ---------------------------------------------------------------- CPU events

void Core::cpu_exception(uint32_t code) {
  const uint32_t pc = reg(Reg::pc);
  switch (static_cast<QemuException>(code)) {
    case QemuException::exception_exit:  // PC holds EXC_RETURN without bit 0
      exception_return(pc | 1u);
      break;
    case QemuException::supervisor_call:
      // SVCall goes the way of the faults because it is synchronous too: it is entered at once, or
      // escalates if it is masked.
      raise_fault(exc::svcall, pc, true, "");
      break;
    case QemuException::breakpoint:
      // The debugger's hook is asked first. If it takes the breakpoint, no exception is entered
      // and no status bit is set.
      if (bkpt_ && bkpt_(pc)) {
        break;  // halted for the debugger
      }
      if ((nvic_->demcr & scb::MON_EN) != 0) {
        nvic_->dfsr |= scb::BKPT;
        raise_fault(exc::debugmonitor, pc, true, "breakpoint instruction at " + hex(pc));
      } else {
        nvic_->hfsr |= scb::DEBUGEVT;
        raise_fault(exc::hardfault, pc, true, "breakpoint instruction at " + hex(pc));
      }
      break;
    case QemuException::undefined_instruction:
      nvic_->cfsr |= scb::UNDEFINSTR;
      raise_fault(exc::usagefault, pc, true, "undefined instruction at " + hex(pc));
      break;
    case QemuException::prefetch_abort:
      fetch_fault(pc);
      break;
    case QemuException::data_abort:
      nvic_->cfsr |= scb::PRECISERR;
      // No address comes with this exception, so BFAR is not marked valid and the start of the
      // block stands in for the instruction.
      raise_fault(exc::busfault, cpu_.block(), false, "data abort near " + hex(cpu_.block()));
      break;
    case QemuException::no_coprocessor:
      nvic_->cfsr |= scb::NOCP;
      raise_fault(exc::usagefault, pc, true, "coprocessor instruction at " + hex(pc));
      break;
    case QemuException::invalid_state:
      nvic_->cfsr |= scb::INVSTATE;
      raise_fault(exc::usagefault, pc, true, "execution in ARM state at " + hex(pc));
      break;
    case QemuException::unaligned:
      nvic_->cfsr |= scb::UNALIGNED;
      raise_fault(exc::usagefault, pc, true, "unaligned access at " + hex(pc));
      break;
    case QemuException::divide_by_zero:
      nvic_->cfsr |= scb::DIVBYZERO;
      raise_fault(exc::usagefault, pc, true, "division by zero at " + hex(pc));
      break;
    default:
      lockup("CPU exception " + std::to_string(code) + " the bench does not know", pc);
      break;
  }
  // halt() and the sleep paths leave a flag but may not have stopped the CPU, so it is stopped
  // here once for all the cases above.
  if (fault_ || sleeping_) {
    cpu_.stop();
  }
}

void Core::cpu_error(int err) {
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
      // Searches the block for an instruction that could have made this access. If several match,
      // the PC is a guess and the report marks it as inexact; if none does, the block's start is
      // used.
      const auto at =
          thumb::faulting_instruction(bus_, cpu_, cpu_.block(), address, write, unique, cpu_.block_size());
      const uint32_t fault_pc = at ? *at : cpu_.block();
      const bool exact = at.has_value() && unique;
      std::string what = write ? "write to " : "read of ";
      what += (err == UC_ERR_WRITE_PROT ? "read-only address " : "unmapped address ") + hex(address) + " at " +
              hex(fault_pc);
      if (write) {
        // Stores are buffered: an imprecise fault, stacked PC after it.
        nvic_->cfsr |= scb::IMPRECISERR;
        uint16_t hw = 0;
        bus_.read_memory(fault_pc, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw), 2));
        // The stacked PC is the instruction after the store: 0x08000102 for a 16-bit store at
        // 0x08000100, 0x08000104 for a 32-bit one. BFAR stays as it was, because an imprecise
        // fault gives no address.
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
      // A hint instruction can also arrive as an invalid one, with the PC already past it, so the
      // code before the PC is examined before this counts as a fault.
      const thumb::Hint hint = thumb::hint_before(bus_, pc);
      if (hint == thumb::Hint::wfe) {
        // WFE: sleep unless the event register is set.
        if (event_register_) {
          // WFE uses up the event and goes on at once. An SEV or an exception that came just
          // before it is therefore not missed.
          event_register_ = false;
        } else {
          sleeping_ = true;
          waiting_for_event_ = true;
        }
      } else if (hint == thumb::Hint::yield || hint == thumb::Hint::sev) {
        // SEV sets the event register; YIELD changes nothing and execution goes on.
        event_register_ = event_register_ || hint == thumb::Hint::sev;
      } else if ((reg(Reg::xpsr) & xpsr::T) == 0) {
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
      // An error with no counterpart in the processor's fault model halts the board with Unicorn's
      // own message and enters no handler.
      lockup(std::string("emulator error: ") + uc_strerror(static_cast<uc_err>(err)), pc);
      break;
  }
}

}  // namespace vboard
