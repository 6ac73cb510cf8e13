/*
 * Turns Thumb halfwords into small descriptions of the memory access, divide or stack pointer
 * write they encode, without reading registers or memory. classify() sends an instruction to the
 * 16-bit or 32-bit decoder, which fills a Checked through shared builders, and provably_aligned()
 * then judges that result from its fields and the instruction address. sp_write() decodes
 * separately, but reuses classify() for single loads and stores so that both agree on the access.
 * No state is kept between calls; the header's access() and sp_value() later combine the
 * descriptions with live register values.
 */
#include "core/checks.hpp"

namespace vboard::checks {

namespace {

// The top five bits 0x1D, 0x1E and 0x1F open a 32-bit encoding: 0xE800 >> 11 is 0x1D, while 0xE000
// gives 0x1C and is a 16-bit branch.
bool is_32bit(uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

uint8_t popcount16(uint32_t v) { return static_cast<uint8_t>(__builtin_popcount(v & 0xFFFFu)); }

// A single load or store: byte accesses are never unaligned.
Checked single(uint8_t length, uint8_t size, bool write, uint8_t rn) {
  Checked c;
  c.rule = size == 1 ? Rule::none : Rule::aligned_if_trap;
  c.length = length;
  c.size = size;
  c.write = write;
  c.rn = rn;
  return c;
}

// Works on a copy of the descriptor. The largest offset the decoders pass is 0xFFF, so narrowing
// to 16 bits loses nothing.
Checked with_imm(Checked c, uint32_t imm, bool add = true, bool index = true) {
  c.imm = static_cast<uint16_t>(imm);
  c.add = add;
  c.index = index;
  return c;
}

// LDM/STM family: increment after (the base) or decrement before.
Checked multiple(uint8_t length, bool load, uint8_t rn, uint32_t list, bool decrement_before) {
  Checked c;
  c.rule = Rule::aligned;
  c.length = length;
  c.size = 4;
  c.elements = popcount16(list);
  c.write = !load;
  c.rn = rn;
  c.loads_pc = load && (list & 0x8000u) != 0;
  // Registers are stored upwards from the lowest address, so the access starts a whole block below
  // the base. PUSH {r4, lr} has list 0x4010, two elements and imm 8, and access() gives SP - 8 for
  // 8 bytes.
  if (decrement_before) {
    c.imm = static_cast<uint16_t>(4u * c.elements);
    c.add = false;
    c.index = true;
  } else {
    c.index = false;
  }
  return c;
}

Checked classify16(uint16_t hw) {
  const auto rn = static_cast<uint8_t>((hw >> 3) & 7u);
  const uint32_t imm5 = (hw >> 6) & 0x1Fu;
  const bool load = (hw & 0x0800u) != 0;
  switch (hw >> 12) {
    case 0x4:
      if ((hw & 0xF800u) == 0x4800u) {  // LDR Rt, [PC, #imm8*4]
        Checked c = with_imm(single(2, 4, false, 15), (hw & 0xFFu) * 4u);
        c.literal = true;
        return c;
      }
      return {};
    case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      static constexpr uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const uint32_t op = (hw >> 9) & 7u;
      // Ops 0 to 2 are the stores; op 3 is LDRSB, so bit 11 alone would not tell loads from stores
      // here.
      Checked c = single(2, kSize[op], op < 3, rn);
      c.rm = static_cast<uint8_t>((hw >> 6) & 7u);
      return c;
    }
    case 0x6: return with_imm(single(2, 4, !load, rn), imm5 * 4u);
    case 0x7: return with_imm(single(2, 1, !load, rn), imm5);
    case 0x8: return with_imm(single(2, 2, !load, rn), imm5 * 2u);
    case 0x9: return with_imm(single(2, 4, !load, 13), (hw & 0xFFu) * 4u);
    case 0xB:
      if ((hw & 0xFE00u) == 0xB400u) {  // PUSH {.., LR}
        // Bit 8 stands for LR and moves to bit 14 of the list. For POP it stands for PC and moves
        // to bit 15, where multiple() looks to set loads_pc.
        return multiple(2, false, 13, (hw & 0xFFu) | ((hw & 0x100u) << 6), true);
      }
      if ((hw & 0xFE00u) == 0xBC00u) {  // POP {.., PC}
        return multiple(2, true, 13, (hw & 0xFFu) | ((hw & 0x100u) << 7), false);
      }
      return {};
    case 0xC:  // STMIA / LDMIA Rn!
      return multiple(2, load, static_cast<uint8_t>((hw >> 8) & 7u), hw & 0xFFu, false);
    default:
      return {};
  }
}

Checked classify32(uint16_t hw1, uint16_t hw2) {
  const auto rn = static_cast<uint8_t>(hw1 & 0xFu);
  const bool load = (hw1 & 0x10u) != 0;
  Checked none;
  // Rejected encodings must still report four bytes, as the default length is 2.
  none.length = 4;

  if ((hw1 & 0xFE40u) == 0xE800u) {  // LDM / STM
    const uint32_t mode = (hw1 >> 7) & 3u;
    if (mode != 1 && mode != 2) {
      return none;
    }
    return multiple(4, load, rn, hw2, mode == 2);
  }

  if ((hw1 & 0xFE40u) == 0xE840u) {  // dual, exclusive, table branch
    const bool p = (hw1 & 0x100u) != 0;
    const bool u = (hw1 & 0x80u) != 0;
    const bool w = (hw1 & 0x20u) != 0;
    // P and W both clear is not a dual transfer; that space holds the exclusives and table
    // branches decoded below.
    if (p || w) {  // LDRD / STRD
      Checked c;
      c.rule = Rule::aligned;
      c.length = 4;
      c.size = 4;
      c.elements = 2;
      c.write = !load;
      c.rn = rn;
      c.literal = rn == 15;
      return with_imm(c, (hw2 & 0xFFu) * 4u, u, p);
    }
    const uint32_t op = (hw1 >> 4) & 0x1Fu;
    const uint32_t op3 = (hw2 >> 4) & 0xFu;
    Checked c;
    c.rule = Rule::aligned;
    c.length = 4;
    c.rn = rn;
    c.write = !load;
    c.exclusive = true;
    if (op == 0x04 || op == 0x05) {  // STREX / LDREX
      c.size = 4;
      c.imm = static_cast<uint16_t>((hw2 & 0xFFu) * 4u);
      return c;
    }
    if ((op == 0x0C || op == 0x0D) && (op3 == 4 || op3 == 5)) {  // byte and halfword exclusives
      // Byte exclusives keep Rule::aligned, but needs_check() skips them because their size is 1.
      c.size = op3 == 4 ? 1 : 2;
      return c;
    }
    if (op == 0x0D && (op3 == 0 || op3 == 1)) {  // TBB / TBH
      // Starts from a new descriptor, since a table branch is not exclusive and its alignment
      // matters only under the trap bit. The shift is 1 for TBH, so index 3 reads at base + 6.
      Checked t = single(4, op3 == 0 ? 1 : 2, false, rn);
      t.rm = static_cast<uint8_t>(hw2 & 0xFu);
      t.shift = static_cast<uint8_t>(op3);
      return t;
    }
    return none;
  }

  if ((hw1 & 0xFF80u) == 0xFB80u) {  // SDIV / UDIV
    const uint32_t op1 = (hw1 >> 4) & 7u;
    if ((op1 == 1 || op1 == 3) && ((hw2 >> 4) & 0xFu) == 0xFu) {
      // Size stays 0 because no memory is touched; rm carries the divisor for divisor() to read.
      Checked c;
      c.rule = Rule::divide;
      c.length = 4;
      c.rm = static_cast<uint8_t>(hw2 & 0xFu);
      return c;
    }
    return none;
  }

  if ((hw1 & 0xFE00u) != 0xF800u) {
    return none;
  }
  // Single loads and stores: size in bits 6:5, sign in bit 8, load in bit 4.
  static constexpr uint8_t kSize[4] = {1, 2, 4, 0};
  const uint8_t size = kSize[(hw1 >> 5) & 3u];
  const bool sign = (hw1 & 0x100u) != 0;
  const auto rt = static_cast<uint8_t>(hw2 >> 12);
  if (size == 0 || (sign && (size == 4 || !load))) {
    return none;  // undefined
  }
  if (load && rt == 15 && size != 4) {
    return none;  // PLD, PLI and memory hints: no access that can fault
  }
  Checked c = single(4, size, !load, rn);
  c.loads_pc = load && rt == 15;
  // Must come before the imm12 test: with a PC base, bit 7 gives the offset's sign instead of
  // choosing the form. 0xF8DF adds the 12-bit offset, 0xF85F subtracts it.
  if (rn == 15) {  // literal
    if (!load) {
      return none;
    }
    c.literal = true;
    return with_imm(c, hw2 & 0xFFFu, (hw1 & 0x80u) != 0);
  }
  if ((hw1 & 0x80u) != 0) {
    return with_imm(c, hw2 & 0xFFFu);  // imm12
  }
  if ((hw2 & 0x0FC0u) == 0) {  // [Rn, Rm, LSL #imm2]
    c.rm = static_cast<uint8_t>(hw2 & 0xFu);
    c.shift = static_cast<uint8_t>((hw2 >> 4) & 3u);
    return c;
  }
  if ((hw2 & 0x0800u) != 0) {  // imm8 with P, U, W (and the unprivileged forms)
    const bool p = (hw2 & 0x400u) != 0;
    const bool u = (hw2 & 0x200u) != 0;
    const bool w = (hw2 & 0x100u) != 0;
    if (!p && !w) {
      return none;
    }
    // P clear means post-indexed: the access is at the base itself and the offset only feeds the
    // write-back.
    return with_imm(c, hw2 & 0xFFu, u, p);
  }
  return none;
}

}  // namespace

Checked classify(uint16_t hw1, uint16_t hw2) { return is_32bit(hw1) ? classify32(hw1, hw2) : classify16(hw1); }

bool provably_aligned(const Checked &c, uint32_t pc) {
  // Divides have size 0 and also return true here, which says nothing about their divisor.
  if (c.size <= 1) {
    return true;
  }
  if (c.rm != kNoReg) {
    return false;
  }
  if (c.rn == 13) {
    // Rests on SP being word aligned. A post-indexed form is judged by its offset too, although it
    // accesses SP itself, so the answer errs towards checking.
    return c.imm % c.size == 0;
  }
  if (c.rn == 15) {
    // The PC is known at decode time, so the full address can be worked out. A literal word load
    // at 0x1002 with offset 6 has base 0x1004 and address 0x100A, which is not aligned.
    const uint32_t base = c.literal ? (pc + 4u) & ~3u : pc + 4u;
    const uint32_t address = c.index ? (c.add ? base + c.imm : base - c.imm) : base;
    return (address & (c.size - 1u)) == 0;
  }
  return false;
}

// ---------------------------------------------------------------- SP writes

namespace {

uint32_t thumb_expand_imm(uint32_t imm12) {
  const uint32_t imm8 = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0: return imm8;
      case 1: return imm8 | (imm8 << 16);
      case 2: return (imm8 << 8) | (imm8 << 24);
      default: return imm8 * 0x01010101u;
    }
  }
  const uint32_t value = 0x80u | (imm12 & 0x7Fu);
  // At least 8 here, because smaller values took the replication branch. For imm12 0xF81, 0x81
  // rotated right by 31 gives 0x102, which is not a multiple of 4.
  const uint32_t rotate = (imm12 >> 7) & 0x1Fu;
  return (value >> rotate) | (value << ((32u - rotate) & 31u));
}

SpWrite from_reg(uint8_t length, uint32_t rm, bool add_sp, bool subtract, uint32_t type, uint32_t amount) {
  SpWrite w;
  w.source = SpSource::reg;
  w.length = length;
  w.rm = static_cast<uint8_t>(rm);
  w.add_sp = add_sp;
  w.subtract = subtract;
  w.shift_type = static_cast<uint8_t>(type);
  w.shift_amount = static_cast<uint8_t>(amount);
  return w;
}

// SP +/- imm: listed only when it leaves SP misaligned.
SpWrite from_offset(uint8_t length, uint32_t imm, bool subtract) {
  SpWrite w;
  w.length = length;
  if (imm % 4u != 0) {
    w.source = SpSource::offset;
    w.imm = imm;
    w.subtract = subtract;
  }
  return w;
}

}  // namespace

SpWrite sp_write(uint16_t hw1, uint16_t hw2) {
  SpWrite none;
  if (!is_32bit(hw1)) {
    // The mask leaves out bit 9, which separates ADD from MOV, and keeps bit 8, which shuts out
    // CMP and BX.
    if ((hw1 & 0xFD00u) == 0x4400u) {  // ADD Rdn, Rm / MOV Rd, Rm with high registers
      const uint32_t rd = ((hw1 >> 4) & 8u) | (hw1 & 7u);
      const uint32_t rm = (hw1 >> 3) & 0xFu;
      // With SP as the source, MOV leaves it unchanged and ADD doubles it, so it stays aligned.
      if (rd == 13 && rm != 13) {
        return from_reg(2, rm, (hw1 & 0x0200u) == 0, false, 0, 0);
      }
    }
    return none;
  }
  none.length = 4;
  const uint32_t rn = hw1 & 0xFu;
  const uint32_t rd = (hw2 >> 8) & 0xFu;
  if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0x8000u) == 0 && rd == 13) {
    const uint32_t imm12 = ((hw1 & 0x0400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
    if ((hw1 & 0x0200u) == 0) {  // modified immediate: ADD.W / SUB.W SP, SP, #const
      const uint32_t op = (hw1 >> 5) & 0xFu;
      if (rn == 13 && (op == 0x8 || op == 0xD)) {
        return from_offset(4, thumb_expand_imm(imm12), op == 0xD);
      }
    } else {  // plain binary immediate: ADDW / SUBW SP, SP, #imm12
      const uint32_t op = (hw1 >> 4) & 0x1Fu;
      if (rn == 13 && (op == 0x00 || op == 0x0A)) {
        return from_offset(4, imm12, op == 0x0A);
      }
    }
    return none;
  }
  if ((hw1 & 0xFE00u) == 0xEA00u && rd == 13) {  // data processing, shifted register
    const uint32_t op = (hw1 >> 5) & 0xFu;
    const uint32_t rm = hw2 & 0xFu;
    const uint32_t type = (hw2 >> 4) & 3u;
    // Joins imm3 (bits 14:12) and imm2 (bits 7:6) into a five-bit amount: 1 and 1 make 5.
    const uint32_t amount = ((hw2 >> 10) & 0x1Cu) | ((hw2 >> 6) & 3u);
    if (rn == 13 && (op == 0x8 || op == 0xD)) {
      return from_reg(4, rm, true, op == 0xD, type, amount);  // ADD.W / SUB.W SP, SP, Rm, shift
    }
    if (op == 0x2 && rn == 15) {
      return from_reg(4, rm, false, false, type, amount);  // MOV.W SP, Rm
    }
    return none;
  }
  // Not caught by the immediate test above, which needs bit 15 of the second halfword clear.
  if ((hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u) {
    const uint32_t sysm = hw2 & 0xFFu;
    if (sysm == 8 || sysm == 9) {
      return from_reg(4, rn, false, false, 0, 0);  // MSR MSP / PSP, Rn
    }
    return none;
  }
  if ((hw1 & 0xFE00u) == 0xF800u) {  // single loads and stores
    const Checked c = classify(hw1, hw2);
    if (c.size == 0) {
      return none;
    }
    const uint32_t rt = hw2 >> 12;
    // Tested before write-back, so a load into SP that also uses SP as base is reported by its
    // loaded word.
    if (!c.write && c.size == 4 && rt == 13) {
      SpWrite w;
      w.source = SpSource::load;
      w.length = 4;
      w.load = c;
      return w;
    }
    // imm8 forms with write-back on SP.
    if (rn == 13 && (hw1 & 0x80u) == 0 && (hw2 & 0x0900u) == 0x0900u) {
      // STRB r0, [SP, #-1]! is listed as SP - 1, while a write-back of 4 comes back as none.
      return from_offset(4, hw2 & 0xFFu, (hw2 & 0x200u) == 0);
    }
  }
  return none;
}

}  // namespace vboard::checks
