// Instructions whose execution the bench checks against rules that Unicorn
// does not enforce (ARMv7-M ARM, "Alignment support" and the CCR):
//   - MemA accesses fault when unaligned whatever CCR.UNALIGN_TRP says
//     (UsageFault UNALIGNED): LDRD/STRD, LDM/STM/PUSH/POP, LDREX/STREX and
//     their halfword forms;
//   - MemU accesses (LDR/STR, LDRH/STRH, LDRSH, their unprivileged forms,
//     TBH) fault when unaligned only while CCR.UNALIGN_TRP is set;
//   - SDIV/UDIV fault on a zero divisor only while CCR.DIV_0_TRP is set.
// Byte accesses can never be unaligned; they are decoded (rule none) so that
// one decoder gives the address of every load and store.
//
// Decoded once, when a block is translated; the address is computed in the
// hook from the live registers. On a Cortex-M3 bits [1:0] of SP read as
// zero, so SP-based accesses with a word-multiple offset (PUSH, POP, LDR/STR
// [SP, #imm]) cannot be unaligned once the bench keeps SP word aligned:
// provably_aligned() lets those go unhooked.
#pragma once

#include <cstdint>

namespace vboard::checks {

enum class Rule : uint8_t {
  none,             // no check (byte access, or not a load, store or divide)
  aligned,          // always aligned (MemA)
  aligned_if_trap,  // aligned only while CCR.UNALIGN_TRP (MemU)
  divide,           // zero divisor faults while CCR.DIV_0_TRP
};

inline constexpr uint8_t kNoReg = 0xFF;

struct Checked {
  Rule rule = Rule::none;
  uint8_t length = 2;     // instruction bytes
  uint8_t size = 0;       // bytes per element: 1, 2 or 4; 0 when no memory access
  uint8_t elements = 1;   // registers moved (LDM/STM), 2 for LDRD/STRD
  uint8_t rn = kNoReg;    // base register (13 SP, 15 PC)
  uint8_t rm = kNoReg;    // index register; the divisor for SDIV/UDIV
  uint8_t shift = 0;      // of the index register
  uint16_t imm = 0;       // offset magnitude; 4 x elements for decrement-before
  bool add = true;        // offset added, else subtracted
  bool index = true;      // address is base +/- offset; false: the base (post-indexed, increment-after)
  bool write = false;
  bool exclusive = false;
  bool literal = false;   // base is Align(PC, 4) rather than PC
  bool loads_pc = false;  // LDR PC, POP/LDM with PC
};

// One instruction; hw2 is ignored for 16-bit encodings.
Checked classify(uint16_t hw1, uint16_t hw2);

// Needs an alignment or divisor check with the current CCR bits.
inline bool needs_check(const Checked &c, bool unalign_trp, bool div_0_trp) {
  switch (c.rule) {
    case Rule::aligned: return c.size > 1;
    case Rule::aligned_if_trap: return unalign_trp;
    case Rule::divide: return div_0_trp;
    default: return false;
  }
}

// STREX, STREXB, STREXH: they must fail once an exception entry or return
// cleared the local monitor, which Unicorn does not do.
inline bool is_store_exclusive(const Checked &c) { return c.exclusive && c.write; }

// Aligned whatever the registers hold, given a word-aligned SP: SP-based
// with a multiple of the alignment as offset, or PC-relative to an aligned
// literal address (`pc` is the instruction's address).
bool provably_aligned(const Checked &c, uint32_t pc);

struct Access {
  uint32_t address = 0;
  uint32_t bytes = 0;  // total
  uint32_t align = 1;  // required when checked
  bool write = false;
  bool aligned() const { return (address & (align - 1u)) == 0; }
};

// The access the instruction at `pc` makes; `read(n)` returns register n
// (0-14) as the instruction sees it.
template <class ReadReg>
Access access(const Checked &c, uint32_t pc, ReadReg &&read) {
  uint32_t base = 0;
  if (c.rn == 15) {
    base = c.literal ? (pc + 4u) & ~3u : pc + 4u;
  } else {
    base = read(static_cast<unsigned>(c.rn));
  }
  const uint32_t offset = c.rm != kNoReg ? read(static_cast<unsigned>(c.rm)) << c.shift : c.imm;
  const uint32_t offset_address = c.add ? base + offset : base - offset;
  Access a;
  a.address = c.index ? offset_address : base;
  a.bytes = static_cast<uint32_t>(c.size) * c.elements;
  a.align = c.size == 0 ? 1u : c.size;
  a.write = c.write;
  return a;
}

// The divisor of SDIV/UDIV.
template <class ReadReg>
uint32_t divisor(const Checked &c, ReadReg &&read) {
  return read(static_cast<unsigned>(c.rm));
}

}  // namespace vboard::checks
