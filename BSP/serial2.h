// Serial port 2 (USART2 on PA2/PA3): DMA send and idle-line framed receive.
#pragma once

#include <cstdint>

#include "linkage.h"

#define UART2_BAUD_RATE 115200
#define UART_DMA_RECV_BUF_LEN 200
#define UART_DMA_SEND_BUF_LEN 200

extern "C" {
FW_EXPORT void Uart2Init(uint32_t BaudRate);
// Starts a DMA send of up to UART_DMA_SEND_BUF_LEN bytes, copied first, so Buf
// is free on return. Returns the count started, 0 while the port is busy.
FW_EXPORT uint16_t Usart2Send(const uint8_t *Buf, uint16_t Len);
// Called by the port's interrupt handlers.
FW_EXPORT void Usart2RecvFinishCallback(void);
FW_EXPORT void Usart2SendFinishCallback(void);
}
