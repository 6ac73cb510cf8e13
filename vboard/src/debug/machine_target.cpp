/*
 * Answers a debugger's register, memory, watchpoint, step and reset requests through one Machine,
 * and advances it in slices of virtual time for the run loop. A memory request goes to the Machine
 * in one piece first; if refused, it is split into aligned accesses of 1, 2 or 4 bytes, each tried
 * on the bus and then as a bit-band alias. step() and run_slice() turn whatever stopped the
 * Machine into a StopReason and share the optional end time, while a pending halt request is
 * consumed by run_slice() before time moves.
 */
#include "debug/machine_target.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vboard/bus/bus.hpp"

namespace vboard::debug {
namespace {

// read_register() and write_register() cast one enum to the other by number, so a change of order
// in either must be made in both. Three entries stand for the whole list here.
static_assert(static_cast<unsigned>(Reg::control) == static_cast<unsigned>(vboard::Reg::control) &&
                  static_cast<unsigned>(Reg::xpsr) == static_cast<unsigned>(vboard::Reg::xpsr) &&
                  static_cast<unsigned>(Reg::sp) == static_cast<unsigned>(vboard::Reg::sp),
              "the target description's register numbers are the core's");

// Where a bit-band alias word points: the byte and the bit it stands for.
struct BitbandBit {
  std::uint32_t byte;
  unsigned bit;
};

// Each bit of the region has a 4-byte word in the alias, so 32 alias bytes cover one byte. Alias
// offset 0x2C gives byte 0x2C >> 5 = 1 and bit (0x2C >> 2) & 7 = 3. An address in neither alias
// gives nullopt.
std::optional<BitbandBit> bitband_bit(std::uint32_t address) {
  constexpr std::pair<std::uint32_t, std::uint32_t> kAliases[] = {{kRamBitbandAlias, kRamBase},
                                                                   {kPeriphBitbandAlias, kPeriphBase}};
  for (const auto &[alias, region] : kAliases) {
    const std::uint32_t offset = address - alias;
    // The subtraction above wraps for an address below the alias, so the offset counts only
    // together with the first test.
    if (address >= alias && offset < kBitbandSpan * 32) {
      return BitbandBit{region + (offset >> 5), (offset >> 2) & 7u};
    }
  }
  return std::nullopt;
}

// Splits [address, address + length) into the accesses a probe would make:
// words where aligned, then half-words, then bytes.
template <class Fn>
bool for_each_access(std::uint32_t address, std::size_t length, Fn &&fn) {
  std::size_t done = 0;
  while (done < length) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::size_t left = length - done;
    // Seven bytes from an address ending in 1 become a byte at 1, a half-word at 2 and a word at
    // 4.
    const unsigned size = (at % 4 == 0 && left >= 4) ? 4 : (at % 2 == 0 && left >= 2) ? 2 : 1;
    if (!fn(at, size, done)) {
      return false;
    }
    done += size;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- registers

std::uint32_t MachineTarget::read_register(Reg reg) { return machine_.reg(static_cast<vboard::Reg>(reg)); }

// Some registers need a follow-up call after the write, because the core acts on state derived
// from them.
bool MachineTarget::write_register(Reg reg, std::uint32_t value) {
  const auto r = static_cast<vboard::Reg>(reg);
  switch (reg) {
    case Reg::pc:
      // An M-profile core runs Thumb code only; GDB gives the bare address.
      machine_.set_reg(r, value | 1u);
      break;
    case Reg::xpsr:
    case Reg::control:
      // The exception number in xPSR and the bits of CONTROL decide mode, privilege and stack, so
      // the CPU's mode flags are refreshed once the new value is in place.
      machine_.set_reg(r, value);
      machine_.core().cpu().refresh_mode_flags();
      break;
    case Reg::primask:
    case Reg::basepri:
    case Reg::faultmask:
      machine_.set_reg(r, value);
      machine_.core().request_exception_check();  // a lower mask may let one in
      break;
    default:
      machine_.set_reg(r, value);
      break;
  }
  return true;
}

// ---------------------------------------------------------------- memory

bool MachineTarget::read_access(std::uint32_t address, unsigned size, std::uint32_t &value) {
  if (machine_.bus_read(address, size, value, Access::debug)) {
    return true;
  }
  // The alias is tried after the bus has refused the address; the access then becomes one on the
  // byte behind it.
  const auto bb = bitband_bit(address);
  std::uint32_t byte = 0;
  if (!bb || !machine_.bus_read(bb->byte, 1, byte, Access::debug)) {
    return false;
  }
  // The alias word reads as 0 or 1; a narrower read sees its part of it.
  const std::uint32_t word = (byte >> bb->bit) & 1u;
  // With the bit set, a byte read at the alias word gives 1 and one at the next address gives 0. A
  // full word has its own mask because shifting a 32-bit value by 32 is undefined.
  value = (word >> ((address & 3u) * 8)) & (size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1u);
  return true;
}

bool MachineTarget::write_access(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (machine_.bus_write(address, size, value, Access::debug)) {
    return true;
  }
  const auto bb = bitband_bit(address);
  if (!bb) {
    return false;
  }
  if ((address & 3u) != 0) {
    return true;  // only the alias word's lowest byte holds the bit
  }
  // As the CPU's alias write: read-modify-write of the container.
  const std::uint32_t container = bb->byte & ~(size - 1u);
  std::uint32_t old = 0;
  if (!machine_.bus_read(container, size, old, Access::debug)) {
    return false;
  }
  // For a half-word write to bit 5 of a byte at offset 3, the container starts at offset 2 and the
  // mask is 1 << (1 * 8 + 5), bit 13. Just bit 0 of the value decides between set and clear.
  const std::uint32_t mask = 1u << ((bb->byte - container) * 8 + bb->bit);
  return machine_.bus_write(container, size, (value & 1u) != 0 ? old | mask : old & ~mask, Access::debug);
}

// Returns how many bytes from the start could be read, so a range that runs off its region still
// yields its front part.
std::size_t MachineTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  if (machine_.read_memory(address, out)) {
    return out.size();  // flash or RAM in one piece
  }
  std::size_t readable = 0;
  for_each_access(address, out.size(), [&](std::uint32_t at, unsigned size, std::size_t offset) {
    std::uint32_t value = 0;
    if (!read_access(at, size, value)) {
      return false;
    }
    std::memcpy(out.data() + offset, &value, size);
    // Moves on after a successful access: 10 bytes from an aligned address split into 4, 4 and 2,
    // and if the last fails the result is 8.
    readable = offset + size;
    return true;
  });
  return readable;
}

bool MachineTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> in) {
  if (machine_.write_memory(address, in)) {
    return true;
  }
  // Nothing is written unless all of it can be: reads check first, and a
  // probe's reads change nothing.
  const bool mapped = for_each_access(address, in.size(), [&](std::uint32_t at, unsigned size, std::size_t) {
    std::uint32_t value = 0;
    return read_access(at, size, value);
  });
  return mapped && for_each_access(address, in.size(), [&](std::uint32_t at, unsigned size, std::size_t offset) {
           // Starts from zero so that a byte or half-word access carries no stray upper bits.
           std::uint32_t value = 0;
           std::memcpy(&value, in.data() + offset, size);
           return write_access(at, size, value);
         });
}

// ---------------------------------------------------------------- points

namespace {

Machine::WatchAccess access_of(WatchKind kind) {
  switch (kind) {
    case WatchKind::read:
      return Machine::WatchAccess::read;
    case WatchKind::access:
      return Machine::WatchAccess::access;
    case WatchKind::write:
      break;
  }
  return Machine::WatchAccess::write;
}

WatchKind kind_of(Machine::WatchAccess access) {
  switch (access) {
    case Machine::WatchAccess::read:
      return WatchKind::read;
    case Machine::WatchAccess::access:
      return WatchKind::access;
    case Machine::WatchAccess::write:
      break;
  }
  return WatchKind::write;
}

}  // namespace

bool MachineTarget::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return machine_.add_watchpoint(address, length, access_of(kind));
}

void MachineTarget::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  machine_.remove_watchpoint(address, length, access_of(kind));
}

// ---------------------------------------------------------------- running

StopReason MachineTarget::stop_reason(const Machine::DebugStop &stop) const {
  switch (stop.kind) {
    case Machine::DebugStop::Kind::breakpoint:
    // A BKPT in the program and a planted breakpoint look the same to the debugger.
    case Machine::DebugStop::Kind::bkpt_instruction:
      return StopReason::breakpoint();
    case Machine::DebugStop::Kind::watchpoint:
      return StopReason::watchpoint(stop.data_address, kind_of(stop.access));
    case Machine::DebugStop::Kind::step_done:
      break;
  }
  return StopReason::step_done();
}

StopReason MachineTarget::fault_stop() const {
  const auto &fault = machine_.fault();
  if (!fault) {
    // The Machine can be halted with no fault recorded; that shows as a plain trap.
    return StopReason::fault(GdbSignal::trap);
  }
  // A broken silicon rule is the bench's verdict, not a fault of the chip.
  return StopReason::fault(fault->silicon_rule ? GdbSignal::abrt : signal_for_fault(fault->cfsr, fault->hfsr));
}

StopReason MachineTarget::step() {
  // Tested before stepping, so a step asked for at the end time executes nothing and reports the
  // exit.
  if (end_ && machine_.now() >= *end_) {
    return StopReason::exited(0);
  }
  const auto stop = machine_.step();
  // No stop from the Machine is taken to mean that the step ended in a halt, which fault_stop()
  // then explains.
  return stop ? stop_reason(*stop) : fault_stop();
}

std::optional<StopReason> MachineTarget::run_slice(Picos span) {
  if (halt_requested_) {
    // One request gives one stop: the flag is cleared here so that the next slice runs.
    halt_requested_ = false;
    return StopReason::interrupted();
  }
  // A machine that is already halted reports its fault again on each slice, without moving time.
  if (machine_.halted()) {
    return fault_stop();
  }
  Picos until = machine_.now() + span;
  if (end_) {
    if (machine_.now() >= *end_) {
      return StopReason::exited(0);
    }
    // Clips the slice to the end of the run: at time 90 with a span of 20 and an end of 100, it
    // stops at 100, not 110.
    until = std::min(until, *end_);
  }
  machine_.run_until_cycle(machine_.cycle_at(until));
  // Asked before the fault and the end, so a breakpoint hit in the slice that reaches the end is
  // still reported as a breakpoint.
  if (const auto stop = machine_.take_debug_stop()) {
    return stop_reason(*stop);
  }
  if (machine_.halted()) {
    return fault_stop();
  }
  if (end_ && machine_.now() >= *end_) {
    return StopReason::exited(0);
  }
  return std::nullopt;
}

void MachineTarget::reset(bool) {
  // The core restarts from the vector table; the server keeps it halted
  // there or lets the run loop go on.
  machine_.reset();
  // A halt asked for before the reset must not interrupt the first slice after it.
  halt_requested_ = false;
}

// ---------------------------------------------------------------- the board

TargetTime MachineTarget::time() const { return {machine_.now(), machine_.cycles()}; }

std::vector<MemoryRegion> MachineTarget::memory_map() const {
  const BoardInfo &info = machine_.info();
  std::vector<MemoryRegion> map = {
      // Boot from main flash: the alias reads as flash, and nothing may be
      // planted there.
      {MemoryRegion::Kind::rom, 0, info.flash_size, 0},
      {MemoryRegion::Kind::flash, kFlashBase, info.flash_size, flash_page_size(info.density)},
      {MemoryRegion::Kind::ram, kRamBase, info.ram_size, 0},
      {MemoryRegion::Kind::io, kRamBitbandAlias, info.ram_size * 32, 0},
  };
  for (const auto &slot : machine_.bus().slots()) {
    const PeripheralDef &def = *slot->def;
    map.push_back({MemoryRegion::Kind::io, def.base, def.size, 0});
    // Peripherals beyond the bit-band span have no alias. One at offset 0x400 with size 0x400 gets
    // its alias at offset 0x8000 with size 0x8000.
    if (def.base >= kPeriphBase && def.base - kPeriphBase < kBitbandSpan) {
      map.push_back({MemoryRegion::Kind::io, kPeriphBitbandAlias + (def.base - kPeriphBase) * 32, def.size * 32, 0});
    }
  }
  return map;
}

}  // namespace vboard::debug
