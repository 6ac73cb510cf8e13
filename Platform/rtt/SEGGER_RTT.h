// RTT kit: trace and console channels in RAM, read and written by a debug
// probe over the serial-wire debug port while the firmware runs.
//
// The probe finds the control block by scanning RAM for its ID and then
// follows the descriptors. Each ring has one writer and one reader: the
// firmware moves WrOff of up rings and RdOff of down rings, the probe the
// other offset. A ring of N bytes holds at most N - 1 bytes.
//
// Behaviour the callers can rely on:
// - Every operation works on a block initialised before; if the first call
//   is not SEGGER_RTT_Init, that call initialises the block itself.
// - No operation ever waits for the probe. A write that does not fit is
//   dropped whole (skip mode, the default) or cut to the free space (trim
//   mode); a ring the probe switched to block mode is treated as skip.
// - An index out of range, a channel without a buffer, a null pointer or
//   offsets the probe left out of range make the call do nothing.
#pragma once

#include <cstdint>

#include "SEGGER_RTT_Conf.h"
#include "linkage.h"

#define SEGGER_RTT_MODE_NO_BLOCK_SKIP 0
#define SEGGER_RTT_MODE_NO_BLOCK_TRIM 1
#define SEGGER_RTT_MODE_BLOCK_IF_FIFO_FULL 2
#define SEGGER_RTT_MODE_MASK 3

// The layout is what probes read: keep field order and widths.
struct SEGGER_RTT_BUFFER_UP {
  const char *sName;
  char *pBuffer;
  unsigned SizeOfBuffer;
  volatile unsigned WrOff;  // firmware
  volatile unsigned RdOff;  // probe
  unsigned Flags;
};

struct SEGGER_RTT_BUFFER_DOWN {
  const char *sName;
  char *pBuffer;
  unsigned SizeOfBuffer;
  volatile unsigned WrOff;  // probe
  volatile unsigned RdOff;  // firmware
  unsigned Flags;
};

struct SEGGER_RTT_CB {
  char acID[16];
  int MaxNumUpBuffers;
  int MaxNumDownBuffers;
  SEGGER_RTT_BUFFER_UP aUp[SEGGER_RTT_MAX_NUM_UP_BUFFERS];
  SEGGER_RTT_BUFFER_DOWN aDown[SEGGER_RTT_MAX_NUM_DOWN_BUFFERS];
};

extern "C" {
extern SEGGER_RTT_CB _SEGGER_RTT;

// (Re)initialises the block: channel 0 "Terminal" both ways, all offsets 0;
// anything written before is discarded.
FW_EXPORT void SEGGER_RTT_Init(void);
// Returns the bytes stored: NumBytes, fewer in trim mode, 0 when dropped.
FW_EXPORT unsigned SEGGER_RTT_Write(unsigned BufferIndex, const void *pBuffer, unsigned NumBytes);
// Conversions %c %d %u %x %X %s %p %%, flags - 0 + #, width, precision as
// minimum digit count, l and h; a precision from an argument (".*") also
// bounds the bytes a %s reads. Writes in pieces of at most
// SEGGER_RTT_PRINTF_BUFFER_SIZE bytes. Returns the characters formatted
// (dropped ones included), or -1 for a bad index or a null format.
FW_EXPORT int SEGGER_RTT_printf(unsigned BufferIndex, const char *sFormat, ...);
// Moves up to BufferSize pending bytes of a down channel into pBuffer,
// oldest first; returns their count, 0 when nothing is pending.
FW_EXPORT unsigned SEGGER_RTT_Read(unsigned BufferIndex, void *pBuffer, unsigned BufferSize);
}

#if !defined(__arm__)
// Host builds have no BASEPRI: the kit works on this stand-in instead, and
// calls onLocked (when set) each time it has taken the lock, so that tests
// can watch the lock being held and released.
namespace rtt_host {
extern uint32_t basepri;
extern void (*onLocked)(void);
}  // namespace rtt_host
#endif
