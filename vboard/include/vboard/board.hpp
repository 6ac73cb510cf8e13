// The virtual board as tests and the command line use it.
//
//   vboard::Board board(KESTREL_ELF, vboard::BoardKind::kestrel);
//   board.run_until_rtt("Init finished", 100ms);            // boot to the super-loop
//   EXPECT_EQ(board.rtt_lines().front(), "Init finished,go to while loop ");
//   uint32_t ticks = board.call("TickCntGet").value;        // firmware function by symbol
//   uint32_t text = board.place("abc");                     // data in target RAM for pointers
//   board.call("HexPrint", {text, 3});
//   board.pend_exception(vboard::exc::pendsv);               // inject events
//   board.run_for(10ms);
//   ASSERT_FALSE(board.halted()) << board.fault()->cause;
//
// A board is built from an image and a board kind, is reset, and does not
// run until asked. Time is virtual: run_for(1s) emulates one second of the
// chip, however long that takes. Everything is deterministic: the same image,
// options and calls give the same run, cycle for cycle.
//
// Memory and register access is a debugger's: reads have no side effects
// (no read-to-clear), writes act as the CPU's would. Addresses that nothing
// answers throw std::out_of_range.
//
// Once the firmware enters a halting handler (HardFault_Handler,
// MemManage_Handler, BusFault_Handler, UsageFault_Handler, Default_Handler;
// in an image without symbols, the handlers of vectors 3 to 6 and the one
// most vectors share, under those names), locks up, or its main stack
// leaves its region (initial SP down to _sstack; without that symbol, all
// RAM below the initial SP), the board is halted: fault() says where and
// why, and running returns at once. So is a board whose firmware broke a
// rule that silicon answers with undefined results (fault()->silicon_rule).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/image.hpp"
#include "vboard/machine.hpp"
#include "vboard/board_info.hpp"
#include "vboard/time.hpp"
#include "vboard/timeline.hpp"

namespace vboard {

class RttProbe;
class Symbolizer;

struct BootOptions {
  bool hse_fail = false;  // the crystal never starts
  bool probe = true;      // an RTT probe is attached from reset
  Duration probe_poll = std::chrono::microseconds(100);  // read interval once the block is found
  Duration probe_scan = std::chrono::milliseconds(1);    // RAM scan interval until then
  bool quiet = false;  // no reports on stderr
  // Cycles as the Cortex-M3 spends them, or one per instruction (simple).
  TimingModel timing = TimingModel::cycles;
  // Passes of a loop that change nothing until the next event are counted
  // rather than run (Machine::set_fast_forward): the same outcome, sooner.
  bool fast_forward = true;
};

struct RunResult {
  enum class Status { elapsed, condition, timeout, halted, stopped };
  Status status;
  Picos time;  // virtual time at the end of the run
  bool ok() const { return status == Status::elapsed || status == Status::condition || status == Status::stopped; }
  explicit operator bool() const { return ok(); }
};

struct CallResult {
  enum class Status { returned, timeout, halted, no_symbol, bad_arguments };
  Status status;
  uint32_t value = 0;  // r0 on return
  std::string error;
  bool ok() const { return status == Status::returned; }
  explicit operator bool() const { return ok(); }
};

class Board {
 public:
  // Throws std::runtime_error (ImageError) when the image cannot be read or
  // does not fit the board's memory.
  Board(const std::filesystem::path &image, BoardKind kind, BootOptions options = {});
  Board(Image image, BoardKind kind, BootOptions options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  const BoardInfo &info() const { return machine_->info(); }
  const Image &image() const { return image_; }
  Machine &machine() { return *machine_; }
  const Machine &machine() const { return *machine_; }

  // ------------------------------------------------------------ running
  // Runs `d` of virtual time (less when the board halts).
  RunResult run_for(Duration d);
  // Runs until `condition` holds, checked every `check_every` of virtual time
  // and after each probe poll; gives up after `timeout`.
  RunResult run_until(const std::function<bool()> &condition, Duration timeout,
                      Duration check_every = std::chrono::microseconds(10));
  // Runs until the probe reads a new RTT line containing `fragment`.
  RunResult run_until_rtt(std::string_view fragment, Duration timeout);
  // Runs until execution reaches the function (by symbol) or address; the
  // board then stands before its first instruction. Throws for an unknown
  // symbol.
  RunResult run_until_reached(std::string_view function, Duration timeout);
  RunResult run_until_address(uint32_t address, Duration timeout);

  // From a timeline listener or an event during a run: ends the run at once
  // (status stopped). It is also remembered (stop_asked()), so that a loop
  // that runs the machine in slices of its own ends too.
  void stop();
  bool stop_asked() const { return stop_asked_; }

  Picos now() const { return machine_->now(); }
  uint64_t cycles() const { return machine_->cycles(); }
  uint64_t instructions() const { return machine_->instructions(); }
  // Bytes of main stack used at the deepest point seen so far (Machine::stack_max).
  uint32_t stack_max() const { return machine_->stack_max(); }

  // ------------------------------------------------------------ RTT probe
  // Lines read from up channel 0 so far, line ends removed.
  std::vector<std::string> rtt_lines() const;
  // Console input: typed now / at a virtual time. The probe writes it into
  // down channel 0 as room allows.
  void rtt_input(std::string_view text);
  void rtt_input_at(Duration at, std::string text);
  // Typed bytes the probe has not yet found room for in down channel 0.
  size_t rtt_input_pending() const;
  std::optional<uint32_t> rtt_control_block() const;
  // An extra probe poll now; with `flush`, a partial last line is emitted too.
  void poll_probe(bool flush = false);
  // Called with the bytes of each read of up channel 0, as the probe reads
  // them (what an RTT server hands its client).
  void on_rtt_output(std::function<void(std::string_view)> listener);

  const Timeline &timeline() const { return machine_->timeline(); }

  // ------------------------------------------------------------ calls
  // Calls a firmware function (by symbol, C or C++, file-local included)
  // with up to four integer arguments and returns its r0. Interrupts keep
  // being serviced meanwhile; the core registers are put back afterwards.
  CallResult call(std::string_view function, std::initializer_list<uint32_t> args = {},
                  Duration timeout = std::chrono::milliseconds(100));
  CallResult call_address(uint32_t function, std::span<const uint32_t> args,
                          Duration timeout = std::chrono::milliseconds(100));
  // Copies test data into free target RAM (between the image's .bss and its
  // stack) and returns its address; stays until release_placed().
  uint32_t place(std::span<const uint8_t> bytes, uint32_t align = 8);
  uint32_t place(std::string_view text);  // NUL-terminated
  void release_placed();

  // ------------------------------------------------------------ symbols, memory, registers
  std::optional<uint32_t> find_symbol(std::string_view name) const;
  uint32_t symbol(std::string_view name) const;  // throws std::out_of_range
  uint32_t read32(uint32_t address);
  uint16_t read16(uint32_t address);
  uint8_t read8(uint32_t address);
  std::vector<uint8_t> read_bytes(uint32_t address, size_t count);
  void write32(uint32_t address, uint32_t value);
  void write16(uint32_t address, uint16_t value);
  void write8(uint32_t address, uint8_t value);
  void write_bytes(uint32_t address, std::span<const uint8_t> bytes);
  uint32_t reg(Reg r) const { return machine_->reg(r); }
  void set_reg(Reg r, uint32_t value) { machine_->set_reg(r, value); }

  // ------------------------------------------------------------ events
  void pend_exception(int exception) { machine_->pend_exception(exception); }
  void pend_irq(int irq) { machine_->pend_irq(irq); }
  // Runs `action` at virtual time `at` (between two instructions). Actions
  // may touch memory, registers and models, but not run the board.
  void at(Duration at, std::function<void()> action);

  // ------------------------------------------------------------ results
  bool halted() const { return machine_->halted(); }
  const std::optional<Fault> &fault() const { return machine_->fault(); }
  const std::vector<BusReport> &bus_reports() const { return machine_->bus_reports(); }
  const std::vector<std::string> &warnings() const { return machine_->warnings(); }
  // The fault for people: the handler and cause, PC and LR named from the
  // image's symbols and line table, the stacked frame and fault status
  // registers, and the calls that led there as far as the image's
  // call-frame information allows. Empty while the board has not halted.
  std::string fault_report() const;

 private:
  RunResult run(Picos until);
  RunResult run_loop(Picos until);
  void schedule_check();

  Image image_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<RttProbe> probe_;
  std::unique_ptr<Symbolizer> symbolizer_;  // over image_
  std::function<bool()> condition_;
  bool condition_met_ = false;
  bool running_ = false;
  bool stop_requested_ = false;
  bool stop_asked_ = false;
  Picos check_step_ = 0;
  EventId check_event_ = kNoEvent;
  uint32_t scratch_begin_ = 0, scratch_end_ = 0, scratch_next_ = 0;
};

// "Lockup pc=0x... lr=0x...: cause", with the stacked frame: for messages.
std::string describe(const Fault &fault);

}  // namespace vboard
