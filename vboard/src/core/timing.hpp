// Cycle costs of Thumb-2 (ARMv7-M) instructions on a Cortex-M3 behind the
// STM32F1 flash interface, for charging a translated block once.
//
// The model, from the Cortex-M3 TRM's instruction timings ("Processor
// instruction timings", "Load-store timings"):
//
//   data processing, MOV, shifts, bit fields, extends, REV, CLZ    1
//   MUL 1, MLA/MLS 2, UMULL/SMULL 4 (TRM 3-5), UMLAL/SMLAL 5 (TRM 4-7)
//   SDIV/UDIV 7 (TRM 2-12): the real count ends early on operand values
//     the bench does not know when it translates, so a middle figure.
//   LDR/LDRH/LDRB/LDRSx, LDREX/STREX 2; STR/STRB/STRH with an immediate
//     offset 1 (the data phase overlaps the next instruction), with a
//     register offset 2. A single load or store that directly follows a
//     single load (or LDREX/STREX) costs one cycle less, unless its address
//     uses a register that load wrote. Nothing pipelines after a store, nor
//     around LDRD/STRD/LDM/STM.
//   LDRD/STRD 3; LDM/STM/PUSH/POP 1+N (N registers).
//   Taken flow changes add a refill P: 1 for direct branches (B, B<c>, BL,
//     CBZ/CBNZ: the target is fetched from decode), 2 for BX/BLX and
//     MOV/ADD to PC, 3 for loads into PC (LDR PC, POP/LDM with PC) and for
//     TBB/TBH (3 + P: load, add, reload), +1 when the target is a 32-bit
//     instruction that is not word aligned. Not taken: no refill.
//   IT 1, or 0 when it folds onto a preceding 16-bit instruction.
//   MRS 1, MSR 2, CPSIE/CPSID 1 (TRM: 1 or 2), DMB/DSB 1 (no write buffer
//     drain modelled), ISB 3 (pipeline flush and refetch), NOP/YIELD/SEV 1,
//     WFI/WFE 1 (the sleep itself is the bench's), CLREX 1.
//   SVC, BKPT, UDF, coprocessor and undefined encodings 0: they do not
//     complete; the exception entry figure covers them.
//   Exception entry 12, return 10, tail-chain 6 (zero-wait memory); the
//     fetch of the first instruction then costs as a taken branch's target.
//
// Flash (FLASH_ACR LATENCY 0..2 wait states, PRFTBE prefetch buffer of two
// 8-byte lines), for code below 0x20000000:
//   - prefetch on: the buffer reads the next line while the core executes
//     the current one, so straight-line code only waits when it consumes
//     code faster than the flash delivers it: a block costs
//     max(execution, ceil(bytes x (LATENCY + 1) / 8)) cycles. 16-bit code
//     runs unhindered at 2 wait states, 32-bit code does not.
//   - prefetch off: every 8-byte line the block crosses into waits LATENCY.
//   - a taken branch whose target is not in the buffer (the branch's own
//     line or the one after it) waits LATENCY on top of P.
//   - a PC-relative load (literal pool in flash) waits LATENCY.
//   - code in SRAM has no wait states.
//
// Known limits: loads from flash through a register (constant tables), APB
// and AHB peripheral access latencies, bus contention when code runs from
// SRAM, unaligned access penalties (1-2 cycles), the early end of multiply
// and divide, conditional instructions whose IT condition fails (charged
// in full), a branch to the next instruction (seen as not taken), the
// write buffer, and loads/stores that pipeline across a block boundary.
// LATENCY values 3-7 (reserved) count as 2; HLFCYA is ignored.
#pragma once

#include <cstdint>
#include <span>

namespace vboard::timing {

enum class Kind : uint8_t {
  alu,
  multiply,
  multiply_long,
  divide,
  load,             // single load (LDR, LDRB, LDRH, LDRSB, LDRSH, any addressing)
  store,            // single store (STR, STRB, STRH)
  load_double,      // LDRD
  store_double,     // STRD
  load_multiple,    // LDM, POP
  store_multiple,   // STM, PUSH
  load_exclusive,   // LDREX, LDREXB, LDREXH
  store_exclusive,  // STREX, STREXB, STREXH
  clrex,
  branch,           // B, B<c>, BL, CBZ, CBNZ
  branch_indirect,  // BX, BLX (register), MOV PC / ADD PC
  table_branch,     // TBB, TBH
  it,
  barrier,          // DMB, DSB
  isb,
  hint,             // NOP, YIELD, SEV, PLD, PLI
  sleep,            // WFI, WFE
  system,           // MRS, MSR, CPSIE, CPSID
  exception,        // SVC, BKPT, UDF
  coprocessor,      // no coprocessor on a Cortex-M3: a UsageFault (NOCP)
  undefined,
};

const char *kind_name(Kind kind);

struct Insn {
  uint8_t length = 2;    // bytes
  Kind kind = Kind::undefined;
  uint8_t cycles = 0;    // alone, on zero-wait memory, not taken
  uint8_t refill = 0;    // P if the instruction changes the flow; 0: it never writes PC
  bool conditional = false;     // B<c>, CBZ, CBNZ (IT blocks not included)
  bool leads_pipeline = false;  // a single load a next load/store can overlap
  bool joins_pipeline = false;  // a single load/store that can overlap a preceding load
  bool literal = false;         // PC-relative load: reads the literal at Align(PC, 4) + literal_offset
  int16_t literal_offset = 0;
  uint16_t loaded = 0;          // registers a load writes (bit n = Rn), for the address dependency
  uint16_t address_regs = 0;    // registers the address is computed from
};

inline bool is_32bit(uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// One instruction; hw2 is ignored for 16-bit encodings.
Insn classify(uint16_t hw1, uint16_t hw2);

// ---------------------------------------------------------------- flash

// FLASH_ACR as the cost index: LATENCY (0..2) + 3 when the prefetch buffer
// is off.
inline constexpr int kFlashModes = 6;
int flash_mode(uint32_t acr);
inline int mode_latency(int mode) { return mode % 3; }
inline bool mode_prefetch(int mode) { return mode < 3; }
inline bool in_flash(uint32_t address) { return address < 0x20000000u; }

// ---------------------------------------------------------------- blocks
//
// Charging, for each block B that runs after block A:
//   B.cycles[mode], plus, when B does not start at A's fall-through,
//   taken_cycles(A, B, mode): the last branch of A was taken. Exception
//   entry adds kExceptionEntryCycles (kTailChainCycles for a tail-chain) and
//   return kExceptionReturnCycles; the block that follows either then adds
//   exception_fetch_cycles() instead of taken_cycles().

inline constexpr uint32_t kExceptionEntryCycles = 12;
inline constexpr uint32_t kExceptionReturnCycles = 10;
inline constexpr uint32_t kTailChainCycles = 6;

struct Block {
  uint32_t address = 0;
  uint32_t length = 0;        // bytes
  uint32_t instructions = 0;
  uint16_t cycles[kFlashModes] = {};  // the whole block, its last branch not taken
  uint8_t refill = 0;         // P of the last instruction when it can change the flow
  bool wide_unaligned_entry = false;  // first instruction 32-bit at an address = 2 mod 4
  uint32_t fall_through() const { return address + length; }
  // 8-byte flash line of the last instruction (the prefetch buffer holds it
  // and the next one when the branch executes).
  uint32_t last_line = 0;
};

// Costs the instructions in `halfwords` placed at `address` (a translated
// block). An instruction cut off at the end counts as one 16-bit undefined.
Block cost_block(uint32_t address, std::span<const uint16_t> halfwords);

// Cycles to add when the block `to` starts after a block that ended with
// refill `refill` in flash line `last_line`, and `to` is not that block's
// fall-through: the branch was taken. A block whose last instruction cannot
// change the flow (refill 0) adds nothing: it was left by other means (an
// exception, a stop of the emulation), which the bench charges itself.
// Keep the three values of the previous block rather than a pointer into a
// block cache that a later translation may overwrite.
inline uint32_t taken_cycles(uint8_t refill, uint32_t last_line, const Block &to, int mode) {
  if (refill == 0) {
    return 0;
  }
  uint32_t extra = refill + (to.wide_unaligned_entry ? 1u : 0u);
  const uint32_t latency = static_cast<uint32_t>(mode_latency(mode));
  if (latency != 0 && in_flash(to.address)) {
    const uint32_t line = to.address & ~7u;
    const bool buffered = line == last_line || (mode_prefetch(mode) && line == last_line + 8u);
    extra += buffered ? 0u : latency;
  }
  return extra;
}

inline uint32_t taken_cycles(const Block &from, const Block &to, int mode) {
  return taken_cycles(from.refill, from.last_line, to, mode);
}

// Fetch of the first instruction of a handler or of the code an exception
// returns to, on top of the entry/return/tail-chain figures.
inline uint32_t exception_fetch_cycles(const Block &to, int mode) {
  return (to.wide_unaligned_entry ? 1u : 0u) + (in_flash(to.address) ? static_cast<uint32_t>(mode_latency(mode)) : 0u);
}

}  // namespace vboard::timing
