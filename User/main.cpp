// Start-up sequence and super-loop, and the parameter-check report hook.
#include <cstdint>

#include "bsp_io.h"
#include "debug.h"
#include "demo.h"
#include "linkage.h"
#include "misc.h"
#include "serial1.h"
#include "serial2.h"
#include "soft_timer.h"
#include "stm32f10x.h"
#include "system_stm32f10x.h"

#if defined(BOARD_KESTREL)
#include "can.h"
#endif

// Brings up the tick, the consoles and ports, then the soft timers and the work that uses them.
// SoftTimerInit clears each timer slot, so a timer started before it would be lost.
extern "C" FW_EXPORT int main(void) {
  SysTick_Config(SystemCoreClock / 1000u);  // 1 ms tick, lowest priority
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_4);
  DebugInit();
  DisableJTAG();
  Uart1Init(UART1_BAUD_RATE);
  Uart2Init(UART2_BAUD_RATE);
#if defined(BOARD_KESTREL)
  CAN1_Init();  // after DisableJTAG: its pin remap needs the AFIO clock
#endif
  SoftTimerInit();
  BlinksInit();
  KeyCheckInit();

#if defined(BOARD_KESTREL)
  DebugPrintf("Init finished,go to while loop \r\n");
#else
  UartPrintf("SoftTimerInit\r\n");
#endif

  // One expiry takes two passes: the first runs the callback, the next re-arms or stops the timer.
  // A callback that blocks therefore holds up the other timer and the console too.
  for (;;) {
    SoftTimerUpdate();
    DebugRecvTask();
  }
}

// Returns after reporting, so the caller carries on with the rejected argument.
extern "C" FW_EXPORT void assert_failed(uint8_t *file, uint32_t line) {
#if defined(BOARD_KESTREL)
  DebugPrintf("assert_failed,file:%s,line:%d\r\n", file, static_cast<int>(line));
#else
  UartPrintf("assert_failed,file:%s,line:%d\r\n", reinterpret_cast<char *>(file), static_cast<int>(line));
#endif
}
