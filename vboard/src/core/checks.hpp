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
// hook from the live registers. Bits [1:0] of SP read as zero, and writing
// them with anything but zero is UNPREDICTABLE (ARMv7-M ARM, "The SP
// registers"): the bench ends the run at such a write (sp_write() finds the
// instructions that can make one), so SP stays word aligned, and SP-based
// accesses with a word-multiple offset (PUSH, POP, LDR/STR [SP, #imm])
// cannot be unaligned: provably_aligned() lets those go unhooked.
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

// ---------------------------------------------------------------- SP writes

// Instructions that can write SP with bits [1:0] not zero, given a word
// aligned SP: those whose new SP depends on another register or on memory,
// and those adding an offset that is not a multiple of 4. The 16-bit
// ADD/SUB SP, #imm, PUSH, POP and LDM/STM/LDRD/STRD write-back on SP always
// keep it aligned and are not listed.
enum class SpSource : uint8_t {
  none,
  reg,     // SP = shift(Rm) (MOV), or SP +/- shift(Rm) (ADD, SUB); MSR MSP/PSP: Rm
  offset,  // SP +/- imm with imm % 4 != 0 (ADD/SUB immediate, load/store write-back)
  load,    // LDR SP, [...]: the word loaded (its address as checks::access gives it)
};

struct SpWrite {
  SpSource source = SpSource::none;
  uint8_t length = 2;
  uint8_t rm = kNoReg;       // reg: the register; kNoReg for an offset alone
  bool add_sp = false;       // reg: SP +/- shift(Rm); else shift(Rm) alone
  bool subtract = false;     // reg and offset: SP - ...
  uint8_t shift_type = 0;    // reg: LSL, LSR, ASR, ROR (RRX counts as ROR #0: bits [1:0] of a rotate by one
  uint8_t shift_amount = 0;  //   are the register's bits [2:1], the carry only reaches bit 31)
  uint32_t imm = 0;          // offset
  Checked load;              // load: the access
};

SpWrite sp_write(uint16_t hw1, uint16_t hw2);

// The value the instruction writes to SP; `read(n)` as for access(), and
// `load_word(address)` the word a load reads.
template <class ReadReg, class LoadWord>
uint32_t sp_value(const SpWrite &w, uint32_t pc, ReadReg &&read, LoadWord &&load_word) {
  const uint32_t sp = read(13u);
  switch (w.source) {
    case SpSource::reg: {
      uint32_t v = w.rm == 15 ? pc + 4u : read(static_cast<unsigned>(w.rm));
      const unsigned n = w.shift_amount;
      switch (w.shift_type) {
        case 0: v = n >= 32 ? 0u : v << n; break;
        case 1: v = n == 0 || n >= 32 ? 0u : v >> n; break;  // LSR #0 encodes #32
        case 2: v = static_cast<uint32_t>(static_cast<int32_t>(v) >> (n == 0 || n >= 32 ? 31 : n)); break;
        default: v = n == 0 ? v >> 1 : (v >> (n & 31u)) | (v << ((32u - n) & 31u)); break;
      }
      if (!w.add_sp) {
        return v;
      }
      return w.subtract ? sp - v : sp + v;
    }
    case SpSource::offset:
      return w.subtract ? sp - w.imm : sp + w.imm;
    case SpSource::load:
      return load_word(access(w.load, pc, read).address);
    default:
      return sp;
  }
}

}  // namespace vboard::checks
