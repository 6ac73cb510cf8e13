// Serial port 3: USART3, receive on DMA1 channel 3, send on channel 2.
// Nothing brings it up; kestrel ignores its frames, wagtail traces them.
#include "serial3.h"

#include "debug.h"
#include "serial_port.h"

#if defined(BOARD_KESTREL) == defined(BOARD_WAGTAIL)
#error "build for exactly one board: BOARD_KESTREL or BOARD_WAGTAIL"
#endif

namespace {

uint8_t DMAReceBuf[UART_DMA_RECV_BUF_LEN];
uint8_t DMASendBuf[UART_DMA_SEND_BUF_LEN];
volatile uint8_t SendIdleFlag = 1;

using Port = serial_port::Port<serial_port::kPort3, DMAReceBuf, DMASendBuf, SendIdleFlag>;

#if defined(BOARD_WAGTAIL)
// The frame as text for the trace; static, as the main stack is small and
// shared by nested handlers.
char TraceText[UART_DMA_RECV_BUF_LEN + 1];
#endif

void Uart3BaseInit(uint32_t BaudRate) { Port::BaseInit(BaudRate); }
void Uart3DMAInit() { Port::DMAInit(); }

}  // namespace

extern "C" {

void Uart3Init(uint32_t BaudRate) {
  Uart3BaseInit(BaudRate);
  Uart3DMAInit();
}

uint16_t Usart3Send(const uint8_t *Buf, uint16_t Len) { return Port::Send(Buf, Len); }

void Usart3RecvFinishCallback(void) {
#if defined(BOARD_WAGTAIL)
  const uint16_t UsartRecCnt = Port::RecvCount();
  DebugPrintf("uart3Recv:%s\r\n", serial_port::FrameText(TraceText, DMAReceBuf, UsartRecCnt));
#endif
}

void Usart3SendFinishCallback(void) { Port::SendFinished(); }

}  // extern "C"
