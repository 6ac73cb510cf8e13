// Reads an address where the chip has nothing: a precise bus fault,
// escalated to HardFault.
#include <cstdint>

extern "C" void HardFault_Handler() {
  for (;;) {
  }
}

int main() {
  const uint32_t value = *reinterpret_cast<volatile uint32_t *>(0x60000000u);
  for (;;) {
    __asm volatile("" ::"r"(value));
  }
}
