// Clock-tree set-up of the STM32F10x: 8 MHz crystal, PLL x9, 72 MHz core.
#pragma once

#include <cstdint>

#include "linkage.h"

inline constexpr uint32_t HSE_VALUE = 8000000u;  // board crystal
inline constexpr uint32_t HSI_VALUE = 8000000u;  // internal RC oscillator

extern "C" {
// Core clock in Hz: the clock actually running once SystemInit is done.
extern uint32_t SystemCoreClock;

FW_EXPORT void SystemInit();
FW_EXPORT void SystemCoreClockUpdate();
}
