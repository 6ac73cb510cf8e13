// Exception state of the core (NVIC and the fault-related SCB registers) and
// the model of the System Control Space that software sees: NVIC, SCB and
// SysTick registers (ARMv7-M Architecture Reference Manual, B3).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "vboard/machine.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

inline constexpr int kMaxExceptions = 16 + 64;

struct Nvic {
  int irq_lines = 60;
  std::bitset<kMaxExceptions> latch;    // pending as set by software, edges, faults
  std::bitset<kMaxExceptions> active;
  std::bitset<kMaxExceptions> enabled;  // IRQs only (exception 16 + n)
  std::array<int, 64> line_sources{};   // asserted sources per IRQ line
  std::array<uint8_t, kMaxExceptions> priority{};  // implemented bits only
  uint32_t prigroup = 0;

  // SCB state
  uint32_t vtor = 0;
  uint32_t scr = 0;
  uint32_t ccr = 0x00000200u;  // STKALIGN set, as the STM32F10x programming manual gives it
  uint32_t shcsr_enables = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA as bits 16..18
  uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0;
  uint32_t demcr = 0;

  bool line(int irq) const { return irq >= 0 && irq < 64 && line_sources[static_cast<size_t>(irq)] > 0; }
  int exceptions() const { return 16 + irq_lines; }
  // The lines' sources belong to the models, which drop them in their own
  // reset; only the NVIC's state goes back to its reset values.
  void reset() {
    const int lines = irq_lines;
    const auto sources = line_sources;
    *this = Nvic{};
    irq_lines = lines;
    line_sources = sources;
  }
};

namespace scb {
inline constexpr uint32_t kCpuid = 0x411FC231u;  // Cortex-M3 r1p1
inline constexpr uint32_t kAircrKey = 0x05FAu;
inline constexpr uint32_t kAircrKeyRead = 0xFA05u;
// CFSR
inline constexpr uint32_t IACCVIOL = 1u << 0;
inline constexpr uint32_t DACCVIOL = 1u << 1;
inline constexpr uint32_t MMARVALID = 1u << 7;
inline constexpr uint32_t IBUSERR = 1u << 8;
inline constexpr uint32_t PRECISERR = 1u << 9;
inline constexpr uint32_t IMPRECISERR = 1u << 10;
inline constexpr uint32_t UNSTKERR = 1u << 11;
inline constexpr uint32_t STKERR = 1u << 12;
inline constexpr uint32_t BFARVALID = 1u << 15;
inline constexpr uint32_t UNDEFINSTR = 1u << 16;
inline constexpr uint32_t INVSTATE = 1u << 17;
inline constexpr uint32_t INVPC = 1u << 18;
inline constexpr uint32_t NOCP = 1u << 19;
inline constexpr uint32_t UNALIGNED = 1u << 24;
inline constexpr uint32_t DIVBYZERO = 1u << 25;
// HFSR
inline constexpr uint32_t VECTTBL = 1u << 1;
inline constexpr uint32_t FORCED = 1u << 30;
inline constexpr uint32_t DEBUGEVT = 1u << 31;
// CCR
inline constexpr uint32_t NONBASETHRDENA = 1u << 0;
inline constexpr uint32_t USERSETMPEND = 1u << 1;
inline constexpr uint32_t UNALIGN_TRP = 1u << 3;
inline constexpr uint32_t DIV_0_TRP = 1u << 4;
inline constexpr uint32_t BFHFNMIGN = 1u << 8;
inline constexpr uint32_t STKALIGN = 1u << 9;
// SCR
inline constexpr uint32_t SLEEPONEXIT = 1u << 1;
// DEMCR
inline constexpr uint32_t MON_EN = 1u << 16;
inline constexpr uint32_t MON_PEND = 1u << 17;
}  // namespace scb

// SCS registers at 0xE000E000..0xE000EFFF, SysTick included.
class Scs final : public Peripheral {
 public:
  explicit Scs(Machine &machine);

  uint32_t read(uint32_t offset, Access access) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask, Access access) override;
  void reset() override;

  // SysTick state for tests and the core.
  uint32_t systick_value();

 private:
  Nvic &nvic();
  uint32_t icsr();
  void write_icsr(uint32_t value);
  void write_aircr(uint32_t value, uint32_t mask);
  uint32_t shcsr();
  void write_shcsr(uint32_t value);

  // SysTick: the counter is kept as its value at an anchor cycle.
  uint64_t tick_of(uint64_t cycle) const;
  uint64_t cycle_of_tick(uint64_t tick) const;
  void systick_sync();
  void systick_anchor();
  void systick_schedule();
  void systick_wrap();

  uint32_t st_ctrl_ = 0;   // ENABLE, TICKINT, CLKSOURCE; COUNTFLAG kept apart
  bool st_countflag_ = false;
  uint32_t st_load_ = 0;
  uint32_t st_anchor_value_ = 0;
  uint64_t st_anchor_tick_ = 0;
  Timer st_timer_;
  uint32_t actlr_ = 0;
};

}  // namespace vboard
