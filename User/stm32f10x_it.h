// Exception and interrupt handlers that belong to no driver.
#pragma once

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void TIM4_IRQHandler(void);
void ADC1_2_IRQHandler(void);
void USART1_IRQHandler(void);
void DMA1_Channel4_IRQHandler(void);
void USART2_IRQHandler(void);
void DMA1_Channel7_IRQHandler(void);
void USART3_IRQHandler(void);
void DMA1_Channel2_IRQHandler(void);
#if defined(BOARD_KESTREL)
void USB_LP_CAN1_RX0_IRQHandler(void);
#endif
}
