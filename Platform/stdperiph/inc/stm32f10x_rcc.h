// Reset and clock control calls of the peripheral library.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

// Each bus has its own one-bit peripheral masks, a mask of the bits it accepts and a check; the
// calls switch clocks or drive resets for the bits passed. Masks of one bus can be ORed into one
// call. Only the name ties a mask to its bus: 1u << 2 is GPIOA on APB2 but TIM4 on APB1. A
// peripheral needs its clock running before its registers are written. The struct carries
// frequencies in hertz, from which drivers derive dividers, as USART_Init does for BRR.
struct RCC_ClocksTypeDef {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
  uint32_t ADCCLK_Frequency;
};

// AHBENR bits.
inline constexpr uint32_t RCC_AHBPeriph_DMA1 = 1u << 0;
inline constexpr uint32_t RCC_AHBPeriph_DMA2 = 1u << 1;
// This bit and FLITF's matter in Sleep mode, where a cleared bit stops that memory interface's
// clock.
inline constexpr uint32_t RCC_AHBPeriph_SRAM = 1u << 2;
inline constexpr uint32_t RCC_AHBPeriph_FLITF = 1u << 4;
inline constexpr uint32_t RCC_AHBPeriph_CRC = 1u << 6;
inline constexpr uint32_t RCC_AHBPeriph_FSMC = 1u << 8;
inline constexpr uint32_t RCC_AHBPeriph_SDIO = 1u << 10;
// The union of the masks above; a mask added to the group must be added here too, or the check
// rejects it.
inline constexpr uint32_t RCC_AHB_VALID = 0x00000557u;

// APB2ENR / APB2RSTR bits.
inline constexpr uint32_t RCC_APB2Periph_AFIO = 1u << 0;
inline constexpr uint32_t RCC_APB2Periph_GPIOA = 1u << 2;
inline constexpr uint32_t RCC_APB2Periph_GPIOB = 1u << 3;
inline constexpr uint32_t RCC_APB2Periph_GPIOC = 1u << 4;
inline constexpr uint32_t RCC_APB2Periph_GPIOD = 1u << 5;
inline constexpr uint32_t RCC_APB2Periph_GPIOE = 1u << 6;
inline constexpr uint32_t RCC_APB2Periph_GPIOF = 1u << 7;
inline constexpr uint32_t RCC_APB2Periph_GPIOG = 1u << 8;
inline constexpr uint32_t RCC_APB2Periph_ADC1 = 1u << 9;
inline constexpr uint32_t RCC_APB2Periph_ADC2 = 1u << 10;
inline constexpr uint32_t RCC_APB2Periph_TIM1 = 1u << 11;
inline constexpr uint32_t RCC_APB2Periph_SPI1 = 1u << 12;
inline constexpr uint32_t RCC_APB2Periph_TIM8 = 1u << 13;
inline constexpr uint32_t RCC_APB2Periph_USART1 = 1u << 14;
inline constexpr uint32_t RCC_APB2Periph_ADC3 = 1u << 15;
// Bits 0 and 2 to 15; bit 1 is left out, so a mask of 0x2 fails the check.
inline constexpr uint32_t RCC_APB2_VALID = 0x0000FFFDu;

// APB1ENR / APB1RSTR bits.
inline constexpr uint32_t RCC_APB1Periph_TIM2 = 1u << 0;
inline constexpr uint32_t RCC_APB1Periph_TIM3 = 1u << 1;
inline constexpr uint32_t RCC_APB1Periph_TIM4 = 1u << 2;
inline constexpr uint32_t RCC_APB1Periph_TIM5 = 1u << 3;
inline constexpr uint32_t RCC_APB1Periph_TIM6 = 1u << 4;
inline constexpr uint32_t RCC_APB1Periph_TIM7 = 1u << 5;
inline constexpr uint32_t RCC_APB1Periph_WWDG = 1u << 11;
inline constexpr uint32_t RCC_APB1Periph_SPI2 = 1u << 14;
inline constexpr uint32_t RCC_APB1Periph_SPI3 = 1u << 15;
inline constexpr uint32_t RCC_APB1Periph_USART2 = 1u << 17;
inline constexpr uint32_t RCC_APB1Periph_USART3 = 1u << 18;
inline constexpr uint32_t RCC_APB1Periph_UART4 = 1u << 19;
inline constexpr uint32_t RCC_APB1Periph_UART5 = 1u << 20;
inline constexpr uint32_t RCC_APB1Periph_I2C1 = 1u << 21;
inline constexpr uint32_t RCC_APB1Periph_I2C2 = 1u << 22;
inline constexpr uint32_t RCC_APB1Periph_USB = 1u << 23;
inline constexpr uint32_t RCC_APB1Periph_CAN1 = 1u << 25;
inline constexpr uint32_t RCC_APB1Periph_BKP = 1u << 27;
inline constexpr uint32_t RCC_APB1Periph_PWR = 1u << 28;
inline constexpr uint32_t RCC_APB1Periph_DAC = 1u << 29;
inline constexpr uint32_t RCC_APB1_VALID = 0x3AFEC83Fu;

// Passes a non-empty mask with no bit outside the bus: DMA1 | CRC is 0x41 and passes, 0x08 and 0
// fail. P is expanded twice, so it must have no side effects.
#define IS_RCC_AHB_PERIPH(P) ((((P) & ~RCC_AHB_VALID) == 0u) && ((P) != 0u))
#define IS_RCC_APB2_PERIPH(P) ((((P) & ~RCC_APB2_VALID) == 0u) && ((P) != 0u))
#define IS_RCC_APB1_PERIPH(P) ((((P) & ~RCC_APB1_VALID) == 0u) && ((P) != 0u))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// A set reset bit holds the peripheral in reset, so a complete reset is ENABLE followed by
// DISABLE.
void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// Frequencies of the running clock tree, read from the RCC registers.
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);
}  // extern "C"
