// Device start-up for the STM32F10x high-density line: the vector table and
// the reset handler. Both images use this layout.
#include <cstdint>

#include "linkage.h"
#include "stm32f10x.h"
#include "system_stm32f10x.h"

extern "C" {
// Symbols of the linker script.
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern uint32_t _estack[];
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

FW_EXPORT int main();
FW_EXPORT [[noreturn]] void Reset_Handler();

// Every vector without a handler of its own halts here until reset.
FW_EXPORT void Default_Handler() {
  for (;;) {
    __NOP();
  }
}

// Weak names: a module that defines the handler replaces the default. An
// alias declares what its target is: kept whole, and it throws nothing.
#define RESET(name)
#define CORE(name) FW_EXPORT void name() noexcept __attribute__((weak, alias("Default_Handler")));
#define IRQ(stem) CORE(stem##_IRQHandler)
#define RESERVED
#include "vectors.def"
#undef RESET
#undef CORE
#undef IRQ
#undef RESERVED
}

namespace {

union VectorEntry {
  const void *stack_top;
  void (*handler)();
  uintptr_t reserved;
};

inline constexpr int kVectorCount = 16 + kDeviceIrqCount;

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const VectorEntry g_pfnVectors[] = {
    {.stack_top = _estack},
#define RESET(name) {.handler = name},
#define CORE(name) {.handler = name},
#define IRQ(stem) CORE(stem##_IRQHandler)
#define RESERVED {.reserved = 0},
#include "vectors.def"
#undef RESET
#undef CORE
#undef IRQ
#undef RESERVED
};
static_assert(sizeof(g_pfnVectors) / sizeof(g_pfnVectors[0]) == kVectorCount,
              "vector table must hold 16 core and 60 interrupt entries");

// The constructors the image lists (for the stack analysis):
// indirect-calls: Reset_Handler -> @init_array
extern "C" [[noreturn]] void Reset_Handler() {
  // Initialised data from its load image in flash, then zeroed data.
  const uint32_t *src = _sidata;
  for (uint32_t *dst = _sdata; dst < _edata;) {
    *dst++ = *src++;
  }
  for (uint32_t *dst = _sbss; dst < _ebss;) {
    *dst++ = 0u;
  }
  // After the data copy, so that SystemCoreClock keeps what SystemInit found.
  SystemInit();
  for (auto fn = __preinit_array_start; fn < __preinit_array_end; ++fn) {
    (*fn)();
  }
  for (auto fn = __init_array_start; fn < __init_array_end; ++fn) {
    (*fn)();
  }
  main();
  for (;;) {
    __NOP();
  }
}
