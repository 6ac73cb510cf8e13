// Blink engine.
#include "blink.h"

namespace {

ST_DEVICE_INFO astBlinkInfo[DE_DEVICE_MAX_NUM];

// Only a handle that names one of our own registered records is acted on.
// Comparing against the table (rather than just dereferencing) keeps a stray
// pointer from being read or written.
bool IsLive(PST_DEVICE_INFO Handle) {
  for (const ST_DEVICE_INFO &info : astBlinkInfo) {
    if (Handle == &info) {
      return info.IsReg == 1;
    }
  }
  return false;
}

}  // namespace

extern "C" void BlinkStructInit(void) {
  for (ST_DEVICE_INFO &info : astBlinkInfo) {
    info = ST_DEVICE_INFO{0, 0, MODE_UNKNOWN, STATE_UNKNOWN, 0, 0, 0, nullptr, nullptr, nullptr};
  }
}

extern "C" PST_DEVICE_INFO RegisterBlinkDevice(PFN Init, PFN TurnOn, PFN TurnOff, uint8_t Index) {
  if (Init == nullptr || TurnOn == nullptr || TurnOff == nullptr) {
    return nullptr;
  }
  for (ST_DEVICE_INFO &info : astBlinkInfo) {
    if (info.IsReg == 0) {
      // Mode, State and the tick fields keep the zeros of BlinkStructInit.
      info.IsReg = 1;
      info.Index = Index;
      info.pfnInit = Init;
      info.pfnTurnOn = TurnOn;
      info.pfnTurnOff = TurnOff;
      return &info;
    }
  }
  return nullptr;
}

extern "C" void BlinkDeviceInit(PST_DEVICE_INFO Handle) {
  if (!IsLive(Handle)) {
    return;
  }
  Handle->Mode = MODE_OFF;
  Handle->State = STATE_OFF;
  // Taken before the init driver runs, so that a driver that clears the
  // table cannot leave us calling through a null pointer.
  const PFN turnOff = Handle->pfnTurnOff;
  const uint8_t index = Handle->Index;
  Handle->pfnInit(index);
  // Whatever level the init left the output at, a prepared device is off.
  turnOff(index);
}

extern "C" void BlinkDeviceOn(PST_DEVICE_INFO Handle) {
  if (!IsLive(Handle)) {
    return;
  }
  // The tick fields are kept but no longer counted.
  Handle->Mode = MODE_ON;
  Handle->State = STATE_ON;
  Handle->pfnTurnOn(Handle->Index);
}

extern "C" void BlinkDeviceOff(PST_DEVICE_INFO Handle) {
  if (!IsLive(Handle)) {
    return;
  }
  Handle->Mode = MODE_OFF;
  Handle->State = STATE_OFF;
  Handle->pfnTurnOff(Handle->Index);
}

extern "C" void BlinkDeviceSet(PST_DEVICE_INFO Handle, uint32_t OnTick, uint32_t OffTick) {
  if (!IsLive(Handle)) {
    return;
  }
  // Switched on at once; the times, and a full on phase, are stored only
  // once the driver has returned, so they are this call's whatever it did.
  Handle->Mode = MODE_BLINK;
  Handle->State = STATE_ON;
  Handle->pfnTurnOn(Handle->Index);
  Handle->OnTick = OnTick;
  Handle->OffTick = OffTick;
  Handle->TickCount = OnTick;
}

extern "C" void BlinkTask(uint32_t IncTick) {
  // No time has passed, so no phase can end (a zero-length phase would
  // otherwise toggle on every such call).
  if (IncTick == 0) {
    return;
  }
  for (ST_DEVICE_INFO &info : astBlinkInfo) {
    if (info.IsReg == 0 || info.Mode != MODE_BLINK) {
      continue;
    }
    // A phase ends once what is left of it fits in this step. Times that are
    // whole multiples of the step end exactly on the count; zero or other
    // times end on the first call that reaches them, never wrapping the count.
    if (info.TickCount > IncTick) {
      info.TickCount -= IncTick;
    } else if (info.State == STATE_OFF) {
      info.TickCount = info.OnTick;
      info.State = STATE_ON;
      info.pfnTurnOn(info.Index);
    } else {
      info.TickCount = info.OffTick;
      info.State = STATE_OFF;
      info.pfnTurnOff(info.Index);
    }
  }
}
