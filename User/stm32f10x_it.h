// Exception and interrupt handlers that belong to no driver.
#pragma once

#include "linkage.h"

extern "C" {
// C linkage keeps these names unmangled, so that they match the entries of the start-up code's
// vector table.
FW_EXPORT void NMI_Handler(void);
FW_EXPORT void HardFault_Handler(void);
FW_EXPORT void MemManage_Handler(void);
FW_EXPORT void BusFault_Handler(void);
FW_EXPORT void UsageFault_Handler(void);
FW_EXPORT void SVC_Handler(void);
FW_EXPORT void DebugMon_Handler(void);
FW_EXPORT void PendSV_Handler(void);
// Advances the tick count that soft timer expiries are measured against.
FW_EXPORT void SysTick_Handler(void);
FW_EXPORT void TIM4_IRQHandler(void);
FW_EXPORT void ADC1_2_IRQHandler(void);
FW_EXPORT void USART1_IRQHandler(void);
// Channels 4, 7 and 2 carry the sends of ports 1, 2 and 3 in that order.
FW_EXPORT void DMA1_Channel4_IRQHandler(void);
FW_EXPORT void USART2_IRQHandler(void);
FW_EXPORT void DMA1_Channel7_IRQHandler(void);
FW_EXPORT void USART3_IRQHandler(void);
FW_EXPORT void DMA1_Channel2_IRQHandler(void);
#if defined(BOARD_KESTREL)
FW_EXPORT void USB_LP_CAN1_RX0_IRQHandler(void);
#endif
}
