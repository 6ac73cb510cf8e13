// Serial port 3: USART3, receive on DMA1 channel 3, send on channel 2.
// Nothing brings it up; kestrel ignores its frames, wagtail traces them.
#include "serial3.h"

#include "debug.h"
#include "serial_port.h"

#if defined(BOARD_KESTREL) == defined(BOARD_WAGTAIL)
#error "build for exactly one board: BOARD_KESTREL or BOARD_WAGTAIL"
#endif

namespace {

// Word-aligned: the send's copy and the trace read them a word at a time.
alignas(4) uint8_t DMAReceBuf[UART_DMA_RECV_BUF_LEN];
alignas(4) uint8_t DMASendBuf[UART_DMA_SEND_BUF_LEN];
volatile uint8_t SendIdleFlag = 1;

using Port = serial_port::Port<serial_port::kPort3, DMAReceBuf, DMASendBuf, SendIdleFlag>;


}  // namespace

extern "C" {

void Uart3Init(uint32_t BaudRate) { Port::Init(BaudRate); }

uint16_t Usart3Send(const uint8_t *Buf, uint16_t Len) { return Port::Send(Buf, Len); }

void Usart3RecvFinishCallback(void) {
#if defined(BOARD_WAGTAIL)
  const uint16_t UsartRecCnt = Port::RecvCount();
  // The frame is shown in place: at most its own bytes, up to its first zero.
  DebugPrintf("uart3Recv:%.*s\r\n", static_cast<int>(UsartRecCnt), reinterpret_cast<const char *>(DMAReceBuf));
#endif
}

void Usart3SendFinishCallback(void) { Port::SendFinished(); }

}  // extern "C"
