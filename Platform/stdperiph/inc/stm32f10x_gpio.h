// General-purpose I/O and alternate-function remap calls of the peripheral library.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

enum GPIOSpeed_TypeDef : uint8_t {
  GPIO_Speed_10MHz = 1,  // MODE bits of an output pin
  GPIO_Speed_2MHz = 2,
  GPIO_Speed_50MHz = 3,
};

// Bits 3:2 CNF, bit 4 output, bits 5/6 input pull-down/pull-up (set through ODR).
enum GPIOMode_TypeDef : uint8_t {
  GPIO_Mode_AIN = 0x00,
  GPIO_Mode_IN_FLOATING = 0x04,
  GPIO_Mode_IPD = 0x28,
  GPIO_Mode_IPU = 0x48,
  GPIO_Mode_Out_OD = 0x14,
  GPIO_Mode_Out_PP = 0x10,
  GPIO_Mode_AF_OD = 0x1C,
  GPIO_Mode_AF_PP = 0x18,
};

struct GPIO_InitTypeDef {
  uint16_t GPIO_Pin;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
};

enum BitAction { Bit_RESET = 0, Bit_SET };

inline constexpr uint16_t GPIO_Pin_0 = 1u << 0;
inline constexpr uint16_t GPIO_Pin_1 = 1u << 1;
inline constexpr uint16_t GPIO_Pin_2 = 1u << 2;
inline constexpr uint16_t GPIO_Pin_3 = 1u << 3;
inline constexpr uint16_t GPIO_Pin_4 = 1u << 4;
inline constexpr uint16_t GPIO_Pin_5 = 1u << 5;
inline constexpr uint16_t GPIO_Pin_6 = 1u << 6;
inline constexpr uint16_t GPIO_Pin_7 = 1u << 7;
inline constexpr uint16_t GPIO_Pin_8 = 1u << 8;
inline constexpr uint16_t GPIO_Pin_9 = 1u << 9;
inline constexpr uint16_t GPIO_Pin_10 = 1u << 10;
inline constexpr uint16_t GPIO_Pin_11 = 1u << 11;
inline constexpr uint16_t GPIO_Pin_12 = 1u << 12;
inline constexpr uint16_t GPIO_Pin_13 = 1u << 13;
inline constexpr uint16_t GPIO_Pin_14 = 1u << 14;
inline constexpr uint16_t GPIO_Pin_15 = 1u << 15;
inline constexpr uint16_t GPIO_Pin_All = 0xFFFFu;

// Remap codes: bits 15:0 the field's value in place within its half-word of
// AFIO_MAPR, bits 19:16 the field's lowest bit, bit 20 a two-bit field,
// bit 21 the field lies in the upper half-word; bits 20 and 21 together
// name the write-only SWJ_CFG field.
inline constexpr uint32_t GPIO_Remap_SPI1 = 0x00000001u;
inline constexpr uint32_t GPIO_Remap_I2C1 = 0x00000002u;
inline constexpr uint32_t GPIO_Remap_USART1 = 0x00000004u;
inline constexpr uint32_t GPIO_Remap_USART2 = 0x00000008u;
inline constexpr uint32_t GPIO_PartialRemap_USART3 = 0x00140010u;
inline constexpr uint32_t GPIO_FullRemap_USART3 = 0x00140030u;
inline constexpr uint32_t GPIO_Remap1_CAN1 = 0x001D4000u;  // CAN RX on PB8, TX on PB9
inline constexpr uint32_t GPIO_Remap2_CAN1 = 0x001D6000u;  // CAN RX on PD0, TX on PD1
inline constexpr uint32_t GPIO_Remap_PD01 = 0x00008000u;
inline constexpr uint32_t GPIO_Remap_SWJ_NoJTRST = 0x00300100u;
inline constexpr uint32_t GPIO_Remap_SWJ_JTAGDisable = 0x00300200u;  // SW-DP kept, JTAG pins freed
inline constexpr uint32_t GPIO_Remap_SWJ_Disable = 0x00300400u;

// GPIOA to GPIOG, 0x400 apart.
namespace stdperiph_check {
[[gnu::always_inline]] constexpr bool IsGpioPort(uint32_t address) {
  return IsBlockIn(address, GPIOA_BASE, 0x400u, (GPIOG_BASE - GPIOA_BASE) / 0x400u + 1u);
}
}  // namespace stdperiph_check
#define IS_GPIO_ALL_PERIPH(P) (stdperiph_check::Block<stdperiph_check::IsGpioPort>(P))
#define IS_GPIO_MODE(MODE)                                                                           \
  (((MODE) == GPIO_Mode_AIN) || ((MODE) == GPIO_Mode_IN_FLOATING) || ((MODE) == GPIO_Mode_IPD) ||    \
   ((MODE) == GPIO_Mode_IPU) || ((MODE) == GPIO_Mode_Out_OD) || ((MODE) == GPIO_Mode_Out_PP) ||      \
   ((MODE) == GPIO_Mode_AF_OD) || ((MODE) == GPIO_Mode_AF_PP))
#define IS_GPIO_SPEED(SPEED) \
  (((SPEED) == GPIO_Speed_10MHz) || ((SPEED) == GPIO_Speed_2MHz) || ((SPEED) == GPIO_Speed_50MHz))
#define IS_GPIO_PIN(PIN) ((PIN) != 0u)
#define IS_GET_GPIO_PIN(PIN) (((PIN) != 0u) && (((PIN) & ((PIN) - 1u)) == 0u))
#define IS_GPIO_BIT_ACTION(ACTION) (((ACTION) == Bit_RESET) || ((ACTION) == Bit_SET))
inline constexpr uint32_t kGpioRemaps[] = {
    GPIO_Remap_SPI1,       GPIO_Remap_I2C1,        GPIO_Remap_USART1,          GPIO_Remap_USART2,
    GPIO_PartialRemap_USART3, GPIO_FullRemap_USART3, GPIO_Remap1_CAN1,         GPIO_Remap2_CAN1,
    GPIO_Remap_PD01,       GPIO_Remap_SWJ_NoJTRST, GPIO_Remap_SWJ_JTAGDisable, GPIO_Remap_SWJ_Disable,
};
#define IS_GPIO_REMAP(REMAP) (stdperiph_check::OneOf((REMAP), kGpioRemaps))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct);
void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct);
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
void GPIO_PinRemapConfig(uint32_t GPIO_Remap, FunctionalState NewState);
}  // extern "C"
