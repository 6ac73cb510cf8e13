// General-purpose I/O: pin configuration, pin levels and AFIO remaps.
#include "stm32f10x_gpio.h"

namespace {

inline constexpr uint8_t kModeOutputFlag = 0x10u;
inline constexpr uint8_t kModePullDown = 0x28u;
inline constexpr uint8_t kModePullUp = 0x48u;
inline constexpr uint32_t kMaprSwjMask = 7u << 24;

// SWJ_CFG is write-only and reads back undefined, yet every remap rewrites
// the whole of AFIO_MAPR: keep the last value written so that another remap
// never re-claims the JTAG pins (or drops the debug port).
uint32_t swjShadow = 0;

void WriteMapr(uint32_t value) { AFIO->MAPR = (value & ~kMaprSwjMask) | swjShadow; }

}  // namespace

void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct) {
  GPIO_InitStruct->GPIO_Pin = GPIO_Pin_All;
  GPIO_InitStruct->GPIO_Speed = GPIO_Speed_2MHz;
  GPIO_InitStruct->GPIO_Mode = GPIO_Mode_IN_FLOATING;
}

void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  assert_param(IS_GPIO_MODE(GPIO_InitStruct->GPIO_Mode));
  assert_param(IS_GPIO_PIN(GPIO_InitStruct->GPIO_Pin));

  const uint8_t mode = GPIO_InitStruct->GPIO_Mode;
  // Four configuration bits per pin: CNF[1:0] above MODE[1:0]; inputs have MODE 00.
  uint32_t nibble = mode & 0x0Fu;
  if ((mode & kModeOutputFlag) != 0u) {
    assert_param(IS_GPIO_SPEED(GPIO_InitStruct->GPIO_Speed));
    nibble |= GPIO_InitStruct->GPIO_Speed & 0x3u;
  }

  const uint16_t pins = GPIO_InitStruct->GPIO_Pin;
  // The input pull direction is the pins' output register bits, set before
  // the pull is switched on.
  if (mode == kModePullUp) {
    GPIOx->BSRR = pins;
  } else if (mode == kModePullDown) {
    GPIOx->BRR = pins;
  }
  // Pins 0-7 in CRL, 8-15 in CRH; a register none of the pins is in is left alone.
  volatile uint32_t *const cr = &GPIOx->CRL;
  uint32_t fields = 0;  // the 4-bit fields of the pins of the register at hand
  for (uint32_t pin = 0; pin < 16u; ++pin) {
    if (((pins >> pin) & 1u) != 0u) {
      fields |= 0xFu << ((pin & 7u) * 4u);
    }
    if ((pin & 7u) == 7u && fields != 0u) {
      volatile uint32_t &reg = cr[pin / 8u];
      reg = (reg & ~fields) | (fields & (nibble * 0x11111111u));
      fields = 0;
    }
  }
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  assert_param(IS_GET_GPIO_PIN(GPIO_Pin));
  return (GPIOx->IDR & GPIO_Pin) != 0u ? static_cast<uint8_t>(Bit_SET) : static_cast<uint8_t>(Bit_RESET);
}

uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  return static_cast<uint16_t>(GPIOx->IDR);
}

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  assert_param(IS_GET_GPIO_PIN(GPIO_Pin));
  return (GPIOx->ODR & GPIO_Pin) != 0u ? static_cast<uint8_t>(Bit_SET) : static_cast<uint8_t>(Bit_RESET);
}

// BSRR/BRR change only the named pins, so no other context's pins are disturbed.
void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  assert_param(IS_GPIO_PIN(GPIO_Pin));
  GPIOx->BSRR = GPIO_Pin;
}

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  assert_param(IS_GPIO_PIN(GPIO_Pin));
  GPIOx->BRR = GPIO_Pin;
}

void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
  assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
  assert_param(IS_GET_GPIO_PIN(GPIO_Pin));
  assert_param(IS_GPIO_BIT_ACTION(BitVal));
  if (BitVal != Bit_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

void GPIO_PinRemapConfig(uint32_t GPIO_Remap, FunctionalState NewState) {
  assert_param(IS_GPIO_REMAP(GPIO_Remap));
  assert_param(IS_FUNCTIONAL_STATE(NewState));

  constexpr uint32_t kTwoBitField = 1u << 20;
  constexpr uint32_t kUpperHalf = 1u << 21;
  const uint32_t value = GPIO_Remap & 0xFFFFu;

  if ((GPIO_Remap & (kTwoBitField | kUpperHalf)) == (kTwoBitField | kUpperHalf)) {
    swjShadow = NewState != DISABLE ? (value << 16) & kMaprSwjMask : 0u;
    WriteMapr(AFIO->MAPR);
    return;
  }

  const uint32_t half_shift = (GPIO_Remap & kUpperHalf) != 0u ? 16u : 0u;
  uint32_t field = value;
  if ((GPIO_Remap & kTwoBitField) != 0u) {
    field = 3u << ((GPIO_Remap >> 16) & 0xFu);
  }
  uint32_t mapr = AFIO->MAPR & ~(field << half_shift);
  if (NewState != DISABLE) {
    mapr |= value << half_shift;
  }
  WriteMapr(mapr);
}
