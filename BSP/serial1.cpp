// Placeholder until the serial-port driver lands.
#include "serial1.h"
extern "C" void Uart1Init(uint32_t) {}
extern "C" uint16_t Usart1Send(uint8_t *, uint16_t) { return 0; }
