// NVIC configuration: priority grouping and per-interrupt set-up.
#include "misc.h"

// Sets how priorities split into pre-emption and sub-priority, configures single interrupts under
// that split, and places the vector table. Choose the grouping before calling NVIC_Init, which
// encodes with the current one; stored priorities are not re-encoded later.
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
  assert_param(IS_NVIC_PRIORITY_GROUP(NVIC_PriorityGroup));
  NVIC_SetPriorityGrouping(NVIC_PriorityGroup >> 8);
}

void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct) {
  assert_param(IS_FUNCTIONAL_STATE(NVIC_InitStruct->NVIC_IRQChannelCmd));
  assert_param(IS_NVIC_PREEMPTION_PRIORITY(NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority));
  assert_param(IS_NVIC_SUB_PRIORITY(NVIC_InitStruct->NVIC_IRQChannelSubPriority));
  assert_param(IS_NVIC_IRQ_CHANNEL(NVIC_InitStruct->NVIC_IRQChannel));

  const auto irq = static_cast<IRQn_Type>(NVIC_InitStruct->NVIC_IRQChannel);
  // Disabling leaves the stored priority as it was.
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC_DisableIRQ(irq);
    return;
  }
  // Under PRIGROUP = 3 + k the top (4 - k) implemented priority bits are
  // pre-emption priority and the k bits below them sub-priority.
  const uint32_t group = NVIC_GetPriorityGrouping();
  const uint32_t sub_bits = group > 3u ? group - 3u : 0u;
  const uint32_t preempt_bits = 4u - sub_bits;
  // Group 5 gives two bits each: preempt 1 and sub 2 encode as 6, and a preempt of 5 is cut to 1.
  const uint32_t preempt = NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority & ((1u << preempt_bits) - 1u);
  const uint32_t sub = NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1u << sub_bits) - 1u);
  // Set before the enable, so a pending interrupt cannot run at its old priority.
  NVIC_SetPriority(irq, (preempt << sub_bits) | sub);
  NVIC_EnableIRQ(irq);
}

void NVIC_SetVectorTable(uint32_t NVIC_VectTab, uint32_t Offset) {
  assert_param(NVIC_VectTab == NVIC_VectTab_FLASH || NVIC_VectTab == NVIC_VectTab_RAM);
  assert_param(Offset < 0x000FFFFFu && (Offset & 0x7Fu) == 0u);
  SCB->VTOR = NVIC_VectTab | (Offset & 0x1FFFFF80u);
}
