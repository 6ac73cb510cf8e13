// Faults at the end of a chain of calls, for the fault report's backtrace:
// main -> descend -> read_word, which reads an address where the chip has
// nothing (a precise bus fault, escalated to HardFault). Built twice: as
// is, and with FAULT_IN_HANDLER, where the chain runs in the PendSV handler
// that main pends from inside wait_here().
#include <cstdint>

extern "C" void HardFault_Handler() {
  for (;;) {
  }
}

namespace {

constexpr uint32_t kNothingThere = 0x60000000u;  // FSMC bank 1: nothing on these boards
constexpr uint32_t kIcsr = 0xE000ED04u;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;

}  // namespace

// Each a frame of its own: neither inlined nor cloned, and no tail call.
extern "C" __attribute__((noinline, noclone)) uint32_t read_word(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t *>(address);
}

extern "C" __attribute__((noinline, noclone)) uint32_t descend(uint32_t address) {
  return read_word(address) + 1;  // the call
}

#if defined(FAULT_IN_HANDLER)
extern "C" void PendSV_Handler() {
  volatile uint32_t sink = descend(kNothingThere);  // the handler's call
  (void)sink;
}

extern "C" __attribute__((noinline, noclone)) void wait_here() {
  *reinterpret_cast<volatile uint32_t *>(kIcsr) = kIcsrPendSvSet;
  for (;;) {
    __asm volatile("nop");  // interrupted here
  }
}
#endif

int main() {
#if defined(FAULT_IN_HANDLER)
  wait_here();  // main waits
#else
  volatile uint32_t sink = descend(kNothingThere);  // main's call
  (void)sink;
#endif
  for (;;) {
  }
}
