// The machine: the rooms of the virtual board put together. The CPU and
// its core model (core/), the bus with its memories and peripheral windows
// (bus/), the event queue in core cycles (events/), the devices the chip
// table and the board rows call for (models/), and what is observed
// (observe/); plus the run loop and calls into the firmware.
//
// Models see the machine as their world: they read the time and clocks,
// schedule events, drive interrupt lines, move memory as bus masters (DMA)
// and report what they observe on the timeline.
//
// Threading: none. Everything, model callbacks included, runs on the thread
// that runs the machine. Event callbacks run between two translated blocks,
// so they may touch registers, memory and models, but must not run the
// machine (run_until_cycle, call) themselves.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/board_info.hpp"
#include "vboard/bus/bus.hpp"
#include "vboard/core/core.hpp"
#include "vboard/core/cpu.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/record/reporter.hpp"
#include "vboard/peripheral.hpp"
#include "vboard/time.hpp"
#include "vboard/timeline.hpp"

struct uc_struct;

namespace vboard {

class Image;
struct BlockCache;
struct BlockInfo;

enum class Stop { elapsed, halted, call_returned, requested };

// Why the chip is being reset: devices that keep reset flags (RCC_CSR) or a
// backup domain tell a power-on reset from a system reset.
enum class ResetCause { power_on, software };

class Machine {
 public:
  // Builds the board: every device of the chip table and the board row,
  // connected, then reset. Quiet: nothing on stderr.
  explicit Machine(const BoardInfo &info, bool quiet = false);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  const BoardInfo &info() const { return info_; }

  // ------------------------------------------------------------ rooms
  EventQueue &events() { return events_; }
  const EventQueue &events() const { return events_; }
  Bus &bus() { return *bus_; }
  const Bus &bus() const { return *bus_; }
  Core &core() { return *core_; }
  const Core &core() const { return *core_; }
  Timeline &timeline() { return timeline_; }
  const Timeline &timeline() const { return timeline_; }
  Reporter &reporter() { return reporter_; }

  // ------------------------------------------------------------ image
  // Copies the image's loadable bytes into flash (and RAM segments into RAM,
  // as a debugger would). Throws when a segment lies outside both.
  void load(const Image &image);
  void set_stack_limit(uint32_t lowest) { core_->set_stack_limit(lowest); }
  void set_halting_handlers(std::vector<std::pair<uint32_t, std::string>> handlers) {
    core_->set_halting_handlers(std::move(handlers));
  }
  // Reset of the core and every device, a power-on reset unless said
  // otherwise (AIRCR.SYSRESETREQ makes a software one). RAM keeps its contents.
  void reset(ResetCause cause = ResetCause::power_on);
  // The cause of the reset under way or last made.
  ResetCause reset_cause() const { return reset_cause_; }
  // How core cycles are counted (the cycle model unless told otherwise);
  // chosen before the run starts.
  void set_timing(TimingModel model);

  // ------------------------------------------------------------ devices
  template <class T>
  T *find_model() const {
    for (const auto &d : devices_) {
      if (auto *p = dynamic_cast<T *>(d.get())) {
        return p;
      }
    }
    return nullptr;
  }
  Device *find_model(std::string_view name) const;
  std::optional<uint32_t> slot_base(std::string_view slot) const;

  // ------------------------------------------------------------ the rooms' common calls
  bool bus_read(uint32_t address, unsigned size, uint32_t &value, Access access) {
    return bus_->read(address, size, value, access);
  }
  bool bus_write(uint32_t address, unsigned size, uint32_t value, Access access) {
    return bus_->write(address, size, value, access);
  }
  bool read_memory(uint32_t address, std::span<uint8_t> out) const { return bus_->read_memory(address, out); }
  bool write_memory(uint32_t address, std::span<const uint8_t> in) { return bus_->write_memory(address, in); }
  std::span<const uint8_t> ram_view() const { return bus_->ram_view(); }
  const std::vector<BusReport> &bus_reports() const { return bus_->reports(); }

  uint64_t cycles() const { return events_.cycles(); }
  uint64_t instructions() const { return instructions_; }
  Picos now() const { return events_.now(); }
  Picos time_of(uint64_t cycle) const { return events_.time_of(cycle); }
  uint64_t cycle_at(Picos t) const { return events_.cycle_at(t); }
  const Clocks &clocks() const { return events_.clocks(); }
  EventId schedule_at(uint64_t cycle, std::function<void()> fn) { return events_.schedule_at(cycle, std::move(fn)); }
  EventId schedule_in(uint64_t cycles, std::function<void()> fn) { return events_.schedule_in(cycles, std::move(fn)); }
  EventId schedule_at_time(Picos t, std::function<void()> fn) { return events_.schedule_at_time(t, std::move(fn)); }
  bool cancel(EventId id) { return events_.cancel(id); }

  void pend_irq(int irq) {
    if (irq >= 0) {
      core_->pend_exception(exc::irq0 + irq);
    }
  }
  void pend_exception(int exception) { core_->pend_exception(exception); }
  bool exception_pending(int exception) const { return core_->exception_pending(exception); }
  bool exception_active(int exception) const { return core_->exception_active(exception); }
  bool irq_line(int irq) const { return core_->irq_line(irq); }
  uint64_t exceptions_taken() const { return core_->exceptions_taken(); }
  uint64_t tail_chains() const { return core_->tail_chains(); }
  uint32_t stack_max() const { return core_->stack_max(); }
  uint32_t reg(Reg r) const { return cpu_->reg(r); }
  void set_reg(Reg r, uint32_t value) { cpu_->set_reg(r, value); }

  void observe(std::string channel, std::string payload, std::string data = {}) {
    timeline_.emit(events_.now(), std::move(channel), std::move(payload), std::move(data));
  }
  // Something the firmware did that silicon would not forgive or that the
  // bench cannot mimic; reported once per key on stderr and kept here.
  void warn(const std::string &key, const std::string &message) { reporter_.warn(key, message); }
  const std::vector<std::string> &warnings() const { return reporter_.warnings(); }
  void set_quiet(bool quiet) { reporter_.set_quiet(quiet); }

  bool halted() const { return core_->halted(); }
  const std::optional<Fault> &fault() const { return core_->fault(); }
  void halt(Fault fault) { core_->halt(std::move(fault)); }
  // Firmware did what silicon answers with undefined results: the run ends
  // (the command line's exit status 4).
  void break_rule(std::string cause) { core_->break_rule(std::move(cause)); }

  // ------------------------------------------------------------ running
  // Runs until cycle `end`, a halt, a finished call or request_stop().
  Stop run_until_cycle(uint64_t end);
  // From an event callback: end the current run_until_cycle at once.
  void request_stop();
  // Stops the run before the instruction at `address` executes, whichever
  // instruction it is. Replaces the addresses given before; empty: none.
  void set_breakpoints(std::vector<uint32_t> addresses);
  // The breakpoint the last run stopped at, if any; the next run starts
  // past it (it executes that instruction first).
  std::optional<uint32_t> breakpoint_hit() const { return breakpoint_hit_; }

  // Skips ahead over passes of a loop that provably change nothing until
  // the next event (src/machine_fast_forward.hpp): time, counts and
  // everything observed stay as if each pass ran. On unless turned off.
  void set_fast_forward(bool on);
  bool fast_forward() const;
  // Passes skipped so far.
  uint64_t passes_skipped() const;
  // From an event callback that only observes: it reads memory and may
  // write RAM (a probe), and changes no model. Skipping ahead goes on
  // across such events without watching a pass again.
  void observer_event() { ++observer_events_; }

  // ------------------------------------------------------------ debugging
  // What a debugger sets on the core (kept by the bench; nothing is written
  // into memory) and why the core stopped for it. A breakpoint stops before
  // the instruction at its address; a watchpoint stops after the
  // instruction whose access (by the CPU, to memory or a peripheral, as the
  // DWT sees it) touched its range. Both stay set across resets.
  enum class WatchAccess : uint8_t { write, read, access };
  struct DebugStop {
    enum class Kind : uint8_t { breakpoint, bkpt_instruction, watchpoint, step_done };
    Kind kind = Kind::step_done;
    uint32_t pc = 0;            // where the core stands
    uint32_t data_address = 0;  // watchpoint: first byte of the access inside its range
    WatchAccess access = WatchAccess::write;  // watchpoint: its kind
  };
  static constexpr size_t kMaxBreakpoints = 64;  // far more than the FPB's 6
  static constexpr size_t kMaxWatchpoints = 16;  // far more than the DWT's 4
  // False when the table is full (or, for a watchpoint, the range is empty
  // or leaves the address space). The same address or range may be added
  // more than once; each add is undone by one remove.
  bool add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  bool add_watchpoint(uint32_t address, uint32_t length, WatchAccess kind);
  void remove_watchpoint(uint32_t address, uint32_t length, WatchAccess kind);
  // A BKPT instruction stops the run for a debugger (halts: true), the PC
  // on it, as with a probe attached; otherwise (the default) it raises its
  // exception as on silicon without one.
  void set_bkpt_halts(bool halts) { bkpt_halts_ = halts; }
  // Why the last run or step stopped for the debugger; once.
  std::optional<DebugStop> take_debug_stop();
  // Executes one instruction (a breakpoint on it does not stop it). An
  // exception that is due first is taken instead, and the step ends on the
  // handler's first instruction; on a WFI the core sleeps until one is.
  // Nothing when the board halted (a fault).
  std::optional<DebugStop> step();

  // Calls a function in the firmware: r0-r3 from `args`, an 8-byte aligned
  // SP below the current one, LR to a bench-owned return address. Runs with
  // interrupts serviced until it returns or `timeout_cycles` pass, then puts
  // every core register back. On a halt the registers stay as they are.
  struct CallOutcome {
    enum class Status { returned, timeout, halted } status;
    uint32_t r0 = 0;
  };
  CallOutcome call(uint32_t function, std::span<const uint32_t> args, uint64_t timeout_cycles);

  static constexpr uint32_t kCallReturn = 0x1FFE0000u;  // bench-owned, never mapped

 private:
  static void hook_block(uc_struct *uc, uint64_t address, uint32_t size, void *user);
  static void hook_intr(uc_struct *uc, uint32_t intno, void *user);
  static bool hook_unmapped(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *user);
  static bool hook_invalid_insn(uc_struct *uc, void *user);
  static void code_written(void *user, uint32_t page);
  static void hook_ram_code(uc_struct *uc, uint64_t address, uint32_t size, void *user);
  void stop_inside_block(uint32_t pc);

  struct DebugHooks;
  friend struct DebugHooks;
  struct FastForward;
  friend struct FastForward;

  void install();
  bool slow_path(uint32_t block_address);  // false: the block must not run
  bool decode_block(BlockInfo &info, uint32_t pc, uint32_t size);  // true: the block must not run
  void retranslate_all();
  void update_deadline();
  void sleep_until_event(uint64_t end);
  // Before a run: leaves the breakpoint the last run stopped at by a step
  // (ending by cycle `end` at the latest). False when that step already
  // stopped the run (a watchpoint, a BKPT, a fault).
  bool leave_breakpoint(uint64_t end);
  std::optional<DebugStop> step_until(uint64_t end);
  void system_reset_request();

  BoardInfo info_;
  Reporter reporter_;
  Timeline timeline_;
  EventQueue events_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Core> core_;
  std::deque<DmaRequest> dma_requests_;
  std::vector<std::unique_ptr<Device>> devices_;  // installation order: the chip table's, then the board's parts
  std::unique_ptr<BlockCache> blocks_;
  std::vector<uint16_t> halfwords_;  // the code of the block being decoded
  std::vector<uint32_t> written_pages_;  // pages with code that stores reached since the last block

  ResetCause reset_cause_ = ResetCause::power_on;
  uint64_t instructions_ = 0;
  uint64_t end_cycle_ = 0;
  bool check_sp_next_ = false;
  bool restart_ = false;  // an event moved PC: leave the current block
  bool stop_requested_ = false;
  bool call_active_ = false;
  std::optional<uint32_t> breakpoint_hit_;
  bool bkpt_halts_ = false;
  std::unique_ptr<DebugHooks> debug_;
  std::unique_ptr<FastForward> ff_;
  uint8_t ff_mode_ = 0;     // FastForward's: off, seeking a loop head, watching a pass
  uint32_t ff_head_ = 1;    // the head it waits for (odd: none)
  uint32_t ff_blocks_ = 0;  // blocks since
  uint64_t observer_events_ = 0;
};

}  // namespace vboard
