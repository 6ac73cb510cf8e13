// Base of every peripheral model.
//
// The bus hands a model word accesses at word-aligned offsets into its
// register window. Narrow CPU accesses are turned into word accesses the way
// the chip's buses do it (RM0008, "AHB to APB bridges"): on APB the 8- or
// 16-bit data is duplicated over the 32-bit word and every lane is written
// (mask 0xFFFFFFFF); on AHB and the core's private bus only the addressed
// lanes are written (mask covers them) and the model merges. Reads are
// always whole words; the bus picks the lanes.
//
// Access::debug is a probe or test looking: it must not change state (no
// read-to-clear). Access::dma is another bus master and behaves like the CPU.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

class Machine;

enum class Access : uint8_t { cpu, dma, debug };

class Peripheral {
 public:
  Peripheral(Machine &machine, std::string name) : machine_(machine), name_(std::move(name)) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral &) = delete;
  Peripheral &operator=(const Peripheral &) = delete;

  const std::string &name() const { return name_; }

  virtual uint32_t read(uint32_t offset, Access access) = 0;
  virtual void write(uint32_t offset, uint32_t value, uint32_t mask, Access access) = 0;
  // Back to the reset values: power-on, system reset, or the RCC reset bit.
  virtual void reset() {}

 protected:
  Machine &machine() { return machine_; }
  const Machine &machine() const { return machine_; }
  // For offsets a model does not implement: reported once, read as zero,
  // writes ignored.
  uint32_t unmodelled_read(uint32_t offset, Access access);
  void unmodelled_write(uint32_t offset, Access access);

  // Helpers for the usual register kinds. `mask` as given to write().
  static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
  // rc_w0: written 0 clears, written 1 (or an unwritten lane) keeps.
  static uint32_t clear_by_zero(uint32_t old, uint32_t value, uint32_t mask) { return old & (value | ~mask); }
  // rc_w1: written 1 clears.
  static uint32_t clear_by_one(uint32_t old, uint32_t value, uint32_t mask) { return old & ~(value & mask); }

 private:
  Machine &machine_;
  std::string name_;
};

}  // namespace vboard
