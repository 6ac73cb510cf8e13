#include "debug/debug_target.hpp"

namespace vboard::debug {

GdbSignal signal_for_fault(std::uint32_t cfsr, std::uint32_t hfsr, GdbSignal otherwise) {
  // Configurable Fault Status: MemManage in bits 0-7, BusFault 8-15,
  // UsageFault 16-31 (UNDEFINSTR 16, INVSTATE 17, INVPC 18, NOCP 19,
  // UNALIGNED 24, DIVBYZERO 25). The valid flags (MMARVALID 7, BFARVALID 15)
  // say nothing on their own.
  constexpr std::uint32_t memmanage = 0x3Bu;   // IACCVIOL DACCVIOL MUNSTKERR MSTKERR MLSPERR
  constexpr std::uint32_t busfault = 0x3F00u;  // IBUSERR PRECISERR IMPRECISERR UNSTKERR STKERR LSPERR
  constexpr std::uint32_t bad_instruction = 0xFu << 16;
  constexpr std::uint32_t unaligned = 1u << 24;
  constexpr std::uint32_t divbyzero = 1u << 25;
  // HardFault Status: VECTTBL 1, DEBUGEVT 31.
  constexpr std::uint32_t vecttbl = 1u << 1;
  constexpr std::uint32_t debugevt = 1u << 31;

  if (cfsr & memmanage) {
    return GdbSignal::segv;
  }
  if (cfsr & busfault) {
    return GdbSignal::bus;
  }
  if (cfsr & bad_instruction) {
    return GdbSignal::ill;
  }
  if (cfsr & unaligned) {
    return GdbSignal::bus;
  }
  if (cfsr & divbyzero) {
    return GdbSignal::fpe;
  }
  if (hfsr & vecttbl) {
    return GdbSignal::bus;
  }
  if (hfsr & debugevt) {
    return GdbSignal::trap;
  }
  return otherwise;
}

}  // namespace vboard::debug
