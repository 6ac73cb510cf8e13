/*
 * Backs the emulated address space: flash and SRAM are host buffers that Unicorn reaches directly,
 * while peripheral windows and bit-band aliases go through callbacks. CPU register accesses arrive
 * in the static callbacks and other callers use read() and write(); both paths meet in slot_read()
 * and slot_write(), which look at the model, its clock and, for writes, its reset state before
 * passing the access on. A window reads 0 until attach() gives it a model. Refused register
 * accesses end up in report(), misaligned or unmapped CPU accesses in fault().
 */
#include "vboard/bus/bus.hpp"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vboard/events/event_queue.hpp"
#include "vboard/record/reporter.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

namespace {

constexpr uint32_t kBitbandSram = 0x22000000u;
constexpr uint32_t kBitbandPeriph = 0x42000000u;
constexpr uint32_t kPeriphSpan = 0x00024000u;  // up to the end of CRC

// Four bytes need their own case because shifting a 32-bit value by 32 is undefined in C++. A size
// of 2 gives (1 << 16) - 1 = 0xFFFF.
uint32_t size_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1u; }

void check(uc_err err, std::string_view what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error("unicorn: " + std::string(what) + ": " + uc_strerror(err));
  }
}

// clock_off and in_reset share one report per register.
int report_key(BusReport::Kind kind) {
  switch (kind) {
    case BusReport::Kind::unmodelled: return 1;
    case BusReport::Kind::reserved_bits: return 2;
    default: return 0;
  }
}

}  // namespace

// Unicorn keeps the raw data pointers of flash_ and ram_, so neither vector may be resized or
// reallocated after this. Flash starts as 0xFF, its erased state. Any mapping error throws and no
// Bus comes into being.
Bus::Bus(uc_struct *uc, const BoardInfo &info, EventQueue &events, Reporter &reporter)
    : uc_(uc), info_(info), events_(events), reporter_(reporter), flash_(info.flash_size, 0xFF), ram_(info.ram_size, 0) {
  // Flash at its address and at 0 (boot from main flash), SRAM.
  check(uc_mem_map_ptr(uc_, kFlashBase, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
  // Both mappings share one host buffer, so data is the same at either address, but translated
  // code is cached per address and has to be dropped for each.
  check(uc_mem_map_ptr(uc_, 0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
  check(uc_mem_map_ptr(uc_, kRamBase, ram_.size(), UC_PROT_ALL, ram_.data()), "map ram");

  // The part's peripheral windows, each its own MMIO region so that the
  // gaps between them stay unmapped and fault.
  for (const PeripheralDef &def : peripherals()) {
    if (!def.on(info.density)) {
      continue;
    }
    // Each slot has its own heap allocation because its address is handed to Unicorn as callback
    // data and kept in last_slot_; it must not move when slots_ grows.
    auto slot = std::make_unique<Slot>(Slot{&def, nullptr, false, this});
    check(uc_mmio_map(uc_, def.base, def.size, mmio_read, slot.get(), mmio_write, slot.get()), def.name);
    slots_.push_back(std::move(slot));
  }
  // Bit-band aliases of SRAM and of the peripheral space (Unicorn has none).
  check(uc_mmio_map(uc_, kBitbandSram, static_cast<size_t>(ram_.size()) * 32, bitband_read, &bitband_sram_,
                    bitband_write, &bitband_sram_),
        "map sram bit-band");
  // One target byte takes eight alias words, or 32 bytes, so the 0x24000-byte span needs 0x480000
  // bytes of alias space.
  check(uc_mmio_map(uc_, kBitbandPeriph, static_cast<size_t>(kPeriphSpan) * 32, bitband_read, &bitband_periph_,
                    bitband_write, &bitband_periph_),
        "map peripheral bit-band");
}

Bus::~Bus() = default;

// ---------------------------------------------------------------- memory

bool Bus::load(uint32_t address, std::span<const uint8_t> bytes) {
  // The sum is done in 64 bits so that a range near the top of the address space cannot wrap and
  // pass the checks below. Flash is accepted at kFlashBase here, not at its alias at 0.
  const uint64_t begin = address;
  const uint64_t end = begin + bytes.size();
  // Code translated from what is replaced goes (flash also at its boot
  // alias). Only the bytes loaded: Unicorn walks every page of the range
  // it is given, and the whole address space takes tens of milliseconds.
  if (begin >= kFlashBase && end <= kFlashBase + flash_.size()) {
    std::memcpy(flash_.data() + (begin - kFlashBase), bytes.data(), bytes.size());
    uc_ctl_remove_cache(uc_, begin, end);
    uc_ctl_remove_cache(uc_, begin - kFlashBase, end - kFlashBase);
  } else if (begin >= kRamBase && end <= kRamBase + ram_.size()) {
    std::memcpy(ram_.data() + (begin - kRamBase), bytes.data(), bytes.size());
    uc_ctl_remove_cache(uc_, begin, end);
  } else {
    return false;
  }
  return true;
}

// Copies from the host buffers without involving peripherals, so it has no side effects on
// registers. The whole range has to lie within one region; otherwise nothing is copied.
bool Bus::read_memory(uint32_t address, std::span<uint8_t> out) const {
  const uint64_t begin = address;
  const uint64_t end = begin + out.size();
  const std::vector<uint8_t> *mem = nullptr;
  uint64_t base = 0;
  // The alias starts at 0, so the end alone decides. With 32-bit sums, 8 bytes at 0xFFFFFFFC would
  // end at 4 and wrongly match here.
  if (end <= flash_.size()) {
    mem = &flash_;
  } else if (begin >= kFlashBase && end <= kFlashBase + flash_.size()) {
    mem = &flash_;
    base = kFlashBase;
  } else if (begin >= kRamBase && end <= kRamBase + ram_.size()) {
    mem = &ram_;
    base = kRamBase;
  } else {
    return false;
  }
  std::memcpy(out.data(), mem->data() + (begin - base), out.size());
  return true;
}

bool Bus::write_memory(uint32_t address, std::span<const uint8_t> in) {
  const uint64_t begin = address;
  const uint64_t end = begin + in.size();
  if (begin >= kRamBase && end <= kRamBase + ram_.size()) {
    // Through Unicorn, so that code translated from RAM is dropped.
    return uc_mem_write(uc_, address, in.data(), in.size()) == UC_ERR_OK;
  }
  // Either flash address is reduced to an offset into the one buffer: kFlashBase + 0x100 and 0x100
  // both give 0x100.
  uint64_t offset = 0;
  if (begin >= kFlashBase && end <= kFlashBase + flash_.size()) {
    offset = begin - kFlashBase;
  } else if (end <= flash_.size()) {
    offset = begin;
  } else {
    return false;
  }
  // Flash only changes when a debugger writes it; drop code translated from
  // it under either address.
  std::memcpy(flash_.data() + offset, in.data(), in.size());
  uc_ctl_remove_cache(uc_, offset, offset + in.size());
  uc_ctl_remove_cache(uc_, kFlashBase + offset, kFlashBase + offset + in.size());
  return true;
}

// ---------------------------------------------------------------- bus masters

bool Bus::read(uint32_t address, unsigned size, uint32_t &value, Access access) {
  // Callers get 0 in value whenever the access fails. Failure is returned rather than raised as a
  // fault, which leaves the reaction to the caller.
  value = 0;
  if (size != 1 && size != 2 && size != 4) {
    return false;
  }
  uint8_t bytes[4] = {};
  // Memory is tried first and may be read at any alignment; peripheral windows require natural
  // alignment.
  if (read_memory(address, std::span<uint8_t>(bytes, size))) {
    std::memcpy(&value, bytes, size);
    return true;
  }
  Slot *slot = slot_at(address);
  if (slot == nullptr || (address & (size - 1u)) != 0) {
    return false;
  }
  value = slot_read(*slot, address, size, access);
  return true;
}

bool Bus::write(uint32_t address, unsigned size, uint32_t value, Access access) {
  if (size != 1 && size != 2 && size != 4) {
    return false;
  }
  // Unsigned subtraction wraps for addresses below kRamBase, so one comparison covers both bounds.
  // The next test catches an access that starts inside RAM and runs past its end, such as 4 bytes
  // at offset 0x4FFE of 0x5000.
  if (address - kRamBase < ram_.size()) {
    if (address - kRamBase + size > ram_.size()) {
      return false;
    }
    return write_memory(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&value), size));
  }
  Slot *slot = slot_at(address);
  if (slot == nullptr || (address & (size - 1u)) != 0) {
    return false;
  }
  slot_write(*slot, address, size, value, access);
  return true;
}

// ---------------------------------------------------------------- windows

Slot *Bus::slot(std::string_view name) {
  for (auto &slot : slots_) {
    if (slot->name() == name) {
      return slot.get();
    }
  }
  return nullptr;
}

// Links both directions: the slot forwards accesses to the model, and the model can find its slot
// for reports. The bus holds a bare pointer and does not own the model.
void Bus::attach(Slot &slot, Peripheral &model) {
  slot.model = &model;
  model.attach_to(slot);
}

Slot *Bus::slot_at(uint32_t address) {
  // Repeated accesses tend to hit the same window, so the last match is tried before the search.
  // The subtraction wraps below the base: 0x40000404 is 4 into TIM3, but 0x404 from TIM2's base,
  // beyond its 0x400 bytes.
  if (last_slot_ != nullptr && address - last_slot_->def->base < last_slot_->def->size) {
    return last_slot_;
  }
  for (auto &slot : slots_) {
    if (address - slot->def->base < slot->def->size) {
      last_slot_ = slot.get();
      return last_slot_;
    }
  }
  return nullptr;
}

bool Bus::clocked(const Slot &slot) const {
  const RccBit gate = slot.def->enable;
  // A window without a gate bit counts as clocked, and so does every window while no RCC model is
  // connected. Otherwise the gate register is consulted on each access, so a change takes effect
  // at once.
  if (gate.reg == RccReg::none || rcc_ == nullptr) {
    return true;
  }
  return ((rcc_->gate_register(gate.reg) >> gate.bit) & 1u) != 0;
}

void Bus::set_reset_register(RccReg reg, uint32_t value) {
  const uint32_t old = reset_registers_[reg];
  reset_registers_[reg] = value;
  // Just the flipped bits matter: going from 0b01 to 0b11 leaves the window on bit 0 alone and
  // puts the one on bit 1 into reset.
  const uint32_t changed = old ^ value;
  if (changed == 0) {
    return;
  }
  for (auto &slot : slots_) {
    const RccBit bit = slot->def->reset;
    if (bit.reg != reg || ((changed >> bit.bit) & 1u) == 0) {
      continue;
    }
    slot->in_reset = ((value >> bit.bit) & 1u) != 0;
    // The model is reset when the bit is set; releasing it merely lets writes through again.
    if (slot->in_reset && slot->model != nullptr) {
      slot->model->reset();
    }
  }
}

void Bus::reset() {
  // Clears the reset bits and the per-slot flags directly, without calling the models' reset().
  // Registers already reported stay known, so they are not reported again.
  reset_registers_.clear();
  for (auto &slot : slots_) {
    slot->in_reset = false;
  }
}

uint32_t Bus::slot_read(Slot &slot, uint32_t address, unsigned size, Access access) {
  if (access == Access::cpu) {
    const uint32_t offset = address - slot.def->base;
    // A CPU read can raise unsteady_ but not lower it. The order of the tests matters:
    // steady_read() is asked only of a model that exists and is clocked.
    unsteady_ = unsteady_ || slot.model == nullptr || !clocked(slot) || !slot.model->steady_read(offset & ~3u);
  }
  if (slot.model == nullptr) {
    if (access != Access::debug) {
      report(BusReport::Kind::unmodelled, slot, address, false);
    }
    return 0;
  }
  if (!clocked(slot)) {
    if (access != Access::debug) {
      report(BusReport::Kind::clock_off, slot, address, false);
    }
    return 0;
  }
  const uint32_t offset = address - slot.def->base;
  // Models see word-aligned offsets; the addressed lane is cut out afterwards. A byte read at
  // offset 6 reads the word at 4, shifts right by 16 and keeps 8 bits.
  const uint32_t word = slot.model->read(offset & ~3u, access);
  return (word >> ((offset & 3u) * 8)) & size_mask(size);
}

void Bus::slot_write(Slot &slot, uint32_t address, unsigned size, uint32_t value, Access access) {
  if (access == Access::cpu) {
    unsteady_ = true;
  }
  if (slot.model == nullptr) {
    if (access != Access::debug) {
      report(BusReport::Kind::unmodelled, slot, address, true);
    }
    return;
  }
  // Unlike a missing clock, reset is checked for writes alone. If both apply, reset is the one
  // reported.
  if (!clocked(slot) || slot.in_reset) {
    if (access != Access::debug) {
      report(slot.in_reset ? BusReport::Kind::in_reset : BusReport::Kind::clock_off, slot, address, true);
    }
    return;
  }
  const uint32_t offset = address - slot.def->base;
  // Stray upper bits must go before the multiplications below, or they would spill into
  // neighbouring lanes.
  value &= size_mask(size);
  uint32_t mask = 0xFFFFFFFFu;
  // Records which lanes the access named. On APB the mask covers the full word, so this is how a
  // model can still tell a narrow write.
  const uint32_t addressed = size_mask(size) << ((offset & 3u) * 8);
  if (slot.def->bus == BusKind::apb1 || slot.def->bus == BusKind::apb2) {
    // The APB bridge duplicates narrow data over the word (RM0008, "AHB to
    // APB bridges"); every lane is written.
    if (size == 1) {
      // A byte 0xAB becomes 0xABABABAB.
      value *= 0x01010101u;
    } else if (size == 2) {
      value *= 0x00010001u;
    }
  } else {
    // Off APB, just the addressed lane is written: a byte at offset 2 is shifted by 16 with mask
    // 0x00FF0000.
    const unsigned shift = (offset & 3u) * 8;
    value <<= shift;
    mask = size_mask(size) << shift;
  }
  slot.model->write(offset & ~3u, BusWrite{value, mask, addressed, access});
}

// ---------------------------------------------------------------- reports

void Bus::report(BusReport::Kind kind, const Slot &slot, uint32_t address, bool write) {
  const uint32_t word = address & ~3u;
  // The key leaves out the direction, so a read and a write of one register with the same kind
  // give a single report, carrying the details of the first.
  if (!reported_.try_emplace(std::make_pair(word, report_key(kind)), true).second) {
    return;  // try_emplace: nothing is allocated for a register already reported
  }
  const uint32_t pc = pc_ != nullptr ? *pc_ : 0;
  reports_.push_back(BusReport{kind, std::string(slot.name()), word, write, pc, events_.now()});
  if (!reporter_.quiet()) {
    // Indexed by the numeric value of kind, so the texts must stay in the order of
    // BusReport::Kind.
    static constexpr const char *kWhat[] = {"not modelled; reads 0, writes ignored",
                                            "its clock is off; reads 0, writes ignored",
                                            "held in reset; reads 0, writes ignored",
                                            "reserved bits written as 1; they stay 0"};
    std::fprintf(stderr, "vboard: %.*s+0x%03X (0x%08X) %s at pc=0x%08X: %s\n", static_cast<int>(slot.name().size()),
                 slot.name().data(), word - slot.def->base, word, write ? "write" : "read", pc,
                 kWhat[static_cast<int>(kind)]);
  }
}

// Without a sink the fault is dropped and execution goes on. Callers here pass precise as true for
// reads and false for writes.
void Bus::fault(std::string cause, uint32_t bfar, bool precise) {
  if (fault_sink_) {
    fault_sink_(std::move(cause), bfar, precise);
  }
}

// ---------------------------------------------------------------- CPU accesses

uint64_t Bus::mmio_read(uc_struct *, uint64_t offset, unsigned size, void *user) {
  auto &slot = *static_cast<Slot *>(user);
  Bus &bus = *slot.bus;
  // Unicorn passes the offset within the mapped region, so the base is added back to get a full
  // address.
  const uint32_t address = slot.def->base + static_cast<uint32_t>(offset);
  if ((address & (size - 1u)) != 0) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "unaligned %u-byte read of %.*s at 0x%08X", size,
                  static_cast<int>(slot.name().size()), slot.name().data(), address);
    bus.fault(msg, address, true);
    return 0;
  }
  return bus.slot_read(slot, address, size, Access::cpu);
}

void Bus::mmio_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto &slot = *static_cast<Slot *>(user);
  Bus &bus = *slot.bus;
  const uint32_t address = slot.def->base + static_cast<uint32_t>(offset);
  if ((address & (size - 1u)) != 0) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "unaligned %u-byte write of %.*s at 0x%08X", size,
                  static_cast<int>(slot.name().size()), slot.name().data(), address);
    bus.fault(msg, address, false);
    return;
  }
  bus.slot_write(slot, address, size, static_cast<uint32_t>(value), Access::cpu);
}

// A bit-band alias word stands for one bit. A read gives the bit; a write
// is a read-modify-write of the same access size on the bit-band region, with
// whatever side effects such an access has on a peripheral register.
uint64_t Bus::bitband_read(uc_struct *, uint64_t offset, unsigned size, void *user) {
  auto &bb = *static_cast<Bitband *>(user);
  Bus &bus = *bb.bus;
  // Alias offset 0x2C gives byte 0x2C >> 5 = 1 and bit (0x2C >> 2) & 7 = 3. For a 4-byte access
  // the container is the word at 0, and the result is its bit 8 + 3 = 11.
  const uint32_t byte = bb.target + static_cast<uint32_t>(offset >> 5);
  const uint32_t bit = static_cast<uint32_t>(offset >> 2) & 7u;
  const uint32_t container = byte & ~(size - 1u);
  uint32_t value = 0;
  if (!bus.read(container, size, value, Access::cpu)) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "bit-band read of unmapped address 0x%08X", byte);
    bus.fault(cause, byte, true);
    return 0;
  }
  return (value >> ((byte - container) * 8 + bit)) & 1u;
}

void Bus::bitband_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto &bb = *static_cast<Bitband *>(user);
  Bus &bus = *bb.bus;
  const uint32_t byte = bb.target + static_cast<uint32_t>(offset >> 5);
  const uint32_t shift = (byte & (size - 1u)) * 8 + (static_cast<uint32_t>(offset >> 2) & 7u);
  const uint32_t container = byte & ~(size - 1u);
  uint32_t old = 0;
  if (!bus.read(container, size, old, Access::cpu)) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "bit-band write of unmapped address 0x%08X", byte);
    bus.fault(cause, byte, false);
    return;
  }
  // Set here because a write that lands in SRAM goes through write_memory(), which does not touch
  // the flag.
  bus.unsteady_ = true;
  const uint32_t updated = (value & 1u) != 0 ? old | (1u << shift) : old & ~(1u << shift);
  bus.write(container, size, updated, Access::cpu);
}

}  // namespace vboard
