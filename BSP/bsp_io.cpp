// Board pins. The GPIO registers are the only state; set/reset go through
// BSRR/BRR so that the other pins of port B are never disturbed.
#include "bsp_io.h"

#include "board.h"
#include "stm32f10x.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

#if defined(BOARD_WAGTAIL)
#include "debug.h"
#endif

namespace {

inline constexpr uint16_t kNoPin = 0;

// All four pins sit on port B, the one port this module clocks and drives.
static_assert(board::kLed1.port == GPIOB_BASE && board::kLed2.port == GPIOB_BASE &&
              board::kKey1.port == GPIOB_BASE && board::kKey2.port == GPIOB_BASE);

uint16_t LedPin(uint8_t Index) {
  switch (Index) {
    case DE_LED_INDEX1:
      return board::kLed1.mask;
    case DE_LED_INDEX2:
      return board::kLed2.mask;
    default:
      return kNoPin;
  }
}

uint16_t KeyPin(uint8_t Index) {
  switch (Index) {
    case DE_KEY_INDEX1:
      return board::kKey1.mask;
    case DE_KEY_INDEX2:
      return board::kKey2.mask;
    default:
      return kNoPin;
  }
}

// The port clock goes on first: writes to an unclocked port are lost.
void ConfigurePin(uint16_t pin, GPIOMode_TypeDef mode) {
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = pin;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_10MHz;
  GPIO_InitStructure.GPIO_Mode = mode;
  GPIO_Init(GPIOB, &GPIO_InitStructure);
}

}  // namespace

extern "C" {

void DisableJTAG(void) {
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO, ENABLE);
  GPIO_PinRemapConfig(GPIO_Remap_SWJ_JTAGDisable, ENABLE);
}

void LedInit(uint8_t Index) {
  const uint16_t pin = LedPin(Index);
  if (pin != kNoPin) {
    ConfigurePin(pin, GPIO_Mode_Out_PP);
  }
}

// The small board's trace line follows the pin change.
void LedTurnOn(uint8_t Index) {
  const uint16_t pin = LedPin(Index);
  if (pin == kNoPin) {
    return;
  }
  GPIO_ResetBits(GPIOB, pin);
#if defined(BOARD_WAGTAIL)
  UartPrintf("Led%dTurnOn\r\n", Index);
#endif
}

void LedTurnOff(uint8_t Index) {
  const uint16_t pin = LedPin(Index);
  if (pin == kNoPin) {
    return;
  }
  GPIO_SetBits(GPIOB, pin);
#if defined(BOARD_WAGTAIL)
  UartPrintf("Led%dTurnOff\r\n", Index);
#endif
}

uint8_t KeyInit(uint8_t Index) {
  const uint16_t pin = KeyPin(Index);
  if (pin == kNoPin) {
    return 0;
  }
  ConfigurePin(pin, GPIO_Mode_IPU);
  return 1;
}

uint8_t KeyLevelRead(uint8_t Index) {
  const uint16_t pin = KeyPin(Index);
  if (pin == kNoPin) {
    return 0;
  }
  return GPIO_ReadInputDataBit(GPIOB, pin);
}

}  // extern "C"
