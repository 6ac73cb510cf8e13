// The virtual board as a debugger's target: the Machine's core, memory and
// peripherals as a probe sees them with the core halted, its breakpoints,
// watchpoints and steps, and the run loop's slices of virtual time.
//
// Virtual time only moves inside run_slice() and step(): while the target
// is halted, the board's time stands still.
#pragma once

#include <optional>

#include "debug/debug_target.hpp"
#include "vboard/machine.hpp"

namespace vboard::debug {

class MachineTarget final : public DebugTarget {
 public:
  explicit MachineTarget(Machine &machine) : machine_(machine) {}

  // -------------------------------------------------------- DebugTarget
  std::uint32_t read_register(Reg reg) override;
  bool write_register(Reg reg, std::uint32_t value) override;
  std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override;
  bool add_breakpoint(std::uint32_t address) override { return machine_.add_breakpoint(address); }
  void remove_breakpoint(std::uint32_t address) override { machine_.remove_breakpoint(address); }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  StopReason step() override;
  void resume() override { halt_requested_ = false; }
  void request_halt() override { halt_requested_ = true; }
  void reset(bool halt) override;
  TargetTime time() const override;
  std::vector<MemoryRegion> memory_map() const override;

  // ------------------------------------------------------ the run loop's
  // Runs the board for up to `span` of virtual time. The reason it stopped
  // early (a breakpoint, a watchpoint, a BKPT for the debugger, a halt
  // request, a fault, the end of the run), or nothing when the span passed.
  std::optional<StopReason> run_slice(Picos span);
  // The run ends at virtual time `end`: a step or slice there reports the
  // exit (status 0).
  void set_end(Picos end) { end_ = end; }
  // A debugger is attached: BKPT stops for it instead of faulting.
  void set_debugger_attached(bool attached) { machine_.set_bkpt_halts(attached); }
  // How the board's halt (a fault, a lockup, a broken rule) shows to GDB.
  StopReason fault_stop() const;

 private:
  // One access of 1, 2 or 4 bytes as a probe makes it (no read side
  // effects), the bit-band aliases included.
  bool read_access(std::uint32_t address, unsigned size, std::uint32_t &value);
  bool write_access(std::uint32_t address, unsigned size, std::uint32_t value);
  StopReason stop_reason(const Machine::DebugStop &stop) const;

  Machine &machine_;
  bool halt_requested_ = false;
  std::optional<Picos> end_;
};

}  // namespace vboard::debug
