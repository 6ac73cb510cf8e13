// Analog-to-digital converter calls of the peripheral library (the interrupt
// acknowledgement that the ADC1_2 handler makes).
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

// High byte: the SR flag; low byte: the CR1 interrupt-enable bit.
inline constexpr uint16_t ADC_IT_EOC = 0x0220u;
inline constexpr uint16_t ADC_IT_AWD = 0x0140u;
inline constexpr uint16_t ADC_IT_JEOC = 0x0480u;

#define IS_ADC_ALL_PERIPH(P) (((P) == ADC1) || ((P) == ADC2))
#define IS_ADC_IT(IT) ((((IT) & 0xF81Fu) == 0u) && ((IT) != 0u))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
// Clears the flags of the given interrupts (SR bits are cleared by writing 0).
void ADC_ClearITPendingBit(ADC_TypeDef *ADCx, uint16_t ADC_IT);
}  // extern "C"
