/*
 * Clears ADC interrupt flags through the status register.
 */
#include "stm32f10x_adc.h"

void ADC_ClearITPendingBit(ADC_TypeDef *ADCx, uint16_t ADC_IT) {
  assert_param(IS_ADC_ALL_PERIPH(ADCx));
  assert_param(IS_ADC_IT(ADC_IT));
  // The high byte carries the SR mask; ones leave other flags alone.
  ADCx->SR = ~static_cast<uint32_t>(ADC_IT >> 8);
}
