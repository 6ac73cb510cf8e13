// Serial port 1: USART1, receive on DMA1 channel 5, send on channel 4.
// Kestrel traces and echoes each frame; wagtail forwards it to port 2.
#include "serial1.h"

#include "debug.h"
#include "serial_port.h"

#if defined(BOARD_KESTREL) == defined(BOARD_WAGTAIL)
#error "build for exactly one board: BOARD_KESTREL or BOARD_WAGTAIL"
#endif

#if defined(BOARD_WAGTAIL)
#include "serial2.h"
#endif

namespace {

// Word-aligned: the send's copy and the trace read them a word at a time.
alignas(4) uint8_t DMAReceBuf[UART_DMA_RECV_BUF_LEN];
alignas(4) uint8_t DMASendBuf[UART_DMA_SEND_BUF_LEN];
volatile uint8_t SendIdleFlag = 1;

using Port = serial_port::Port<serial_port::kPort1, DMAReceBuf, DMASendBuf, SendIdleFlag>;


}  // namespace

extern "C" {

void Uart1Init(uint32_t BaudRate) { Port::Init(BaudRate); }

uint16_t Usart1Send(const uint8_t *Buf, uint16_t Len) { return Port::Send(Buf, Len); }

void Usart1RecvFinishCallback(void) {
  const uint16_t UsartRecCnt = Port::RecvCount();
#if defined(BOARD_KESTREL)
  // The frame is shown in place: at most its own bytes, up to its first zero.
  DebugPrintf("uart1Recv len = %d,data:%.*s\r\n", UsartRecCnt, static_cast<int>(UsartRecCnt),
              reinterpret_cast<const char *>(DMAReceBuf));
  Usart1Send(DMAReceBuf, UsartRecCnt);
#else
  Usart2Send(DMAReceBuf, UsartRecCnt);
#endif
}

void Usart1SendFinishCallback(void) { Port::SendFinished(); }

}  // extern "C"
