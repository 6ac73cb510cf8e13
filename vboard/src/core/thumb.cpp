/*
 * Decodes Thumb half-words to tell what an instruction can do without running it. hidden_state()
 * and may_lower_sp() judge an encoding by its bits alone, while hint_before() and it_block_end()
 * read the code around an address. data_access() adds register values to get an address range, and
 * faulting_instruction() walks a block with it to match a fault to an instruction. Nothing is kept
 * between calls, so an answer holds only for the memory and registers of that moment.
 */
#include "core/thumb.hpp"

#include <array>
#include <span>

#include "core/checks.hpp"
#include "vboard/bus/bus.hpp"
#include "vboard/core/cpu.hpp"

namespace vboard::thumb {

namespace {

bool fetch16(const Bus &bus, uint32_t address, uint16_t &hw) {
  return bus.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&hw), 2));
}

uint32_t popcount16(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v & 0xFFFFu)); }

// PC is computed from the address being decoded, not read from the CPU, which may stand elsewhere.
// It is word-aligned as literal addressing needs: an instruction at 0x102 sees 0x104.
uint32_t reg_value(const Cpu &cpu, uint32_t r, uint32_t pc) {
  if (r == 15) {
    return (pc + 4) & ~3u;
  }
  return cpu.reg(static_cast<Reg>(r));
}

}  // namespace

bool hidden_state(uint16_t hw1, uint16_t hw2) {
  if (!is_32bit(hw1)) {
    return hw1 == 0xBF10u || hw1 == 0xBF20u || hw1 == 0xBF30u || hw1 == 0xBF40u;  // YIELD, WFE, WFI, SEV
  }
  // Hint number 0 is the 32-bit NOP, which has no hidden effect, hence the lower bound of 1.
  if (hw1 == 0xF3AFu && (hw2 & 0xFF00u) == 0x8000u && (hw2 & 0xFFu) >= 1 && (hw2 & 0xFFu) <= 4) {
    return true;  // the 32-bit YIELD, WFE, WFI, SEV
  }
  if (hw1 == 0xF3BFu && hw2 == 0x8F2Fu) {
    return true;  // CLREX
  }
  return checks::classify(hw1, hw2).exclusive;
}

bool may_lower_sp(uint16_t hw1, uint16_t hw2) {
  if (!is_32bit(hw1)) {
    if ((hw1 & 0xFE00u) == 0xB400u) {
      return true;  // PUSH
    }
    if ((hw1 & 0xFF80u) == 0xB080u) {
      return true;  // SUB SP, SP, #imm
    }
    if ((hw1 & 0xFC00u) == 0x4400u) {  // ADD / MOV with high registers
      const uint32_t op = (hw1 >> 8) & 3u;
      // The top bit of Rd sits apart, in bit 7. MOV SP, R7 is 0x46BD: op is 2, bit 7 gives 8 and
      // the low three bits give 5, so rd is 13. Op 1 (CMP) writes no register.
      const uint32_t rd = ((hw1 >> 4) & 8u) | (hw1 & 7u);
      return (op == 0 || op == 2) && rd == 13;
    }
    return false;
  }
  if (hw1 == 0xE92Du) {
    return true;  // STMDB SP!, PUSH.W
  }
  // Bit 4 is left out of the mask, so loads with SP write-back match too, and the direction bit is
  // not looked at: the answer is only that SP may go down.
  if ((hw1 & 0xFF8Fu) == 0xF80Du && (hw2 & 0x0900u) == 0x0900u) {
    return true;  // STR{B,H} with SP write-back
  }
  // Bit 15 of the second half-word separates these from the branches and system instructions that
  // share the first half-word's prefix.
  if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0x8000u) == 0) {
    return ((hw2 >> 8) & 0xFu) == 13;  // data processing (immediate), Rd = SP
  }
  if ((hw1 & 0xFE00u) == 0xEA00u) {
    return ((hw2 >> 8) & 0xFu) == 13;  // data processing (register), Rd = SP
  }
  if ((hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u) {
    const uint32_t sysm = hw2 & 0xFFu;
    return sysm == 8 || sysm == 9;  // MSR MSP / PSP
  }
  return false;
}

Hint hint_before(const Bus &bus, uint32_t pc) {
  uint16_t hw = 0;
  if (fetch16(bus, pc - 2, hw)) {
    switch (hw) {
      case 0xBF30: return Hint::wfi;
      case 0xBF20: return Hint::wfe;
      case 0xBF10: return Hint::yield;
      case 0xBF40: return Hint::sev;
      default: break;
    }
  }
  uint16_t hw1 = 0;
  if (fetch16(bus, pc - 4, hw1) && hw1 == 0xF3AFu && fetch16(bus, pc - 2, hw)) {
    switch (hw) {
      case 0x8003: return Hint::wfi;
      case 0x8002: return Hint::wfe;
      case 0x8001: return Hint::yield;
      case 0x8004: return Hint::sev;
      default: break;
    }
  }
  return Hint::none;
}

std::optional<uint32_t> it_block_end(const Bus &bus, uint32_t pc) {
  uint16_t hw = 0;
  // IT: 1011 1111 cond mask, with a mask of 0 being a hint (NOP, WFI...).
  if (!fetch16(bus, pc, hw) || (hw & 0xFF00u) != 0xBF00u || (hw & 0x000Fu) == 0) {
    return std::nullopt;
  }
  // The mask's lowest set bit closes the list: 1 to 4 instructions.
  const int guarded = 4 - __builtin_ctz(hw & 0x000Fu);
  // For example 0xBF04 has mask 0100, lowest set bit 2, so two instructions are guarded. With the
  // IT at 0x100, a 16-bit and then a 32-bit instruction move the end from 0x102 to 0x104 and on to
  // 0x108.
  uint32_t end = pc + 2;
  for (int i = 0; i < guarded; ++i) {
    if (!fetch16(bus, end, hw)) {
      return std::nullopt;
    }
    end += is_32bit(hw) ? 4 : 2;
  }
  return end;
}

// The registers must still hold what the instruction at pc would see; a base changed since then
// gives another address. IT conditions are not evaluated.
std::optional<MemAccess> data_access(const Bus &bus, const Cpu &cpu, uint32_t pc) {
  uint16_t hw1 = 0;
  if (!fetch16(bus, pc, hw1)) {
    return std::nullopt;
  }
  if (!is_32bit(hw1)) {
    const uint32_t op = hw1 >> 12;
    const uint32_t rn = (hw1 >> 3) & 7u;
    const uint32_t imm5 = (hw1 >> 6) & 0x1Fu;
    const bool load = (hw1 & 0x0800u) != 0;
    switch (op) {
      case 0x5: {  // register offset
        static constexpr std::array<uint32_t, 8> kSize = {4, 2, 1, 1, 4, 2, 1, 2};
        const uint32_t opb = (hw1 >> 9) & 7u;
        const uint32_t rm = (hw1 >> 6) & 7u;
        return MemAccess{reg_value(cpu, rn, pc) + reg_value(cpu, rm, pc), kSize[opb], opb < 3};
      }
      case 0x6: return MemAccess{reg_value(cpu, rn, pc) + imm5 * 4, 4, !load};
      case 0x7: return MemAccess{reg_value(cpu, rn, pc) + imm5, 1, !load};
      case 0x8: return MemAccess{reg_value(cpu, rn, pc) + imm5 * 2, 2, !load};
      case 0x9: return MemAccess{cpu.reg(Reg::sp) + (hw1 & 0xFFu) * 4, 4, !load};
      case 0x4:
        if ((hw1 & 0xF800u) == 0x4800u) {
          return MemAccess{((pc + 4) & ~3u) + (hw1 & 0xFFu) * 4, 4, false};  // LDR literal
        }
        return std::nullopt;
      case 0xB: {
        const uint32_t n = popcount16(hw1 & 0xFFu) + ((hw1 >> 8) & 1u);
        if ((hw1 & 0x0600u) != 0x0400u) {
          return std::nullopt;
        }
        const uint32_t sp = cpu.reg(Reg::sp);
        // PUSH writes below the old SP, so its range starts at the new one: 0xB5F0 pushes R4-R7
        // and LR, n is 5, and from SP 0x20001000 the range is 20 bytes at 0x20000FEC.
        return load ? MemAccess{sp, n * 4, false} : MemAccess{sp - n * 4, n * 4, true};  // POP / PUSH
      }
      case 0xC: return MemAccess{reg_value(cpu, (hw1 >> 8) & 7u, pc), popcount16(hw1 & 0xFFu) * 4, !load};
      default: return std::nullopt;
    }
  }
  uint16_t hw2 = 0;
  if (!fetch16(bus, pc + 2, hw2)) {
    return std::nullopt;
  }
  const uint32_t rn = hw1 & 0xFu;
  const bool load = (hw1 & 0x0010u) != 0;
  if ((hw1 & 0xFE40u) == 0xE800u) {  // LDM / STM
    const uint32_t mode = (hw1 >> 7) & 3u;
    const uint32_t n = popcount16(hw2) * 4;
    const uint32_t base = reg_value(cpu, rn, pc);
    if (mode == 1) {
      return MemAccess{base, n, !load};
    }
    if (mode == 2) {
      return MemAccess{base - n, n, !load};
    }
    return std::nullopt;
  }
  if ((hw1 & 0xFE40u) == 0xE840u) {  // LDRD/STRD, LDREX/STREX, TBB/TBH
    const uint32_t base = reg_value(cpu, rn, pc);
    const bool p = (hw1 & 0x0100u) != 0;
    const bool u = (hw1 & 0x0080u) != 0;
    const bool w = (hw1 & 0x0020u) != 0;
    if (p || w) {
      const uint32_t offset = (hw2 & 0xFFu) * 4;
      // Without P the access uses the unmodified base; the offset then only updates the register
      // afterwards.
      return MemAccess{p ? (u ? base + offset : base - offset) : base, 8, !load};
    }
    if ((hw1 & 0xFFF0u) == 0xE840u) {
      return MemAccess{base + (hw2 & 0xFFu) * 4, 4, false};  // STREX
    }
    if ((hw1 & 0xFFF0u) == 0xE850u) {
      return MemAccess{base + (hw2 & 0xFFu) * 4, 4, false};  // LDREX
    }
    if ((hw1 & 0xFFF0u) == 0xE8D0u) {
      const uint32_t op = (hw2 >> 4) & 0xFu;
      const uint32_t rm = reg_value(cpu, hw2 & 0xFu, pc);
      if (op == 0) {
        return MemAccess{base + rm, 1, false};  // TBB
      }
      if (op == 1) {
        return MemAccess{base + rm * 2, 2, false};  // TBH
      }
      return MemAccess{base, op == 4 || op == 0xC ? 1u : op == 5 || op == 0xD ? 2u : 4u, (hw1 & 0x10u) == 0};
    }
    return std::nullopt;
  }
  if ((hw1 & 0xFE00u) == 0xF800u) {  // single loads and stores
    static constexpr std::array<uint32_t, 4> kSize = {1, 2, 4, 0};
    const uint32_t size = kSize[(hw1 >> 5) & 3u];
    if (size == 0) {
      return std::nullopt;
    }
    const uint32_t base = reg_value(cpu, rn, pc);
    // This has to come before the imm12 test: with PC as base, bit 7 is the sign of the offset
    // instead of the choice of addressing form.
    if (rn == 15) {
      const uint32_t imm = hw2 & 0xFFFu;
      return MemAccess{(hw1 & 0x80u) != 0 ? base + imm : base - imm, size, false};
    }
    if ((hw1 & 0x0080u) != 0) {
      return MemAccess{base + (hw2 & 0xFFFu), size, !load};  // imm12
    }
    if ((hw2 & 0x0FC0u) == 0) {
      return MemAccess{base + (reg_value(cpu, hw2 & 0xFu, pc) << ((hw2 >> 4) & 3u)), size, !load};
    }
    if ((hw2 & 0x0800u) != 0) {  // imm8 with P, U, W
      const bool p = (hw2 & 0x0400u) != 0;
      const bool u = (hw2 & 0x0200u) != 0;
      const uint32_t imm = hw2 & 0xFFu;
      return MemAccess{p ? (u ? base + imm : base - imm) : base, size, !load};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Every candidate is computed from the same current registers, without following changes made by
// earlier instructions in the block. The walk goes on after a match only to learn whether a second
// one exists. `unique` is also true when nothing matched, so look at the result first.
std::optional<uint32_t> faulting_instruction(const Bus &bus, const Cpu &cpu, uint32_t block, uint32_t fault_address, bool write,
                                             bool &unique, uint32_t max_bytes) {
  std::optional<uint32_t> found;
  unique = true;
  // Only max_bytes or an unreadable half-word ends the walk early; a branch does not, so it can
  // run past the end of the block.
  for (uint32_t pc = block; pc < block + max_bytes;) {
    uint16_t hw = 0;
    if (!fetch16(bus, pc, hw)) {
      break;
    }
    // The unsigned subtraction tests both ends at once. For 20 bytes at 0x20000FEC, a fault at
    // 0x20000FF0 gives 4 and matches, while one at 0x20000FE8 wraps to 0xFFFFFFFC and does not.
    if (auto access = data_access(bus, cpu, pc);
        access && access->write == write && fault_address - access->address < access->size) {
      if (found) {
        unique = false;
        break;
      }
      found = pc;
    }
    pc += is_32bit(hw) ? 4 : 2;
  }
  return found;
}

}  // namespace vboard::thumb
