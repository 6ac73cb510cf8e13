// Exception and interrupt handlers. Faults halt in their handler until reset.
#include "stm32f10x_it.h"

#include "serial1.h"
#include "serial2.h"
#include "serial3.h"
#include "serial_port.h"
#include "soft_timer.h"
#include "stm32f10x.h"
#include "stm32f10x_adc.h"
#include "stm32f10x_tim.h"

#if defined(BOARD_KESTREL)
#include "can.h"
#include "debug.h"
#include "stm32f10x_can.h"
#endif

namespace {
[[noreturn]] void Halt() {
  for (;;) {
    __NOP();
  }
}
}  // namespace

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void) { Halt(); }
void MemManage_Handler(void) { Halt(); }
void BusFault_Handler(void) { Halt(); }
void UsageFault_Handler(void) { Halt(); }

void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { TickCntUpdate(1); }

void TIM4_IRQHandler(void) {
  if (TIM_GetITStatus(TIM4, TIM_IT_Update) != RESET) {
    TIM_ClearITPendingBit(TIM4, TIM_IT_Update);
  }
}

void ADC1_2_IRQHandler(void) { ADC_ClearITPendingBit(ADC1, ADC_IT_EOC); }

// Serial ports: line idle ends a received frame, the send channel's transfer
// complete frees the port. The shared bodies call back through the pointer
// each handler passes (for the stack analysis, scripts/stack-report.sh):
// indirect-calls: OnLineIdle via USART1_IRQHandler -> Usart1RecvFinishCallback
// indirect-calls: OnLineIdle via USART2_IRQHandler -> Usart2RecvFinishCallback
// indirect-calls: OnLineIdle via USART3_IRQHandler -> Usart3RecvFinishCallback
// indirect-calls: OnSendComplete via DMA1_Channel4_IRQHandler -> Usart1SendFinishCallback
// indirect-calls: OnSendComplete via DMA1_Channel7_IRQHandler -> Usart2SendFinishCallback
// indirect-calls: OnSendComplete via DMA1_Channel2_IRQHandler -> Usart3SendFinishCallback
void USART1_IRQHandler(void) {
  serial_port::OnLineIdle(serial_port::kPort1, UART_DMA_RECV_BUF_LEN, Usart1RecvFinishCallback);
}
void DMA1_Channel4_IRQHandler(void) { serial_port::OnSendComplete(serial_port::kPort1, Usart1SendFinishCallback); }

void USART2_IRQHandler(void) {
  serial_port::OnLineIdle(serial_port::kPort2, UART_DMA_RECV_BUF_LEN, Usart2RecvFinishCallback);
}
void DMA1_Channel7_IRQHandler(void) { serial_port::OnSendComplete(serial_port::kPort2, Usart2SendFinishCallback); }

void USART3_IRQHandler(void) {
  serial_port::OnLineIdle(serial_port::kPort3, UART_DMA_RECV_BUF_LEN, Usart3RecvFinishCallback);
}
void DMA1_Channel2_IRQHandler(void) { serial_port::OnSendComplete(serial_port::kPort3, Usart3SendFinishCallback); }

#if defined(BOARD_KESTREL)
// Raised while FIFO 0 holds a frame; releasing the frame lowers it, so the
// handler runs once per frame. An entry that finds the FIFO already emptied
// (the poll got there first) has nothing to trace.
void USB_LP_CAN1_RX0_IRQHandler(void) {
  CanRxMsg RxMessage{};
  if (CAN_MessagePending(CAN1, CAN_FIFO0) == 0u) {
    return;
  }
  CAN_Receive(CAN1, CAN_FIFO0, &RxMessage);
  DebugPrintf("Can Recv! ID:%#x\r\n", static_cast<unsigned>(RxMessage.StdId));
  HexPrint(RxMessage.Data, can_port::DataBytes(RxMessage.DLC));
}
#endif

}  // extern "C"
