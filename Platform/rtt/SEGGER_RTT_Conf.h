// RTT kit configuration of the large-board build.
#pragma once

#define SEGGER_RTT_MAX_NUM_UP_BUFFERS 5
#define SEGGER_RTT_MAX_NUM_DOWN_BUFFERS 1
#define BUFFER_SIZE_UP 1024
#define BUFFER_SIZE_DOWN 64
#define SEGGER_RTT_PRINTF_BUFFER_SIZE 128
#define SEGGER_RTT_MODE_DEFAULT SEGGER_RTT_MODE_NO_BLOCK_SKIP
#define SEGGER_RTT_MEMCPY_USE_BYTELOOP 0
// BASEPRI while the kit works on a buffer. 0x10 under NVIC_PriorityGroup_4
// holds off pre-emption priorities 1 to 15: every interrupt that prints,
// the CAN receive handler at priority 1 included.
#define SEGGER_RTT_MAX_INTERRUPT_PRIORITY 0x10
