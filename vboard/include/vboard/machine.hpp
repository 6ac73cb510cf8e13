// The machine: a Cortex-M3 on Unicorn with the chip's memory map, the bus
// that peripheral models hang on, one event queue in core cycles, and the
// exception model (NVIC, SCB, SysTick) that Unicorn does not have.
//
// Models see the machine as their world: they read the time and clocks,
// schedule events, drive interrupt lines and signals, move memory as bus
// masters (DMA), and report what they observe on the timeline.
//
// Threading: none. Everything, model callbacks included, runs on the thread
// that runs the machine. Event callbacks run between two translated blocks,
// so they may touch registers, memory and models, but must not run the
// machine (run_until_cycle, call) themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vboard/peripheral.hpp"
#include "vboard/board_info.hpp"
#include "vboard/time.hpp"
#include "vboard/timeline.hpp"

struct uc_struct;

namespace vboard {

class ElfImage;
class Machine;
struct Nvic;
class Scs;

using EventId = uint64_t;
inline constexpr EventId kNoEvent = 0;

// Core registers as a debugger names them.
enum class Reg : uint8_t {
  r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12,
  sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control,
};

enum class BusKind : uint8_t { ahb, apb1, apb2, ppb };

// Exception numbers of the ARMv7-M architecture; IRQ n is 16 + n.
namespace exc {
inline constexpr int nmi = 2, hardfault = 3, memmanage = 4, busfault = 5, usagefault = 6, svcall = 11,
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
};

// A peripheral access the bench could not serve as the chip would.
struct BusReport {
  enum class Kind { unmodelled, clock_off, in_reset } kind;
  std::string peripheral;  // slot name, e.g. "USART3"
  uint32_t address;
  bool write;
  uint32_t pc;  // start of the block that made it
  Picos time;
};

enum class Stop { elapsed, halted, call_returned, requested };

// A named boolean line between models: DMA requests ("USART1_TX"), pins
// ("PB13"). Listeners run at each change of level.
class Signal {
 public:
  bool level() const { return level_; }
  void set(bool level);
  void on_change(std::function<void(bool)> listener) { listeners_.push_back(std::move(listener)); }

 private:
  bool level_ = false;
  std::vector<std::function<void(bool)>> listeners_;
};

// One source of a level-sensitive interrupt line; the line is asserted while
// any of its sources is (ADC1 and ADC2 share one line).
class IrqSource {
 public:
  IrqSource(Machine &machine, int irq) : machine_(machine), irq_(irq) {}
  void set(bool level);
  bool level() const { return level_; }

 private:
  Machine &machine_;
  int irq_;
  bool level_ = false;
};

// One pending event of a model, re-armable: the usual way to time things.
class Timer {
 public:
  Timer(Machine &machine, std::function<void()> fire) : machine_(machine), fire_(std::move(fire)) {}
  ~Timer() { cancel(); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  void start_at(uint64_t cycle);
  void start_in(uint64_t cycles);
  void cancel();
  bool pending() const { return id_ != kNoEvent; }
  uint64_t due() const { return due_; }

 private:
  Machine &machine_;
  std::function<void()> fire_;
  EventId id_ = kNoEvent;
  uint64_t due_ = 0;
};

class Machine {
 public:
  explicit Machine(const BoardInfo &info);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  const BoardInfo &info() const { return info_; }

  // ------------------------------------------------------------ image
  // Copies the image's loadable bytes into flash (and RAM segments into RAM,
  // as a debugger would). Throws when a segment lies outside both.
  void load(const ElfImage &image);
  // Lowest address the main stack may reach (the linker's _sstack); below it
  // the run stops with a StackOverflow fault. 0 disables the check.
  void set_stack_limit(uint32_t lowest) { stack_limit_ = lowest; }
  // Handlers whose entry halts the run, by address (bit 0 ignored).
  void set_halting_handlers(std::vector<std::pair<uint32_t, std::string>> handlers);
  // Power-on reset of the core and every model. RAM keeps its contents.
  void reset();

  // ------------------------------------------------------------ bus
  // Takes ownership; returns the model for attaching and configuring.
  template <class T>
  T &add_model(std::unique_ptr<T> model) {
    T &ref = *model;
    models_.push_back(std::move(model));
    return ref;
  }
  template <class T>
  T *find_model() const {
    for (const auto &m : models_) {
      if (auto *p = dynamic_cast<T *>(m.get())) {
        return p;
      }
    }
    return nullptr;
  }
  Peripheral *find_model(std::string_view name) const;
  // Puts a model on a slot of the chip's memory map ("TIM4", "RCC", ...).
  // Throws when the slot does not exist on this chip.
  void attach(std::string_view slot, Peripheral &model);
  // Base address of a slot on this chip, if it exists.
  std::optional<uint32_t> slot_base(std::string_view slot) const;

  // Bus-master accesses (DMA, probe, tests). size 1, 2 or 4. False on a bus
  // error (nothing mapped there); value is then 0.
  bool bus_read(uint32_t address, unsigned size, uint32_t &value, Access access);
  bool bus_write(uint32_t address, unsigned size, uint32_t value, Access access);
  // Debug reads of plain memory straight from flash or RAM; false outside.
  bool read_memory(uint32_t address, std::span<uint8_t> out) const;
  // The SRAM as a probe sees it (read-only, no copy).
  std::span<const uint8_t> ram_view() const { return ram_; }
  bool write_memory(uint32_t address, std::span<const uint8_t> in);

  // The RCC model gives the bus its enable registers: a gated peripheral
  // reads as zero and ignores writes (RM0008 notes on the ENR registers).
  void set_clock_gates(const uint32_t *ahbenr, const uint32_t *apb2enr, const uint32_t *apb1enr);
  // An RCC reset bit: asserting resets the peripherals behind it and holds
  // them (writes ignored) until released.
  void set_reset_line(BusKind bus, unsigned bit, bool asserted);

  void report_unmodelled(const Peripheral &model, uint32_t offset, bool write, Access access);
  const std::vector<BusReport> &bus_reports() const { return bus_reports_; }

  // ------------------------------------------------------------ time, events
  uint64_t cycles() const { return cycles_; }
  uint64_t instructions() const { return instructions_; }
  uint64_t exceptions_taken() const { return exceptions_taken_; }
  uint64_t tail_chains() const { return tail_chains_; }
  // Deepest the main stack has been in this run: bytes from the stack top
  // (the initial MSP of the vector table) down to the lowest MSP seen. MSP
  // is sampled where the stack check looks at it: after each block that may
  // lower SP, and at each exception frame stacked on it. A push that is
  // popped again within one block goes unseen.
  uint32_t stack_max() const { return stack_top_ > lowest_msp_ ? stack_top_ - lowest_msp_ : 0u; }
  Picos now() const { return time_of(cycles_); }
  Picos time_of(uint64_t cycle) const;
  // First cycle at or after virtual time t, at the current core clock.
  uint64_t cycle_at(Picos t) const;
  const Clocks &clocks() const { return clocks_; }
  // RCC only: the clock tree changed. Time-anchored events keep their time.
  void set_clocks(const Clocks &clocks);
  void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }

  EventId schedule_at(uint64_t cycle, std::function<void()> fn);
  EventId schedule_in(uint64_t cycles, std::function<void()> fn) { return schedule_at(cycles_ + cycles, std::move(fn)); }
  // Anchored to virtual time: moved when the core clock changes.
  EventId schedule_at_time(Picos t, std::function<void()> fn);
  bool cancel(EventId id);

  // ------------------------------------------------------------ interrupts
  void pend_irq(int irq) {
    if (irq >= 0) {
      pend_exception(exc::irq0 + irq);
    }
  }
  // Sets an exception pending as software would (ISPR, ICSR, DEMCR).
  void pend_exception(int exception);
  bool exception_pending(int exception) const;
  bool exception_active(int exception) const;
  // Level of an interrupt line as driven by its sources.
  bool irq_line(int irq) const;

  // ------------------------------------------------------------ signals
  Signal &signal(std::string_view name);

  // ------------------------------------------------------------ observation
  Timeline &timeline() { return timeline_; }
  const Timeline &timeline() const { return timeline_; }
  void observe(std::string channel, std::string payload, std::string data = {});
  // Something the firmware did that silicon would not forgive or that the
  // bench cannot mimic; reported once per key on stderr and kept here.
  void warn(const std::string &key, const std::string &message);
  const std::vector<std::string> &warnings() const { return warnings_; }
  void set_quiet(bool quiet) { quiet_ = quiet; }

  // ------------------------------------------------------------ CPU
  uint32_t reg(Reg r) const;
  // Writing PC sets the Thumb state from bit 0, as BX does.
  void set_reg(Reg r, uint32_t value);

  // Runs until cycle `end`, a halt, a finished call or request_stop().
  Stop run_until_cycle(uint64_t end);
  // From an event callback: end the current run_until_cycle at once.
  void request_stop();
  // Stops the run before the instruction at `address` executes (checked at
  // block starts, which function entries are). Empty: none.
  void set_breakpoints(std::vector<uint32_t> addresses);
  // The breakpoint the last run stopped at, if any; the next run starts
  // past it.
  std::optional<uint32_t> breakpoint_hit() const { return breakpoint_hit_; }
  bool halted() const { return fault_.has_value(); }
  const std::optional<Fault> &fault() const { return fault_; }
  // Models: stop the board for good (e.g. the system clock was lost).
  void halt(Fault fault);

  // Calls a function in the firmware: r0-r3 from `args`, an 8-byte aligned
  // SP below the current one, LR to a bench-owned return address. Runs with
  // interrupts serviced until it returns or `timeout_cycles` pass, then puts
  // every core register back. On a halt the registers stay as they are.
  struct CallOutcome {
    enum class Status { returned, timeout, halted } status;
    uint32_t r0 = 0;
  };
  CallOutcome call(uint32_t function, std::span<const uint32_t> args, uint64_t timeout_cycles);

  // For the SCS model and tests of the exception model.
  Nvic &nvic() { return *nvic_; }

  static constexpr uint32_t kCallReturn = 0x1FFE0000u;  // bench-owned, never mapped

 private:
  friend class Scs;
  friend class IrqSource;
  struct Slot;
  // The event queue: slots that are reused (so that scheduling allocates
  // nothing once warm) and a binary heap of (cycle, sequence) over them;
  // cancelled entries are dropped when they reach the top.
  struct EventSlot {
    uint64_t cycle = 0;
    uint64_t sequence = 0;
    std::optional<Picos> time;  // anchored to virtual time
    std::function<void()> fn;
    uint32_t generation = 1;
    bool live = false;
  };
  struct QueueEntry {
    uint64_t cycle;
    uint64_t sequence;
    uint32_t slot;
    uint32_t generation;
  };
  static bool queue_later(const QueueEntry &a, const QueueEntry &b);
  EventId add_event(uint64_t cycle, std::optional<Picos> time, std::function<void()> fn);
  const QueueEntry *next_event();  // null when the queue is empty
  struct BlockInfo {
    uint64_t key = ~0ull;
    uint32_t count = 0;
    bool writes_sp = false;
  };

  // hooks (machine.cpp)
  static void hook_block(uc_struct *uc, uint64_t address, uint32_t size, void *user);
  static void hook_intr(uc_struct *uc, uint32_t intno, void *user);
  static bool hook_unmapped(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *user);
  static bool hook_invalid_insn(uc_struct *uc, void *user);
  static uint64_t mmio_read(uc_struct *uc, uint64_t offset, unsigned size, void *user);
  static void mmio_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *user);
  struct Bitband {
    Machine *machine;
    uint32_t target;  // start of the bit-band region
  };
  static uint64_t bitband_read(uc_struct *uc, uint64_t offset, unsigned size, void *user);
  static void bitband_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *user);

  void decode_block(BlockInfo &info, uint32_t address, uint32_t size);
  bool slow_path(uint32_t block_address);  // false: the block must not run
  void update_deadline();
  void run_due_events();
  void wake_check() { deadline_ = 0; }
  void handle_cpu_error(int err);
  void sleep_until_event(uint64_t end);
  bool check_stack();
  bool at_breakpoint(uint32_t address);
  Slot *slot_at(uint32_t address);
  uint32_t slot_read(Slot &slot, uint32_t address, unsigned size, Access access);
  void slot_write(Slot &slot, uint32_t address, unsigned size, uint32_t value, Access access);
  bool slot_gated(const Slot &slot) const;
  void report(BusReport::Kind kind, const Slot &slot, uint32_t address, bool write);
  void sync_fault_from_mmio(std::string cause, uint32_t bfar, bool precise);

  // exceptions (exceptions.cpp)
  int execution_priority(bool with_masks) const;
  int execution_priority_masked(int masks) const;  // bits: 1 BASEPRI, 2 PRIMASK, 4 FAULTMASK
  int group_priority(int priority) const;
  int exception_priority(int exception) const;
  int best_pending(bool require_enabled) const;
  bool exception_enabled(int exception) const;
  bool effective_pending(int exception) const;
  void relatch_line(int exception);
  // Takes the best pending exception if it pre-empts; `return_address` is
  // where the interrupted code goes on. True when PC was changed.
  bool try_take_exception(uint32_t return_address);
  void enter_exception(int exception, uint32_t return_address, bool tail_chain, uint32_t tail_exc_return);
  void exception_return(uint32_t exc_return);
  // A synchronous fault: escalates as the architecture says and enters it.
  void raise_fault(int exception, uint32_t return_address, bool pc_exact, std::string cause);
  void lockup(std::string cause, uint32_t pc);
  void fetch_fault(uint32_t pc);
  bool read_frame(uint32_t address, ExceptionFrame &frame) const;
  void stop_emulation();
  void system_reset_request();
  void refresh_mode_flags();
  void irq_line_changed(int irq, bool level);
  uint32_t read_word_or_zero(uint32_t address) const;
  void check_halting_handler(int exception, uint32_t handler, uint32_t frame_address, uint32_t exc_return);

  BoardInfo info_;
  uc_struct *uc_ = nullptr;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<std::unique_ptr<Peripheral>> models_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Slot *last_slot_ = nullptr;
  std::unique_ptr<Nvic> nvic_;
  Bitband bitband_sram_{this, kRamBase};
  Bitband bitband_periph_{this, 0x40000000u};
  std::unique_ptr<Scs> scs_;
  std::array<const uint32_t *, 3> gates_{};  // AHBENR, APB2ENR, APB1ENR
  std::vector<BusReport> bus_reports_;
  std::map<std::pair<uint32_t, bool>, bool> reported_;

  // time
  uint64_t cycles_ = 0;
  uint64_t instructions_ = 0;
  uint64_t deadline_ = 0;
  uint64_t end_cycle_ = 0;
  Clocks clocks_;
  uint64_t segment_cycle_ = 0;  // clock segment: cycle and time where hclk last changed
  Picos segment_time_ = 0;
  std::vector<std::function<void()>> clock_listeners_;
  std::vector<EventSlot> event_slots_;
  std::vector<uint32_t> free_event_slots_;
  std::vector<QueueEntry> event_queue_;
  uint64_t event_sequence_ = 0;

  // CPU state kept by the bench
  std::vector<BlockInfo> block_cache_;
  BlockInfo *block_cache_data_ = nullptr;
  bool check_sp_next_ = false;
  uint32_t stack_limit_ = 0;
  uint32_t stack_top_ = 0;   // MSP after the first reset
  uint32_t lowest_msp_ = 0;  // lowest MSP seen since then
  uint32_t current_block_ = 0;
  uint32_t current_block_size_ = 0;
  uint64_t exceptions_taken_ = 0;
  uint64_t tail_chains_ = 0;
  bool stopped_by_bench_ = false;
  bool restart_ = false;  // an event moved PC: leave the current block
  std::vector<uint32_t> breakpoints_;
  bool breakpoints_set_ = false;
  std::optional<uint32_t> breakpoint_hit_;
  std::optional<uint32_t> resume_from_;
  struct BadAccess {
    uint32_t address = 0;
    uint32_t size = 0;
    int type = 0;
  } bad_access_;
  std::string pending_cause_;  // why the fault being entered happened
  bool pending_cause_exact_ = true;
  bool exception_check_ = false;
  bool stop_requested_ = false;
  bool in_emulation_ = false;
  bool sleeping_ = false;
  bool event_register_ = false;
  bool call_active_ = false;
  std::optional<Fault> fault_;
  std::optional<std::pair<std::string, std::pair<uint32_t, bool>>> mmio_fault_;  // cause, bfar, precise
  std::map<uint32_t, std::string> halting_;

  std::map<std::string, std::unique_ptr<Signal>, std::less<>> signals_;
  Timeline timeline_;
  std::vector<std::string> warnings_;
  std::map<std::string, bool, std::less<>> warned_;
  bool quiet_ = false;
};

}  // namespace vboard
