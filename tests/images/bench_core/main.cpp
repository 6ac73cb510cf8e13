// Test image for the virtual board's core. main() idles in thread mode; the
// bench calls the scenario functions below by symbol and reads the log.
#include <cstdint>

#include "bench_core.h"
#include "stm32f10x.h"

using namespace bench;

extern "C" {
volatile uint32_t note_count;
Note notes[kNotes];
void (*volatile irq_action[16])();
volatile uint32_t loop_count;
volatile uint32_t systick_count;
volatile uint32_t tim4_count;
volatile uint32_t tim4_clear;
volatile uint32_t adc_count;
volatile uint32_t adc_value;
}

namespace {

inline uint32_t ipsr() {
  uint32_t v;
  __ASM volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}

void note(uint32_t tag, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  const uint32_t i = note_count;
  if (i < kNotes) {
    notes[i] = Note{tag, a, b, c};
    note_count = i + 1;
  }
}

void marker(uint32_t n) { note(kMarker | n); }

void barrier() {
  __DSB();
  __ISB();
}

void log_reset() {
  note_count = 0;
  for (auto &a : irq_action) {
    a = nullptr;
  }
}

void pend(IRQn_Type irq) {
  NVIC->ISPR[0] = 1u << static_cast<uint32_t>(irq);
  barrier();
}

}  // namespace

// ---------------------------------------------------------------- handlers

extern "C" void irq_body(uint32_t which, uint32_t exc_return, uint32_t sp) {
  note(kEnter | which, exc_return, sp, ipsr());
  if (irq_action[which] != nullptr) {
    irq_action[which]();
  }
  note(kLeave | which, __get_BASEPRI(), __get_PRIMASK());
}

// Stubs that hand EXC_RETURN and the SP at entry to irq_body; irq_body
// returns through the handler's LR.
#define LOGGING_HANDLER(name, which)                                            \
  extern "C" __attribute__((naked)) void name() {                              \
    __ASM volatile("movs r0, %0\n mov r1, lr\n mov r2, sp\n b irq_body\n" ::"i"(which)); \
  }
LOGGING_HANDLER(EXTI0_IRQHandler, kExti0)
LOGGING_HANDLER(EXTI1_IRQHandler, kExti1)
LOGGING_HANDLER(EXTI2_IRQHandler, kExti2)
LOGGING_HANDLER(NMI_Handler, kNmi)
LOGGING_HANDLER(PendSV_Handler, kPendSv)
LOGGING_HANDLER(DebugMon_Handler, kDebugMon)
LOGGING_HANDLER(EXTI4_IRQHandler, kExti4)

// Records the frame it was given: address, stacked xPSR and PC.
extern "C" void frame_body(uint32_t exc_return, const uint32_t *frame) {
  note(kEnter | kExti3, exc_return, reinterpret_cast<uint32_t>(frame), ipsr());
  note(kFrame, reinterpret_cast<uint32_t>(frame), frame[7], frame[6]);
}
extern "C" __attribute__((naked)) void EXTI3_IRQHandler() {
  __ASM volatile(
      "mov r0, lr\n"
      "tst r0, #4\n"
      "ite eq\n"
      "mrseq r1, msp\n"
      "mrsne r1, psp\n"
      "b frame_body\n");
}

// SVC: logs the immediate and stacked r0, and returns r0 + 1 to the caller.
extern "C" void svc_body(uint32_t *frame) {
  const auto *pc = reinterpret_cast<const uint16_t *>(frame[6]);
  note(kSvc, pc[-1] & 0xFFu, frame[0]);
  frame[0] += 1;
}
extern "C" __attribute__((naked)) void SVC_Handler() {
  __ASM volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "b svc_body\n");
}

// Returns with a value that is not an EXC_RETURN.
extern "C" __attribute__((naked)) void EXTI9_5_IRQHandler() {
  __ASM volatile("ldr r0, =0xFFFFFFF5\n bx r0\n");
}

extern "C" void SysTick_Handler() { systick_count = systick_count + 1; }

extern "C" void TIM4_IRQHandler() {
  tim4_count = tim4_count + 1;
  if (tim4_clear != 0) {
    TIM4->SR = ~1u;  // write 0 to UIF only
  }
}

extern "C" void ADC1_2_IRQHandler() {
  adc_count = adc_count + 1;
  adc_value = ADC1->DR;  // reading DR clears EOC
}

extern "C" void HardFault_Handler() {
  for (;;) {
  }
}
extern "C" void MemManage_Handler() {
  for (;;) {
  }
}
extern "C" void BusFault_Handler() {
  for (;;) {
  }
}
extern "C" void UsageFault_Handler() {
  for (;;) {
  }
}

// ---------------------------------------------------------------- CPU-side accesses

extern "C" {
uint32_t peek32(uint32_t a) { return *reinterpret_cast<volatile uint32_t *>(a); }
uint32_t peek16(uint32_t a) { return *reinterpret_cast<volatile uint16_t *>(a); }
uint32_t peek8(uint32_t a) { return *reinterpret_cast<volatile uint8_t *>(a); }
void poke32(uint32_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(a) = v; }
void poke16(uint32_t a, uint32_t v) { *reinterpret_cast<volatile uint16_t *>(a) = static_cast<uint16_t>(v); }
void poke8(uint32_t a, uint32_t v) { *reinterpret_cast<volatile uint8_t *>(a) = static_cast<uint8_t>(v); }
}

// ---------------------------------------------------------------- scenarios

namespace {
void exti0_pends_1_and_2() {
  NVIC->ISPR[0] = (1u << EXTI1_IRQn) | (1u << EXTI2_IRQn);
  barrier();
  marker(0x10);
}
void exti0_pends_2_and_1() {
  NVIC->ISPR[0] = (1u << EXTI2_IRQn) | (1u << EXTI1_IRQn);
  barrier();
  marker(0x11);
}
}  // namespace

extern "C" {

// EXTI0 (0x80) pends EXTI1 (0x40, pre-empts at once) and EXTI2 (0xC0, runs
// after EXTI0, tail-chained).
void scenario_preempt() {
  log_reset();
  NVIC_SetPriorityGrouping(3);
  NVIC->IP[EXTI0_IRQn] = 0x80;
  NVIC->IP[EXTI1_IRQn] = 0x40;
  NVIC->IP[EXTI2_IRQn] = 0xC0;
  irq_action[kExti0] = exti0_pends_1_and_2;
  NVIC->ISER[0] = 7u << EXTI0_IRQn;
  marker(1);
  pend(EXTI0_IRQn);
  marker(2);
  NVIC->ICER[0] = 7u << EXTI0_IRQn;
}

// PRIGROUP 4: bits 7:5 group, bit 4 sub-priority. EXTI0 0x50 and EXTI1
// 0x40 share a group (no pre-emption), EXTI2 0x20 pre-empts both.
void scenario_subpriority() {
  log_reset();
  NVIC_SetPriorityGrouping(4);
  NVIC->IP[EXTI0_IRQn] = 0x50;
  NVIC->IP[EXTI1_IRQn] = 0x40;
  NVIC->IP[EXTI2_IRQn] = 0x20;
  irq_action[kExti0] = exti0_pends_2_and_1;
  NVIC->ISER[0] = 7u << EXTI0_IRQn;
  marker(1);
  pend(EXTI0_IRQn);
  marker(2);
  // Both pending at once: the lower sub-priority goes first.
  irq_action[kExti0] = nullptr;
  __disable_irq();
  NVIC->ISPR[0] = (1u << EXTI0_IRQn) | (1u << EXTI1_IRQn);
  barrier();
  marker(3);
  __enable_irq();
  barrier();
  marker(4);
  NVIC->ICER[0] = 7u << EXTI0_IRQn;
  NVIC_SetPriorityGrouping(3);
}

void scenario_basepri() {
  log_reset();
  NVIC_SetPriorityGrouping(3);
  NVIC->IP[EXTI0_IRQn] = 0x80;
  NVIC->IP[EXTI1_IRQn] = 0x40;
  NVIC->ISER[0] = 3u << EXTI0_IRQn;
  __set_BASEPRI(0x80);
  barrier();
  marker(1);
  pend(EXTI0_IRQn);  // 0x80 is not above 0x80: held off
  marker(2);
  pend(EXTI1_IRQn);  // 0x40 is: taken
  marker(3);
  __set_BASEPRI_MAX(0xC0);  // cannot lower the mask
  barrier();
  marker(4);
  __set_BASEPRI(0);
  barrier();
  marker(5);
  NVIC->ICER[0] = 3u << EXTI0_IRQn;
}

void scenario_primask() {
  log_reset();
  NVIC_SetPriorityGrouping(3);
  NVIC->IP[EXTI0_IRQn] = 0x00;
  NVIC->ISER[0] = 1u << EXTI0_IRQn;
  __disable_irq();
  marker(1);
  pend(EXTI0_IRQn);  // even priority 0 waits for PRIMASK
  marker(2);
  SCB->ICSR = 1u << 31;  // NMI is not masked
  barrier();
  marker(3);
  __enable_irq();
  barrier();
  marker(4);
  // FAULTMASK holds off PendSV as well; NMI still gets through.
  __ASM volatile("cpsid f" ::: "memory");
  SCB->ICSR = 1u << 28;
  barrier();
  marker(5);
  __ASM volatile("cpsie f" ::: "memory");
  barrier();
  marker(6);
  NVIC->ICER[0] = 1u << EXTI0_IRQn;
}

// Pends EXTI3 (which logs its frame) with SP moved by `misalign` bytes from
// an 8-byte boundary and CCR.STKALIGN as given; keeps SP before the
// exception in probe_sp and returns SP after it.
volatile uint32_t probe_sp;
__attribute__((naked)) uint32_t stack_probe(uint32_t /*misalign*/) {
  __ASM volatile(
      "push {r4, lr}\n"
      "mov r4, sp\n"
      "sub sp, sp, r0\n"
      "mov r1, sp\n"
      "ldr r2, =probe_sp\n"
      "str r1, [r2]\n"
      "ldr r2, =0xE000E200\n"  // NVIC_ISPR0
      "movs r3, #8\n"
      "lsls r3, r3, #6\n"      // 1 << EXTI3_IRQn (9)
      "str r3, [r2]\n"
      "dsb\n"
      "isb\n"
      "nop\n"
      "mov r0, sp\n"
      "mov sp, r4\n"
      "pop {r4, pc}\n");
}

uint32_t scenario_stack(uint32_t misalign, uint32_t stkalign) {
  log_reset();
  if (stkalign != 0) {
    SCB->CCR |= 1u << 9;
  } else {
    SCB->CCR &= ~(1u << 9);
  }
  NVIC->ISER[0] = 1u << EXTI3_IRQn;
  const uint32_t sp = stack_probe(misalign);
  NVIC->ICER[0] = 1u << EXTI3_IRQn;
  SCB->CCR |= 1u << 9;
  return sp;
}

// Thread mode on the process stack while EXTI3 comes; returns PSP after.
uint32_t psp_stack[64] __attribute__((aligned(8)));
__attribute__((naked)) uint32_t psp_probe(uint32_t /*top*/) {
  __ASM volatile(
      "push {r4, lr}\n"
      "mrs r4, control\n"
      "msr psp, r0\n"
      "movs r0, #2\n"
      "msr control, r0\n"
      "isb\n"
      "ldr r2, =0xE000E200\n"
      "movs r3, #8\n"
      "lsls r3, r3, #6\n"
      "str r3, [r2]\n"
      "dsb\n"
      "isb\n"
      "nop\n"
      "mov r0, sp\n"
      "msr control, r4\n"
      "isb\n"
      "pop {r4, pc}\n");
}

uint32_t scenario_psp() {
  log_reset();
  NVIC->ISER[0] = 1u << EXTI3_IRQn;
  const uint32_t after = psp_probe(reinterpret_cast<uint32_t>(&psp_stack[64]));
  NVIC->ICER[0] = 1u << EXTI3_IRQn;
  return after;
}

__attribute__((naked)) uint32_t scenario_svc(uint32_t) {
  __ASM volatile("svc #42\n bx lr\n");
}

// A vector table copied to RAM, with EXTI4 pointing elsewhere.
void ram_exti4() { note(kEnter | kRamVector, 0, 0, ipsr()); }
uint32_t ram_vectors[128] __attribute__((aligned(512)));
void scenario_vtor() {
  log_reset();
  const auto *flash = reinterpret_cast<const uint32_t *>(FLASH_BASE);
  for (int i = 0; i < 16 + kDeviceIrqCount; ++i) {
    ram_vectors[i] = flash[i];
  }
  ram_vectors[16 + EXTI4_IRQn] = reinterpret_cast<uint32_t>(&ram_exti4);
  SCB->VTOR = reinterpret_cast<uint32_t>(ram_vectors);
  NVIC->ISER[0] = 1u << EXTI4_IRQn;
  pend(EXTI4_IRQn);
  SCB->VTOR = FLASH_BASE;
  pend(EXTI4_IRQn);
  NVIC->ICER[0] = 1u << EXTI4_IRQn;
}

void systick_start(uint32_t load, uint32_t ctrl) {
  SysTick->CTRL = 0;
  SysTick->LOAD = load;
  SysTick->VAL = 0;
  SysTick->CTRL = ctrl;
}

// TIM4 update interrupt every (psc + 1) * (arr + 1) timer clocks.
void tim4_start(uint32_t psc, uint32_t arr, uint32_t clear_in_handler) {
  tim4_clear = clear_in_handler;
  tim4_count = 0;
  RCC->APB1ENR |= 1u << 2;
  TIM4->PSC = psc;
  TIM4->ARR = arr;
  TIM4->EGR = 1;  // load PSC now
  TIM4->SR = 0;
  TIM4->DIER = 1;
  NVIC->IP[TIM4_IRQn] = 0x80;
  NVIC->ISER[0] = 1u << TIM4_IRQn;
  TIM4->CR1 = 1;
}

void tim4_stop() {
  TIM4->CR1 = 0;
  NVIC->ICER[0] = 1u << TIM4_IRQn;
}

// One conversion of `channel` on ADC1 by polling; returns DR.
uint32_t adc_read(uint32_t channel) {
  RCC->CFGR |= 2u << 14;  // ADC clock PCLK2/6 = 12 MHz
  RCC->APB2ENR |= 1u << 9;
  ADC1->CR2 = 1;  // power up
  for (int i = 0; i < 100; ++i) {
    __NOP();  // ADC power-up time
  }
  ADC1->CR2 |= 1u << 2;  // calibrate
  while ((ADC1->CR2 & (1u << 2)) != 0) {
  }
  ADC1->SQR3 = channel;
  ADC1->CR2 = 1;  // ADON again: start
  while ((ADC1->SR & 2u) == 0) {
  }
  return ADC1->DR;
}

// The same with the end-of-conversion interrupt.
void adc_start_irq(uint32_t channel) {
  adc_count = 0;
  ADC1->CR1 = 1u << 5;  // EOCIE
  NVIC->ISER[0] = 1u << ADC1_2_IRQn;
  ADC1->SQR3 = channel;
  ADC1->CR2 = 1;
}

// ---------------------------------------------------------------- faults

void fault_udf() { __ASM volatile("udf #0"); }
void fault_udf_usagefault_enabled() {
  SCB->SHCSR |= 1u << 18;
  __ASM volatile("udf #0");
}
uint32_t fault_read(uint32_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }
void fault_write(uint32_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t *>(address) = value; }
void fault_jump(uint32_t address) {
  reinterpret_cast<void (*)()>(address)();
  __NOP();  // not a tail call: LR points back here
}
void fault_bkpt() { __ASM volatile("bkpt #0"); }
void fault_svc_masked() {
  __disable_irq();
  __ASM volatile("svc #1");
  __enable_irq();
}
void fault_lockup() { __ASM volatile("cpsid f\n udf #1"); }
void fault_bad_exc_return() {
  NVIC->ISER[0] = 1u << EXTI9_5_IRQn;
  pend(EXTI9_5_IRQn);
}
void fault_irq_without_handler() {
  NVIC->ISER[0] = 1u << WWDG_IRQn;
  pend(WWDG_IRQn);
}
uint32_t recurse(uint32_t depth) {
  volatile uint8_t pad[64];
  pad[0] = static_cast<uint8_t>(depth);
  return depth == 0 ? 0 : recurse(depth - 1) + pad[0];
}
uint32_t divide(uint32_t a, uint32_t b) { return a / b; }
uint32_t add4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a + 2 * b + 3 * c + 4 * d; }
void spin_forever() {
  for (;;) {
    __NOP();
  }
}
// Sleeps until an interrupt; returns the SysTick count seen after waking.
uint32_t wfi_once() {
  __WFI();
  return systick_count;
}

}  // extern "C"

// Everything the bench calls must survive --gc-sections.
extern "C" __attribute__((used)) void *const bench_entry_points[] = {
    reinterpret_cast<void *>(peek32), reinterpret_cast<void *>(peek16), reinterpret_cast<void *>(peek8),
    reinterpret_cast<void *>(poke32), reinterpret_cast<void *>(poke16), reinterpret_cast<void *>(poke8),
    reinterpret_cast<void *>(scenario_preempt), reinterpret_cast<void *>(scenario_subpriority),
    reinterpret_cast<void *>(scenario_basepri), reinterpret_cast<void *>(scenario_primask),
    reinterpret_cast<void *>(scenario_stack), reinterpret_cast<void *>(scenario_psp),
    reinterpret_cast<void *>(scenario_svc), reinterpret_cast<void *>(scenario_vtor),
    reinterpret_cast<void *>(systick_start), reinterpret_cast<void *>(tim4_start),
    reinterpret_cast<void *>(tim4_stop), reinterpret_cast<void *>(adc_read),
    reinterpret_cast<void *>(adc_start_irq), reinterpret_cast<void *>(fault_udf),
    reinterpret_cast<void *>(fault_udf_usagefault_enabled), reinterpret_cast<void *>(fault_read),
    reinterpret_cast<void *>(fault_write), reinterpret_cast<void *>(fault_jump),
    reinterpret_cast<void *>(fault_bkpt), reinterpret_cast<void *>(fault_svc_masked),
    reinterpret_cast<void *>(fault_lockup), reinterpret_cast<void *>(fault_bad_exc_return),
    reinterpret_cast<void *>(fault_irq_without_handler), reinterpret_cast<void *>(recurse),
    reinterpret_cast<void *>(divide), reinterpret_cast<void *>(add4), reinterpret_cast<void *>(spin_forever),
    reinterpret_cast<void *>(wfi_once),
};

int main() {
  // Read the table once so that the linker keeps it and all it points to.
  __ASM volatile("" ::"r"(bench_entry_points) : "memory");
  for (;;) {
    loop_count = loop_count + 1;
  }
}
