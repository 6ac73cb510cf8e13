// Reset and clock control: peripheral clock gates, resets and the bus clocks.
#include "linkage.h"
#include "stm32f10x_rcc.h"

#include "system_stm32f10x.h"

namespace {

// The read and the write are separate steps, so an interrupt that changes the same register in
// between would have its change overwritten.
void SetBits(volatile uint32_t &reg, uint32_t bits, FunctionalState state) {
  if (state != DISABLE) {
    reg |= bits;
  } else {
    reg &= ~bits;
  }
}

}  // namespace

// A peripheral needs its clock before its registers can be used, so this and the two APB gates
// below come ahead of any set-up.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  assert_param(IS_RCC_AHB_PERIPH(RCC_AHBPeriph));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  SetBits(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  assert_param(IS_RCC_APB2_PERIPH(RCC_APB2Periph));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  SetBits(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  assert_param(IS_RCC_APB1_PERIPH(RCC_APB1Periph));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  SetBits(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

// ENABLE holds the peripheral in reset until a second call with DISABLE releases it; a full reset
// takes both.
void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  assert_param(IS_RCC_APB2_PERIPH(RCC_APB2Periph));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  SetBits(RCC->APB2RSTR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  assert_param(IS_RCC_APB1_PERIPH(RCC_APB1Periph));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  SetBits(RCC->APB1RSTR, RCC_APB1Periph, NewState);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
FW_INLINE_AT_CALLERS void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
  using namespace rcc_bits;
  // Refreshes SystemCoreClock from the hardware; without it the figures below could describe an
  // earlier clock setting.
  SystemCoreClockUpdate();
  const uint32_t cfgr = RCC->CFGR;
  // HCLK is what SystemCoreClock reports; SYSCLK is HCLK before the AHB divider.
  static constexpr uint8_t kAdcDiv[4] = {2, 4, 6, 8};
  const uint32_t hclk = SystemCoreClock;
  RCC_Clocks->HCLK_Frequency = hclk;
  RCC_Clocks->SYSCLK_Frequency = hclk << AhbShift(cfgr);
  // The three-bit prescaler code indexes a shift table: code 4 means divide by 2, so 72 MHz HCLK
  // gives 36 MHz.
  RCC_Clocks->PCLK1_Frequency = hclk >> kApbPrescalerShift[(cfgr & CFGR_PPRE1_MASK) >> 8];
  RCC_Clocks->PCLK2_Frequency = hclk >> kApbPrescalerShift[(cfgr & CFGR_PPRE2_MASK) >> 11];
  // The ADC divides PCLK2, not HCLK: 72 MHz with code 2 is divided by 6, giving 12 MHz.
  RCC_Clocks->ADCCLK_Frequency = RCC_Clocks->PCLK2_Frequency / kAdcDiv[(cfgr & CFGR_ADCPRE_MASK) >> 14];
}
#pragma GCC diagnostic pop
