// Just enough Thumb-2 decoding for the bench: instruction lengths, which
// instructions can lower SP, hints that stop Unicorn, and the effective
// address of loads and stores (to find the instruction that faulted).
#pragma once

#include <cstdint>
#include <optional>

namespace vboard {
class Bus;
class Cpu;
}

namespace vboard::thumb {

inline bool is_32bit(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// True for instructions that may write SP with a lower value (push, sub sp,
// stores with SP write-back, moves into SP, MSR MSP/PSP).
bool may_lower_sp(uint16_t hw1, uint16_t hw2);

// An instruction whose effect lies outside the registers and memory: the
// exclusive monitor (LDREX/STREX and their forms, CLREX), the event
// register or a sleep (SEV, WFE, WFI, YIELD). hw2 is ignored for 16-bit
// encodings.
bool hidden_state(uint16_t hw1, uint16_t hw2);

enum class Hint { none, wfi, wfe, yield, sev };
// The hint instruction that ends just before `pc`, if any.
Hint hint_before(const Bus &bus, uint32_t pc);

// When `pc` holds an IT instruction: the address just after the
// instructions it makes conditional.
std::optional<uint32_t> it_block_end(const Bus &bus, uint32_t pc);

// A data access: its address range and direction.
struct MemAccess {
  uint32_t address;
  uint32_t size;
  bool write;
};
// The access the instruction at `pc` makes with the current registers, if it
// is a load or store.
std::optional<MemAccess> data_access(const Bus &bus, const Cpu &cpu, uint32_t pc);

// The instruction in the block starting at `block` whose access covers
// `fault_address` (first one, scanning at most `max_bytes`). `unique` tells
// whether no other instruction of the block matched too.
std::optional<uint32_t> faulting_instruction(const Bus &bus, const Cpu &cpu, uint32_t block, uint32_t fault_address, bool write,
                                             bool &unique, uint32_t max_bytes = 256);

}  // namespace vboard::thumb
