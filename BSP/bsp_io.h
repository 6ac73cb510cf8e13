// Board pins: the two LEDs (PB13, PB14, lit when low), the two keys (PB1,
// PB15, pulled up, low while pressed) and the release of the JTAG-only pins.
#pragma once

#include <cstdint>

#include "linkage.h"

#define DE_LED_INDEX1 1
#define DE_LED_INDEX2 2
#define DE_KEY_INDEX1 1
#define DE_KEY_INDEX2 2

// Every LED and key call takes index 1 or 2; any other index touches nothing.
extern "C" {
FW_EXPORT void DisableJTAG(void);
FW_EXPORT void LedInit(uint8_t Index);
FW_EXPORT void LedTurnOn(uint8_t Index);
FW_EXPORT void LedTurnOff(uint8_t Index);
// 1 when the pin was configured, 0 for an unknown index.
FW_EXPORT uint8_t KeyInit(uint8_t Index);
// Pin level: 1 released, 0 pressed (and 0 for an unknown index).
FW_EXPORT uint8_t KeyLevelRead(uint8_t Index);
}
