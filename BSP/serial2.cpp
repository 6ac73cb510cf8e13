// Serial port 2: USART2, receive on DMA1 channel 6, send on channel 7.
// Both builds echo each frame.
#include "serial2.h"

#include "serial_port.h"

namespace {

// Word-aligned: the send's copy and the trace read them a word at a time.
alignas(4) uint8_t DMAReceBuf[UART_DMA_RECV_BUF_LEN];
alignas(4) uint8_t DMASendBuf[UART_DMA_SEND_BUF_LEN];
volatile uint8_t SendIdleFlag = 1;

using Port = serial_port::Port<serial_port::kPort2, DMAReceBuf, DMASendBuf, SendIdleFlag>;


}  // namespace

extern "C" {

void Uart2Init(uint32_t BaudRate) { Port::Init(BaudRate); }

uint16_t Usart2Send(const uint8_t *Buf, uint16_t Len) { return Port::Send(Buf, Len); }

void Usart2RecvFinishCallback(void) {
  const uint16_t UsartRecCnt = Port::RecvCount();
  Usart2Send(DMAReceBuf, UsartRecCnt);
}

void Usart2SendFinishCallback(void) { Port::SendFinished(); }

}  // extern "C"
