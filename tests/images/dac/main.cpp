// Test image for the DAC output module: main only sleeps; the tests call the
// module by symbol and count the peripheral library's failed checks.
#include <cstdint>

#include "stm32f10x.h"
#include "voltout.h"

extern "C" {
volatile uint32_t assert_count;
volatile uint32_t assert_line;
const uint8_t *volatile assert_file;

void assert_failed(uint8_t *file, uint32_t line) {
  assert_file = file;
  assert_line = line;
  assert_count = assert_count + 1;
}
}

// Nothing in the image calls the module: keep it past --gc-sections.
extern "C" __attribute__((used)) void *const dac_entry_points[] = {
    reinterpret_cast<void *>(DACx_Init),
    reinterpret_cast<void *>(DACx_VolSet),
};

int main() {
  __ASM volatile("" ::"r"(dac_entry_points) : "memory");
  SysTick->CTRL = 0;  // no tick: nothing interrupts the calls
  for (;;) {
    __WFI();
  }
}
