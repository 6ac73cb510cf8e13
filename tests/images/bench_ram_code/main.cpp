// Test image: code in RAM. main() idles; the bench calls the functions
// below by symbol and checks what they return. Each writes Thumb code into
// RAM (from templates kept in flash), makes it visible to instruction
// fetches as the architecture asks (DSB, ISB) and runs it; calling one
// again rewrites code that has already run.
#include <cstdint>
#include <cstring>

#include "stm32f10x.h"

namespace {

// MOVS r0, #imm8 and BX LR.
constexpr uint16_t movs_r0(uint32_t imm) { return static_cast<uint16_t>(0x2000u | (imm & 0xFFu)); }
constexpr uint16_t kBxLr = 0x4770u;
constexpr uint16_t kAddsR0Imm8 = 0x3000u;  // ADDS r0, #imm8

void barrier() {
  __DSB();
  __ISB();
}

using Function = uint32_t (*)(uint32_t);

Function thumb(const void *code) { return reinterpret_cast<Function>(reinterpret_cast<uintptr_t>(code) | 1u); }

}  // namespace

// Templates, position independent: copied into RAM and run there.
// patch_ahead: stores its argument (an encoding) over the instruction at
// `ahead_site`, further on in the same straight run of code (beyond the
// three words the core fetches ahead), and runs into it.
// patch_other: stores its argument over the first instruction of the code
// at `other_site`, which the ISB puts in another block of the same page, and
// runs into it.
__asm__(
    ".section .rodata.ram_templates,\"a\"\n"
    ".syntax unified\n"
    ".thumb\n"
    ".balign 4\n"
    ".global patch_ahead, patch_ahead_site, patch_ahead_end\n"
    "patch_ahead:\n"
    "  adr r1, patch_ahead_site\n"
    "  strh r0, [r1]\n"
    "  nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n"
    "  .balign 4\n"
    "patch_ahead_site:\n"
    "  movs r0, #1\n"
    "  bx lr\n"
    "patch_ahead_end:\n"
    ".balign 4\n"
    ".global patch_other, patch_other_site, patch_other_end\n"
    "patch_other:\n"
    "  adr r1, patch_other_site\n"
    "  strh r0, [r1]\n"
    "  dsb\n"
    "  isb\n"
    "  nop\n"
    "  .balign 4\n"
    "patch_other_site:\n"
    "  movs r0, #1\n"
    "  bx lr\n"
    "patch_other_end:\n"
    ".text\n");

extern "C" {

extern const uint8_t patch_ahead[], patch_ahead_site[], patch_ahead_end[];
extern const uint8_t patch_other[], patch_other_site[], patch_other_end[];

alignas(4) uint16_t ram_code[32];
alignas(4) uint8_t ram_patch[64];
volatile uint32_t loop_count;

// Writes "MOVS r0, #value; BX LR" at ram_code and runs it: value.
uint32_t ram_code_return(uint32_t value) {
  ram_code[0] = movs_r0(value);
  ram_code[1] = kBxLr;
  barrier();
  return thumb(ram_code)(0);
}

// The same address, a longer function: "MOVS r0, #base; ADDS r0, #add;
// BX LR": base + add.
uint32_t ram_code_sum(uint32_t base, uint32_t add) {
  ram_code[0] = movs_r0(base);
  ram_code[1] = static_cast<uint16_t>(kAddsR0Imm8 | (add & 0xFFu));
  ram_code[2] = kBxLr;
  barrier();
  return thumb(ram_code)(0);
}

// The same address and size as ram_code_sum's, one instruction fewer:
// "MOVW r0, #value; BX LR": value.
uint32_t ram_code_wide(uint32_t value) {
  ram_code[0] = static_cast<uint16_t>(0xF240u | ((value >> 12) & 0xFu) | (((value >> 11) & 1u) << 10));
  ram_code[1] = static_cast<uint16_t>((((value >> 8) & 7u) << 12) | (value & 0xFFu));
  ram_code[2] = kBxLr;
  barrier();
  return thumb(ram_code)(0);
}

// Runs what is at ram_code, unchanged.
uint32_t ram_code_run() { return thumb(ram_code)(0); }

// Copies a template into ram_patch and runs it with the encoding of
// "MOVS r0, #value": the code patches itself and returns value.
uint32_t ram_code_patch_ahead(uint32_t value) {
  std::memcpy(ram_patch, patch_ahead, static_cast<size_t>(patch_ahead_end - patch_ahead));
  barrier();
  return thumb(ram_patch)(movs_r0(value));
}

uint32_t ram_code_patch_other(uint32_t value) {
  std::memcpy(ram_patch, patch_other, static_cast<size_t>(patch_other_end - patch_other));
  barrier();
  return thumb(ram_patch)(movs_r0(value));
}

// Runs the code left in ram_patch by the last call again, unchanged.
uint32_t ram_code_rerun(uint32_t value) { return thumb(ram_patch)(movs_r0(value)); }

}  // extern "C"

// Everything the bench calls must survive --gc-sections.
extern "C" __attribute__((used)) void *const ram_code_entry_points[] = {
    reinterpret_cast<void *>(ram_code_return),     reinterpret_cast<void *>(ram_code_sum),
    reinterpret_cast<void *>(ram_code_patch_ahead), reinterpret_cast<void *>(ram_code_patch_other),
    reinterpret_cast<void *>(ram_code_rerun),      reinterpret_cast<void *>(ram_code_wide),
    reinterpret_cast<void *>(ram_code_run),
};

int main() {
  __ASM volatile("" ::"r"(ram_code_entry_points) : "memory");
  for (;;) {
    loop_count = loop_count + 1;
  }
}
