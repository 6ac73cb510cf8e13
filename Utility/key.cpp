// Key engine.
#include "key.h"

#include "debug.h"

namespace {

// Thresholds, in ticks.
constexpr uint16_t DE_KEY_STATE_MIN_HOLD_TIME = 25;
constexpr uint16_t DE_KEY_STATE_LONG_PRESS_TIME = 2000;

ST_KEY_INFO astKeyState[EN_KEY_MAX];

// Only a handle that names one of our own registered records is acted on;
// a stray pointer is compared, never dereferenced.
bool IsLive(PST_KEY_INFO pstKeyInfo) {
  for (const ST_KEY_INFO &info : astKeyState) {
    if (pstKeyInfo == &info) {
      return info.IsReg == 1;
    }
  }
  return false;
}

// Counters hold at the top of their 16 bits: a step too large for the
// counter means a long time, never a wrap back to a short one.
uint16_t AddTicks(uint16_t count, uint32_t IncTick) {
  const uint32_t room = UINT16_MAX - count;
  return IncTick >= room ? UINT16_MAX : static_cast<uint16_t>(count + IncTick);
}

void KeyStateUpade(PST_KEY_INFO pstKeyInfo, uint32_t IncTick) {
  ST_KEY_INFO &key = *pstKeyInfo;
  if (key.IsReg == 0) {
    return;
  }
  const EN_KEY_LEVEL level =
      key.pfnPinLevelGet(key.Index) == 0 ? EN_KEY_LEVEL_PRESSED : EN_KEY_LEVEL_RELEASE;

  if (level == EN_KEY_LEVEL_RELEASE) {
    if (key.enLastLevel != EN_KEY_LEVEL_RELEASE) {
      // First released sample: counting starts with the next one.
      key.enLastLevel = EN_KEY_LEVEL_RELEASE;
      key.PressedCount = 0;
    } else if (key.ReleaseCount < DE_KEY_STATE_MIN_HOLD_TIME) {
      key.ReleaseCount = AddTicks(key.ReleaseCount, IncTick);
    } else if (key.enLastState == EN_KEY_STATE_SHORT_PRESSED) {
      // Judged on what was dispatched, so a release follows its own press.
      key.enCurState = EN_KEY_STATE_SHORT_RELEASE;
    } else if (key.enLastState == EN_KEY_STATE_LONG_PRESSED) {
      key.enCurState = EN_KEY_STATE_LONG_RELEASE;
    }
  } else {
    if (key.enLastLevel != EN_KEY_LEVEL_PRESSED) {
      key.enLastLevel = EN_KEY_LEVEL_PRESSED;
      key.ReleaseCount = 0;
    } else if (key.PressedCount < DE_KEY_STATE_LONG_PRESS_TIME) {
      key.PressedCount = AddTicks(key.PressedCount, IncTick);
      if (key.PressedCount >= DE_KEY_STATE_MIN_HOLD_TIME) {
        key.enCurState = EN_KEY_STATE_SHORT_PRESSED;
      }
    } else {
      key.enCurState = EN_KEY_STATE_LONG_PRESSED;
    }
  }
}

void KeyStateScan(uint32_t IncTick) {
  KeyStateUpade(&astKeyState[EN_KEY_0], IncTick);
  KeyStateUpade(&astKeyState[EN_KEY_1], IncTick);
}

void KeyRespond(void) {
  for (ST_KEY_INFO &key : astKeyState) {
    if (key.IsReg == 0 || key.enCurState == key.enLastState) {
      continue;
    }
    // Consumed here even when nobody listens: the next change is judged
    // against this state.
    key.enLastState = key.enCurState;
    switch (key.enCurState) {
      case EN_KEY_STATE_SHORT_PRESSED:
        if (key.pfnShortPress != nullptr) {
          DebugPrintf("pfnShortPress\r\n");
          key.pfnShortPress();
        }
        break;
      case EN_KEY_STATE_LONG_PRESSED:
        if (key.pfnLongPress != nullptr) {
          DebugPrintf("pfnLongPress\r\n");
          key.pfnLongPress();
        }
        break;
      case EN_KEY_STATE_SHORT_RELEASE:
        if (key.pfnShortRelease != nullptr) {
          DebugPrintf("pfnShortRelease\r\n");
          key.pfnShortRelease();
        }
        break;
      case EN_KEY_STATE_LONG_RELEASE:
        if (key.pfnLongRelease != nullptr) {
          DebugPrintf("pfnLongRelease\r\n");
          key.pfnLongRelease();
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" void KeyInfoInit(void) {
  for (ST_KEY_INFO &key : astKeyState) {
    key = ST_KEY_INFO{0, 0, EN_KEY_STATE_UNKNOWN, EN_KEY_STATE_UNKNOWN, EN_KEY_LEVEL_RELEASE, 0, 0,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  }
}

extern "C" PST_KEY_INFO KeyRegister(PFN_DRIVE pfnPinInit, PFN_DRIVE pfnPinLevelGet, uint8_t Index) {
  if (pfnPinInit == nullptr || pfnPinLevelGet == nullptr) {
    return nullptr;
  }
  for (ST_KEY_INFO &key : astKeyState) {
    if (key.IsReg == 0) {
      // The pin is the caller's to prepare, through the returned handle.
      key.IsReg = 1;
      key.Index = Index;
      key.pfnPinInit = pfnPinInit;
      key.pfnPinLevelGet = pfnPinLevelGet;
      return &key;
    }
  }
  return nullptr;
}

extern "C" void KeyRespondSet(PST_KEY_INFO pstKeyInfo, PFN_ACTION pfnShortPress, PFN_ACTION pfnShortRelease,
                              PFN_ACTION pfnLongPress, PFN_ACTION pfnLongRelease) {
  if (!IsLive(pstKeyInfo)) {
    return;
  }
  pstKeyInfo->pfnShortPress = pfnShortPress;
  pstKeyInfo->pfnShortRelease = pfnShortRelease;
  pstKeyInfo->pfnLongPress = pfnLongPress;
  pstKeyInfo->pfnLongRelease = pfnLongRelease;
}

extern "C" void KeyProcTask(uint32_t IncTick) {
  // The release rule reads what the dispatch last set, so the two always
  // run together.
  KeyStateScan(IncTick);
  KeyRespond();
}
