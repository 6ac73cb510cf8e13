// NVIC configuration calls of the peripheral library.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

struct NVIC_InitTypeDef {
  uint8_t NVIC_IRQChannel;                    // IRQn_Type value, 0..59
  uint8_t NVIC_IRQChannelPreemptionPriority;  // within the grouping's pre-emption bits
  uint8_t NVIC_IRQChannelSubPriority;         // within the grouping's sub-priority bits
  FunctionalState NVIC_IRQChannelCmd;
};

// AIRCR.PRIGROUP values: NVIC_PriorityGroup_N gives N bits of pre-emption priority.
inline constexpr uint32_t NVIC_PriorityGroup_0 = 0x700u;
inline constexpr uint32_t NVIC_PriorityGroup_1 = 0x600u;
inline constexpr uint32_t NVIC_PriorityGroup_2 = 0x500u;
inline constexpr uint32_t NVIC_PriorityGroup_3 = 0x400u;
inline constexpr uint32_t NVIC_PriorityGroup_4 = 0x300u;

#define IS_NVIC_PRIORITY_GROUP(GROUP)                                                             \
  (((GROUP) == NVIC_PriorityGroup_0) || ((GROUP) == NVIC_PriorityGroup_1) ||                      \
   ((GROUP) == NVIC_PriorityGroup_2) || ((GROUP) == NVIC_PriorityGroup_3) ||                      \
   ((GROUP) == NVIC_PriorityGroup_4))
#define IS_NVIC_PREEMPTION_PRIORITY(PRIORITY) ((PRIORITY) < 0x10u)
#define IS_NVIC_SUB_PRIORITY(PRIORITY) ((PRIORITY) < 0x10u)
#define IS_NVIC_IRQ_CHANNEL(CHANNEL) ((CHANNEL) < kDeviceIrqCount)

inline constexpr uint32_t NVIC_VectTab_FLASH = FLASH_BASE;
inline constexpr uint32_t NVIC_VectTab_RAM = SRAM_BASE;

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct);
void NVIC_SetVectorTable(uint32_t NVIC_VectTab, uint32_t Offset);
}  // extern "C"
