// The bus: flash, SRAM and the peripheral windows of the memory map as the
// chip table lays them out for the board's part, with the clock gating and
// reset of the RCC, the bit-band aliases, bus-master access (DMA, probe,
// tests) and the reports of accesses the bench cannot serve as the chip
// would.
//
// A peripheral's window answers only while the RCC clocks it (a gated
// peripheral reads as zero and ignores writes, RM0008 notes on the ENR
// registers) and ignores writes while its reset bit is held. Gaps between
// windows stay unmapped: the CPU faults there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vboard/chip/stm32f103.hpp"
#include "vboard/time.hpp"

struct uc_struct;

namespace vboard {

class Bus;
class EventQueue;
class Peripheral;
class Reporter;

// Who makes an access. `debug` is a probe or test looking: it must not
// change state (no read-to-clear). `dma` is another bus master and behaves
// like the CPU.
enum class Access : uint8_t { cpu, dma, debug };

// A peripheral access the bench could not serve as the chip would.
struct BusReport {
  enum class Kind { unmodelled, clock_off, in_reset, reserved_bits } kind;
  std::string peripheral;  // slot name, e.g. "USART3"
  uint32_t address;
  bool write;
  uint32_t pc;  // start of the block that made it
  Picos time;
};

// One window of the memory map: a peripheral's register block.
struct Slot {
  const PeripheralDef *def = nullptr;
  Peripheral *model = nullptr;
  bool in_reset = false;
  Bus *bus = nullptr;
  std::string_view name() const { return def->name; }
};

// The RCC's view the bus needs: the value of a gating register.
class RccGates {
 public:
  virtual ~RccGates() = default;
  virtual uint32_t gate_register(RccReg reg) const = 0;
};

class Bus {
 public:
  // A bus error found inside a register access (an unaligned access to a
  // peripheral): the core raises it before the next instruction.
  using FaultSink = std::function<void(std::string cause, uint32_t bfar, bool precise)>;

  Bus(uc_struct *uc, const BoardInfo &info, EventQueue &events, Reporter &reporter);
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // ---- memory
  // Puts bytes in flash or RAM as a debugger would; false when they do not
  // fit in either.
  bool load(uint32_t address, std::span<const uint8_t> bytes);
  // Debug reads of plain memory straight from flash or RAM; false outside.
  bool read_memory(uint32_t address, std::span<uint8_t> out) const;
  bool write_memory(uint32_t address, std::span<const uint8_t> in);
  // The SRAM as a probe sees it (read-only, no copy).
  std::span<const uint8_t> ram_view() const { return ram_; }

  // ---- bus masters (DMA, probe, tests); size 1, 2 or 4. False on a bus
  // error (nothing mapped there); value is then 0.
  bool read(uint32_t address, unsigned size, uint32_t &value, Access access);
  bool write(uint32_t address, unsigned size, uint32_t value, Access access);

  // ---- peripheral windows
  // The part's window of that name; null when the part has none.
  Slot *slot(std::string_view name);
  const std::vector<std::unique_ptr<Slot>> &slots() const { return slots_; }
  void attach(Slot &slot, Peripheral &model);
  bool clocked(const Slot &slot) const;
  // The RCC: its gating registers, and its reset registers as written
  // (a set bit resets the peripherals behind it and holds them).
  void set_rcc(const RccGates *rcc) { rcc_ = rcc; }
  void set_reset_register(RccReg reg, uint32_t value);
  // Back to power-on: nothing held in reset.
  void reset();

  // ---- steady stretches
  // Whether the CPU made a peripheral access since watch_accesses() that
  // may change or sense anything (any write, any read that is not steady:
  // Peripheral::steady_read), or wrote through a bit-band alias. Accesses
  // to memory do not count.
  void watch_accesses() { unsteady_ = false; }
  bool unsteady() const { return unsteady_; }

  // ---- reports, once per register
  void report(BusReport::Kind kind, const Slot &slot, uint32_t address, bool write);
  const std::vector<BusReport> &reports() const { return reports_; }
  void set_fault_sink(FaultSink sink) { fault_sink_ = std::move(sink); }
  // Where the core keeps the address of the block it runs, for reports.
  void set_pc_source(const uint32_t *pc) { pc_ = pc; }

 private:
  struct Bitband {
    Bus *bus;
    uint32_t target;  // start of the bit-band region
  };
  static uint64_t mmio_read(uc_struct *uc, uint64_t offset, unsigned size, void *user);
  static void mmio_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *user);
  static uint64_t bitband_read(uc_struct *uc, uint64_t offset, unsigned size, void *user);
  static void bitband_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *user);
  Slot *slot_at(uint32_t address);
  uint32_t slot_read(Slot &slot, uint32_t address, unsigned size, Access access);
  void slot_write(Slot &slot, uint32_t address, unsigned size, uint32_t value, Access access);
  void fault(std::string cause, uint32_t bfar, bool precise);

  uc_struct *uc_;
  const BoardInfo &info_;
  EventQueue &events_;
  Reporter &reporter_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Slot *last_slot_ = nullptr;
  Bitband bitband_sram_{this, kRamBase};
  Bitband bitband_periph_{this, kPeriphBase};
  const RccGates *rcc_ = nullptr;
  std::map<RccReg, uint32_t> reset_registers_;
  std::vector<BusReport> reports_;
  std::map<std::pair<uint32_t, int>, bool> reported_;
  FaultSink fault_sink_;
  const uint32_t *pc_ = nullptr;
  bool unsteady_ = true;
};

}  // namespace vboard
