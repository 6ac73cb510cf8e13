// Digital-to-analog converter calls of the peripheral library.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

struct DAC_InitTypeDef {
  uint32_t DAC_Trigger;                       // TEN and TSEL bits of the channel
  uint32_t DAC_WaveGeneration;                // WAVE bits
  uint32_t DAC_LFSRUnmask_TriangleAmplitude;  // MAMP bits
  uint32_t DAC_OutputBuffer;                  // BOFF bit
};

// Values are the channel-1 bit fields of DAC_CR; channel 2 sits 16 bits up.
inline constexpr uint32_t DAC_Trigger_None = 0x00000000u;  // data reaches the output with no trigger
inline constexpr uint32_t DAC_Trigger_T6_TRGO = 0x00000004u;
inline constexpr uint32_t DAC_Trigger_T8_TRGO = 0x0000000Cu;
inline constexpr uint32_t DAC_Trigger_T7_TRGO = 0x00000014u;
inline constexpr uint32_t DAC_Trigger_T5_TRGO = 0x0000001Cu;
inline constexpr uint32_t DAC_Trigger_T2_TRGO = 0x00000024u;
inline constexpr uint32_t DAC_Trigger_T4_TRGO = 0x0000002Cu;
inline constexpr uint32_t DAC_Trigger_Ext_IT9 = 0x00000034u;
inline constexpr uint32_t DAC_Trigger_Software = 0x0000003Cu;

inline constexpr uint32_t DAC_WaveGeneration_None = 0x00000000u;
inline constexpr uint32_t DAC_WaveGeneration_Noise = 0x00000040u;
inline constexpr uint32_t DAC_WaveGeneration_Triangle = 0x00000080u;

inline constexpr uint32_t DAC_LFSRUnmask_Bit0 = 0x00000000u;
inline constexpr uint32_t DAC_TriangleAmplitude_4095 = 0x00000B00u;

inline constexpr uint32_t DAC_OutputBuffer_Enable = 0x00000000u;
inline constexpr uint32_t DAC_OutputBuffer_Disable = 0x00000002u;

inline constexpr uint32_t DAC_Channel_1 = 0x00000000u;  // bit offset of the channel's fields
inline constexpr uint32_t DAC_Channel_2 = 0x00000010u;

// Offsets from DHR12R1 of the channel's holding registers.
inline constexpr uint32_t DAC_Align_12b_R = 0x00000000u;
inline constexpr uint32_t DAC_Align_12b_L = 0x00000004u;
inline constexpr uint32_t DAC_Align_8b_R = 0x00000008u;

#define IS_DAC_TRIGGER(T)                                                                  \
  (((T) == DAC_Trigger_None) || ((T) == DAC_Trigger_T6_TRGO) || ((T) == DAC_Trigger_T8_TRGO) || \
   ((T) == DAC_Trigger_T7_TRGO) || ((T) == DAC_Trigger_T5_TRGO) || ((T) == DAC_Trigger_T2_TRGO) || \
   ((T) == DAC_Trigger_T4_TRGO) || ((T) == DAC_Trigger_Ext_IT9) || ((T) == DAC_Trigger_Software))
#define IS_DAC_GENERATE_WAVE(W) \
  (((W) == DAC_WaveGeneration_None) || ((W) == DAC_WaveGeneration_Noise) || ((W) == DAC_WaveGeneration_Triangle))
#define IS_DAC_LFSR_UNMASK_TRIANGLE_AMPLITUDE(A) ((((A) & ~0x00000F00u) == 0u) && ((A) <= DAC_TriangleAmplitude_4095))
#define IS_DAC_OUTPUT_BUFFER_STATE(S) (((S) == DAC_OutputBuffer_Enable) || ((S) == DAC_OutputBuffer_Disable))
#define IS_DAC_CHANNEL(C) (((C) == DAC_Channel_1) || ((C) == DAC_Channel_2))
#define IS_DAC_ALIGN(A) (((A) == DAC_Align_12b_R) || ((A) == DAC_Align_12b_L) || ((A) == DAC_Align_8b_R))
// The data must fit the chosen alignment's register field.
#define IS_DAC_DATA(A, D)                                                         \
  (((A) == DAC_Align_12b_R)   ? ((D) <= 0x0FFFu)                                  \
   : ((A) == DAC_Align_12b_L) ? ((((D) & 0x000Fu) == 0u))                         \
                              : ((D) <= 0x00FFu))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
void DAC_Init(uint32_t DAC_Channel, const DAC_InitTypeDef *DAC_InitStruct);
void DAC_Cmd(uint32_t DAC_Channel, FunctionalState NewState);
void DAC_SetChannel1Data(uint32_t DAC_Align, uint16_t Data);
}  // extern "C"
