// DAC voltage output: channel 1 of the 12-bit converter on PA4, set in millivolts.
#pragma once

#include <cstdint>

#include "linkage.h"
#include "stm32f10x_dac.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

#define DAC_APBxClock_FUN RCC_APB1PeriphClockCmd
#define DAC_CLK RCC_APB1Periph_DAC
#define DAC_GPIO_APBxClock_FUN RCC_APB2PeriphClockCmd
#define DAC_GPIO_CLK RCC_APB2Periph_GPIOA
#define DAC_PORT GPIOA
#define DAC_PIN GPIO_Pin_4
#define DAC_CHANNEL DAC_Channel_1

extern "C" {
// Switches the converter and its pin on; the output starts at code 0.
FW_EXPORT void DACx_Init(void);
// Sets the output to Vol millivolts (0 to 3299 map onto codes 0 to 4094;
// 3300 and above give the top code, 4095).
FW_EXPORT void DACx_VolSet(uint16_t Vol);
}
