// Test image for the strict core. main() idles; the bench calls the
// functions below by symbol. Each says what silicon does. Faults end in the
// handlers at the bottom, which spin, so the bench sees them halt.
#include <cstdint>

#include "bench_strict.h"
#include "stm32f10x.h"

using namespace strict;

namespace {

// Core debug and system memory addresses (ARMv7-M ARM, RM0008).
inline constexpr uint32_t kDemcr = 0xE000EDFCu;
inline constexpr uint32_t kDemcrTrcena = 1u << 24;
inline constexpr uint32_t kDwtCtrl = 0xE0001000u;
inline constexpr uint32_t kDwtCyccnt = 0xE0001004u;
inline constexpr uint32_t kFlashSize = 0x1FFFF7E0u;  // F_SIZE, KiB, 16 bits
inline constexpr uint32_t kUniqueId = 0x1FFFF7E8u;   // 96 bits
inline constexpr uint32_t kOptionBytes = 0x1FFFF800u;
inline constexpr uint32_t kDbgmcuIdcode = 0xE0042000u;

volatile uint32_t &word_at(uint32_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }

void barrier() {
  __DSB();
  __ISB();
}

void set_ccr(uint32_t bits, uint32_t on) {
  if (on != 0) {
    SCB->CCR |= bits;
  } else {
    SCB->CCR &= ~bits;
  }
  barrier();
}

}  // namespace

extern "C" {

alignas(8) uint8_t strict_buffer[kBufferBytes] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,
};
alignas(8) uint32_t copy_source[kCopyWords];
alignas(8) uint32_t copy_target[kCopyWords];
volatile uint32_t exti1_count;
volatile uint32_t exti2_count;
volatile uint32_t exti3_count;
volatile uint32_t systick_count;
volatile uint32_t loop_count;

// ---------------------------------------------------------------- handlers

// The shortest handler: entry and return are all the round trip costs.
__attribute__((naked, aligned(8))) void EXTI1_IRQHandler() { __ASM volatile("bx lr\n"); }
void EXTI2_IRQHandler() { exti2_count = exti2_count + 1; }
void EXTI3_IRQHandler() { exti3_count = exti3_count + 1; }
void SysTick_Handler() { systick_count = systick_count + 1; }

void HardFault_Handler() {
  for (;;) {
  }
}
void MemManage_Handler() {
  for (;;) {
  }
}
void BusFault_Handler() {
  for (;;) {
  }
}
void UsageFault_Handler() {
  for (;;) {
  }
}

// Unaligned MemA accesses fault whatever CCR.UNALIGN_TRP says: UsageFault
// with CFSR.UNALIGNED while SHCSR.USGFAULTENA is set, else HardFault with
// HFSR.FORCED.
void usage_fault_enable(uint32_t on) {
  if (on != 0) {
    SCB->SHCSR |= kShcsrUsgFaultEna;
  } else {
    SCB->SHCSR &= ~kShcsrUsgFaultEna;
  }
  barrier();
}

// ---------------------------------------------------------------- always aligned

// Each accesses strict_buffer + offset: offsets 0 and 4 run, others fault.
__attribute__((naked)) uint32_t unaligned_ldrd(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "ldrd r2, r3, [r1]\n"
      "eor r0, r2, r3\n"
      "bx lr\n");
}

__attribute__((naked)) void unaligned_strd(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "movs r2, #0xA5\n"
      "movs r3, #0x5A\n"
      "strd r2, r3, [r1]\n"
      "bx lr\n");
}

__attribute__((naked)) uint32_t unaligned_ldm(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "ldmia r1!, {r2, r3}\n"
      "eor r0, r2, r3\n"
      "bx lr\n");
}

__attribute__((naked)) void unaligned_stm(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "movs r2, #0xA5\n"
      "movs r3, #0x5A\n"
      "stmia r1!, {r2, r3}\n"
      "bx lr\n");
}

// The same STRD inside an IT block, followed by an instruction of the same
// block that adds 100 to r0: silicon faults before either runs (the bench
// lets the IT block finish first, see the test).
__attribute__((naked)) void unaligned_strd_in_it(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "movs r2, #0xA5\n"
      "movs r3, #0x5A\n"
      "cmp r0, r0\n"
      "itt eq\n"
      "strdeq r2, r3, [r1]\n"
      "addeq r0, r0, #100\n"
      "bx lr\n");
}

// STMDB / LDMIA with a base other than SP, as PUSH/POP of a software stack.
__attribute__((naked)) void unaligned_stmdb(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer + 32\n"
      "add r1, r0\n"
      "movs r2, #1\n"
      "movs r3, #2\n"
      "stmdb r1!, {r2, r3}\n"
      "bx lr\n");
}

__attribute__((naked)) uint32_t unaligned_ldrex(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "ldrex r0, [r1]\n"
      "clrex\n"
      "bx lr\n");
}

// STREX without a reservation: at offsets 0 and 4 it returns status 1; at
// others the alignment check, which comes before the monitor's, faults.
__attribute__((naked)) uint32_t unaligned_strex(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "movs r2, #0x77\n"
      "strex r0, r2, [r1]\n"
      "bx lr\n");
}

// Halfword exclusives need halfword alignment only: offset 2 runs, 1 faults.
__attribute__((naked)) uint32_t unaligned_ldrexh(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "ldrexh r0, [r1]\n"
      "clrex\n"
      "bx lr\n");
}

// Byte exclusives are never unaligned: every offset runs.
__attribute__((naked)) uint32_t unaligned_ldrexb(uint32_t /*offset*/) {
  __ASM volatile(
      "ldr r1, =strict_buffer\n"
      "add r1, r0\n"
      "ldrexb r0, [r1]\n"
      "clrex\n"
      "bx lr\n");
}

// PUSH and POP cannot be unaligned on a Cortex-M3: bits [1:0] of SP read as
// zero and ignore writes. Writes SP with `low` (0-3) in its low bits, pushes
// and pops a pair through it and returns the SP read back after the write:
// silicon returns a word-aligned value and does not fault.
__attribute__((naked)) uint32_t sp_low_bits(uint32_t /*low*/) {
  __ASM volatile(
      "push {r4, lr}\n"
      "mov r4, sp\n"
      "sub r1, r4, #16\n"
      "orr r1, r0\n"
      "mov sp, r1\n"
      "mov r0, sp\n"
      "push {r2, r3}\n"
      "pop {r2, r3}\n"
      "mov sp, r4\n"
      "pop {r4, pc}\n");
}

// ---------------------------------------------------------------- unaligned when trapping

// Unaligned LDR/STR/LDRH/STRH at strict_buffer + offset with
// CCR.UNALIGN_TRP as `trap`: without the trap they run (little-endian bytes
// of the buffer: LDR at offset 1 returns 0x04030201), with it they fault.
__attribute__((noinline)) uint32_t unaligned_ldr(uint32_t offset, uint32_t trap) {
  set_ccr(kCcrUnalignTrp, trap);
  uint32_t value;
  __ASM volatile("ldr %0, [%1]" : "=r"(value) : "r"(strict_buffer + offset) : "memory");
  set_ccr(kCcrUnalignTrp, 0);
  return value;
}

__attribute__((noinline)) void unaligned_str(uint32_t offset, uint32_t trap) {
  set_ccr(kCcrUnalignTrp, trap);
  __ASM volatile("str %0, [%1]" ::"r"(0xA1B2C3D4u), "r"(strict_buffer + offset) : "memory");
  set_ccr(kCcrUnalignTrp, 0);
}

__attribute__((noinline)) uint32_t unaligned_ldrh(uint32_t offset, uint32_t trap) {
  set_ccr(kCcrUnalignTrp, trap);
  uint32_t value;
  __ASM volatile("ldrh %0, [%1]" : "=r"(value) : "r"(strict_buffer + offset) : "memory");
  set_ccr(kCcrUnalignTrp, 0);
  return value;
}

__attribute__((noinline)) void unaligned_strh(uint32_t offset, uint32_t trap) {
  set_ccr(kCcrUnalignTrp, trap);
  __ASM volatile("strh %0, [%1]" ::"r"(0xBEEFu), "r"(strict_buffer + offset) : "memory");
  set_ccr(kCcrUnalignTrp, 0);
}

// Byte accesses never trap, UNALIGN_TRP or not.
__attribute__((noinline)) uint32_t trapping_ldrb(uint32_t offset) {
  set_ccr(kCcrUnalignTrp, 1);
  uint32_t value;
  __ASM volatile("ldrb %0, [%1]" : "=r"(value) : "r"(strict_buffer + offset) : "memory");
  set_ccr(kCcrUnalignTrp, 0);
  return value;
}

// ---------------------------------------------------------------- divide

// With CCR.DIV_0_TRP as `trap`: a zero divisor faults (UsageFault
// DIVBYZERO, or HardFault FORCED) when trapping, else the quotient is 0.
__attribute__((noinline)) uint32_t divide_unsigned(uint32_t a, uint32_t b, uint32_t trap) {
  set_ccr(kCcrDiv0Trp, trap);
  uint32_t q;
  __ASM volatile("udiv %0, %1, %2" : "=r"(q) : "r"(a), "r"(b));
  set_ccr(kCcrDiv0Trp, 0);
  return q;
}

__attribute__((noinline)) int32_t divide_signed(int32_t a, int32_t b, uint32_t trap) {
  set_ccr(kCcrDiv0Trp, trap);
  int32_t q;
  __ASM volatile("sdiv %0, %1, %2" : "=r"(q) : "r"(a), "r"(b));
  set_ccr(kCcrDiv0Trp, 0);
  return q;
}

// ---------------------------------------------------------------- exclusive monitor

// LDREX, then (when `pend`) EXTI3 pended and taken, then STREX. Exception
// entry and return clear the local monitor: silicon's STREX fails and this
// returns 1; without the interrupt it returns 0. exti3_count tells whether
// the handler ran; the handler does not touch strict_buffer.
__attribute__((naked)) uint32_t exclusive_sequence(uint32_t /*pend*/) {
  __ASM volatile(
      "ldr r2, =strict_buffer + 8\n"
      "ldrex r1, [r2]\n"
      "cbz r0, 1f\n"
      "ldr r3, =0xE000E200\n"  // NVIC_ISPR0
      "mov r0, #(1 << 9)\n"    // EXTI3
      "str r0, [r3]\n"
      "dsb\n"
      "isb\n"
      "1:\n"
      "adds r1, #1\n"
      "strex r0, r1, [r2]\n"
      "bx lr\n");
}

uint32_t exclusive_across_irq(uint32_t pend) {
  exti3_count = 0;
  NVIC->ICPR[0] = 1u << EXTI3_IRQn;
  NVIC->ISER[0] = 1u << EXTI3_IRQn;
  const uint32_t status = exclusive_sequence(pend);
  NVIC->ICER[0] = 1u << EXTI3_IRQn;
  return status;
}

// ---------------------------------------------------------------- WFE

// With PRIMASK set and EXTI2 enabled and pending (masked), clears the event
// register, starts SysTick (interrupt every `ticks` core clocks) and waits
// with WFE, SCR.SEVONPEND as `sevonpend`. Silicon: the masked pending EXTI2
// does not wake WFE; with SEVONPEND the SysTick exception becoming pending
// does, and this returns 1 (SysTick's COUNTFLAG: it slept until the tick).
// Without SEVONPEND nothing wakes it: the call never returns.
uint32_t wfe_masked_pending(uint32_t sevonpend, uint32_t ticks) {
  __disable_irq();
  exti2_count = 0;
  NVIC->ISER[0] = 1u << EXTI2_IRQn;
  NVIC->ISPR[0] = 1u << EXTI2_IRQn;
  if (sevonpend != 0) {
    SCB->SCR |= kScrSevOnPend;
  } else {
    SCB->SCR &= ~kScrSevOnPend;
  }
  barrier();
  __ASM volatile("sev\n wfe\n" ::: "memory");  // leaves the event register clear
  SysTick->CTRL = 0;
  SysTick->LOAD = ticks - 1u;
  SysTick->VAL = 0;
  SysTick->CTRL = systick_bits::CTRL_CLKSOURCE | systick_bits::CTRL_TICKINT | systick_bits::CTRL_ENABLE;
  __ASM volatile("wfe" ::: "memory");
  const uint32_t counted = (SysTick->CTRL & systick_bits::CTRL_COUNTFLAG) != 0 ? 1u : 0u;
  SysTick->CTRL = 0;
  SCB->ICSR = 1u << 25;  // PENDSTCLR
  NVIC->ICPR[0] = 1u << EXTI2_IRQn;
  NVIC->ICER[0] = 1u << EXTI2_IRQn;
  SCB->SCR &= ~kScrSevOnPend;
  barrier();
  __enable_irq();
  return counted;
}

// The same with the STREX inside an IT block: the failed store must move the
// IT block on, so that the instruction after it keeps its own condition.
// Returns the STREX status in bits 7:0 and, in bits 15:8, 0x11 when the
// next instruction of the block (condition EQ) ran and 0x22 when the one
// after that (NE, never true here) ran instead.
__attribute__((naked)) uint32_t exclusive_in_it_sequence(uint32_t /*pend*/) {
  __ASM volatile(
      "push {r4, lr}\n"
      "ldr r2, =strict_buffer + 8\n"
      "ldrex r1, [r2]\n"
      "cbz r0, 1f\n"
      "ldr r3, =0xE000E200\n"  // NVIC_ISPR0
      "mov r0, #(1 << 9)\n"    // EXTI3
      "str r0, [r3]\n"
      "dsb\n"
      "isb\n"
      "1:\n"
      "adds r1, #1\n"
      "movs r4, #0\n"
      "cmp r4, #0\n"  // Z set
      "itte eq\n"
      "strexeq r0, r1, [r2]\n"
      "moveq r4, #0x11\n"
      "movne r4, #0x22\n"
      "orr r0, r0, r4, lsl #8\n"
      "pop {r4, pc}\n");
}

uint32_t exclusive_in_it(uint32_t pend) {
  exti3_count = 0;
  NVIC->ICPR[0] = 1u << EXTI3_IRQn;
  NVIC->ISER[0] = 1u << EXTI3_IRQn;
  const uint32_t status = exclusive_in_it_sequence(pend);
  NVIC->ICER[0] = 1u << EXTI3_IRQn;
  return status;
}

// ---------------------------------------------------------------- NVIC state

// ICSR.VECTPENDING with EXTI2 pending (priority 0x80) and held off by
// PRIMASK, with BASEPRI and FAULTMASK as given. Silicon: BASEPRI at or
// above the interrupt's urgency (0x80 or 0x40 here) and FAULTMASK hide it
// (0); PRIMASK does not (16 + 8 = 24).
uint32_t icsr_vectpending(uint32_t basepri, uint32_t faultmask) {
  __disable_irq();
  NVIC->IP[EXTI2_IRQn] = 0x80;
  NVIC->ISER[0] = 1u << EXTI2_IRQn;
  NVIC->ISPR[0] = 1u << EXTI2_IRQn;
  __set_BASEPRI(basepri);
  if (faultmask != 0) {
    __ASM volatile("cpsid f" ::: "memory");
  }
  const uint32_t vectpending = (SCB->ICSR >> 12) & 0x1FFu;
  __ASM volatile("cpsie f" ::: "memory");
  __set_BASEPRI(0);
  NVIC->ICER[0] = 1u << EXTI2_IRQn;
  NVIC->ICPR[0] = 1u << EXTI2_IRQn;
  __enable_irq();
  return vectpending;
}

// A copy of the vector table in RAM, aligned as a table of 76 exceptions
// must be (512 bytes).
alignas(512) uint32_t ram_vectors[128];

// Moves the vector table to `vtor`, takes PendSV (whose handler spins
// unless it is the start-up code's default one) and moves it back. With
// VTOR = ram_vectors (a copy of the table), PendSV runs pendsv_count's
// handler; a VTOR not aligned to 512 bytes gives silicon vectors from
// outside the table.
volatile uint32_t pendsv_count;
void PendSV_Handler() { pendsv_count = pendsv_count + 1; }

uint32_t vtor_exception(uint32_t vtor) {
  const auto *flash_vectors = reinterpret_cast<const uint32_t *>(FLASH_BASE);
  for (uint32_t i = 0; i < 128; ++i) {
    ram_vectors[i] = flash_vectors[i % 76u];
  }
  pendsv_count = 0;
  SCB->VTOR = vtor;
  barrier();
  SCB->ICSR = 1u << 28;  // PENDSVSET
  barrier();
  SCB->VTOR = FLASH_BASE;
  barrier();
  return pendsv_count;
}

// Writes VTOR and reads it back, taking no exception meanwhile (finding
// which bits are implemented this way is allowed), then puts it back.
uint32_t vtor_probe(uint32_t vtor) {
  __disable_irq();
  SCB->VTOR = vtor;
  const uint32_t read = SCB->VTOR;
  SCB->VTOR = FLASH_BASE;
  __enable_irq();
  return read;
}

// AIRCR with the key: VECTRESET and VECTCLRACTIVE are for a debugger with
// the core halted; written by software their effect is UNPREDICTABLE.
void aircr_write(uint32_t value) {
  SCB->AIRCR = value;
  __DSB();
}

// ---------------------------------------------------------------- flash interface

// Writes FLASH_ACR (at 72 MHz once start-up has run): fewer than two wait
// states make the following fetches unreliable on silicon, and so do
// switching the prefetch buffer or half-cycle access at this clock.
void flash_acr_write(uint32_t acr) {
  FLASH->ACR = acr;
  __DSB();
}

// ---------------------------------------------------------------- system memory, debug

// Flash size in KiB (F_SIZE: 512 on the STM32F103VE, 64 on the C8).
uint32_t read_flash_size() { return *reinterpret_cast<volatile uint16_t *>(kFlashSize); }
// Word `i` (0-2) of the 96-bit unique device ID.
uint32_t read_unique_id(uint32_t i) { return word_at(kUniqueId + 4u * (i % 3u)); }
// Word `i` (0-3) of the option bytes (RDP/USER, Data0/Data1, WRP0-3).
uint32_t read_option_bytes(uint32_t i) { return word_at(kOptionBytes + 4u * (i % 4u)); }
// DBGMCU_IDCODE: DEV_ID in bits 11:0 (0x414 high density, 0x410 medium density), REV_ID in 31:16.
uint32_t read_dbgmcu_idcode() { return word_at(kDbgmcuIdcode); }

// DEMCR.TRCENA, then CYCCNT from 0 with DWT_CTRL.CYCCNTENA.
void cyccnt_enable() {
  word_at(kDemcr) |= kDemcrTrcena;
  word_at(kDwtCyccnt) = 0;
  word_at(kDwtCtrl) |= 1u;
}

uint32_t cyccnt_read() { return word_at(kDwtCyccnt); }

// A delay loop on the cycle counter: returns the cycles it waited (at least
// `cycles`; it never ends if CYCCNT does not count).
uint32_t cyccnt_delay(uint32_t cycles) {
  cyccnt_enable();
  const uint32_t start = word_at(kDwtCyccnt);
  uint32_t waited = 0;
  while ((waited = word_at(kDwtCyccnt) - start) < cycles) {
  }
  return waited;
}

// ---------------------------------------------------------------- micro-benchmarks
//
// Hand counts from the Cortex-M3 TRM's timings at 72 MHz, two flash wait
// states, prefetch on, loops starting on an 8-byte flash line:
//   data processing 1; LDR 2; STR with an immediate offset 1; LDM/STM 1+N;
//   a taken branch 1 + P, P = 1 for a direct branch, plus the two wait states
//   when its target is not in the prefetch buffer (the branch's own 8-byte
//   line or the next one); DSB 1, ISB 3; exception entry 12, return 10, each
//   followed by a fetch from flash (2 wait states). Each returns the CYCCNT
//   difference for `n` (>= 1) iterations.

// subs (1) + bne taken (1 + P=1; target in the branch's own line): 3.
__attribute__((naked)) uint32_t bench_tight_loop(uint32_t /*n*/) {
  __ASM volatile(
      "push {r4, lr}\n"
      "mov r4, r0\n"
      "bl cyccnt_enable\n"
      "mov r0, r4\n"
      "ldr r2, =0xE0001004\n"
      "ldr r3, [r2]\n"
      ".balign 8\n"
      "1:\n"
      "subs r0, #1\n"  // 1
      "bne 1b\n"       // 1 + 1
      "ldr r0, [r2]\n"
      "subs r0, r0, r3\n"
      "pop {r4, pc}\n");
}

// Word copy, 12 bytes over two flash lines:
//   ldr.w post-indexed 2, str.w post-indexed 1, subs 1, bne 1 + 1: 6,
//   the prefetch keeps up (12 bytes x 3 cycles / 8 = 5 <= 6) but the
//   branch returns to the line before its own: + 2 wait states: 8.
__attribute__((naked)) uint32_t bench_copy_words(uint32_t /*n*/) {
  __ASM volatile(
      "push {r4-r6, lr}\n"
      "mov r5, r0\n"
      "bl cyccnt_enable\n"
      "ldr r0, =copy_target\n"
      "ldr r1, =copy_source\n"
      "ldr r2, =0xE0001004\n"
      "ldr r4, [r2]\n"
      ".balign 8\n"
      "1:\n"
      "ldr r3, [r1], #4\n"   // 2
      "str r3, [r0], #4\n"   // 1
      "subs r5, #1\n"       // 1
      "bne 1b\n"             // 1 + 1 + 2 wait states
      "ldr r0, [r2]\n"
      "subs r0, r0, r4\n"
      "pop {r4-r6, pc}\n");
}

// Block copy, four words per iteration, 8 bytes in one flash line:
//   ldmia 1+4, stmia 1+4, subs 1, bne 1 + 1 (target in the same line): 13.
__attribute__((naked)) uint32_t bench_copy_block(uint32_t /*n*/) {
  __ASM volatile(
      "push {r4-r8, lr}\n"
      "mov r8, r0\n"
      "bl cyccnt_enable\n"
      "mov r2, r8\n"
      "ldr r0, =copy_target\n"
      "ldr r1, =copy_source\n"
      "ldr r7, =0xE0001004\n"
      "ldr r8, [r7]\n"
      ".balign 8\n"
      "1:\n"
      "ldmia r1!, {r3-r6}\n"  // 5
      "stmia r0!, {r3-r6}\n"  // 5
      "subs r2, #1\n"         // 1
      "bne 1b\n"              // 1 + 1
      "ldr r0, [r7]\n"
      "sub r0, r0, r8\n"
      "pop {r4-r8, pc}\n");
}

// Pends EXTI1 (its handler is a lone BX LR) n times:
//   str to ISPR 1, dsb 1, isb 3, entry 12 + 2 (handler fetch), bx lr 1,
//   return 10 + 2 (fetch of subs), subs 1, bne 1 + 1 + 2 (back to the line
//   before its own): 37.
__attribute__((naked)) uint32_t bench_irq_round_trip_loop(uint32_t /*n*/) {
  __ASM volatile(
      "push {r4-r6, lr}\n"
      "mov r4, r0\n"
      "bl cyccnt_enable\n"
      "mov r2, r4\n"
      "ldr r0, =0xE000E200\n"  // NVIC_ISPR0
      "mov r1, #(1 << 7)\n"    // EXTI1
      "ldr r5, =0xE0001004\n"
      "ldr r6, [r5]\n"
      ".balign 8\n"
      "1:\n"
      "str r1, [r0]\n"  // 1
      "dsb\n"           // 1
      "isb\n"           // 3; the interrupt is taken here
      "subs r2, #1\n"   // 1
      "bne 1b\n"        // 1 + 1 + 2
      "ldr r0, [r5]\n"
      "subs r0, r0, r6\n"
      "pop {r4-r6, pc}\n");
}

uint32_t bench_irq_round_trip(uint32_t n) {
  NVIC->IP[EXTI1_IRQn] = 0x40;
  NVIC->ICPR[0] = 1u << EXTI1_IRQn;
  NVIC->ISER[0] = 1u << EXTI1_IRQn;
  const uint32_t cycles = bench_irq_round_trip_loop(n);
  NVIC->ICER[0] = 1u << EXTI1_IRQn;
  return cycles;
}

}  // extern "C"

// Everything the bench calls must survive --gc-sections.
extern "C" __attribute__((used)) void *const strict_entry_points[] = {
    reinterpret_cast<void *>(usage_fault_enable),  reinterpret_cast<void *>(unaligned_ldrd),
    reinterpret_cast<void *>(unaligned_strd),      reinterpret_cast<void *>(unaligned_ldm),
    reinterpret_cast<void *>(unaligned_stm),       reinterpret_cast<void *>(unaligned_stmdb),
    reinterpret_cast<void *>(unaligned_ldrex),     reinterpret_cast<void *>(unaligned_strex),
    reinterpret_cast<void *>(unaligned_ldrexh),    reinterpret_cast<void *>(unaligned_ldrexb),
    reinterpret_cast<void *>(sp_low_bits),         reinterpret_cast<void *>(unaligned_ldr),
    reinterpret_cast<void *>(unaligned_str),       reinterpret_cast<void *>(unaligned_ldrh),
    reinterpret_cast<void *>(unaligned_strh),      reinterpret_cast<void *>(trapping_ldrb),
    reinterpret_cast<void *>(divide_unsigned),     reinterpret_cast<void *>(divide_signed),
    reinterpret_cast<void *>(exclusive_across_irq), reinterpret_cast<void *>(wfe_masked_pending),
    reinterpret_cast<void *>(read_flash_size),     reinterpret_cast<void *>(read_unique_id),
    reinterpret_cast<void *>(read_option_bytes),   reinterpret_cast<void *>(read_dbgmcu_idcode),
    reinterpret_cast<void *>(cyccnt_enable),       reinterpret_cast<void *>(cyccnt_read),
    reinterpret_cast<void *>(cyccnt_delay),        reinterpret_cast<void *>(bench_tight_loop),
    reinterpret_cast<void *>(bench_copy_words),    reinterpret_cast<void *>(bench_copy_block),
    reinterpret_cast<void *>(bench_irq_round_trip),  reinterpret_cast<void *>(exclusive_in_it),
    reinterpret_cast<void *>(icsr_vectpending),      reinterpret_cast<void *>(vtor_exception),
    reinterpret_cast<void *>(vtor_probe),            reinterpret_cast<void *>(flash_acr_write),
    reinterpret_cast<void *>(aircr_write),           reinterpret_cast<void *>(unaligned_strd_in_it),
};

int main() {
  __ASM volatile("" ::"r"(strict_entry_points) : "memory");
  for (;;) {
    loop_count = loop_count + 1;
  }
}
