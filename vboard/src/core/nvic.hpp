// Exception state of the core: the NVIC's enable, pending and active bits,
// the interrupt lines' sources and the priorities, and the SCB's fault
// status and configuration (ARMv7-M B3.2, B3.4).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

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
// DFSR
inline constexpr uint32_t BKPT = 1u << 1;
// CCR
inline constexpr uint32_t NONBASETHRDENA = 1u << 0;
inline constexpr uint32_t USERSETMPEND = 1u << 1;
inline constexpr uint32_t UNALIGN_TRP = 1u << 3;
inline constexpr uint32_t DIV_0_TRP = 1u << 4;
inline constexpr uint32_t BFHFNMIGN = 1u << 8;
inline constexpr uint32_t STKALIGN = 1u << 9;
// SHCSR enables
inline constexpr uint32_t MEMFAULTENA = 1u << 16;
inline constexpr uint32_t BUSFAULTENA = 1u << 17;
inline constexpr uint32_t USGFAULTENA = 1u << 18;
// SCR
inline constexpr uint32_t SLEEPONEXIT = 1u << 1;
inline constexpr uint32_t SLEEPDEEP = 1u << 2;
inline constexpr uint32_t SEVONPEND = 1u << 4;
// DEMCR
inline constexpr uint32_t MON_EN = 1u << 16;
inline constexpr uint32_t MON_PEND = 1u << 17;
// EXC_RETURN
inline constexpr uint32_t kReturnToHandler = 0xFFFFFFF1u;
inline constexpr uint32_t kReturnToThreadMsp = 0xFFFFFFF9u;
inline constexpr uint32_t kReturnToThreadPsp = 0xFFFFFFFDu;
}  // namespace scb

// xPSR fields
namespace xpsr {
inline constexpr uint32_t IPSR = 0x1FFu;
inline constexpr uint32_t ALIGN = 1u << 9;  // stacked frame had the alignment word
inline constexpr uint32_t T = 1u << 24;
inline constexpr uint32_t IT = 0x0600FC00u;
inline constexpr uint32_t NZCVQ = 0xF8000000u;
}  // namespace xpsr

}  // namespace vboard
