// General-purpose timer calls of the peripheral library (the interrupt
// acknowledgement that the TIM4 handler makes).
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

// DIER enable bits, which match the SR flag bits.
inline constexpr uint16_t TIM_IT_Update = 0x0001u;
inline constexpr uint16_t TIM_IT_CC1 = 0x0002u;
inline constexpr uint16_t TIM_IT_CC2 = 0x0004u;
inline constexpr uint16_t TIM_IT_CC3 = 0x0008u;
inline constexpr uint16_t TIM_IT_CC4 = 0x0010u;
inline constexpr uint16_t TIM_IT_COM = 0x0020u;
inline constexpr uint16_t TIM_IT_Trigger = 0x0040u;
inline constexpr uint16_t TIM_IT_Break = 0x0080u;

#define IS_TIM_ALL_PERIPH(P) ((P) == TIM4)
#define IS_TIM_IT(IT) ((((IT) & 0xFF00u) == 0u) && ((IT) != 0u))
#define IS_TIM_GET_IT(IT)                                                                    \
  (((IT) == TIM_IT_Update) || ((IT) == TIM_IT_CC1) || ((IT) == TIM_IT_CC2) ||               \
   ((IT) == TIM_IT_CC3) || ((IT) == TIM_IT_CC4) || ((IT) == TIM_IT_COM) ||                  \
   ((IT) == TIM_IT_Trigger) || ((IT) == TIM_IT_Break))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
// SET when the interrupt's flag is raised and the interrupt is enabled.
ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT);
// Clears the flags (SR bits are cleared by writing 0, written 1 leaves them).
void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT);
}  // extern "C"
