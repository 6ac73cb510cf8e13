// Devices the machine installs: the peripheral models on the bus and the
// parts of the board around the chip (keys, LEDs, transceivers).
//
// Installation has two steps, so that no order between devices matters:
// every device is built first, then each connects to the ones it needs
// through typed handles (Wiring), which fail at start-up when absent.
//
// The bus hands a peripheral word accesses at word-aligned offsets into its
// register window. Narrow CPU accesses are turned into word accesses the way
// the chip's buses do it (RM0008, "AHB to APB bridges"): on APB the 8- or
// 16-bit data is duplicated over the 32-bit word and every lane is written
// (mask 0xFFFFFFFF); on AHB and the core's private bus only the addressed
// lanes are written (mask covers them) and the model merges. `addressed`
// holds the lanes the CPU named. Reads are always whole words; the bus
// picks the lanes.
#pragma once

#include <cstdint>
#include <string>

#include "vboard/bus/bus.hpp"

namespace vboard {

class Machine;
class Wiring;

struct BusWrite {
  uint32_t value;
  uint32_t mask;       // lanes written
  uint32_t addressed;  // lanes the access named
  Access access;
};

class Device {
 public:
  Device(Machine &machine, std::string name) : machine_(machine), name_(std::move(name)) {}
  virtual ~Device() = default;
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  const std::string &name() const { return name_; }
  // Once every device exists: take handles to the ones this one needs.
  virtual void connect(Wiring &) {}
  // Back to the reset values: power-on, system reset, or the RCC reset bit.
  virtual void reset() {}

 protected:
  Machine &machine() { return machine_; }
  const Machine &machine() const { return machine_; }

 private:
  Machine &machine_;
  std::string name_;
};

class Peripheral : public Device {
 public:
  using Device::Device;

  virtual uint32_t read(uint32_t offset, Access access) = 0;
  virtual void write(uint32_t offset, const BusWrite &w) = 0;
  // A CPU read of the word at `offset` has no side effect and gives the
  // same value until a write or an event (RegisterMap::steady_read). The
  // run loop only skips ahead over code whose reads are all steady.
  virtual bool steady_read(uint32_t) const { return false; }

  // The bus window it answers in (null before it is attached).
  const Slot *slot() const { return slot_; }
  void attach_to(Slot &slot) { slot_ = &slot; }

  // An offset the model does not implement: reported once, reads as zero,
  // writes are ignored.
  uint32_t unmodelled_read(uint32_t offset, Access access);
  void unmodelled_write(uint32_t offset, Access access);
  // Reserved bits written as 1: reported once per register; they stay 0.
  void reserved_write(uint32_t offset, Access access);

 protected:
  // Its RCC clock is on.
  bool clocked() const;

  static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
  // rc_w0: written 0 clears, written 1 (or an unwritten lane) keeps.
  static uint32_t clear_by_zero(uint32_t old, uint32_t value, uint32_t mask) { return old & (value | ~mask); }
  // rc_w1: written 1 clears.
  static uint32_t clear_by_one(uint32_t old, uint32_t value, uint32_t mask) { return old & ~(value & mask); }

 private:
  const Slot *slot_ = nullptr;
};

}  // namespace vboard
