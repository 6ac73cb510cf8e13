/*
 * Tests and clears timer interrupts, reporting one only when it is both flagged and enabled.
 */
#include "stm32f10x_tim.h"

ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
  assert_param(IS_TIM_ALL_PERIPH(TIMx));
  assert_param(IS_TIM_GET_IT(TIM_IT));
  const bool flagged = (TIMx->SR & TIM_IT) != 0u;
  const bool enabled = (TIMx->DIER & TIM_IT) != 0u;
  return flagged && enabled ? SET : RESET;
}

void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
  assert_param(IS_TIM_ALL_PERIPH(TIMx));
  assert_param(IS_TIM_IT(TIM_IT));
  // Zeros clear and ones keep, so flags raised meanwhile survive.
  TIMx->SR = static_cast<uint16_t>(~TIM_IT);
}
