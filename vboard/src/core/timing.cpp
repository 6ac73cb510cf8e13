/*
 * Decodes Thumb-2 halfwords into cost records and sums them into a block's cycle count for each
 * flash setting. classify picks the 16-bit or 32-bit decoder, and both build their Insn through
 * small helpers that set the overlap flags and register masks. cost_block walks a block, carries
 * facts about the previous instruction forward to decide overlap and folding, then derives one
 * total per flash mode from a single execution sum. It also records the last instruction's refill
 * and flash line, from which taken_cycles prices a taken branch later. No state is kept between
 * calls.
 */
#include "core/timing.hpp"

#include <algorithm>

namespace vboard::timing {

namespace {

constexpr uint16_t bit(uint32_t r) { return static_cast<uint16_t>(1u << (r & 15u)); }

// Fields not passed here keep the defaults of Insn: no overlap flags, no literal and empty
// register masks. An instruction built by this alone therefore breaks any pipelining around it.
Insn make(uint8_t length, Kind kind, uint8_t cycles, uint8_t refill = 0) {
  Insn i;
  i.length = length;
  i.kind = kind;
  i.cycles = cycles;
  i.refill = refill;
  return i;
}

// Refill figures, see the header.
constexpr uint8_t kDirect = 1;
constexpr uint8_t kIndirect = 2;
constexpr uint8_t kLoadPc = 3;

// A single load: pipelines with neighbours unless it loads PC.
Insn single_load(uint8_t length, uint32_t rt, uint16_t address_regs, bool writeback, uint32_t rn) {
  Insn i = make(length, Kind::load, 2);
  i.address_regs = address_regs;
  // A load into PC returns before the flags are set, so it neither shortens itself nor lets the
  // next access overlap it.
  if (rt == 15) {
    i.kind = Kind::branch_indirect;
    i.refill = kLoadPc;  // always blocking
    return i;
  }
  i.leads_pipeline = true;
  i.joins_pipeline = true;
  // With writeback the base register changes too, so a following access through it has to wait.
  // LDR r0, [r1], #4 gives the mask 0x0003, and a next load from [r1] or [r0] gets no overlap.
  i.loaded = static_cast<uint16_t>(bit(rt) | (writeback ? bit(rn) : 0u));
  return i;
}

// A store may overlap the load before it but does not set leads_pipeline, so the access after it
// pays its full cost.
Insn single_store(uint8_t length, bool immediate_offset, uint16_t address_regs) {
  Insn i = make(length, Kind::store, immediate_offset ? 1 : 2);
  i.joins_pipeline = true;
  i.address_regs = address_regs;
  return i;
}

Insn literal_load(uint8_t length, uint32_t rt, int32_t offset) {
  // The address depends only on PC, and single_load never records PC as loaded, so a preceding
  // ordinary load cannot block the overlap.
  Insn i = single_load(length, rt, bit(15), false, 15);
  i.literal = true;
  i.literal_offset = static_cast<int16_t>(offset);
  return i;
}

Insn multiple(uint8_t length, bool load, uint32_t list) {
  const auto n = static_cast<uint8_t>(__builtin_popcount(list & 0xFFFFu));
  // PUSH {r4, LR} arrives as list 0x4010, two bits set, and costs 1 + 2 = 3 cycles.
  Insn i = make(length, load ? Kind::load_multiple : Kind::store_multiple, static_cast<uint8_t>(1 + n));
  // The kind stays load_multiple even with PC in the list; a nonzero refill is what tells that the
  // block can branch here.
  if (load && (list & 0x8000u) != 0) {
    i.refill = kLoadPc;
  }
  return i;
}

Insn classify16(uint16_t hw) {
  const uint32_t rt_low = hw & 7u;
  const uint32_t rn_low = (hw >> 3) & 7u;
  switch (hw >> 12) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
      return make(2, Kind::alu, 1);  // shifts, add, subtract, move, compare
    case 0x4:
      if ((hw & 0xFC00u) == 0x4000u) {
        return make(2, (hw & 0xFFC0u) == 0x4340u ? Kind::multiply : Kind::alu, 1);  // MULS is 1 too
      }
      if ((hw & 0xFC00u) == 0x4400u) {  // special data processing, BX, BLX
        const uint32_t op = (hw >> 8) & 3u;
        // The destination number is split: bit 7 supplies its top bit. For 0x46F7 (MOV PC, LR)
        // that is 8 | 7 = 15, so it counts as a branch.
        const uint32_t rd = ((hw >> 4) & 8u) | rt_low;
        if (op == 3) {
          return make(2, Kind::branch_indirect, 1, kIndirect);  // BX / BLX Rm
        }
        // Operation 1 is CMP, which writes no register, so the value 15 there does not change the
        // flow.
        if (op != 1 && rd == 15) {
          return make(2, Kind::branch_indirect, 1, kIndirect);  // ADD PC, Rm / MOV PC, Rm
        }
        return make(2, Kind::alu, 1);
      }
      return literal_load(2, (hw >> 8) & 7u, (hw & 0xFFu) * 4);  // LDR Rt, [PC, #imm8*4]
    case 0x5: {  // register offset
      const uint32_t op = (hw >> 9) & 7u;
      const uint32_t rm = (hw >> 6) & 7u;
      const auto regs = static_cast<uint16_t>(bit(rn_low) | bit(rm));
      // Operations 0 to 2 are the stores STR, STRH and STRB; 3 to 7 are loads, starting with
      // LDRSB.
      if (op < 3) {
        return single_store(2, false, regs);
      }
      return single_load(2, rt_low, regs, false, rn_low);
    }
    case 0x6:
    case 0x7:
    case 0x8:  // STR/LDR, STRB/LDRB, STRH/LDRH with imm5
      if ((hw & 0x0800u) == 0) {
        return single_store(2, true, bit(rn_low));
      }
      return single_load(2, rt_low, bit(rn_low), false, rn_low);
    case 0x9:  // SP-relative
      if ((hw & 0x0800u) == 0) {
        return single_store(2, true, bit(13));
      }
      return single_load(2, (hw >> 8) & 7u, bit(13), false, 13);
    case 0xA:
      return make(2, Kind::alu, 1);  // ADR, ADD Rd, SP, #imm
    case 0xB:
      break;
    case 0xC:  // STMIA / LDMIA Rn!
      return multiple(2, (hw & 0x0800u) != 0, hw & 0xFFu);
    case 0xD: {
      const uint32_t cond = (hw >> 8) & 0xFu;
      if (cond >= 0xE) {
        return make(2, Kind::exception, 0);  // UDF, SVC
      }
      Insn i = make(2, Kind::branch, 1, kDirect);
      i.conditional = true;
      return i;
    }
    case 0xE:
      return make(2, Kind::branch, 1, kDirect);  // B (the 32-bit prefixes are not here)
    default:
      return make(2, Kind::undefined, 0);
  }
  // Miscellaneous 16-bit instructions (0xBxxx).
  if ((hw & 0xFF00u) == 0xB000u) {
    return make(2, Kind::alu, 1);  // ADD/SUB SP, SP, #imm
  }
  // The mask leaves bits 11 and 9 free, so the one test accepts 0xB1, 0xB3, 0xB9 and 0xBB as the
  // top byte.
  if ((hw & 0xF500u) == 0xB100u) {
    Insn i = make(2, Kind::branch, 1, kDirect);  // CBZ, CBNZ
    i.conditional = true;
    return i;
  }
  if ((hw & 0xFF00u) == 0xB200u || (hw & 0xFF00u) == 0xBA00u) {
    if ((hw & 0xFFC0u) == 0xBA80u) {
      return make(2, Kind::undefined, 0);
    }
    return make(2, Kind::alu, 1);  // SXTH, SXTB, UXTH, UXTB, REV, REV16, REVSH
  }
  if ((hw & 0xFE00u) == 0xB400u) {
    // Bit 8 moves to bit 14, the place of LR in a full register list, so that multiple counts it.
    // POP below moves the same bit to 15, where multiple recognises PC.
    return multiple(2, false, (hw & 0xFFu) | ((hw & 0x100u) << 6));  // PUSH {.., LR}
  }
  if ((hw & 0xFE00u) == 0xBC00u) {
    return multiple(2, true, (hw & 0xFFu) | ((hw & 0x100u) << 7));  // POP {.., PC}
  }
  if ((hw & 0xFFE8u) == 0xB660u) {
    return make(2, Kind::system, 1);  // CPSIE / CPSID
  }
  if ((hw & 0xFF00u) == 0xBE00u) {
    return make(2, Kind::exception, 0);  // BKPT
  }
  if ((hw & 0xFF00u) == 0xBF00u) {
    // A nonzero low nibble is the IT mask; with zero the same encodings are hints, so this test
    // must come before the switch.
    if ((hw & 0xFu) != 0) {
      return make(2, Kind::it, 1);
    }
    switch ((hw >> 4) & 0xFu) {
      case 0x2:
      case 0x3:
        return make(2, Kind::sleep, 1);  // WFE, WFI
      default:
        return make(2, Kind::hint, 1);  // NOP, YIELD, SEV, and unallocated hints execute as NOP
    }
  }
  return make(2, Kind::undefined, 0);
}

// Single loads and stores of the 0xF8xx / 0xF9xx space.
Insn load_store_single(uint16_t hw1, uint16_t hw2) {
  const uint32_t rn = hw1 & 0xFu;
  const uint32_t rt = hw2 >> 12;
  const uint32_t size = (hw1 >> 5) & 3u;
  const bool load = (hw1 & 0x10u) != 0;
  const bool sign = (hw1 & 0x100u) != 0;
  // Size is 0 for bytes, 1 for halfwords and 2 for words. Sign extension makes sense only for a
  // byte or halfword load.
  if (size == 3 || (sign && (size == 2 || !load))) {
    return make(4, Kind::undefined, 0);
  }
  // This has to precede the literal case, or a PC-relative preload would be charged as a load into
  // PC. Word loads pass through, since LDR PC is a real branch.
  if (load && rt == 15 && size != 2) {
    return make(4, Kind::hint, 1);  // PLD, PLI, unallocated memory hints
  }
  if (rn == 15) {
    if (!load) {
      return make(4, Kind::undefined, 0);
    }
    const int32_t imm = hw2 & 0xFFF;
    // Bit 7 is the add/subtract flag when the base is PC. The offset lies between -4095 and 4095
    // and fits literal_offset.
    return literal_load(4, rt, (hw1 & 0x80u) != 0 ? imm : -imm);
  }
  bool immediate = true;
  bool writeback = false;
  uint16_t regs = bit(rn);
  // Bit 7 set means a plain 12-bit offset, for which the defaults above already hold. Otherwise
  // hw2 tells a register offset from the 8-bit indexed forms.
  if ((hw1 & 0x80u) == 0) {
    if ((hw2 & 0x0FC0u) == 0) {
      immediate = false;  // [Rn, Rm, LSL #n]
      regs = static_cast<uint16_t>(regs | bit(hw2 & 0xFu));
    } else if ((hw2 & 0x0800u) != 0) {
      const uint32_t puw = (hw2 >> 8) & 7u;
      // The three bits are P, U and W from the top. A post-indexed access with a positive offset
      // has 3, and 3 & 5 = 1, so it is valid and writes the base back.
      if ((puw & 5u) == 0) {
        return make(4, Kind::undefined, 0);  // neither indexed nor offset
      }
      writeback = (puw & 1u) != 0;
    } else {
      return make(4, Kind::undefined, 0);
    }
  }
  return load ? single_load(4, rt, regs, writeback, rn) : single_store(4, immediate, regs);
}

Insn classify32(uint16_t hw1, uint16_t hw2) {
  // Load/store multiple.
  if ((hw1 & 0xFE40u) == 0xE800u) {
    const uint32_t mode = (hw1 >> 7) & 3u;
    if (mode == 0 || mode == 3) {
      return make(4, Kind::undefined, 0);  // SRS/RFE: not in ARMv7-M
    }
    return multiple(4, (hw1 & 0x10u) != 0, hw2);
  }
  // Load/store dual and exclusive, table branch.
  if ((hw1 & 0xFE40u) == 0xE840u) {
    const uint32_t rn = hw1 & 0xFu;
    const bool p = (hw1 & 0x100u) != 0;
    const bool w = (hw1 & 0x20u) != 0;
    const bool load = (hw1 & 0x10u) != 0;
    // P or W set means LDRD/STRD; with both clear the same space holds the exclusives and table
    // branches decoded below.
    if (p || w) {
      Insn i = make(4, load ? Kind::load_double : Kind::store_double, 3);  // not pipelined
      if (rn == 15 && load) {
        i.literal = true;
        const int32_t imm = (hw2 & 0xFF) * 4;
        i.literal_offset = static_cast<int16_t>((hw1 & 0x80u) != 0 ? imm : -imm);
      }
      return i;
    }
    const uint32_t op12 = (hw1 >> 4) & 0x1Fu;  // bits 8:4 = P U 1 W L with P = W = 0
    if (op12 == 0x04 || op12 == 0x05) {        // STREX / LDREX
      Insn i = make(4, load ? Kind::load_exclusive : Kind::store_exclusive, 2);
      i.leads_pipeline = true;
      i.joins_pipeline = true;
      i.address_regs = bit(rn);
      // LDREX writes Rt, while STREX writes its status result to bits 11:8. Recording that
      // register stops a following access that uses it as an address from overlapping.
      i.loaded = bit(load ? hw2 >> 12 : (hw2 >> 8) & 0xFu);
      return i;
    }
    const uint32_t op3 = (hw2 >> 4) & 0xFu;
    if (op12 == 0x0D && (op3 == 0 || op3 == 1)) {
      return make(4, Kind::table_branch, 3, kLoadPc);  // TBB, TBH
    }
    if ((op12 == 0x0C || op12 == 0x0D) && (op3 == 4 || op3 == 5)) {
      Insn i = make(4, load ? Kind::load_exclusive : Kind::store_exclusive, 2);
      i.leads_pipeline = true;
      i.joins_pipeline = true;
      i.address_regs = bit(rn);
      // The byte and halfword forms keep the status register in bits 3:0, unlike STREX above.
      i.loaded = bit(load ? hw2 >> 12 : hw2 & 0xFu);
      return i;
    }
    return make(4, Kind::undefined, 0);
  }
  // Data processing, shifted register.
  if ((hw1 & 0xFE00u) == 0xEA00u) {
    return make(4, Kind::alu, 1);
  }
  // Coprocessor space.
  if ((hw1 & 0xEC00u) == 0xEC00u) {
    return make(4, Kind::coprocessor, 0);
  }
  // Data processing immediate, branches and miscellaneous control.
  if ((hw1 & 0xF800u) == 0xF000u) {
    if ((hw2 & 0x8000u) == 0) {
      return make(4, Kind::alu, 1);  // modified or plain binary immediate
    }
    const uint32_t op1 = (hw2 >> 12) & 7u;
    // Bits 14 and 12 of hw2 select the branch form; the mask 5 skips bit 13, which belongs to the
    // offset.
    if ((op1 & 5u) == 5u) {
      return make(4, Kind::branch, 1, kDirect);  // BL
    }
    if ((op1 & 5u) == 4u) {
      return make(4, Kind::undefined, 0);  // BLX immediate: no ARM state here
    }
    if ((op1 & 5u) == 1u) {
      return make(4, Kind::branch, 1, kDirect);  // B.W
    }
    // Bits 9:6 of hw1 hold the condition. Values 14 and 15 are no conditions and mark the control
    // instructions decoded next.
    if ((hw1 & 0x0380u) != 0x0380u) {
      Insn i = make(4, Kind::branch, 1, kDirect);  // B<c>.W
      i.conditional = true;
      return i;
    }
    if ((hw1 & 0xFFE0u) == 0xF380u && op1 == 0) {
      return make(4, Kind::system, 2);  // MSR
    }
    if ((hw1 & 0xFFE0u) == 0xF3E0u && op1 == 0) {
      return make(4, Kind::system, 1);  // MRS
    }
    if ((hw1 & 0xFFF0u) == 0xF3A0u && op1 == 0) {  // hints
      if ((hw2 & 0x0700u) != 0) {
        return make(4, Kind::undefined, 0);
      }
      switch (hw2 & 0xFFu) {
        case 0x02:
        case 0x03:
          return make(4, Kind::sleep, 1);
        default:
          return make(4, Kind::hint, 1);
      }
    }
    if ((hw1 & 0xFFF0u) == 0xF3B0u && op1 == 0) {  // miscellaneous control
      switch ((hw2 >> 4) & 0xFu) {
        case 0x2:
          return make(4, Kind::clrex, 1);
        case 0x4:
        case 0x5:
          return make(4, Kind::barrier, 1);
        case 0x6:
          return make(4, Kind::isb, 3);
        default:
          return make(4, Kind::undefined, 0);
      }
    }
    if ((hw1 & 0xFFF0u) == 0xF7F0u && op1 == 2) {
      return make(4, Kind::exception, 0);  // UDF.W
    }
    return make(4, Kind::undefined, 0);
  }
  // 0xF8xx - 0xFFxx.
  if ((hw1 & 0xFE00u) == 0xF800u) {
    return load_store_single(hw1, hw2);
  }
  if ((hw1 & 0xFF00u) == 0xFA00u) {
    return (hw2 & 0xF000u) == 0xF000u ? make(4, Kind::alu, 1) : make(4, Kind::undefined, 0);
  }
  if ((hw1 & 0xFF80u) == 0xFB00u) {  // multiply, multiply accumulate
    const uint32_t op1 = (hw1 >> 4) & 7u;
    const uint32_t op2 = (hw2 >> 4) & 3u;
    if (op1 != 0 || op2 > 1) {
      return make(4, Kind::undefined, 0);  // DSP multiplies: not on a Cortex-M3
    }
    // An Ra field of 15 means no accumulator, so MUL costs 1. MLS has op2 = 1 and accumulates
    // whatever Ra is.
    const bool accumulate = op2 == 1 || (hw2 >> 12) != 0xFu;
    return make(4, Kind::multiply, accumulate ? 2 : 1);  // MLA, MLS / MUL
  }
  if ((hw1 & 0xFF80u) == 0xFB80u) {  // long multiply, divide
    const uint32_t op1 = (hw1 >> 4) & 7u;
    const uint32_t op2 = (hw2 >> 4) & 0xFu;
    if ((op1 == 1 || op1 == 3) && op2 == 0xF) {
      return make(4, Kind::divide, 7);  // SDIV, UDIV
    }
    if ((op1 == 0 || op1 == 2) && op2 == 0) {
      return make(4, Kind::multiply_long, 4);  // SMULL, UMULL
    }
    if ((op1 == 4 || op1 == 6) && op2 == 0) {
      return make(4, Kind::multiply_long, 5);  // SMLAL, UMLAL
    }
    return make(4, Kind::undefined, 0);
  }
  return make(4, Kind::undefined, 0);
}

}  // namespace

const char *kind_name(Kind kind) {
  // The order must match the enumerators of Kind, since the value is used as the index; a new kind
  // needs its name at the same position.
  static constexpr const char *kNames[] = {
      "alu",         "multiply",      "multiply_long", "divide", "load",    "store",
      "load_double", "store_double",  "load_multiple", "store_multiple", "load_exclusive", "store_exclusive",
      "clrex",       "branch",        "branch_indirect", "table_branch", "it", "barrier",
      "isb",         "hint",          "sleep",         "system", "exception", "coprocessor",
      "undefined",
  };
  const auto i = static_cast<size_t>(kind);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

Insn classify(uint16_t hw1, uint16_t hw2) { return is_32bit(hw1) ? classify32(hw1, hw2) : classify16(hw1); }

// An ACR of 0x12 has latency 2 with prefetch on and gives 2; 0x02 has prefetch off and gives 2 + 3
// = 5.
int flash_mode(uint32_t acr) {
  const uint32_t latency = std::min<uint32_t>(acr & 7u, 2u);
  const bool prefetch = (acr & (1u << 4)) != 0;
  return static_cast<int>(latency) + (prefetch ? 0 : 3);
}

// Overlap and folding start afresh at the block's first instruction. An empty span yields zero
// cycles and refill 0.
Block cost_block(uint32_t address, std::span<const uint16_t> halfwords) {
  Block b;
  b.address = address;
  uint32_t exec = 0;
  uint32_t literal_loads = 0;  // from flash
  bool previous_leads = false;
  bool previous_16bit = false;
  uint16_t previous_loaded = 0;
  uint32_t last_at = address;
  Insn last;
  for (size_t i = 0; i < halfwords.size();) {
    const uint32_t at = address + static_cast<uint32_t>(i) * 2u;
    Insn insn;
    // The second half is not available, so the instruction gets length 2, which makes the index
    // land exactly on the end.
    if (is_32bit(halfwords[i]) && i + 1 >= halfwords.size()) {
      insn = make(2, Kind::undefined, 0);
    } else {
      insn = classify(halfwords[i], i + 1 < halfwords.size() ? halfwords[i + 1] : 0);
    }
    if (b.instructions == 0) {
      b.wide_unaligned_entry = insn.length == 4 && (at & 2u) != 0;
    }
    uint32_t cycles = insn.cycles;
    if (insn.kind == Kind::it && previous_16bit) {
      cycles = 0;  // folded
    }
    // LDR r0, [r1] then LDR r2, [r3] costs 2 + 1 = 3, but LDR r2, [r0] needs the loaded value and
    // makes it 4. The check on cycles keeps a one-cycle store from becoming free.
    if (insn.joins_pipeline && previous_leads && (insn.address_regs & previous_loaded) == 0 && cycles > 1) {
      cycles -= 1;
    }
    // PC reads as the instruction address plus 4, rounded down to a word: at 0x08000002 with
    // offset 8 the literal is at 0x0800000C. The signed cast lets a negative offset subtract by
    // unsigned wraparound.
    if (insn.literal && in_flash(((at + 4u) & ~3u) + static_cast<uint32_t>(static_cast<int32_t>(insn.literal_offset)))) {
      ++literal_loads;
    }
    exec += cycles;
    // An overlapped load still leads the next one, so a run of n independent loads costs n + 1
    // cycles.
    previous_leads = insn.leads_pipeline;
    previous_loaded = insn.loaded;
    previous_16bit = insn.length == 2;
    last = insn;
    last_at = at;
    ++b.instructions;
    i += insn.length / 2u;
  }
  b.length = static_cast<uint32_t>(halfwords.size()) * 2u;
  b.refill = last.refill;
  b.last_line = last_at & ~7u;
  const bool flash = in_flash(address);
  // Six bytes at 0x08000006 end at 0x0800000B and cross one boundary. The result has no meaning
  // for an empty block, which the length check in the loop keeps from using it.
  const uint32_t crossed = ((address + b.length - 1u) & ~7u) / 8u - (address & ~7u) / 8u;  // line boundaries inside
  for (int mode = 0; mode < kFlashModes; ++mode) {
    uint32_t cycles = exec;
    const auto latency = static_cast<uint32_t>(mode_latency(mode));
    if (flash && latency != 0 && b.length != 0) {
      // Literal waits are added before the prefetch comparison, so they count as execution time
      // during which the buffer can catch up.
      cycles += literal_loads * latency;
      if (mode_prefetch(mode)) {
        // At latency 2, eight bytes take (8 * 3 + 7) / 8 = 3 cycles to deliver. Four 16-bit ALU
        // instructions still cost 4, while two 32-bit ones rise from 2 to 3.
        cycles = std::max(cycles, (b.length * (latency + 1u) + 7u) / 8u);
      } else {
        // The line the block starts in is not counted; after a taken branch, taken_cycles charges
        // that fetch.
        cycles += crossed * latency;
      }
    }
    // Totals saturate at 65535, as a wrapped 16-bit value would make a very long block look cheap.
    b.cycles[mode] = static_cast<uint16_t>(std::min<uint32_t>(cycles, 0xFFFFu));
  }
  return b;
}

}  // namespace vboard::timing
