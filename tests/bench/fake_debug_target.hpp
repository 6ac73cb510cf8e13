// A DebugTarget with a toy core for the GDB server's tests: 64 KiB of flash
// full of 16-bit no-ops that loop back to the start, 20 KiB of RAM, and a
// peripheral page. Two instructions touch RAM: the one at kStorePc writes
// the word at kDataAddress, the one at kLoadPc reads it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "debug/debug_target.hpp"
#include "debug/gdb_server.hpp"

namespace bench_test {

using namespace vboard::debug;

// Simulates just enough of a core for a debugger to read, write, step, run and stop, with results
// that can be computed by hand. `turn` polls the server and, when it asks to run, goes through
// `run_slice` to `execute`; `step` reaches `execute` directly. Both paths share the registers, the
// cycle counter and the planned exit and fault, which tests set through the public fields. Flash
// contents are never decoded: what an instruction does depends on its address alone. A halt
// request is only a flag, which the next slice picks up.
class FakeTarget : public DebugTarget {
 public:
  static constexpr std::uint32_t kFlash = 0x0800'0000, kFlashSize = 0x1'0000;
  static constexpr std::uint32_t kRam = 0x2000'0000, kRamSize = 0x5000;
  static constexpr std::uint32_t kIo = 0x4001'3800, kIoSize = 0x400;
  // 0x100 bytes are 128 two-byte instructions, so the store and the load each come round once in
  // 128 cycles.
  static constexpr std::uint32_t kLoopEnd = kFlash + 0x100;  // the program jumps back to kFlash here
  static constexpr std::uint32_t kStorePc = kFlash + 0x20, kLoadPc = kFlash + 0x30;
  static constexpr std::uint32_t kDataAddress = kRam + 0x100;
  // From here 12 no-ops lead to the store. On a new target the store is cycle 13 and writes 13,
  // and the load at cycle 21 puts 13 in r0.
  static constexpr std::uint32_t kResetPc = kFlash + 0x8;

  FakeTarget() : flash(kFlashSize), ram(kRamSize), io(kIoSize) {
    for (std::size_t i = 0; i + 1 < flash.size(); i += 2) {
      flash[i] = 0x00;  // nop: 0xbf00
      flash[i + 1] = 0xbf;
    }
    // Each byte holds the low byte of its offset, so a read at the wrong address shows: offset
    // 0x104 reads 4.
    for (std::size_t i = 0; i < io.size(); ++i) {
      io[i] = static_cast<std::uint8_t>(i);
    }
    power_on();
  }

  // Resets registers only. Memory, breakpoints, watchpoints and the cycle count survive, also when
  // `reset` calls this.
  void power_on() {
    regs.fill(0);
    reg(Reg::pc) = kResetPc;
    // One past the end of RAM, as the stack is full-descending: the first push lands inside.
    reg(Reg::sp) = reg(Reg::msp) = kRam + kRamSize;
    // The Thumb bit, which `write_register` refuses to let go.
    reg(Reg::xpsr) = 0x0100'0000;
  }

  std::uint32_t &reg(Reg r) { return regs[static_cast<unsigned>(r)]; }

  // --------------------------------------------------------- DebugTarget
  std::uint32_t read_register(Reg r) override { return reg(r); }
  bool write_register(Reg r, std::uint32_t value) override {
    if (r == Reg::xpsr && (value & 0x0100'0000) == 0) {
      return false;  // no leaving Thumb state
    }
    reg(r) = value;
    return true;
  }
  // Stops at the first unmapped byte and returns how many were read: four bytes from 0x20004FFE
  // give 2. An unmapped start gives 0.
  std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    std::size_t n = 0;
    for (; n < out.size(); ++n) {
      const std::uint8_t *b = byte(address + static_cast<std::uint32_t>(n));
      if (b == nullptr) {
        break;
      }
      out[n] = *b;
    }
    return n;
  }
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override {
    // All addresses are checked before anything is stored, so a refused write leaves memory
    // untouched. Flash can be written like RAM.
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (byte(address + static_cast<std::uint32_t>(i)) == nullptr) {
        return false;
      }
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
      *byte(address + static_cast<std::uint32_t>(i)) = in[i];
    }
    return true;
  }
  // False both when the set is full and when the address is already in it.
  bool add_breakpoint(std::uint32_t address) override {
    if (breakpoints.size() >= max_breakpoints) {
      return false;
    }
    return breakpoints.insert(address).second;
  }
  void remove_breakpoint(std::uint32_t address) override { breakpoints.erase(address); }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    // Address, length and kind together form the key, so a read and a write watchpoint on one word
    // are separate entries, and removal must name the same three.
    return watchpoints.insert({address, length, kind}).second;
  }
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    watchpoints.erase({address, length, kind});
  }
  StopReason step() override {
    ++steps;
    // Tested before executing, so at the exit cycle no further instruction runs.
    if (exit_at_cycle && cycles >= *exit_at_cycle) {
      return StopReason::exited(exit_code);
    }
    // A fault or watchpoint takes the place of the plain step result. Breakpoints and halt
    // requests play no part in a step.
    if (auto stop = execute()) {
      return *stop;
    }
    return StopReason::step_done();
  }
  void resume() override {
    ++resumes;
    // Drops a request left from before, which would otherwise stop the new run in its first slice.
    halt_requested = false;
  }
  void request_halt() override {
    ++halt_requests;
    halt_requested = true;
  }
  void reset(bool halt) override {
    ++resets;
    last_reset_halt = halt;
    power_on();
  }
  TargetTime time() const override { return {cycles * 13'889, cycles}; }  // 72 MHz, nearly
  std::vector<MemoryRegion> memory_map() const override {
    return {
        {MemoryRegion::Kind::ram, kRam, kRamSize, 0},
        {MemoryRegion::Kind::flash, kFlash, kFlashSize, 0x800},
        {MemoryRegion::Kind::io, kIo, kIoSize, 0},
    };
  }

  // ------------------------------------------------------- the run loop's
  // Up to `n` instructions, as the machine would run a slice.
  std::optional<StopReason> run_slice(int n) {
    // Looked at only on entry, so a request made during a slice waits for the next one. Reading it
    // also clears it, giving one interrupted stop per request.
    if (halt_requested) {
      halt_requested = false;
      return StopReason::interrupted();
    }
    for (int i = 0; i < n; ++i) {
      if (exit_at_cycle && cycles >= *exit_at_cycle) {
        return StopReason::exited(exit_code);
      }
      if (auto stop = execute()) {
        return stop;
      }
      // Checked after executing, against the new pc. A run that starts on a breakpoint therefore
      // moves off it and stops when the loop comes round again. If the instruction also hit a
      // watchpoint, that was returned first.
      if (breakpoints.contains(reg(Reg::pc))) {
        return StopReason::breakpoint();
      }
    }
    // The slice is used up and the target is still running.
    return std::nullopt;
  }

  // One turn of a run loop around `server`: poll, and run a slice while
  // asked to.
  void turn(GdbServer &server, int slice = 16) {
    // Polled first, because a command just received can change whether the server wants a run.
    server.poll();
    if (server.run_request() == RunRequest::run) {
      if (auto stop = run_slice(slice)) {
        // Holds the answer for the latest stop only; turns without a stop leave it as it was.
        last_unclaimed = !server.report_stop(*stop);
      }
    }
  }

  std::array<std::uint32_t, kRegCount> regs{};
  std::vector<std::uint8_t> flash, ram, io;
  std::set<std::uint32_t> breakpoints;
  std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints;
  std::size_t max_breakpoints = 6;
  bool halt_requested = false;
  bool last_reset_halt = false;
  bool last_unclaimed = false;
  int resumes = 0, halt_requests = 0, resets = 0, steps = 0;
  std::uint64_t cycles = 0;
  std::optional<std::uint64_t> exit_at_cycle;
  // The pc that faults and the signal to report. It is not cleared when hit, so running on from
  // there faults again.
  std::optional<std::pair<std::uint32_t, GdbSignal>> fault_at;
  int exit_code = 0;

 private:
  std::uint8_t *byte(std::uint32_t address) {
    // The subtraction is unsigned, so an address below the base wraps to a huge value and one
    // comparison checks both ends. The same holds for the two ranges below.
    if (address - kFlash < kFlashSize) {
      return &flash[address - kFlash];
    }
    if (address - kRam < kRamSize) {
      return &ram[address - kRam];
    }
    if (address - kIo < kIoSize) {
      return &io[address - kIo];
    }
    return nullptr;
  }

  // The kind of the watchpoint a 4-byte access at `address` matches.
  std::optional<WatchKind> watched(std::uint32_t address, WatchKind access) const {
    for (const auto &[start, length, kind] : watchpoints) {
      // Overlap of the accessed word with the watched range: a one-byte watch at 0x20000103
      // matches an access at 0x20000100, since 0x104 > 0x103 and 0x100 < 0x104. The result is the
      // watchpoint's own kind, so an access watch is reported as such for reads and writes alike.
      if ((kind == WatchKind::access || kind == access) && address + 4 > start && address < start + length) {
        return kind;
      }
    }
    return std::nullopt;
  }

  // Executes the instruction at pc; a watchpoint it triggers stops after it.
  std::optional<StopReason> execute() {
    const std::uint32_t pc = reg(Reg::pc);
    // Tested before the counter and pc move, so a fault leaves both as they were.
    if (fault_at && fault_at->first == pc) {
      return StopReason::fault(fault_at->second);  // the faulting instruction does not complete
    }
    ++cycles;
    // The instruction at offset 0xFE is the last; its successor would be 0x100, so pc goes back to
    // the start.
    reg(Reg::pc) = pc + 2 >= kLoopEnd ? kFlash : pc + 2;
    if (pc == kStorePc) {
      const std::uint32_t value = static_cast<std::uint32_t>(cycles);
      write_memory(kDataAddress, std::span(reinterpret_cast<const std::uint8_t *>(&value), 4));
      // By now the word is stored and pc has moved on, so a debugger sees the new value.
      if (const auto kind = watched(kDataAddress, WatchKind::write)) {
        return StopReason::watchpoint(kDataAddress, *kind);
      }
    }
    if (pc == kLoadPc) {
      std::uint8_t value[4];
      read_memory(kDataAddress, value);
      // Puts the bytes together little-endian. The top byte is widened to unsigned first, because
      // 0x80 or more shifted by 24 does not fit a signed int.
      reg(Reg::r0) = value[0] | value[1] << 8 | value[2] << 16 | static_cast<std::uint32_t>(value[3]) << 24;
      if (const auto kind = watched(kDataAddress, WatchKind::read)) {
        return StopReason::watchpoint(kDataAddress, *kind);
      }
    }
    return std::nullopt;
  }
};

}  // namespace bench_test
