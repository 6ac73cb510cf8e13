// Key engine: polls up to two push-buttons, filters bounce and classifies each
// key's activity into short press, short release, long press and long release.
// Keys are reached only through the driver functions given at registration;
// time comes only from KeyProcTask's argument.
#pragma once

#include <cstdint>

#include "linkage.h"

// Event callback.
typedef void (*PFN_ACTION)(void);
// Key driver: pin preparation or level read; a level of 0 means pressed.
typedef uint8_t (*PFN_DRIVE)(uint8_t Index);

typedef enum {
  EN_KEY_STATE_UNKNOWN = 0,
  EN_KEY_STATE_SHORT_RELEASE = 1,
  EN_KEY_STATE_SHORT_PRESSED = 2,
  EN_KEY_STATE_LONG_RELEASE = 3,
  EN_KEY_STATE_LONG_PRESSED = 4,
} EN_KEY_STATE;

typedef enum {
  EN_KEY_LEVEL_PRESSED = 0,
  EN_KEY_LEVEL_RELEASE = 1,
} EN_KEY_LEVEL;

typedef enum {
  EN_KEY_0 = 0,
  EN_KEY_1 = 1,
  EN_KEY_MAX = 2,  // number of records
} EN_KEY;

typedef struct {
  uint8_t IsReg;  // 1: registered, 0: free
  uint8_t Index;
  EN_KEY_STATE enLastState;  // last state dispatched
  EN_KEY_STATE enCurState;   // last state classified
  EN_KEY_LEVEL enLastLevel;  // level of the previous sample
  uint16_t ReleaseCount;     // ticks released, from the second released sample
  uint16_t PressedCount;     // ticks pressed, from the second pressed sample
  PFN_DRIVE pfnPinInit;      // for the caller; the engine never calls it
  PFN_DRIVE pfnPinLevelGet;
  PFN_ACTION pfnShortPress;  // callbacks: null means no action
  PFN_ACTION pfnShortRelease;
  PFN_ACTION pfnLongPress;
  PFN_ACTION pfnLongRelease;
} ST_KEY_INFO, *PST_KEY_INFO;

extern "C" {
FW_EXPORT void KeyInfoInit(void);
FW_EXPORT PST_KEY_INFO KeyRegister(PFN_DRIVE pfnPinInit, PFN_DRIVE pfnPinLevelGet, uint8_t Index);
FW_EXPORT void KeyRespondSet(PST_KEY_INFO pstKeyInfo, PFN_ACTION pfnShortPress, PFN_ACTION pfnShortRelease,
                   PFN_ACTION pfnLongPress, PFN_ACTION pfnLongRelease);
FW_EXPORT void KeyProcTask(uint32_t IncTick);
}
