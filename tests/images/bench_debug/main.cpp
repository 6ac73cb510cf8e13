// Test image for the bench's debugger. main() loops over a few small
// functions whose instructions carry symbols (straight_2, store_insn,
// after_store, it_insn...), so that a test can set a breakpoint inside a block,
// step from a known place and watch a known access. A test sets `action`
// to make the loop run a BKPT once.
#include <cstdint>

#include "stm32f10x.h"

extern "C" {
volatile uint32_t watched;  // stored by store_watched, read by load_watched
volatile uint32_t loaded;
volatile uint32_t loops;
volatile uint32_t action;
volatile uint32_t pendsv_count;

// r0 + 6 in straight-line code: one translated block from entry to return.
__attribute__((naked, noinline)) uint32_t straight(uint32_t) {
  __asm volatile(
      "adds r0, #1\n"
      ".global straight_2\n"
      "straight_2: adds r0, #2\n"
      ".global straight_3\n"
      "straight_3: adds r0, #3\n"
      "bx lr\n");
}

__attribute__((naked, noinline)) void store_watched(uint32_t) {
  __asm volatile(
      "ldr r1, =watched\n"
      ".global store_insn\n"
      "store_insn: str r0, [r1]\n"
      ".global after_store\n"
      "after_store: nop\n"
      "bx lr\n"
      ".ltorg\n");
}

__attribute__((naked, noinline)) uint32_t load_watched() {
  __asm volatile(
      "ldr r1, =watched\n"
      ".global load_insn\n"
      "load_insn: ldr r0, [r1]\n"
      ".global after_load\n"
      "after_load: bx lr\n"
      ".ltorg\n");
}

volatile uint32_t it_stored;  // stored inside it_block's IT block
volatile uint32_t it_result;

// r0 + 3 through an IT block of three (the condition always holds), with
// r0 + 1 stored in it_stored between the two adds.
__attribute__((naked, noinline)) uint32_t it_block(uint32_t) {
  __asm volatile(
      "ldr r1, =it_stored\n"
      "cmp r0, r0\n"
      ".global it_insn\n"
      "it_insn: ittt eq\n"
      "addeq r0, r0, #1\n"
      "streq r0, [r1]\n"
      "addeq r0, r0, #2\n"
      ".global after_it\n"
      "after_it: bx lr\n"
      ".ltorg\n");
}

__attribute__((naked, noinline)) void breakpoint_instruction() {
  __asm volatile(
      ".global bkpt_insn\n"
      "bkpt_insn: bkpt #7\n"
      "bx lr\n");
}

void PendSV_Handler() { pendsv_count = pendsv_count + 1; }
}

int main() {
  RCC->APB2ENR = RCC->APB2ENR | (1u << 2);  // GPIOA
  for (;;) {
    store_watched(straight(loops));
    loaded = load_watched();
    it_result = it_block(loops);
    GPIOA->ODR = loops & 0xFFu;
    if (action == 1) {
      action = 0;
      breakpoint_instruction();
    }
    loops = loops + 1;
  }
}
