// The Cortex-M3 core around Unicorn's CPU: the NVIC, the SCB's exception
// state and SysTick (the System Control Space model), exception entry,
// return and tail-chaining with priorities and masking, faults and their
// escalation, sleep, and the halts of the bench (a fault handler entered,
// a lockup, the main stack leaving its region) (ARMv7-M Architecture
// Reference Manual, B1.5 and B3).
//
// Unicorn runs the code; the core does what the processor's exception
// logic does. Anything that may let a pending exception in (a line
// asserted, a priority or mask changed) calls request_exception_check(),
// and the run loop then calls try_take_exception() between blocks.
//
// The core also keeps time in core cycles (TimingModel), checks the rules
// Unicorn does not enforce (alignment and divide traps, the exclusive
// monitor, SP's low bits: core/strict.hpp), and keeps what FLASH_ACR says
// about instruction fetches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vboard/chip/stm32f103.hpp"
#include "vboard/core/cpu.hpp"
#include "vboard/time.hpp"

namespace vboard {

class Bus;
class EventQueue;
class Reporter;
class Strict;
class Timeline;
struct CycleMeter;
struct Nvic;

// How core cycles are counted. `cycles`: the Cortex-M3's instruction
// timings, flash wait states, exception entry and return (core/timing.hpp);
// `simple`: one cycle per instruction, and exceptions cost nothing.
enum class TimingModel : uint8_t { cycles, simple };

// Exception numbers of the ARMv7-M architecture; IRQ n is 16 + n.
namespace exc {
inline constexpr int reset = 1, nmi = 2, hardfault = 3, memmanage = 4, busfault = 5, usagefault = 6, svcall = 11,
                     debugmonitor = 12, pendsv = 14, systick = 15, irq0 = 16;
}

struct ExceptionFrame {
  uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r12 = 0, lr = 0, pc = 0, xpsr = 0;
};

// Why the board stopped for good.
struct Fault {
  std::string handler;   // halting handler entered, or "Lockup", "StackOverflow", "ClockLost"
  int exception = 0;     // exception number entered, 0 when none
  uint32_t pc = 0;       // of the interrupted code (the stacked PC)
  uint32_t lr = 0;       // of the interrupted code (the stacked LR)
  bool pc_exact = true;  // false: start of the block that faulted
  ExceptionFrame frame;  // as stacked on entry
  uint32_t frame_address = 0;
  uint32_t exc_return = 0;
  uint32_t cfsr = 0, hfsr = 0, bfar = 0, mmfar = 0;
  std::string cause;  // the bench's words for what went wrong
  Picos time = 0;
  // Not a fault the chip raises: the firmware broke a rule that silicon
  // answers with undefined results, and the bench ended the run there.
  bool silicon_rule = false;
};

class Core {
 public:
  Core(const BoardInfo &info, Cpu &cpu, Bus &bus, EventQueue &events, Timeline &timeline, Reporter &reporter);
  ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  Cpu &cpu() { return cpu_; }
  uint32_t reg(Reg r) const { return cpu_.reg(r); }
  void set_reg(Reg r, uint32_t value) { cpu_.set_reg(r, value); }
  // Power-on or system reset, in two steps around the models' own reset:
  // first the exception state (a halt ends with it), then (once the models
  // have dropped or kept their interrupt lines) the lines still asserted
  // pend and the registers take MSP and PC from the vector table at 0.
  void reset();
  void start();
  // AIRCR.SYSRESETREQ: what resets the rest of the chip.
  void on_system_reset_request(std::function<void()> listener) { system_reset_ = std::move(listener); }
  // A BKPT instruction at `pc` is about to raise its debug event. The
  // listener returns true when a debugger takes it (the core then halts
  // for the debugger, PC on the BKPT); otherwise it is a HardFault or a
  // DebugMonitor exception, as on silicon without a debugger.
  void on_breakpoint_instruction(std::function<bool(uint32_t pc)> listener) { bkpt_ = std::move(listener); }

  // ---- exceptions and interrupts
  // Sets an exception pending as software would (ISPR, ICSR, DEMCR).
  void pend_exception(int exception);
  bool exception_pending(int exception) const;
  bool exception_active(int exception) const;
  // Level of an interrupt line as its sources drive it.
  bool irq_line(int irq) const;
  // One source of a line changed (see IrqSource).
  void drive_irq_line(int irq, bool level);
  // A level-sensitive line pends its interrupt whenever it is asserted while
  // the interrupt is not active (after ICPR clears it, after its return).
  void relatch_line(int exception);
  void request_exception_check();
  bool exception_check_requested() const { return exception_check_; }
  // Takes the best pending exception if it pre-empts; `return_address` is
  // where the interrupted code goes on. True when PC was changed.
  bool try_take_exception(uint32_t return_address);
  // What ends the current sleep: for WFI an exception that would pre-empt
  // were PRIMASK clear; for WFE one that pre-empts with every mask, or an
  // event (SEV, or an exception becoming pending while SCR.SEVONPEND).
  bool wake_pending() const;
  // ICSR.VECTPENDING: the best pending enabled exception that BASEPRI and
  // FAULTMASK let through (PRIMASK and the active ones do not count); 0
  // when none.
  int vect_pending() const;
  // The highest-priority pending exception (enabled ones only if asked);
  // -1 when none.
  int best_pending(bool require_enabled) const;
  uint64_t exceptions_taken() const { return exceptions_taken_; }
  uint64_t tail_chains() const { return tail_chains_; }
  // The state the System Control Space registers show.
  Nvic &nvic() { return *nvic_; }
  const Nvic &nvic() const { return *nvic_; }
  // AIRCR.SYSRESETREQ, from the SCS.
  void request_system_reset();

  // ---- what the CPU reports (Unicorn's hooks)
  void cpu_exception(uint32_t code);
  void cpu_error(int uc_error);
  void bad_access(uint32_t address, uint32_t size, int type) { bad_access_ = {address, size, type}; }
  // A bus error inside a register access, raised before the next block.
  void defer_bus_fault(std::string cause, uint32_t bfar, bool precise);
  bool bus_fault_deferred() const { return deferred_.has_value(); }
  void raise_deferred_bus_fault(uint32_t return_address);

  // ---- sleep (WFI, WFE, sleep-on-exit)
  bool sleeping() const { return sleeping_; }
  // The sleep is a WFE's (it waits for an event), else a WFI's.
  bool waiting_for_event() const { return sleeping_ && waiting_for_event_; }
  // SEV: sets the event register (a WFE then returns at once, or wakes).
  void send_event() { event_register_ = true; }
  // Waking from WFE consumes the event that woke it.
  void set_sleeping(bool sleeping, bool for_event = false) {
    if (!sleeping && sleeping_ && waiting_for_event_) {
      event_register_ = false;
    }
    sleeping_ = sleeping;
    waiting_for_event_ = sleeping && for_event;
  }

  // ---- time
  // The timing model of the run (before it starts: decoded blocks keep
  // their costs).
  void set_timing(TimingModel model);
  TimingModel timing() const { return timing_; }
  // Charges the blocks the run loop runs (core/cycle_meter.hpp).
  CycleMeter &meter() { return *meter_; }
  // FLASH_ACR as written: wait states and prefetch for the cycle model.
  void set_flash_acr(uint32_t acr);
  // Instruction fetches from flash are unreliable at the current clock and
  // FLASH_ACR (too few wait states, half-cycle access at speed): the next
  // fetch from flash breaks the rule `cause`; empty when they are sound.
  void set_flash_unreliable(std::string cause);
  const std::string &flash_unreliable() const { return flash_unreliable_; }

  // ---- checks Unicorn does not make (core/strict.hpp)
  Strict &strict() { return *strict_; }
  uint32_t ccr() const;
  uint32_t demcr() const;
  // Called by the SCS before DEMCR.TRCENA changes, so that what counts
  // with it (the DWT's cycle counter) can take its count so far.
  void on_trace_enable_change(std::function<void()> listener) { trace_listeners_.push_back(std::move(listener)); }
  void trace_enable_changing();
  // CCR was written; true when every translated block must be scanned
  // again (a trap bit was set for the first time), which the run loop does
  // at its next block (retranslate_requested()).
  void ccr_written(uint32_t ccr);
  bool retranslate_requested() const { return retranslate_; }
  void retranslated() { retranslate_ = false; }
  // A UsageFault the bench detects before the instruction at `pc` runs
  // (CFSR bits `cfsr`), raised as the architecture escalates it.
  void usage_fault(uint32_t cfsr, uint32_t pc, std::string cause);

  // ---- halts
  // Lowest address the main stack may reach (the linker's _sstack); below
  // it the run stops with a StackOverflow fault. 0 disables the check.
  void set_stack_limit(uint32_t lowest) { stack_limit_ = lowest; }
  // Checks MSP against the limit (after code that may lower it); true when
  // the board halted.
  bool check_stack();
  // Deepest the main stack has been in this run: bytes from the stack top
  // (the initial MSP of the vector table) down to the lowest MSP seen. MSP
  // is sampled where the stack check looks at it: after each block that may
  // lower SP, and at each exception frame stacked on it. A push that is
  // popped again within one block goes unseen.
  uint32_t stack_max() const { return stack_top_ > lowest_msp_ ? stack_top_ - lowest_msp_ : 0u; }
  // Handlers whose entry halts the run, by address (bit 0 ignored).
  void set_halting_handlers(std::vector<std::pair<uint32_t, std::string>> handlers);
  bool halted() const { return fault_.has_value(); }
  const std::optional<Fault> &fault() const { return fault_; }
  // Stops the board for good (a fault, or a model's: the clock was lost).
  void halt(Fault fault);
  // Names the addresses of the timeline's fault line after the address
  // itself ("<main+0x12> User/main.cpp:87"; empty: nothing known);
  // `return_address` for an LR. Unset: addresses only.
  using AddressNamer = std::function<std::string(uint32_t address, bool return_address)>;
  void set_address_namer(AddressNamer namer) { address_namer_ = std::move(namer); }
  void lockup(std::string cause, uint32_t pc);
  // The firmware did what silicon answers with undefined results: the run
  // ends at once, with `cause` (one line) as the reason.
  void break_rule(std::string cause);
  // The same, at the instruction at `pc` (from its code hook: `stop` ends
  // the emulation before it).
  void break_rule_at(std::string cause, uint32_t pc, bool stop = true);
  // The run loop looks at the core before the next block.
  void attention();

 private:
  int execution_priority_masked(int masks) const;  // bits: 1 BASEPRI, 2 PRIMASK, 4 FAULTMASK
  int group_priority(int priority) const;
  int exception_priority(int exception) const;
  bool exception_enabled(int exception) const;
  void enter_exception(int exception, uint32_t return_address, bool tail_chain, uint32_t tail_exc_return);
  uint32_t vector_table_alignment() const;
  // An exception became pending: with SCR.SEVONPEND that is a WFE event.
  void pended(int exception, bool was_pending);
  void exception_return(uint32_t exc_return);
  // A synchronous fault: escalates as the architecture says and enters it.
  void raise_fault(int exception, uint32_t return_address, bool pc_exact, std::string cause);
  void fetch_fault(uint32_t pc);
  bool read_frame(uint32_t address, ExceptionFrame &frame) const;
  uint32_t read_word_or_zero(uint32_t address) const;
  // The one place faults are built: at an exception frame, or at the code
  // running now.
  Fault fault_at_frame(std::string handler, int exception, uint32_t frame_address, uint32_t exc_return);
  Fault fault_here(std::string handler, uint32_t pc);
  void check_halting_handler(int exception, uint32_t handler, uint32_t frame_address, uint32_t exc_return);

  const BoardInfo &info_;
  Cpu &cpu_;
  Bus &bus_;
  EventQueue &events_;
  Timeline &timeline_;
  Reporter &reporter_;
  std::unique_ptr<Nvic> nvic_;
  std::function<void()> system_reset_;
  std::function<bool(uint32_t)> bkpt_;
  AddressNamer address_namer_;

  bool exception_check_ = false;
  bool sleeping_ = false;
  bool waiting_for_event_ = false;  // the sleep is a WFE's
  bool event_register_ = false;
  TimingModel timing_ = TimingModel::cycles;
  std::unique_ptr<CycleMeter> meter_;
  std::unique_ptr<Strict> strict_;
  std::string flash_unreliable_;
  bool retranslate_ = false;
  std::vector<std::function<void()>> trace_listeners_;
  uint64_t exceptions_taken_ = 0;
  uint64_t tail_chains_ = 0;
  struct BadAccess {
    uint32_t address = 0;
    uint32_t size = 0;
    int type = 0;
  } bad_access_;
  struct Deferred {
    std::string cause;
    uint32_t bfar;
    bool precise;
  };
  std::optional<Deferred> deferred_;
  std::string pending_cause_;  // why the fault being entered happened
  bool pending_cause_exact_ = true;
  uint32_t stack_limit_ = 0;
  uint32_t stack_top_ = 0;   // MSP after the first reset
  uint32_t lowest_msp_ = 0;  // lowest MSP seen since then
  std::map<uint32_t, std::string> halting_;
  std::optional<Fault> fault_;
};

// One source of a level-sensitive interrupt line; the line is asserted while
// any of its sources is (ADC1 and ADC2 share one line).
class IrqSource {
 public:
  IrqSource(Core &core, Irq irq) : core_(core), irq_(irq_number(irq)) {}
  void set(bool level);
  bool level() const { return level_; }

 private:
  Core &core_;
  int irq_;
  bool level_ = false;
};

}  // namespace vboard
