// DAC voltage output on channel 1 (PA4).
#include "voltout.h"

namespace {
inline constexpr uint16_t kMaxCode = 0x0FFFu;  // 12-bit right-aligned data
}

extern "C" void DACx_Init(void) {
  GPIO_InitTypeDef GPIO_InitStructure;
  DAC_InitTypeDef DAC_InitType;

  DAC_APBxClock_FUN(DAC_CLK, ENABLE);
  DAC_GPIO_APBxClock_FUN(DAC_GPIO_CLK, ENABLE);

  GPIO_InitStructure.GPIO_Pin = DAC_PIN;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AIN;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(DAC_PORT, &GPIO_InitStructure);

  DAC_InitType.DAC_Trigger = DAC_Trigger_None;
  DAC_InitType.DAC_WaveGeneration = DAC_WaveGeneration_None;
  DAC_InitType.DAC_LFSRUnmask_TriangleAmplitude = DAC_LFSRUnmask_Bit0;
  DAC_InitType.DAC_OutputBuffer = DAC_OutputBuffer_Disable;
  DAC_Init(DAC_CHANNEL, &DAC_InitType);

  DAC_Cmd(DAC_CHANNEL, ENABLE);
  DAC_SetChannel1Data(DAC_Align_12b_R, 0);
}

extern "C" void DACx_VolSet(uint16_t Vol) {
  float temp = Vol;
  temp = temp / 1000;
  // Single-precision product, double-precision quotient, rounded to single.
  temp = static_cast<float>(static_cast<double>(temp * 4096) / 3.3);
  // From 3300 mV the code would leave the 12-bit range: hold the top code.
  const auto code = static_cast<uint32_t>(temp);
  DAC_SetChannel1Data(DAC_Align_12b_R, code > kMaxCode ? kMaxCode : static_cast<uint16_t>(code));
}
