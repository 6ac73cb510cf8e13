// Misbehaves right after start-up, with nothing to call by name:
//   BOOT_FAULT: reads an unmapped address (a precise BusFault, escalated to
//     HardFault, which halts in Default_Handler's loop);
//   BOOT_OVERFLOW: recurses 4 KiB deep, far below the 1 KiB main stack
//     region but well inside RAM, then idles. Silicon does not notice; the
//     bench does when the linker's _sstack tells it the region (without
//     symbols, the stack may take all RAM below the initial SP);
//   BOOT_LATENCY: drops the flash wait states to 0 at 72 MHz: the next
//     instruction fetch from flash is unreliable on silicon.
#include <cstdint>

#include "stm32f10x.h"

extern "C" {
volatile uint32_t boot_sink;
}

namespace {

[[maybe_unused]] uint32_t recurse(uint32_t depth) {
  volatile uint8_t pad[56];
  pad[0] = static_cast<uint8_t>(depth);
  return depth == 0 ? 0 : recurse(depth - 1) + pad[0];
}

}  // namespace

int main() {
#if defined(BOOT_FAULT)
  boot_sink = *reinterpret_cast<volatile uint32_t *>(0x60000000u);
#elif defined(BOOT_OVERFLOW)
  boot_sink = recurse(64);  // 64 frames of 64 bytes
#elif defined(BOOT_LATENCY)
  FLASH->ACR = flash_bits::ACR_PRFTBE;
#endif
  for (;;) {
    boot_sink = boot_sink + 1;
  }
}
