// Blink engine: a fixed table of on/off output devices, each driven steadily
// on, steadily off or blinking. Devices are reached only through the driver
// functions given at registration; time comes only from BlinkTask's argument.
#pragma once

#include <cstdint>

#include "linkage.h"

#define DE_DEVICE_MAX_NUM 3

// Driver function; receives the device's Index unchanged.
typedef void (*PFN)(uint8_t Index);

// What the device was last told to do.
typedef enum {
  MODE_UNKNOWN = 0,  // never told anything
  MODE_ON = 1,
  MODE_OFF = 2,
  MODE_TOG = 3,  // declared only; BlinkTask treats it like any non-blink mode
  MODE_BLINK = 4,
} MODE;

// The level the device was last driven to.
typedef enum {
  STATE_UNKNOWN = 0,
  STATE_ON = 1,
  STATE_OFF = 2,
} STATE;

typedef struct {
  uint8_t IsReg;  // 1: registered, 0: free
  uint8_t Index;
  MODE Mode;
  STATE State;
  uint32_t OnTick;     // length of the on phase, in ticks
  uint32_t OffTick;    // length of the off phase, in ticks
  uint32_t TickCount;  // ticks left in the current phase
  PFN pfnInit;
  PFN pfnTurnOn;
  PFN pfnTurnOff;
} ST_DEVICE_INFO, *PST_DEVICE_INFO;

extern "C" {
FW_EXPORT void BlinkStructInit(void);
FW_EXPORT PST_DEVICE_INFO RegisterBlinkDevice(PFN Init, PFN TurnOn, PFN TurnOff, uint8_t Index);
FW_EXPORT void BlinkDeviceInit(PST_DEVICE_INFO Handle);
FW_EXPORT void BlinkDeviceOn(PST_DEVICE_INFO Handle);
FW_EXPORT void BlinkDeviceOff(PST_DEVICE_INFO Handle);
FW_EXPORT void BlinkDeviceSet(PST_DEVICE_INFO Handle, uint32_t OnTick, uint32_t OffTick);
FW_EXPORT void BlinkTask(uint32_t IncTick);
}
