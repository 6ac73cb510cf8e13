// Digital-to-analog converter: channel set-up, enable and data holding registers.
#include "stm32f10x_dac.h"

namespace {
inline constexpr uint32_t kCrEnable = 1u << 0;
inline constexpr uint32_t kCrConfigMask = 0x0FFEu;  // BOFF, TEN, TSEL, WAVE, MAMP, DMAEN
inline constexpr uint32_t kDhr12r1Offset = 0x08u;
}  // namespace

// Rewrites the trigger, wave, amplitude and buffer bits of one channel. The enable bit lies
// outside the mask and the other channel's half of CR is written back as read, so DAC_Cmd still
// decides whether the output runs.
void DAC_Init(uint32_t DAC_Channel, const DAC_InitTypeDef *DAC_InitStruct) {
  assert_param(IS_DAC_CHANNEL(DAC_Channel));
  assert_param(IS_DAC_TRIGGER(DAC_InitStruct->DAC_Trigger));
  assert_param(IS_DAC_GENERATE_WAVE(DAC_InitStruct->DAC_WaveGeneration));
  assert_param(IS_DAC_LFSR_UNMASK_TRIANGLE_AMPLITUDE(DAC_InitStruct->DAC_LFSRUnmask_TriangleAmplitude));
  assert_param(IS_DAC_OUTPUT_BUFFER_STATE(DAC_InitStruct->DAC_OutputBuffer));

  // Channel 1 gives 0 and channel 2 gives 16, the distance between the two channels' fields in CR.
  const uint32_t shift = DAC_Channel & DAC_Channel_2;
  const uint32_t config = (DAC_InitStruct->DAC_Trigger | DAC_InitStruct->DAC_WaveGeneration |
                           DAC_InitStruct->DAC_LFSRUnmask_TriangleAmplitude | DAC_InitStruct->DAC_OutputBuffer) &
                          kCrConfigMask;
  DAC->CR = (DAC->CR & ~(kCrConfigMask << shift)) | (config << shift);
}

void DAC_Cmd(uint32_t DAC_Channel, FunctionalState NewState) {
  assert_param(IS_DAC_CHANNEL(DAC_Channel));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  const uint32_t bit = kCrEnable << (DAC_Channel & DAC_Channel_2);
  if (NewState != DISABLE) {
    DAC->CR |= bit;
  } else {
    DAC->CR &= ~bit;
  }
}

void DAC_SetChannel1Data(uint32_t DAC_Align, uint16_t Data) {
  assert_param(IS_DAC_ALIGN(DAC_Align));
  assert_param(IS_DAC_DATA(DAC_Align, Data));
  // The alignment code doubles as a register offset: 12-bit right gives 0x08, 12-bit left 0x0C and
  // 8-bit right 0x10. Masking keeps the write within these holding registers.
  const uint32_t offset = kDhr12r1Offset + (DAC_Align & (DAC_Align_12b_L | DAC_Align_8b_R));
  *reinterpret_cast<volatile uint32_t *>(DAC_BASE + offset) = Data;
}
