// Misbehaves right after start-up, with nothing to call by name:
//   BOOT_FAULT: reads an unmapped address (a precise BusFault, escalated to
//     HardFault, which halts in Default_Handler's loop);
//   BOOT_OVERFLOW: recurses 4 KiB deep, far below the 1 KiB main stack
//     region but well inside RAM, then idles. Silicon does not notice; the
//     bench must (the stack region comes from the initial SP and a default
//     when there are no linker symbols).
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
#endif
  for (;;) {
    boot_sink = boot_sink + 1;
  }
}
