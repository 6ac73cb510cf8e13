// DMA1 calls of the peripheral library: channel set-up, enable, count and flags.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

struct DMA_InitTypeDef {
  uint32_t DMA_PeripheralBaseAddr;
  uint32_t DMA_MemoryBaseAddr;
  uint32_t DMA_DIR;
  uint32_t DMA_BufferSize;  // transfers, 1..65535
  uint32_t DMA_PeripheralInc;
  uint32_t DMA_MemoryInc;
  uint32_t DMA_PeripheralDataSize;
  uint32_t DMA_MemoryDataSize;
  uint32_t DMA_Mode;
  uint32_t DMA_Priority;
  uint32_t DMA_M2M;
};

// The set-up values are the CCR bits they stand for.
inline constexpr uint32_t DMA_DIR_PeripheralSRC = 0x0000u;  // DIR
inline constexpr uint32_t DMA_DIR_PeripheralDST = 0x0010u;

inline constexpr uint32_t DMA_Mode_Normal = 0x0000u;  // CIRC
inline constexpr uint32_t DMA_Mode_Circular = 0x0020u;

inline constexpr uint32_t DMA_PeripheralInc_Disable = 0x0000u;  // PINC
inline constexpr uint32_t DMA_PeripheralInc_Enable = 0x0040u;

inline constexpr uint32_t DMA_MemoryInc_Disable = 0x0000u;  // MINC
inline constexpr uint32_t DMA_MemoryInc_Enable = 0x0080u;

inline constexpr uint32_t DMA_PeripheralDataSize_Byte = 0x0000u;  // PSIZE
inline constexpr uint32_t DMA_PeripheralDataSize_HalfWord = 0x0100u;
inline constexpr uint32_t DMA_PeripheralDataSize_Word = 0x0200u;

inline constexpr uint32_t DMA_MemoryDataSize_Byte = 0x0000u;  // MSIZE
inline constexpr uint32_t DMA_MemoryDataSize_HalfWord = 0x0400u;
inline constexpr uint32_t DMA_MemoryDataSize_Word = 0x0800u;

inline constexpr uint32_t DMA_Priority_Low = 0x0000u;  // PL
inline constexpr uint32_t DMA_Priority_Medium = 0x1000u;
inline constexpr uint32_t DMA_Priority_High = 0x2000u;
inline constexpr uint32_t DMA_Priority_VeryHigh = 0x3000u;

inline constexpr uint32_t DMA_M2M_Disable = 0x0000u;  // MEM2MEM
inline constexpr uint32_t DMA_M2M_Enable = 0x4000u;

// CCR interrupt enables.
inline constexpr uint32_t DMA_IT_TC = 0x0002u;
inline constexpr uint32_t DMA_IT_HT = 0x0004u;
inline constexpr uint32_t DMA_IT_TE = 0x0008u;

// ISR/IFCR bits: four per channel (global, transfer complete, half transfer,
// transfer error), channel x at bit 4 * (x - 1).
constexpr uint32_t DMA1_ChannelFlags(uint32_t channel, uint32_t bit) { return bit << (4u * (channel - 1u)); }

inline constexpr uint32_t DMA1_IT_GL1 = DMA1_ChannelFlags(1, 0x1u);
inline constexpr uint32_t DMA1_IT_TC1 = DMA1_ChannelFlags(1, 0x2u);
inline constexpr uint32_t DMA1_IT_HT1 = DMA1_ChannelFlags(1, 0x4u);
inline constexpr uint32_t DMA1_IT_TE1 = DMA1_ChannelFlags(1, 0x8u);
inline constexpr uint32_t DMA1_IT_GL2 = DMA1_ChannelFlags(2, 0x1u);
inline constexpr uint32_t DMA1_IT_TC2 = DMA1_ChannelFlags(2, 0x2u);
inline constexpr uint32_t DMA1_IT_HT2 = DMA1_ChannelFlags(2, 0x4u);
inline constexpr uint32_t DMA1_IT_TE2 = DMA1_ChannelFlags(2, 0x8u);
inline constexpr uint32_t DMA1_IT_GL3 = DMA1_ChannelFlags(3, 0x1u);
inline constexpr uint32_t DMA1_IT_TC3 = DMA1_ChannelFlags(3, 0x2u);
inline constexpr uint32_t DMA1_IT_HT3 = DMA1_ChannelFlags(3, 0x4u);
inline constexpr uint32_t DMA1_IT_TE3 = DMA1_ChannelFlags(3, 0x8u);
inline constexpr uint32_t DMA1_IT_GL4 = DMA1_ChannelFlags(4, 0x1u);
inline constexpr uint32_t DMA1_IT_TC4 = DMA1_ChannelFlags(4, 0x2u);
inline constexpr uint32_t DMA1_IT_HT4 = DMA1_ChannelFlags(4, 0x4u);
inline constexpr uint32_t DMA1_IT_TE4 = DMA1_ChannelFlags(4, 0x8u);
inline constexpr uint32_t DMA1_IT_GL5 = DMA1_ChannelFlags(5, 0x1u);
inline constexpr uint32_t DMA1_IT_TC5 = DMA1_ChannelFlags(5, 0x2u);
inline constexpr uint32_t DMA1_IT_HT5 = DMA1_ChannelFlags(5, 0x4u);
inline constexpr uint32_t DMA1_IT_TE5 = DMA1_ChannelFlags(5, 0x8u);
inline constexpr uint32_t DMA1_IT_GL6 = DMA1_ChannelFlags(6, 0x1u);
inline constexpr uint32_t DMA1_IT_TC6 = DMA1_ChannelFlags(6, 0x2u);
inline constexpr uint32_t DMA1_IT_HT6 = DMA1_ChannelFlags(6, 0x4u);
inline constexpr uint32_t DMA1_IT_TE6 = DMA1_ChannelFlags(6, 0x8u);
inline constexpr uint32_t DMA1_IT_GL7 = DMA1_ChannelFlags(7, 0x1u);
inline constexpr uint32_t DMA1_IT_TC7 = DMA1_ChannelFlags(7, 0x2u);
inline constexpr uint32_t DMA1_IT_HT7 = DMA1_ChannelFlags(7, 0x4u);
inline constexpr uint32_t DMA1_IT_TE7 = DMA1_ChannelFlags(7, 0x8u);
inline constexpr uint32_t DMA1_ALL_FLAGS = 0x0FFFFFFFu;

// DMA1 channels 1 to 7: one test with no arguments but the block, as for the USARTs.
namespace stdperiph_check {
[[gnu::always_inline]] constexpr bool IsDmaChannel(uint32_t address) {
  return IsBlockIn(address, DMA1_Channel1_BASE, DMA_CHANNEL_STRIDE, 7u);
}
}  // namespace stdperiph_check
#define IS_DMA_ALL_PERIPH(P) (stdperiph_check::Block<stdperiph_check::IsDmaChannel>(P))
#define IS_DMA_DIR(DIR) (((DIR) == DMA_DIR_PeripheralSRC) || ((DIR) == DMA_DIR_PeripheralDST))
#define IS_DMA_BUFFER_SIZE(SIZE) (((SIZE) >= 0x1u) && ((SIZE) < 0x10000u))
#define IS_DMA_PERIPHERAL_INC_STATE(S) (((S) == DMA_PeripheralInc_Disable) || ((S) == DMA_PeripheralInc_Enable))
#define IS_DMA_MEMORY_INC_STATE(S) (((S) == DMA_MemoryInc_Disable) || ((S) == DMA_MemoryInc_Enable))
#define IS_DMA_PERIPHERAL_DATA_SIZE(S)                                         \
  (((S) == DMA_PeripheralDataSize_Byte) || ((S) == DMA_PeripheralDataSize_HalfWord) || \
   ((S) == DMA_PeripheralDataSize_Word))
#define IS_DMA_MEMORY_DATA_SIZE(S) \
  (((S) == DMA_MemoryDataSize_Byte) || ((S) == DMA_MemoryDataSize_HalfWord) || ((S) == DMA_MemoryDataSize_Word))
#define IS_DMA_MODE(MODE) (((MODE) == DMA_Mode_Normal) || ((MODE) == DMA_Mode_Circular))
#define IS_DMA_PRIORITY(P)                                                                  \
  (((P) == DMA_Priority_Low) || ((P) == DMA_Priority_Medium) || ((P) == DMA_Priority_High) || \
   ((P) == DMA_Priority_VeryHigh))
#define IS_DMA_M2M_STATE(S) (((S) == DMA_M2M_Disable) || ((S) == DMA_M2M_Enable))
#define IS_DMA_CONFIG_IT(IT) ((((IT) & ~(DMA_IT_TC | DMA_IT_HT | DMA_IT_TE)) == 0u) && ((IT) != 0u))
#define IS_DMA_GET_IT(IT) (((IT) != 0u) && (((IT) & ((IT) - 1u)) == 0u) && (((IT) & ~DMA1_ALL_FLAGS) == 0u))
#define IS_DMA_CLEAR_IT(IT) ((((IT) & ~DMA1_ALL_FLAGS) == 0u) && ((IT) != 0u))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
// Disables the channel, zeroes its registers and clears its four flags.
void DMA_DeInit(DMA_Channel_TypeDef *DMAy_Channelx);
// Sets the channel's configuration, count and addresses; the enable and the
// interrupt enables stay as they are. Meant for a disabled channel.
void DMA_Init(DMA_Channel_TypeDef *DMAy_Channelx, const DMA_InitTypeDef *DMA_InitStruct);
void DMA_StructInit(DMA_InitTypeDef *DMA_InitStruct);
void DMA_Cmd(DMA_Channel_TypeDef *DMAy_Channelx, FunctionalState NewState);
void DMA_ITConfig(DMA_Channel_TypeDef *DMAy_Channelx, uint32_t DMA_IT, FunctionalState NewState);
// The hardware takes a new count only while the channel is disabled.
void DMA_SetCurrDataCounter(DMA_Channel_TypeDef *DMAy_Channelx, uint16_t DataNumber);
uint16_t DMA_GetCurrDataCounter(DMA_Channel_TypeDef *DMAy_Channelx);
FlagStatus DMA_GetFlagStatus(uint32_t DMAy_FLAG);
void DMA_ClearFlag(uint32_t DMAy_FLAG);
// SET when the flag is raised in ISR (the channel's interrupt enable is not consulted).
ITStatus DMA_GetITStatus(uint32_t DMAy_IT);
void DMA_ClearITPendingBit(uint32_t DMAy_IT);
}  // extern "C"
