// The machine: Unicorn set-up, memory map and bus, the event queue and the
// run loop. The exception model is in exceptions.cpp, the SCS registers in
// scs.cpp.
#include "vboard/machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core.hpp"
#include "thumb.hpp"
#include "vboard/elf_image.hpp"

namespace vboard {

namespace {

// Never an address code reaches: ends uc_emu_start only when we say so.
constexpr uint64_t kNoUntil = 0xFFFFFFFFFFFFFFFEull;

constexpr uint32_t kBitbandSram = 0x22000000u;
constexpr uint32_t kBitbandPeriph = 0x42000000u;
constexpr uint32_t kPeriphBase = 0x40000000u;
constexpr uint32_t kPeriphSpan = 0x00024000u;  // up to the end of CRC

constexpr size_t kBlockCacheSize = 1u << 16;

enum Gate : int8_t { kNoGate = -1, kAhb = 0, kApb2 = 1, kApb1 = 2 };

struct SlotDef {
  const char *name;
  uint32_t base;
  uint32_t size;
  BusKind bus;
  int8_t gate;
  uint8_t bit;
  bool high_density_only;
};

// RM0008, "Register boundary addresses", with the enable bit of each
// peripheral's clock in RCC_AHBENR / APB2ENR / APB1ENR.
constexpr SlotDef kSlots[] = {
    {"TIM2", 0x40000000, 0x400, BusKind::apb1, kApb1, 0, false},
    {"TIM3", 0x40000400, 0x400, BusKind::apb1, kApb1, 1, false},
    {"TIM4", 0x40000800, 0x400, BusKind::apb1, kApb1, 2, false},
    {"TIM5", 0x40000C00, 0x400, BusKind::apb1, kApb1, 3, true},
    {"TIM6", 0x40001000, 0x400, BusKind::apb1, kApb1, 4, true},
    {"TIM7", 0x40001400, 0x400, BusKind::apb1, kApb1, 5, true},
    {"RTC", 0x40002800, 0x400, BusKind::apb1, kNoGate, 0, false},
    {"WWDG", 0x40002C00, 0x400, BusKind::apb1, kApb1, 11, false},
    {"IWDG", 0x40003000, 0x400, BusKind::apb1, kNoGate, 0, false},
    {"SPI2", 0x40003800, 0x400, BusKind::apb1, kApb1, 14, false},
    {"SPI3", 0x40003C00, 0x400, BusKind::apb1, kApb1, 15, true},
    {"USART2", 0x40004400, 0x400, BusKind::apb1, kApb1, 17, false},
    {"USART3", 0x40004800, 0x400, BusKind::apb1, kApb1, 18, false},
    {"UART4", 0x40004C00, 0x400, BusKind::apb1, kApb1, 19, true},
    {"UART5", 0x40005000, 0x400, BusKind::apb1, kApb1, 20, true},
    {"I2C1", 0x40005400, 0x400, BusKind::apb1, kApb1, 21, false},
    {"I2C2", 0x40005800, 0x400, BusKind::apb1, kApb1, 22, false},
    {"USB", 0x40005C00, 0x400, BusKind::apb1, kApb1, 23, false},
    {"USB_CAN_SRAM", 0x40006000, 0x400, BusKind::apb1, kNoGate, 0, false},
    {"CAN1", 0x40006400, 0x400, BusKind::apb1, kApb1, 25, false},
    {"BKP", 0x40006C00, 0x400, BusKind::apb1, kApb1, 27, false},
    {"PWR", 0x40007000, 0x400, BusKind::apb1, kApb1, 28, false},
    {"DAC", 0x40007400, 0x400, BusKind::apb1, kApb1, 29, true},
    {"AFIO", 0x40010000, 0x400, BusKind::apb2, kApb2, 0, false},
    {"EXTI", 0x40010400, 0x400, BusKind::apb2, kNoGate, 0, false},
    {"GPIOA", 0x40010800, 0x400, BusKind::apb2, kApb2, 2, false},
    {"GPIOB", 0x40010C00, 0x400, BusKind::apb2, kApb2, 3, false},
    {"GPIOC", 0x40011000, 0x400, BusKind::apb2, kApb2, 4, false},
    {"GPIOD", 0x40011400, 0x400, BusKind::apb2, kApb2, 5, false},
    {"GPIOE", 0x40011800, 0x400, BusKind::apb2, kApb2, 6, false},
    {"GPIOF", 0x40011C00, 0x400, BusKind::apb2, kApb2, 7, true},
    {"GPIOG", 0x40012000, 0x400, BusKind::apb2, kApb2, 8, true},
    {"ADC1", 0x40012400, 0x400, BusKind::apb2, kApb2, 9, false},
    {"ADC2", 0x40012800, 0x400, BusKind::apb2, kApb2, 10, false},
    {"TIM1", 0x40012C00, 0x400, BusKind::apb2, kApb2, 11, false},
    {"SPI1", 0x40013000, 0x400, BusKind::apb2, kApb2, 12, false},
    {"TIM8", 0x40013400, 0x400, BusKind::apb2, kApb2, 13, true},
    {"USART1", 0x40013800, 0x400, BusKind::apb2, kApb2, 14, false},
    {"ADC3", 0x40013C00, 0x400, BusKind::apb2, kApb2, 15, true},
    {"SDIO", 0x40018000, 0x400, BusKind::ahb, kAhb, 10, true},
    {"DMA1", 0x40020000, 0x400, BusKind::ahb, kAhb, 0, false},
    {"DMA2", 0x40020400, 0x400, BusKind::ahb, kAhb, 1, true},
    {"RCC", 0x40021000, 0x400, BusKind::ahb, kNoGate, 0, false},
    {"FLASH", 0x40022000, 0x400, BusKind::ahb, kNoGate, 0, false},
    {"CRC", 0x40023000, 0x400, BusKind::ahb, kAhb, 6, false},
    {"FSMC", 0xA0000000, 0x1000, BusKind::ahb, kAhb, 8, true},
    {"ITM", 0xE0000000, 0x1000, BusKind::ppb, kNoGate, 0, false},
    {"DWT", 0xE0001000, 0x1000, BusKind::ppb, kNoGate, 0, false},
    {"FPB", 0xE0002000, 0x1000, BusKind::ppb, kNoGate, 0, false},
    {"SCS", 0xE000E000, 0x1000, BusKind::ppb, kNoGate, 0, false},
    {"TPIU", 0xE0040000, 0x1000, BusKind::ppb, kNoGate, 0, false},
    {"ETM", 0xE0041000, 0x1000, BusKind::ppb, kNoGate, 0, false},
    {"DBGMCU", 0xE0042000, 0x400, BusKind::ppb, kNoGate, 0, false},
    {"ROMTABLE", 0xE00FF000, 0x1000, BusKind::ppb, kNoGate, 0, false},
};

uint32_t size_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1u; }

void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

int uc_reg_id(Reg r) {
  static constexpr int kIds[] = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,   UC_ARM_REG_R4,      UC_ARM_REG_R5,
      UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP,   UC_ARM_REG_LR,      UC_ARM_REG_PC,   UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
      UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
  };
  return kIds[static_cast<size_t>(r)];
}

}  // namespace

struct Machine::Slot {
  std::string name;
  uint32_t base;
  uint32_t size;
  BusKind bus;
  int8_t gate;
  uint8_t bit;
  Peripheral *model = nullptr;
  bool in_reset = false;
  Machine *machine = nullptr;
};

// ---------------------------------------------------------------- helpers

void Signal::set(bool level) {
  if (level == level_) {
    return;
  }
  level_ = level;
  for (auto &listener : listeners_) {
    listener(level);
  }
}

void IrqSource::set(bool level) {
  if (level == level_) {
    return;
  }
  level_ = level;
  machine_.irq_line_changed(irq_, level);
}

void Timer::start_at(uint64_t cycle) {
  cancel();
  due_ = std::max(cycle, machine_.cycles());
  id_ = machine_.schedule_at(due_, [this] {
    id_ = kNoEvent;
    fire_();
  });
}

void Timer::start_in(uint64_t cycles) { start_at(machine_.cycles() + cycles); }

void Timer::cancel() {
  if (id_ != kNoEvent) {
    machine_.cancel(id_);
    id_ = kNoEvent;
  }
}

uint32_t Peripheral::unmodelled_read(uint32_t offset, Access access) {
  machine_.report_unmodelled(*this, offset, false, access);
  return 0;
}

void Peripheral::unmodelled_write(uint32_t offset, Access access) {
  machine_.report_unmodelled(*this, offset, true, access);
}

// ---------------------------------------------------------------- set-up

Machine::Machine(const BoardInfo &info)
    : info_(info), flash_(info.flash_size, 0xFF), ram_(info.ram_size, 0), nvic_(std::make_unique<Nvic>()) {
  nvic_->irq_lines = info.irq_lines;
  block_cache_.resize(kBlockCacheSize);
  block_cache_data_ = block_cache_.data();

  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");

  // Flash at its address and at 0 (boot from main flash), SRAM.
  check(uc_mem_map_ptr(uc_, kFlashBase, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
  check(uc_mem_map_ptr(uc_, 0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
  check(uc_mem_map_ptr(uc_, kRamBase, ram_.size(), UC_PROT_ALL, ram_.data()), "map ram");

  // Peripheral slots of this chip, each its own MMIO window so that the gaps
  // between them stay unmapped and fault.
  for (const SlotDef &def : kSlots) {
    if (def.high_density_only && info.density != Density::high) {
      continue;
    }
    auto slot = std::make_unique<Slot>(Slot{def.name, def.base, def.size, def.bus, def.gate, def.bit});
    slot->machine = this;
    check(uc_mmio_map(uc_, def.base, def.size, mmio_read, slot.get(), mmio_write, slot.get()), def.name);
    slots_.push_back(std::move(slot));
  }
  // Bit-band aliases of SRAM and of the peripheral space (Unicorn has none).
  check(uc_mmio_map(uc_, kBitbandSram, static_cast<size_t>(ram_.size()) * 32, bitband_read, &bitband_sram_,
                    bitband_write, &bitband_sram_),
        "map sram bit-band");
  check(uc_mmio_map(uc_, kBitbandPeriph, static_cast<size_t>(kPeriphSpan) * 32, bitband_read, &bitband_periph_,
                    bitband_write, &bitband_periph_),
        "map peripheral bit-band");

  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(hook_block), this, 1, 0), "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(hook_intr), this, 1, 0), "intr hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(hook_unmapped),
                    this, 1, 0),
        "memory hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(hook_invalid_insn), this, 1, 0),
        "invalid instruction hook");

  scs_ = std::make_unique<Scs>(*this);
  attach("SCS", *scs_);
}

Machine::~Machine() {
  // Models may hold timers into the queue: drop them before the queue.
  scs_.reset();
  models_.clear();
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void Machine::load(const ElfImage &image) {
  for (const Segment &seg : image.segments()) {
    const uint64_t begin = seg.address;
    const uint64_t end = begin + seg.bytes.size();
    if (begin >= kFlashBase && end <= kFlashBase + flash_.size()) {
      std::memcpy(flash_.data() + (begin - kFlashBase), seg.bytes.data(), seg.bytes.size());
    } else if (begin >= kRamBase && end <= kRamBase + ram_.size()) {
      std::memcpy(ram_.data() + (begin - kRamBase), seg.bytes.data(), seg.bytes.size());
    } else {
      char msg[160];
      std::snprintf(msg, sizeof msg, "%s: segment 0x%08llx..0x%08llx lies outside the %s's flash and RAM",
                    image.path().string().c_str(), static_cast<unsigned long long>(begin),
                    static_cast<unsigned long long>(end), info_.chip.c_str());
      throw std::runtime_error(msg);
    }
  }
  uc_ctl_remove_cache(uc_, 0, 0xFFFFFFFFull);
}

void Machine::set_halting_handlers(std::vector<std::pair<uint32_t, std::string>> handlers) {
  halting_.clear();
  for (auto &[address, name] : handlers) {
    // The first name given for an address wins (Default_Handler before its aliases).
    halting_.emplace(address & ~1u, std::move(name));
  }
}

void Machine::reset() {
  nvic_->reset();
  for (auto &slot : slots_) {
    slot->in_reset = false;
  }
  scs_->reset();
  for (auto &model : models_) {
    model->reset();
  }
  for (int irq = 0; irq < nvic_->irq_lines; ++irq) {
    relatch_line(exc::irq0 + irq);  // a line a model still holds pends at once
  }
  sleeping_ = false;
  event_register_ = false;
  exception_check_ = false;
  mmio_fault_.reset();

  // Core registers as after reset: MSP and PC from the vector table at 0.
  const uint32_t sp = read_word_or_zero(0);
  const uint32_t pc = read_word_or_zero(4);
  for (int r = 0; r <= 12; ++r) {
    set_reg(static_cast<Reg>(r), 0);
  }
  set_reg(Reg::control, 0);
  set_reg(Reg::primask, 0);
  set_reg(Reg::basepri, 0);
  set_reg(Reg::faultmask, 0);
  set_reg(Reg::xpsr, (pc & 1u) << 24);
  refresh_mode_flags();
  set_reg(Reg::msp, sp & ~3u);
  if (stack_top_ == 0) {
    stack_top_ = lowest_msp_ = sp & ~3u;
  }
  set_reg(Reg::psp, 0);
  set_reg(Reg::lr, 0xFFFFFFFFu);
  set_reg(Reg::pc, pc);
  if ((pc & 1u) == 0) {
    lockup("reset vector without the Thumb bit", pc);
  }
}

// ---------------------------------------------------------------- registers

uint32_t Machine::reg(Reg r) const {
  uint32_t value = 0;
  uc_reg_read(uc_, uc_reg_id(r), &value);
  return value;
}

void Machine::set_reg(Reg r, uint32_t value) { uc_reg_write(uc_, uc_reg_id(r), &value); }

// ---------------------------------------------------------------- bus

void Machine::attach(std::string_view name, Peripheral &model) {
  for (auto &slot : slots_) {
    if (slot->name == name) {
      slot->model = &model;
      return;
    }
  }
  throw std::runtime_error("no peripheral slot " + std::string(name) + " on the " + info_.chip);
}

std::optional<uint32_t> Machine::slot_base(std::string_view name) const {
  for (const auto &slot : slots_) {
    if (slot->name == name) {
      return slot->base;
    }
  }
  return std::nullopt;
}

Peripheral *Machine::find_model(std::string_view name) const {
  for (const auto &m : models_) {
    if (m->name() == name) {
      return m.get();
    }
  }
  return nullptr;
}

Machine::Slot *Machine::slot_at(uint32_t address) {
  if (last_slot_ != nullptr && address - last_slot_->base < last_slot_->size) {
    return last_slot_;
  }
  for (auto &slot : slots_) {
    if (address - slot->base < slot->size) {
      last_slot_ = slot.get();
      return last_slot_;
    }
  }
  return nullptr;
}

void Machine::set_clock_gates(const uint32_t *ahbenr, const uint32_t *apb2enr, const uint32_t *apb1enr) {
  gates_ = {ahbenr, apb2enr, apb1enr};
}

bool Machine::slot_gated(const Slot &slot) const {
  if (slot.gate == kNoGate) {
    return false;
  }
  const uint32_t *reg = gates_[static_cast<size_t>(slot.gate)];
  return reg != nullptr && ((*reg >> slot.bit) & 1u) == 0;
}

void Machine::set_reset_line(BusKind bus, unsigned bit, bool asserted) {
  const int8_t gate = bus == BusKind::apb1 ? kApb1 : bus == BusKind::apb2 ? kApb2 : kAhb;
  for (auto &slot : slots_) {
    if (slot->gate != gate || slot->bit != bit || slot->in_reset == asserted) {
      continue;
    }
    slot->in_reset = asserted;
    if (asserted && slot->model != nullptr) {
      slot->model->reset();
    }
  }
}

void Machine::report(BusReport::Kind kind, const Slot &slot, uint32_t address, bool write) {
  const uint32_t word = address & ~3u;
  if (!reported_.try_emplace(std::make_pair(word, kind == BusReport::Kind::unmodelled), true).second) {
    return;  // try_emplace: nothing is allocated for a register already reported
  }
  bus_reports_.push_back(BusReport{kind, slot.name, word, write, current_block_, now()});
  if (!quiet_) {
    static constexpr const char *kWhat[] = {"not modelled", "its clock is off", "held in reset"};
    std::fprintf(stderr, "vboard: %s+0x%03X (0x%08X) %s at pc=0x%08X: %s; reads 0, writes ignored\n",
                 slot.name.c_str(), word - slot.base, word, write ? "write" : "read", current_block_,
                 kWhat[static_cast<int>(kind)]);
  }
}

void Machine::report_unmodelled(const Peripheral &model, uint32_t offset, bool write, Access access) {
  if (access == Access::debug) {
    return;
  }
  for (auto &slot : slots_) {
    if (slot->model == &model && offset < slot->size) {
      report(BusReport::Kind::unmodelled, *slot, slot->base + offset, write);
      return;
    }
  }
}

uint32_t Machine::slot_read(Slot &slot, uint32_t address, unsigned size, Access access) {
  if (slot.model == nullptr) {
    if (access != Access::debug) {
      report(BusReport::Kind::unmodelled, slot, address, false);
    }
    return 0;
  }
  if (slot_gated(slot)) {
    if (access != Access::debug) {
      report(BusReport::Kind::clock_off, slot, address, false);
    }
    return 0;
  }
  const uint32_t offset = address - slot.base;
  const uint32_t word = slot.model->read(offset & ~3u, access);
  return (word >> ((offset & 3u) * 8)) & size_mask(size);
}

void Machine::slot_write(Slot &slot, uint32_t address, unsigned size, uint32_t value, Access access) {
  if (slot.model == nullptr) {
    if (access != Access::debug) {
      report(BusReport::Kind::unmodelled, slot, address, true);
    }
    return;
  }
  if (slot_gated(slot) || slot.in_reset) {
    if (access != Access::debug) {
      report(slot.in_reset ? BusReport::Kind::in_reset : BusReport::Kind::clock_off, slot, address, true);
    }
    return;
  }
  const uint32_t offset = address - slot.base;
  value &= size_mask(size);
  uint32_t mask = 0xFFFFFFFFu;
  if (slot.bus == BusKind::apb1 || slot.bus == BusKind::apb2) {
    // The APB bridge duplicates narrow data over the word.
    if (size == 1) {
      value *= 0x01010101u;
    } else if (size == 2) {
      value *= 0x00010001u;
    }
  } else {
    const unsigned shift = (offset & 3u) * 8;
    value <<= shift;
    mask = size_mask(size) << shift;
  }
  slot.model->write(offset & ~3u, value, mask, access);
}

void Machine::sync_fault_from_mmio(std::string cause, uint32_t bfar, bool precise) {
  if (!mmio_fault_) {
    mmio_fault_ = std::make_pair(std::move(cause), std::make_pair(bfar, precise));
  }
  deadline_ = 0;
}

uint64_t Machine::mmio_read(uc_struct *, uint64_t offset, unsigned size, void *user) {
  auto &slot = *static_cast<Slot *>(user);
  Machine &m = *slot.machine;
  const uint32_t address = slot.base + static_cast<uint32_t>(offset);
  if ((address & (size - 1u)) != 0) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "unaligned %u-byte read of %s at 0x%08X", size, slot.name.c_str(), address);
    m.sync_fault_from_mmio(msg, address, true);
    return 0;
  }
  return m.slot_read(slot, address, size, Access::cpu);
}

void Machine::mmio_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto &slot = *static_cast<Slot *>(user);
  Machine &m = *slot.machine;
  const uint32_t address = slot.base + static_cast<uint32_t>(offset);
  if ((address & (size - 1u)) != 0) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "unaligned %u-byte write of %s at 0x%08X", size, slot.name.c_str(), address);
    m.sync_fault_from_mmio(msg, address, false);
    return;
  }
  m.slot_write(slot, address, size, static_cast<uint32_t>(value), Access::cpu);
}

// A bit-band alias word stands for one bit. A read gives the bit; a write
// is a read-modify-write of the same access size on the bit-band region, with
// whatever side effects such an access has on a peripheral register.
uint64_t Machine::bitband_read(uc_struct *, uint64_t offset, unsigned size, void *user) {
  auto &bb = *static_cast<Bitband *>(user);
  Machine &m = *bb.machine;
  const uint32_t byte = bb.target + static_cast<uint32_t>(offset >> 5);
  const uint32_t bit = static_cast<uint32_t>(offset >> 2) & 7u;
  const uint32_t container = byte & ~(size - 1u);
  uint32_t value = 0;
  if (!m.bus_read(container, size, value, Access::cpu)) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "bit-band read of unmapped address 0x%08X", byte);
    m.sync_fault_from_mmio(cause, byte, true);
    return 0;
  }
  return (value >> ((byte - container) * 8 + bit)) & 1u;
}

void Machine::bitband_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto &bb = *static_cast<Bitband *>(user);
  Machine &m = *bb.machine;
  const uint32_t byte = bb.target + static_cast<uint32_t>(offset >> 5);
  const uint32_t shift = (byte & (size - 1u)) * 8 + (static_cast<uint32_t>(offset >> 2) & 7u);
  const uint32_t container = byte & ~(size - 1u);
  uint32_t old = 0;
  if (!m.bus_read(container, size, old, Access::cpu)) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "bit-band write of unmapped address 0x%08X", byte);
    m.sync_fault_from_mmio(cause, byte, false);
    return;
  }
  const uint32_t updated = (value & 1u) != 0 ? old | (1u << shift) : old & ~(1u << shift);
  m.bus_write(container, size, updated, Access::cpu);
}

bool Machine::bus_read(uint32_t address, unsigned size, uint32_t &value, Access access) {
  value = 0;
  if (size != 1 && size != 2 && size != 4) {
    return false;
  }
  uint8_t bytes[4] = {};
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

bool Machine::bus_write(uint32_t address, unsigned size, uint32_t value, Access access) {
  if (size != 1 && size != 2 && size != 4) {
    return false;
  }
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

bool Machine::read_memory(uint32_t address, std::span<uint8_t> out) const {
  const uint64_t begin = address;
  const uint64_t end = begin + out.size();
  const std::vector<uint8_t> *mem = nullptr;
  uint64_t base = 0;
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

bool Machine::write_memory(uint32_t address, std::span<const uint8_t> in) {
  const uint64_t begin = address;
  const uint64_t end = begin + in.size();
  if (begin >= kRamBase && end <= kRamBase + ram_.size()) {
    // Through Unicorn, so that code translated from RAM is dropped.
    return uc_mem_write(uc_, address, in.data(), in.size()) == UC_ERR_OK;
  }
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

uint32_t Machine::read_word_or_zero(uint32_t address) const {
  uint32_t value = 0;
  read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&value), 4));
  return value;
}

// ---------------------------------------------------------------- time and events

Picos Machine::time_of(uint64_t cycle) const {
  if (cycle <= segment_cycle_) {
    return segment_time_;
  }
  const unsigned __int128 delta = cycle - segment_cycle_;
  return segment_time_ + static_cast<Picos>(delta * kPicosPerSecond / clocks_.hclk);
}

uint64_t Machine::cycle_at(Picos t) const {
  if (t <= segment_time_) {
    return segment_cycle_;
  }
  const unsigned __int128 delta = t - segment_time_;
  const unsigned __int128 scaled = delta * clocks_.hclk;
  return segment_cycle_ + static_cast<uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

// std heap functions build a max-heap: "less" is "later".
bool Machine::queue_later(const QueueEntry &a, const QueueEntry &b) {
  return a.cycle != b.cycle ? a.cycle > b.cycle : a.sequence > b.sequence;
}

void Machine::set_clocks(const Clocks &clocks) {
  if (clocks.hclk != clocks_.hclk) {
    segment_time_ = now();
    segment_cycle_ = cycles_;
    clocks_ = clocks;
    // Events anchored to virtual time keep their time under the new clock.
    event_queue_.clear();
    for (uint32_t i = 0; i < event_slots_.size(); ++i) {
      EventSlot &slot = event_slots_[i];
      if (!slot.live) {
        continue;
      }
      if (slot.time) {
        slot.cycle = std::max(cycles_, cycle_at(*slot.time));
      }
      event_queue_.push_back(QueueEntry{slot.cycle, slot.sequence, i, slot.generation});
    }
    std::make_heap(event_queue_.begin(), event_queue_.end(), queue_later);
    update_deadline();
  } else {
    clocks_ = clocks;
  }
  for (auto &listener : clock_listeners_) {
    listener();
  }
}

EventId Machine::add_event(uint64_t cycle, std::optional<Picos> time, std::function<void()> fn) {
  uint32_t index;
  if (!free_event_slots_.empty()) {
    index = free_event_slots_.back();
    free_event_slots_.pop_back();
  } else {
    index = static_cast<uint32_t>(event_slots_.size());
    event_slots_.emplace_back();
  }
  EventSlot &slot = event_slots_[index];
  slot.cycle = cycle;
  slot.sequence = event_sequence_++;
  slot.time = time;
  slot.fn = std::move(fn);
  slot.live = true;
  event_queue_.push_back(QueueEntry{cycle, slot.sequence, index, slot.generation});
  std::push_heap(event_queue_.begin(), event_queue_.end(), queue_later);
  deadline_ = std::min(deadline_, cycle);
  return (static_cast<EventId>(slot.generation) << 32) | index;
}

EventId Machine::schedule_at(uint64_t cycle, std::function<void()> fn) {
  return add_event(std::max(cycle, cycles_), std::nullopt, std::move(fn));
}

EventId Machine::schedule_at_time(Picos t, std::function<void()> fn) {
  return add_event(std::max(cycles_, cycle_at(t)), t, std::move(fn));
}

bool Machine::cancel(EventId id) {
  const auto index = static_cast<uint32_t>(id & 0xFFFFFFFFu);
  const auto generation = static_cast<uint32_t>(id >> 32);
  if (index >= event_slots_.size()) {
    return false;
  }
  EventSlot &slot = event_slots_[index];
  if (!slot.live || slot.generation != generation) {
    return false;
  }
  slot.live = false;
  slot.fn = nullptr;
  ++slot.generation;
  free_event_slots_.push_back(index);
  return true;
}

const Machine::QueueEntry *Machine::next_event() {
  while (!event_queue_.empty()) {
    const QueueEntry &top = event_queue_.front();
    const EventSlot &slot = event_slots_[top.slot];
    if (slot.live && slot.generation == top.generation) {
      return &top;
    }
    std::pop_heap(event_queue_.begin(), event_queue_.end(), queue_later);
    event_queue_.pop_back();
  }
  return nullptr;
}

void Machine::run_due_events() {
  for (const QueueEntry *top = next_event(); top != nullptr && top->cycle <= cycles_; top = next_event()) {
    const uint32_t index = top->slot;
    std::pop_heap(event_queue_.begin(), event_queue_.end(), queue_later);
    event_queue_.pop_back();
    EventSlot &slot = event_slots_[index];
    std::function<void()> fn = std::move(slot.fn);
    slot.fn = nullptr;
    slot.live = false;
    ++slot.generation;
    free_event_slots_.push_back(index);
    fn();
  }
}

void Machine::update_deadline() {
  if (exception_check_ || stop_requested_ || mmio_fault_ || fault_) {
    deadline_ = 0;
    return;
  }
  deadline_ = end_cycle_;
  if (const QueueEntry *next = next_event()) {
    deadline_ = std::min(deadline_, next->cycle);
  }
}

void Machine::set_breakpoints(std::vector<uint32_t> addresses) {
  for (auto &a : addresses) {
    a &= ~1u;
  }
  breakpoints_ = std::move(addresses);
  breakpoints_set_ = !breakpoints_.empty();
  breakpoint_hit_.reset();
}

bool Machine::at_breakpoint(uint32_t address) {
  if (resume_from_ == address) {
    resume_from_.reset();  // leaving the breakpoint we stopped at
    return false;
  }
  resume_from_.reset();
  if (std::find(breakpoints_.begin(), breakpoints_.end(), address) == breakpoints_.end()) {
    return false;
  }
  breakpoint_hit_ = address;
  request_stop();
  stop_emulation();
  return true;
}

void Machine::request_stop() {
  stop_requested_ = true;
  deadline_ = 0;
}

// ---------------------------------------------------------------- signals, timeline

Signal &Machine::signal(std::string_view name) {
  auto it = signals_.find(name);
  if (it == signals_.end()) {
    it = signals_.emplace(std::string(name), std::make_unique<Signal>()).first;
  }
  return *it->second;
}

void Machine::observe(std::string channel, std::string payload, std::string data) {
  timeline_.emit(now(), std::move(channel), std::move(payload), std::move(data));
}

void Machine::warn(const std::string &key, const std::string &message) {
  if (!warned_.emplace(key, true).second) {
    return;
  }
  warnings_.push_back(message);
  if (!quiet_) {
    std::fprintf(stderr, "vboard: warning: %s\n", message.c_str());
  }
}

void Machine::halt(Fault fault) {
  if (fault_) {
    return;
  }
  fault.time = now();
  char payload[160];
  std::snprintf(payload, sizeof payload, "%s pc=0x%08x lr=0x%08x", fault.handler.c_str(), fault.pc, fault.lr);
  fault_ = std::move(fault);
  observe("fault", payload);
  request_stop();
}

// ---------------------------------------------------------------- run loop

// Counts the block's instructions (16- or 32-bit encodings) and notes
// whether it may lower SP. Cold: each translated block is decoded once.
__attribute__((noinline)) void Machine::decode_block(BlockInfo &info, uint32_t address, uint32_t size) {
  info.key = (static_cast<uint64_t>(size) << 32) | address;
  info.count = 0;
  info.writes_sp = false;
  for (uint32_t at = 0; at < size;) {
    uint16_t hw[2] = {0, 0};
    if (!read_memory(address + at, std::span<uint8_t>(reinterpret_cast<uint8_t *>(hw), 2))) {
      info.count += (size - at + 1) / 2;  // not from flash or RAM: one per half-word
      break;
    }
    const bool wide = thumb::is_32bit(hw[0]);
    if (wide) {
      read_memory(address + at + 2, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw[1]), 2));
    }
    info.writes_sp = info.writes_sp || thumb::may_lower_sp(hw[0], hw[1]);
    at += wide ? 4 : 2;
    ++info.count;
  }
}

bool Machine::check_stack() {
  check_sp_next_ = false;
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
  Fault f;
  f.handler = "StackOverflow";
  f.pc = current_block_;
  f.lr = reg(Reg::lr);
  f.pc_exact = false;
  char cause[96];
  std::snprintf(cause, sizeof cause, "main stack pointer 0x%08X below its region (0x%08X)", msp, stack_limit_);
  f.cause = cause;
  halt(std::move(f));
  return true;
}

// Runs before every translated block: the hottest code of the bench, kept
// small and out of the sanitizers' instrumentation (it only touches the
// machine's own fields and the block cache).
__attribute__((no_sanitize("address", "undefined"))) void Machine::hook_block(uc_struct *, uint64_t address,
                                                                              uint32_t size, void *user) {
  auto &m = *static_cast<Machine *>(user);
  const auto pc = static_cast<uint32_t>(address);
  if (m.check_sp_next_ && m.check_stack()) {
    m.stop_emulation();
    return;
  }
  if (m.breakpoints_set_ && m.at_breakpoint(pc)) {
    m.check_sp_next_ = false;
    return;
  }
  // No library calls in here: they would not inline across the attribute.
  BlockInfo &info = m.block_cache_data_[(pc >> 1) & (kBlockCacheSize - 1)];
  if (info.key != ((static_cast<uint64_t>(size) << 32) | pc)) {
    m.decode_block(info, pc, size);
  }
  m.current_block_ = pc;
  m.current_block_size_ = size;
  if (m.cycles_ >= m.deadline_ && !m.slow_path(pc)) {
    m.check_sp_next_ = false;
    return;
  }
  m.cycles_ += info.count;
  m.instructions_ += info.count;
  m.check_sp_next_ = info.writes_sp;
}

void Machine::system_reset_request() {
  schedule_in(0, [this] {
    if (!quiet_) {
      std::fprintf(stderr, "vboard: system reset requested (AIRCR.SYSRESETREQ) at %s ms\n", format_ms(now()).c_str());
    }
    reset();
    restart_ = true;
  });
}

bool Machine::slow_path(uint32_t block_address) {
  run_due_events();
  if (restart_) {
    restart_ = false;
    stop_emulation();
    return false;
  }
  if (mmio_fault_ && !fault_) {
    auto [cause, where] = *mmio_fault_;
    mmio_fault_.reset();
    nvic_->cfsr |= where.second ? (scb::PRECISERR | scb::BFARVALID) : scb::IMPRECISERR;
    if (where.second) {
      nvic_->bfar = where.first;
    }
    raise_fault(exc::busfault, block_address, false, cause);
    if (fault_) {
      stop_emulation();
    }
    update_deadline();
    return false;
  }
  if (fault_ || stop_requested_ || cycles_ >= end_cycle_) {
    stop_emulation();
    return false;
  }
  if (exception_check_ && try_take_exception(block_address)) {
    if (fault_) {
      stop_emulation();
    }
    update_deadline();
    return false;
  }
  update_deadline();
  return true;
}

void Machine::stop_emulation() {
  stopped_by_bench_ = true;
  if (in_emulation_) {
    uc_emu_stop(uc_);
  }
}

Stop Machine::run_until_cycle(uint64_t end) {
  end_cycle_ = end;
  if (breakpoint_hit_ && reg(Reg::pc) == *breakpoint_hit_) {
    resume_from_ = *breakpoint_hit_;
  }
  breakpoint_hit_.reset();
  for (;;) {
    run_due_events();
    restart_ = false;
    if (fault_) {
      return Stop::halted;
    }
    if (stop_requested_) {
      stop_requested_ = false;
      return Stop::requested;
    }
    if (cycles_ >= end_cycle_) {
      return Stop::elapsed;
    }
    uint32_t pc = reg(Reg::pc);
    if (mmio_fault_) {
      auto [cause, where] = *mmio_fault_;
      mmio_fault_.reset();
      nvic_->cfsr |= where.second ? (scb::PRECISERR | scb::BFARVALID) : scb::IMPRECISERR;
      if (where.second) {
        nvic_->bfar = where.first;
      }
      raise_fault(exc::busfault, pc, false, cause);
      continue;
    }
    if (sleeping_) {
      // WFI and WFE wake on an exception that would pre-empt were PRIMASK clear.
      const int best = best_pending(true);
      if (best < 0 || group_priority(exception_priority(best)) >= execution_priority_masked(1 | 4)) {
        sleep_until_event(end_cycle_);
        continue;
      }
      sleeping_ = false;
    }
    if (try_take_exception(pc)) {
      continue;
    }
    update_deadline();
    check_sp_next_ = false;
    stopped_by_bench_ = false;
    in_emulation_ = true;
    const uc_err err = uc_emu_start(uc_, pc | ((reg(Reg::xpsr) >> 24) & 1u), call_active_ ? kCallReturn : kNoUntil, 0, 0);
    in_emulation_ = false;
    if (check_sp_next_) {
      check_stack();
    }
    if (err != UC_ERR_OK) {
      handle_cpu_error(err);
      continue;
    }
    if (stopped_by_bench_) {
      continue;
    }
    pc = reg(Reg::pc);
    if (call_active_ && pc == kCallReturn) {
      return Stop::call_returned;
    }
    // Unicorn ended by itself: a WFI, or something we do not know.
    if (thumb::hint_before(*this, pc) == thumb::Hint::wfi) {
      sleeping_ = true;
    } else {
      lockup("emulation ended unexpectedly", pc);
    }
  }
}

void Machine::sleep_until_event(uint64_t end) {
  uint64_t wake = end;
  if (const QueueEntry *next = next_event()) {
    wake = std::min(wake, next->cycle);
  }
  cycles_ = std::max(cycles_, wake);
}

}  // namespace vboard

namespace vboard {

Machine::CallOutcome Machine::call(uint32_t function, std::span<const uint32_t> args, uint64_t timeout_cycles) {
  if (fault_) {
    return {CallOutcome::Status::halted, 0};
  }
  constexpr int kRegs = static_cast<int>(Reg::control) + 1;
  std::array<uint32_t, kRegs> saved{};
  for (int r = 0; r < kRegs; ++r) {
    saved[static_cast<size_t>(r)] = reg(static_cast<Reg>(r));
  }
  const bool was_sleeping = sleeping_;
  for (size_t i = 0; i < 4; ++i) {
    set_reg(static_cast<Reg>(i), i < args.size() ? args[i] : 0u);
  }
  // AAPCS: an 8-byte aligned stack; the interrupted code's frame stays intact.
  set_reg(Reg::sp, reg(Reg::sp) & ~7u);
  set_reg(Reg::lr, kCallReturn | 1u);
  // No IT block carries over into the function; Thumb state.
  set_reg(Reg::xpsr, (saved[static_cast<size_t>(Reg::xpsr)] & ~0x0600FC00u) | (1u << 24));
  refresh_mode_flags();
  set_reg(Reg::pc, function | 1u);
  sleeping_ = false;
  call_active_ = true;
  Stop stop = Stop::requested;
  const uint64_t end = cycles_ + timeout_cycles;
  while (stop == Stop::requested && cycles_ < end) {
    stop = run_until_cycle(end);
  }
  call_active_ = false;
  if (stop == Stop::halted) {
    return {CallOutcome::Status::halted, 0};
  }
  const uint32_t r0 = reg(Reg::r0);
  const bool same_mode = (reg(Reg::xpsr) & 0x1FFu) == (saved[static_cast<size_t>(Reg::xpsr)] & 0x1FFu);
  if (same_mode) {
    for (int r = 0; r <= 12; ++r) {
      set_reg(static_cast<Reg>(r), saved[static_cast<size_t>(r)]);
    }
    set_reg(Reg::control, saved[static_cast<size_t>(Reg::control)]);
    set_reg(Reg::msp, saved[static_cast<size_t>(Reg::msp)]);
    set_reg(Reg::psp, saved[static_cast<size_t>(Reg::psp)]);
    set_reg(Reg::primask, saved[static_cast<size_t>(Reg::primask)]);
    set_reg(Reg::basepri, saved[static_cast<size_t>(Reg::basepri)]);
    set_reg(Reg::faultmask, saved[static_cast<size_t>(Reg::faultmask)]);
    set_reg(Reg::xpsr, saved[static_cast<size_t>(Reg::xpsr)]);
    refresh_mode_flags();
    set_reg(Reg::lr, saved[static_cast<size_t>(Reg::lr)]);
    set_reg(Reg::pc, saved[static_cast<size_t>(Reg::pc)] | ((saved[static_cast<size_t>(Reg::xpsr)] >> 24) & 1u));
    sleeping_ = was_sleeping;
    exception_check_ = true;
  }
  if (stop == Stop::call_returned) {
    return {CallOutcome::Status::returned, r0};
  }
  return {CallOutcome::Status::timeout, 0};
}

}  // namespace vboard
