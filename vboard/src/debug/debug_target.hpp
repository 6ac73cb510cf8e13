// What a debugger needs of the board: the core halted between slices, its
// registers and memory as a probe sees them, breakpoints and watchpoints
// kept by the bench (nothing is ever written into flash for them), and the
// means to step, resume, halt and reset. The GDB server drives this; the
// machine implements it.
//
// Threading: none. The server calls these only between slices of the run
// loop, never while the machine is inside one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vboard::debug {

// Core registers in the order of the target description GDB is given; the
// value is also the register's number in g/G/p/P packets.
enum class Reg : std::uint8_t {
  r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12,
  sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control,
};
inline constexpr unsigned kRegCount = 23;

enum class WatchKind : std::uint8_t { write, read, access };

// Signal numbers as the remote protocol counts them (GDB's own numbering,
// which is not the host's for SIGBUS).
enum class GdbSignal : std::uint8_t {
  none = 0, hup = 1, int_ = 2, quit = 3, ill = 4, trap = 5, abrt = 6, emt = 7, fpe = 8,
  kill = 9, bus = 10, segv = 11, sys = 12, pipe = 13, alrm = 14, term = 15,
};

// The signal a fault is shown with, from the fault status registers of the
// core (CFSR, HFSR). MemManage faults are SIGSEGV, bus faults SIGBUS,
// undefined or invalid instructions SIGILL, an unaligned access SIGBUS, a
// division by zero SIGFPE, a vector table read error SIGBUS, a debug event
// SIGTRAP; anything else (a bare forced HardFault, lockup, the bench's own
// halts) gets `otherwise`.
GdbSignal signal_for_fault(std::uint32_t cfsr, std::uint32_t hfsr, GdbSignal otherwise = GdbSignal::segv);

// Why the target stopped running.
struct StopReason {
  enum class Kind : std::uint8_t {
    breakpoint,   // pc is at an address added with add_breakpoint, or at a BKPT instruction
    watchpoint,   // `address` was accessed as `watch` says
    step_done,    // step() executed its instruction
    interrupted,  // after request_halt()
    signal,       // a fault, or any other stop shown with `signal`
    exited,       // the run is over; `exit_code` is the bench's exit status
  };
  Kind kind = Kind::step_done;
  GdbSignal signal = GdbSignal::trap;
  std::uint32_t address = 0;
  WatchKind watch = WatchKind::write;
  int exit_code = 0;

  static StopReason breakpoint() { return {Kind::breakpoint}; }
  static StopReason watchpoint(std::uint32_t data_address, WatchKind kind) {
    return {Kind::watchpoint, GdbSignal::trap, data_address, kind};
  }
  static StopReason step_done() { return {Kind::step_done}; }
  static StopReason interrupted() { return {Kind::interrupted, GdbSignal::int_}; }
  static StopReason fault(GdbSignal signal) { return {Kind::signal, signal}; }
  static StopReason exited(int code) { return {Kind::exited, GdbSignal::none, 0, WatchKind::write, code}; }
};

struct MemoryRegion {
  // GDB knows ram, rom and flash; io (peripherals, the core's system space)
  // is listed as ram so that GDB lets the user read it.
  enum class Kind : std::uint8_t { flash, ram, rom, io };
  Kind kind = Kind::ram;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t block_size = 0;  // flash: erase page size
};

struct TargetTime {
  std::uint64_t picoseconds = 0;  // virtual time since power-on
  std::uint64_t cycles = 0;       // core cycles since power-on
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // ---------------------------------------------------------------- state
  virtual std::uint32_t read_register(Reg reg) = 0;
  // False when the register cannot take the value.
  virtual bool write_register(Reg reg, std::uint32_t value) = 0;
  // A probe's view with the core halted: no side effects, so reading a
  // status register does not clear its read-to-clear flags. Returns how
  // many bytes from `address` on could be read (it stops at the first that
  // cannot).
  virtual std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  // Writes as a probe would, flash included (GDB's load). False when any
  // byte lies where nothing can be written.
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) = 0;

  // ------------------------------------------------ breakpoints, watchpoints
  // Kept by the bench, not written into memory, and kept across resets.
  // The server adds each address once and removes it once. False: no room.
  virtual bool add_breakpoint(std::uint32_t address) = 0;
  virtual void remove_breakpoint(std::uint32_t address) = 0;
  // [address, address + length) accessed as `kind` says stops the run with
  // StopReason::watchpoint: its address the start of the access (or the
  // first byte that matched), its kind the matching watchpoint's.
  virtual bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;
  virtual void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;

  // -------------------------------------------------------------- running
  // Executes one instruction (taking an exception the core would take
  // there), synchronously.
  virtual StopReason step() = 0;
  // The debugger lets the target run: from now on the run loop advances
  // the machine, and reports the next stop to the server.
  virtual void resume() = 0;
  // Asynchronous halt: the machine stops at the next instruction boundary
  // (at once, between slices) and the run loop reports
  // StopReason::interrupted, unless another stop came first. resume()
  // cancels a request that has not been honoured.
  virtual void request_halt() = 0;
  // System reset. halt: the core stays halted at the reset vector; else it
  // runs on when the run loop next advances it.
  virtual void reset(bool halt) = 0;

  // ------------------------------------------------------------ the board
  virtual TargetTime time() const = 0;
  virtual std::vector<MemoryRegion> memory_map() const = 0;
};

}  // namespace vboard::debug
