// Debug console: the one trace call DebugPrintf and its two bindings, chosen
// at build time by DEBUG_PRINT (RTT channel 0, or text on serial port 1).
#pragma once

#include <cstdint>

#include "linkage.h"

#define DEBUG_PRINT_UART 1  // serial binding (small board)
#define DEBUG_PRINT_RTT 2   // RTT binding (large board)

#ifndef DEBUG_PRINT
#define DEBUG_PRINT DEBUG_PRINT_RTT
#endif

#if DEBUG_PRINT == DEBUG_PRINT_RTT
#include "SEGGER_RTT.h"
#define DebugPrintf(...) SEGGER_RTT_printf(0, __VA_ARGS__)
#elif DEBUG_PRINT == DEBUG_PRINT_UART
extern "C" FW_EXPORT void UartPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
#define DebugPrintf(...) UartPrintf(__VA_ARGS__)
#else
#error "DEBUG_PRINT selects no binding"
#endif

extern "C" {
FW_EXPORT void DebugInit(void);
FW_EXPORT void DebugRecvTask(void);
FW_EXPORT void HexPrint(const uint8_t *buf, const uint16_t length);
}
