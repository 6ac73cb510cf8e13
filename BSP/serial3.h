// Serial port 3 (USART3 on PB10/PB11): DMA send and idle-line framed receive.
#pragma once

#include <cstdint>

#include "linkage.h"

#define UART3_BAUD_RATE 115200
#define UART_DMA_RECV_BUF_LEN 200
#define UART_DMA_SEND_BUF_LEN 200

extern "C" {
FW_EXPORT void Uart3Init(uint32_t BaudRate);
// Starts a DMA send of up to UART_DMA_SEND_BUF_LEN bytes, copied first, so Buf
// is free on return. Returns the count started, 0 while the port is busy.
FW_EXPORT uint16_t Usart3Send(const uint8_t *Buf, uint16_t Len);
// Called by the port's interrupt handlers.
FW_EXPORT void Usart3RecvFinishCallback(void);
FW_EXPORT void Usart3SendFinishCallback(void);
}
