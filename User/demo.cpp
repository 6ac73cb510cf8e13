// The application: wires the board's LEDs and keys to the blink and key
// engines, drives both engines from soft timers and, on the large board,
// sends a CAN frame on key 1 and polls for received frames.
#include "demo.h"

#include <cstddef>

#include "blink.h"
#include "bsp_io.h"
#include "debug.h"
#include "key.h"
#include "soft_timer.h"

#if defined(BOARD_KESTREL)
#include "can.h"
#endif

extern "C" {
const uint32_t KEY_TICK = 5;
const uint32_t BLINK_TICK = 50;

PST_DEVICE_INFO Led1Handle = nullptr;
PST_DEVICE_INFO Led2Handle = nullptr;

#if defined(BOARD_KESTREL)
uint32_t CanTxId = 0x123;
uint32_t CanRxId = 0;
uint8_t CanTxBuf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
uint8_t CanRxBuf[8] = {0};
#endif
}

// What the engines call through the pointers registered below, for the
// stack analysis (scripts/stack-report.sh), which fails on an indirect call
// no entry covers. Keep these in step with the registrations.
// indirect-calls: BlinkDeviceInit -> LedInit, LedTurnOff
// indirect-calls: BlinkDeviceOn -> LedTurnOn
// indirect-calls: BlinkDeviceOff -> LedTurnOff
// indirect-calls: BlinkDeviceSet -> LedTurnOn
// indirect-calls: BlinkTask -> LedTurnOn, LedTurnOff
// indirect-calls: RegisterKey -> KeyInit
// indirect-calls: KeyStateUpade -> KeyLevelRead
// indirect-calls: KeyProcTask -> Key1ReleaseRespond, Key2ReleaseRespond
// indirect-calls: SoftTimerUpdate -> BlinCallBack, KeyCallBack

namespace {

#if defined(BOARD_KESTREL)
constexpr uint32_t kLed1OnTick = 200;
constexpr uint32_t kLed1OffTick = 2800;
#else
constexpr uint32_t kLed1OnTick = 200;
constexpr uint32_t kLed1OffTick = 300;
#endif
constexpr uint32_t kLed2OnTick = 500;
constexpr uint32_t kLed2OffTick = 500;

// Registers one LED; a refused registration leaves the null handle, which
// every blink operation ignores.
PST_DEVICE_INFO RegisterLed(uint8_t index, uint32_t on_tick, uint32_t off_tick) {
  PST_DEVICE_INFO handle = RegisterBlinkDevice(LedInit, LedTurnOn, LedTurnOff, index);
  if (handle != nullptr) {
    BlinkDeviceInit(handle);
    BlinkDeviceSet(handle, on_tick, off_tick);
  }
  return handle;
}

void RegisterKey(uint8_t index, PFN_ACTION on_short_release) {
  PST_KEY_INFO handle = KeyRegister(KeyInit, KeyLevelRead, index);
  if (handle != nullptr) {
    handle->pfnPinInit(handle->Index);
    KeyRespondSet(handle, nullptr, on_short_release, nullptr, nullptr);
  }
}

}  // namespace

extern "C" void BlinksInit(void) {
  BlinkStructInit();
  Led1Handle = RegisterLed(DE_LED_INDEX1, kLed1OnTick, kLed1OffTick);
  Led2Handle = RegisterLed(DE_LED_INDEX2, kLed2OnTick, kLed2OffTick);
  SoftTimerStart(TMR_ID_BLINK, COUNT_FORVER, BLINK_TICK, BlinCallBack,
                 const_cast<uint32_t *>(&BLINK_TICK));
}

extern "C" void BlinCallBack(void *Param) {
  BlinkTask(*static_cast<const uint32_t *>(Param));
#if defined(BOARD_KESTREL)
  // The receive interrupt usually takes frames first; the poll reports one
  // only while that interrupt is held off. At most 8 bytes are taken.
  const uint8_t Res = Can_Receive_Msg(&CanRxId, CanRxBuf);
  if (Res != 0) {
    DebugPrintf("Can_Receive_Msg,Return %d\r\n", Res);
    DebugPrintf("Can_ID:%#x\r\n", CanRxId);
    HexPrint(CanRxBuf, Res);
  }
#endif
}

extern "C" void KeyCheckInit(void) {
  KeyInfoInit();
  RegisterKey(DE_KEY_INDEX1, Key1ReleaseRespond);
  RegisterKey(DE_KEY_INDEX2, Key2ReleaseRespond);
  SoftTimerStart(TMR_ID_KEY, COUNT_FORVER, KEY_TICK, KeyCallBack, const_cast<uint32_t *>(&KEY_TICK));
}

extern "C" void KeyCallBack(void *Param) { KeyProcTask(*static_cast<const uint32_t *>(Param)); }

extern "C" void Key1ReleaseRespond(void) {
#if defined(BOARD_KESTREL)
  DebugPrintf("Key1ReleaseRespond\r\n");
  BlinkDeviceOff(Led1Handle);
  DebugPrintf("Can_Send_Msg! ID:%#x\r\n", CanTxId);
  HexPrint(CanTxBuf, sizeof(CanTxBuf));
  Can_Send_Msg(CanTxId, CanTxBuf, sizeof(CanTxBuf));
#else
  UartPrintf("Key1ReleaseRespond\r\n");
  BlinkDeviceOff(Led1Handle);
#endif
}

extern "C" void Key2ReleaseRespond(void) {
#if defined(BOARD_KESTREL)
  DebugPrintf("Key2ReleaseRespond\r\n");
  BlinkDeviceOn(Led1Handle);  // key 2 acts on LED 1 on this board
#else
  UartPrintf("Key2ReleaseRespond\r\n");
  BlinkDeviceSet(Led2Handle, 300, 2700);
#endif
}
