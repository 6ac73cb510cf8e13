// DMA1 channels: configuration, enable, transfer count and interrupt flags.
#include "linkage.h"
#include "stm32f10x_dma.h"

namespace {

inline constexpr uint32_t kCcrEn = 1u << 0;
// Two-bit size fields are covered by OR-ing half-word (01) with word (10). The enable and
// interrupt bits are left out, so DMA_Init preserves them.
inline constexpr uint32_t kCcrConfig = DMA_DIR_PeripheralDST | DMA_Mode_Circular | DMA_PeripheralInc_Enable |
                                       DMA_MemoryInc_Enable | DMA_PeripheralDataSize_HalfWord |
                                       DMA_PeripheralDataSize_Word | DMA_MemoryDataSize_HalfWord |
                                       DMA_MemoryDataSize_Word | DMA_Priority_VeryHigh | DMA_M2M_Enable;
inline constexpr uint32_t kCcrInterrupts = DMA_IT_TC | DMA_IT_HT | DMA_IT_TE;
inline constexpr uint32_t kCountMask = 0xFFFFu;

// Channel number 1..7 from the register block's address.
uint32_t ChannelNumber(const DMA_Channel_TypeDef *DMAy_Channelx) {
  const auto address = reinterpret_cast<uintptr_t>(DMAy_Channelx);
  // Blocks are evenly spaced: the one two strides above channel 1 gives 2 + 1 = 3. An address
  // outside the channel blocks gives a meaningless number, so check the pointer first.
  return static_cast<uint32_t>((address - DMA1_Channel1_BASE) / DMA_CHANNEL_STRIDE) + 1u;
}

}  // namespace

void DMA_DeInit(DMA_Channel_TypeDef *DMAy_Channelx) {
  assert_param(IS_DMA_ALL_PERIPH(DMAy_Channelx));
  if (!IS_DMA_ALL_PERIPH(DMAy_Channelx)) {
    return;  // the flag clear below would hit another channel
  }
  DMAy_Channelx->CCR = 0u;  // off first: the other registers are written only while it is off
  DMAy_Channelx->CNDTR = 0u;
  DMAy_Channelx->CPAR = 0u;
  DMAy_Channelx->CMAR = 0u;
  // ISR keeps four flags per channel, and 0xF selects all four. Clearing them stops a finished
  // transfer from being taken for the next one.
  DMA1->IFCR = DMA1_ChannelFlags(ChannelNumber(DMAy_Channelx), 0xFu);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
// Loads a transfer without starting it. The channel must already be off, because the count and
// addresses can't be changed while it runs and this function doesn't switch it off: call DMA_Cmd
// with DISABLE before and with ENABLE after.
FW_INLINE_AT_CALLERS void DMA_Init(DMA_Channel_TypeDef *DMAy_Channelx, const DMA_InitTypeDef *DMA_InitStruct) {
  assert_param(IS_DMA_ALL_PERIPH(DMAy_Channelx));
  assert_param(IS_DMA_DIR(DMA_InitStruct->DMA_DIR));
  assert_param(IS_DMA_BUFFER_SIZE(DMA_InitStruct->DMA_BufferSize));
  assert_param(IS_DMA_PERIPHERAL_INC_STATE(DMA_InitStruct->DMA_PeripheralInc));
  assert_param(IS_DMA_MEMORY_INC_STATE(DMA_InitStruct->DMA_MemoryInc));
  assert_param(IS_DMA_PERIPHERAL_DATA_SIZE(DMA_InitStruct->DMA_PeripheralDataSize));
  assert_param(IS_DMA_MEMORY_DATA_SIZE(DMA_InitStruct->DMA_MemoryDataSize));
  assert_param(IS_DMA_MODE(DMA_InitStruct->DMA_Mode));
  assert_param(IS_DMA_PRIORITY(DMA_InitStruct->DMA_Priority));
  assert_param(IS_DMA_M2M_STATE(DMA_InitStruct->DMA_M2M));

  // Masked so that a bad value can only reach the configuration bits.
  const uint32_t config = DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_PeripheralInc |
                          DMA_InitStruct->DMA_MemoryInc | DMA_InitStruct->DMA_PeripheralDataSize |
                          DMA_InitStruct->DMA_MemoryDataSize | DMA_InitStruct->DMA_Priority |
                          DMA_InitStruct->DMA_M2M;
  DMAy_Channelx->CCR = (DMAy_Channelx->CCR & ~kCcrConfig) | (config & kCcrConfig);
  // The hardware counter has 16 bits, so 0x10000 would be stored as 0, and a count of 0 transfers
  // nothing.
  DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize & kCountMask;
  DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
  DMAy_Channelx->CMAR = DMA_InitStruct->DMA_MemoryBaseAddr;
}
#pragma GCC diagnostic pop

// Fills all the fields DMA_Init reads, so a caller need only change what differs. The zero
// addresses and count are placeholders: without a real count the channel moves nothing.
void DMA_StructInit(DMA_InitTypeDef *DMA_InitStruct) {
  DMA_InitStruct->DMA_PeripheralBaseAddr = 0u;
  DMA_InitStruct->DMA_MemoryBaseAddr = 0u;
  DMA_InitStruct->DMA_DIR = DMA_DIR_PeripheralSRC;
  DMA_InitStruct->DMA_BufferSize = 0u;
  DMA_InitStruct->DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  DMA_InitStruct->DMA_MemoryInc = DMA_MemoryInc_Disable;
  DMA_InitStruct->DMA_PeripheralDataSize = DMA_PeripheralDataSize_Byte;
  DMA_InitStruct->DMA_MemoryDataSize = DMA_MemoryDataSize_Byte;
  DMA_InitStruct->DMA_Mode = DMA_Mode_Normal;
  DMA_InitStruct->DMA_Priority = DMA_Priority_Low;
  DMA_InitStruct->DMA_M2M = DMA_M2M_Disable;
}

// Enabling starts from the count and addresses already in the channel registers, so set those up
// first. Disabling leaves them in place.
void DMA_Cmd(DMA_Channel_TypeDef *DMAy_Channelx, FunctionalState NewState) {
  assert_param(IS_DMA_ALL_PERIPH(DMAy_Channelx));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  if (NewState != DISABLE) {
    DMAy_Channelx->CCR |= kCcrEn;
  } else {
    DMAy_Channelx->CCR &= ~kCcrEn;
  }
}

// Changes only the interrupt enables named; the ISR flags are untouched, so one that is already
// set can raise an interrupt as soon as its enable goes on.
void DMA_ITConfig(DMA_Channel_TypeDef *DMAy_Channelx, uint32_t DMA_IT, FunctionalState NewState) {
  assert_param(IS_DMA_ALL_PERIPH(DMAy_Channelx));
  assert_param(IS_DMA_CONFIG_IT(DMA_IT));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  const uint32_t bits = DMA_IT & kCcrInterrupts;
  if (NewState != DISABLE) {
    DMAy_Channelx->CCR |= bits;
  } else {
    DMAy_Channelx->CCR &= ~bits;
  }
}

// Reloads the count for another run, with the channel off. In normal mode the count stays at 0
// after a transfer, so each repeat needs disable, reload, enable.
void DMA_SetCurrDataCounter(DMA_Channel_TypeDef *DMAy_Channelx, uint16_t DataNumber) {
  assert_param(IS_DMA_ALL_PERIPH(DMAy_Channelx));
  DMAy_Channelx->CNDTR = DataNumber;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
FW_INLINE_AT_CALLERS uint16_t DMA_GetCurrDataCounter(DMA_Channel_TypeDef *DMAy_Channelx) {
  assert_param(IS_DMA_ALL_PERIPH(DMAy_Channelx));
  // The hardware counts down, in data items rather than bytes: a 64-item transfer that reads 14
  // here has moved 50.
  return static_cast<uint16_t>(DMAy_Channelx->CNDTR & kCountMask);
}
#pragma GCC diagnostic pop

FlagStatus DMA_GetFlagStatus(uint32_t DMAy_FLAG) {
  assert_param(IS_DMA_GET_IT(DMAy_FLAG));
  // With several flags in the argument, one being set is enough for SET.
  return (DMA1->ISR & DMAy_FLAG) != 0u ? SET : RESET;
}

// IFCR bits clear the ISR bits at the same places; writing 0 has no effect.
void DMA_ClearFlag(uint32_t DMAy_FLAG) {
  assert_param(IS_DMA_CLEAR_IT(DMAy_FLAG));
  DMA1->IFCR = DMAy_FLAG & DMA1_ALL_FLAGS;
}

// Reads the raw flag, as DMA_GetFlagStatus does, without looking at the enables in CCR; a SET
// result doesn't prove that this source raised the interrupt.
ITStatus DMA_GetITStatus(uint32_t DMAy_IT) {
  assert_param(IS_DMA_GET_IT(DMAy_IT));
  return (DMA1->ISR & DMAy_IT) != 0u ? SET : RESET;
}

void DMA_ClearITPendingBit(uint32_t DMAy_IT) {
  assert_param(IS_DMA_CLEAR_IT(DMAy_IT));
  // A plain write suffices, since zeros have no effect; OR-ing in old flags could clear events not
  // yet handled.
  DMA1->IFCR = DMAy_IT & DMA1_ALL_FLAGS;
}
