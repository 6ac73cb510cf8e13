// Test image for the stack analysis's refusals. Nothing here runs on the
// board: the analysis reads the image, with board.h beside this file naming
// which handler each of its test cases enables.
#include <cstdint>

#include "stm32f10x.h"

extern "C" {
volatile uint32_t sink;

// Recursion: no bound without knowing the data.
__attribute__((noinline)) uint32_t countdown(uint32_t n) {
  volatile uint32_t pad[4];
  pad[0] = n;
  return n == 0 ? 0u : countdown(n - 1) + pad[0];
}

// A frame sized at run time.
__attribute__((noinline)) uint32_t sized_at_run_time(uint32_t n) {
  volatile uint8_t buf[n + 1];
  buf[n] = 1;
  return buf[n];
}

void EXTI0_IRQHandler() { sink = countdown(sink); }
void EXTI1_IRQHandler() { sink = sized_at_run_time(sink & 0xFFu); }
}

int main() {
  for (;;) {
    sink = sink + 1;
  }
}
