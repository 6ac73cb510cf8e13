// Placeholder until the kit lands.
#include "SEGGER_RTT.h"
extern "C" void SEGGER_RTT_Init(void) {}
extern "C" int SEGGER_RTT_printf(unsigned, const char *, ...) { return 0; }
extern "C" unsigned SEGGER_RTT_Read(unsigned, void *, unsigned) { return 0; }
