// RTT kit: trace and console channels in RAM, read and written by a debug
// probe over the serial-wire debug port while the firmware runs.
#pragma once

#include <cstdint>

#include "SEGGER_RTT_Conf.h"

#define SEGGER_RTT_MODE_NO_BLOCK_SKIP 0
#define SEGGER_RTT_MODE_NO_BLOCK_TRIM 1
#define SEGGER_RTT_MODE_BLOCK_IF_FIFO_FULL 2

extern "C" {
void SEGGER_RTT_Init(void);
unsigned SEGGER_RTT_Write(unsigned BufferIndex, const void *pBuffer, unsigned NumBytes);
int SEGGER_RTT_printf(unsigned BufferIndex, const char *sFormat, ...);
unsigned SEGGER_RTT_Read(unsigned BufferIndex, void *pBuffer, unsigned BufferSize);
}
