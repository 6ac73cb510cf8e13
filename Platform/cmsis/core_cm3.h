// Cortex-M3 core layer: system control block, NVIC and SysTick register
// blocks (ARMv7-M Architecture Reference Manual), the special-register
// intrinsics and the few helpers the firmware calls. Included through the
// device header, which defines IRQn_Type and __NVIC_PRIO_BITS first.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- intrinsics

#define __ASM __asm
// Forced inlining keeps each intrinsic a bare instruction even in an unoptimised build, so a mask
// or barrier takes effect exactly where it is written, without a call around it.
#define __STATIC_FORCEINLINE static inline __attribute__((always_inline))

__STATIC_FORCEINLINE void __enable_irq() { __ASM volatile("cpsie i" ::: "memory"); }
// The memory clobber stops the compiler from moving loads and stores across the instruction, so
// accesses written after the mask stay behind it.
__STATIC_FORCEINLINE void __disable_irq() { __ASM volatile("cpsid i" ::: "memory"); }

__STATIC_FORCEINLINE uint32_t __get_PRIMASK() {
  uint32_t result;
  __ASM volatile("mrs %0, primask" : "=r"(result)::"memory");
  return result;
}
// Puts back a value saved by __get_PRIMASK. Claim in serial_port.h uses the pair so that a caller
// that already had interrupts masked still has them masked afterwards.
__STATIC_FORCEINLINE void __set_PRIMASK(uint32_t value) {
  __ASM volatile("msr primask, %0" ::"r"(value) : "memory");
}
__STATIC_FORCEINLINE uint32_t __get_BASEPRI() {
  uint32_t result;
  __ASM volatile("mrs %0, basepri" : "=r"(result)::"memory");
  return result;
}
// Writes the value unconditionally, so it can also lower the mask; 0 removes it altogether.
__STATIC_FORCEINLINE void __set_BASEPRI(uint32_t value) {
  __ASM volatile("msr basepri, %0" ::"r"(value) : "memory");
}
// Raises BASEPRI only: a lower (more urgent) mask already in force is kept.
__STATIC_FORCEINLINE void __set_BASEPRI_MAX(uint32_t value) {
  // The core ignores a write of 0 here, so a raised mask has to be released through __set_BASEPRI.
  __ASM volatile("msr basepri_max, %0" ::"r"(value) : "memory");
}
__STATIC_FORCEINLINE uint32_t __get_MSP() {
  uint32_t result;
  __ASM volatile("mrs %0, msp" : "=r"(result));
  return result;
}

__STATIC_FORCEINLINE void __NOP() { __ASM volatile("nop"); }
__STATIC_FORCEINLINE void __WFI() { __ASM volatile("wfi"); }
__STATIC_FORCEINLINE void __DSB() { __ASM volatile("dsb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __ISB() { __ASM volatile("isb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __DMB() { __ASM volatile("dmb 0xF" ::: "memory"); }

__STATIC_FORCEINLINE uint8_t __LDREXB(volatile uint8_t *addr) {
  uint32_t result;
  // The Q constraint asks for an address held in a single base register, the one form the
  // exclusive byte instructions accept.
  __ASM volatile("ldrexb %0, %1" : "=r"(result) : "Q"(*addr));
  return static_cast<uint8_t>(result);
}
// Returns 0 when the store took place, 1 when the reservation was lost.
__STATIC_FORCEINLINE uint32_t __STREXB(uint8_t value, volatile uint8_t *addr) {
  uint32_t result;
  // The early clobber keeps the status result out of the registers holding the value and the
  // address; the instruction does not allow them to overlap.
  __ASM volatile("strexb %0, %2, %1" : "=&r"(result), "=Q"(*addr) : "r"(static_cast<uint32_t>(value)));
  return result;
}
// Drops a reservation taken by __LDREXB when no store will follow.
__STATIC_FORCEINLINE void __CLREX() { __ASM volatile("clrex" ::: "memory"); }

// ---------------------------------------------------------------- register blocks

inline constexpr uint32_t SCS_BASE = 0xE000E000u;
inline constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;

struct SCB_Type {
  volatile const uint32_t CPUID;
  volatile uint32_t ICSR;
  volatile uint32_t VTOR;
  volatile uint32_t AIRCR;
  volatile uint32_t SCR;
  volatile uint32_t CCR;
  volatile uint8_t SHP[12];  // system handler priorities, exceptions 4..15
  volatile uint32_t SHCSR;
  volatile uint32_t CFSR;
  volatile uint32_t HFSR;
  volatile uint32_t DFSR;
  volatile uint32_t MMFAR;
  volatile uint32_t BFAR;
  volatile uint32_t AFSR;
};
// The assertions tie the members to the hardware offsets: a field added, dropped or resized stops
// the build instead of shifting later registers.
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);

// The reserved arrays fill the gaps between register banks. For example, ISER takes 0x20 bytes and
// 24 reserved words take 0x60, which puts ICER at 0x80.
struct NVIC_Type {
  volatile uint32_t ISER[8];
  uint32_t RESERVED0[24];
  volatile uint32_t ICER[8];
  uint32_t RESERVED1[24];
  volatile uint32_t ISPR[8];
  uint32_t RESERVED2[24];
  volatile uint32_t ICPR[8];
  uint32_t RESERVED3[24];
  volatile uint32_t IABR[8];
  uint32_t RESERVED4[56];
  volatile uint8_t IP[240];
  uint32_t RESERVED5[644];
  volatile uint32_t STIR;
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

struct SysTick_Type {
  volatile uint32_t CTRL;
  volatile uint32_t LOAD;
  volatile uint32_t VAL;
  volatile const uint32_t CALIB;
};
static_assert(offsetof(SysTick_Type, VAL) == 0x08);

#define SCB (reinterpret_cast<SCB_Type *>(SCB_BASE))
#define NVIC (reinterpret_cast<NVIC_Type *>(NVIC_BASE))
#define SysTick (reinterpret_cast<SysTick_Type *>(SysTick_BASE))

namespace scb_bits {
// The core discards a write to AIRCR unless its upper half carries this key.
inline constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr uint32_t AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
inline constexpr uint32_t AIRCR_PRIGROUP_MASK = 7u << 8;
}  // namespace scb_bits

namespace systick_bits {
inline constexpr uint32_t CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t CTRL_CLKSOURCE = 1u << 2;  // processor clock
// Reading CTRL clears this flag, so a poll sees a given wrap once.
inline constexpr uint32_t CTRL_COUNTFLAG = 1u << 16;
inline constexpr uint32_t LOAD_MAX = 0x00FFFFFFu;
}  // namespace systick_bits

// ---------------------------------------------------------------- helpers

// Priority values are stored in the top __NVIC_PRIO_BITS of each byte.
__STATIC_FORCEINLINE void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  // With four priority bits, 1 becomes 0x10 and 15 becomes 0xF0. The mask drops higher bits, so 16
  // would become 0, the most urgent level.
  const auto value = static_cast<uint8_t>((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
  if (irq < 0) {
    // System exceptions have negative numbers: SysTick_IRQn is -1, whose low four bits give
    // exception 15 and so SHP[11]. The number must be -12 or above, as SHP starts at exception 4.
    SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u] = value;
  } else {
    NVIC->IP[static_cast<uint32_t>(irq)] = value;
  }
}

__STATIC_FORCEINLINE uint32_t NVIC_GetPriority(IRQn_Type irq) {
  const uint32_t value = irq < 0 ? SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u]
                                 : NVIC->IP[static_cast<uint32_t>(irq)];
  return value >> (8u - __NVIC_PRIO_BITS);
}

__STATIC_FORCEINLINE void NVIC_EnableIRQ(IRQn_Type irq) {
  NVIC->ISER[static_cast<uint32_t>(irq) >> 5] = 1u << (static_cast<uint32_t>(irq) & 0x1Fu);
}

// Leaves the pending state alone: a request raised while the line is disabled is taken once it is
// enabled again.
__STATIC_FORCEINLINE void NVIC_DisableIRQ(IRQn_Type irq) {
  NVIC->ICER[static_cast<uint32_t>(irq) >> 5] = 1u << (static_cast<uint32_t>(irq) & 0x1Fu);
}

__STATIC_FORCEINLINE void NVIC_SetPriorityGrouping(uint32_t group) {
  // The upper half does not read back as the write key, so it is cleared here before the key is
  // merged in.
  const uint32_t aircr = SCB->AIRCR & ~(scb_bits::AIRCR_VECTKEY_MASK | scb_bits::AIRCR_PRIGROUP_MASK);
  // The group is the raw field value: 3 is stored as 0x300 and leaves all four implemented
  // priority bits for pre-emption.
  SCB->AIRCR = aircr | scb_bits::AIRCR_VECTKEY | ((group & 7u) << 8);
}

__STATIC_FORCEINLINE uint32_t NVIC_GetPriorityGrouping() {
  return (SCB->AIRCR & scb_bits::AIRCR_PRIGROUP_MASK) >> 8;
}

// Starts SysTick with an interrupt every `ticks` core clocks at the lowest
// priority. Returns 1 when `ticks` does not fit the 24-bit reload register.
__STATIC_FORCEINLINE uint32_t SysTick_Config(uint32_t ticks) {
  // Zero is refused before the subtraction could wrap; the largest count accepted is 0x1000000.
  if (ticks == 0u || ticks - 1u > systick_bits::LOAD_MAX) {
    return 1u;
  }
  // The counter passes through both the reload value and 0, so a period of 72000 clocks needs
  // 71999.
  SysTick->LOAD = ticks - 1u;
  NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
  // Any write clears the counter, so the first period begins from the reload value set above and
  // not from a leftover count.
  SysTick->VAL = 0u;
  // Starting the counter comes last, once the reload value and priority are in place.
  SysTick->CTRL = systick_bits::CTRL_CLKSOURCE | systick_bits::CTRL_TICKINT | systick_bits::CTRL_ENABLE;
  return 0u;
}
