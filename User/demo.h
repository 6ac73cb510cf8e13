// The application: LEDs, keys, their timers and, on the large board, CAN.
#pragma once

#include <cstdint>

#include "blink.h"
#include "linkage.h"

extern "C" {
// Engine steps and timer periods in ticks (ms); the timers hand their
// address to the callbacks, so each engine advances by one nominal cycle.
extern const uint32_t KEY_TICK;
extern const uint32_t BLINK_TICK;

extern PST_DEVICE_INFO Led1Handle;
extern PST_DEVICE_INFO Led2Handle;

#if defined(BOARD_KESTREL)
extern uint32_t CanTxId;     // frame sent when key 1 is released
extern uint32_t CanRxId;     // identifier of the last frame the poll took
extern uint8_t CanTxBuf[8];  // payload sent when key 1 is released
extern uint8_t CanRxBuf[8];  // payload of the last frame the poll took
#endif

FW_EXPORT void BlinksInit(void);
FW_EXPORT void BlinCallBack(void *Param);
FW_EXPORT void KeyCheckInit(void);
FW_EXPORT void KeyCallBack(void *Param);
FW_EXPORT void Key1ReleaseRespond(void);
FW_EXPORT void Key2ReleaseRespond(void);
}
