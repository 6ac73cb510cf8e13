// USART: reset, frame format and baud rate, enables, data and status flags.
#include "stm32f10x_usart.h"

#include "stm32f10x_rcc.h"

namespace {

inline constexpr uint32_t kCr1Ue = 1u << 13;
// Odd parity sets both the parity-enable and the selection bit, so the mask covers every parity
// choice. The USART enable bit is excluded.
inline constexpr uint32_t kCr1Config =
    USART_WordLength_9b | USART_Parity_Odd | USART_Mode_Rx | USART_Mode_Tx;
inline constexpr uint32_t kCr2Stop = USART_StopBits_1_5;
inline constexpr uint32_t kCr3FlowControl = USART_HardwareFlowControl_RTS_CTS;
inline constexpr uint32_t kDataMask = 0x01FFu;

// SR flags that a write of 0 clears; writing 1 leaves a flag as it is.
inline constexpr uint16_t kWritableFlags = USART_FLAG_CTS | USART_FLAG_LBD | USART_FLAG_TC | USART_FLAG_RXNE;

void SetBits(volatile uint32_t &reg, uint32_t bits, FunctionalState state) {
  if (state != DISABLE) {
    reg |= bits;
  } else {
    reg &= ~bits;
  }
}

// Decodes a packed interrupt code: bits 5 to 7 pick the control register, bits 0 to 4 the enable
// bit in it, and the high byte the SR flag. For 0x0525 that is CR1, bit 5 and SR bit 5.
volatile uint32_t &ControlRegister(USART_TypeDef *USARTx, uint16_t USART_IT) {
  switch ((USART_IT >> 5) & 0x7u) {
    case 1:
      return USARTx->CR1;
    case 2:
      return USARTx->CR2;
    // Register numbers other than 1 and 2 end up here, which is why callers validate the code
    // first.
    default:
      return USARTx->CR3;
  }
}

}  // namespace

// Pulses the reset line in RCC, which returns the registers to their reset values. USART1 hangs on
// APB2 and the other two on APB1; another pointer does nothing.
void USART_DeInit(USART_TypeDef *USARTx) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  if (USARTx == USART1) {
    RCC_APB2PeriphResetCmd(RCC_APB2Periph_USART1, ENABLE);
    RCC_APB2PeriphResetCmd(RCC_APB2Periph_USART1, DISABLE);
  } else if (USARTx == USART2) {
    RCC_APB1PeriphResetCmd(RCC_APB1Periph_USART2, ENABLE);
    RCC_APB1PeriphResetCmd(RCC_APB1Periph_USART2, DISABLE);
  } else if (USARTx == USART3) {
    RCC_APB1PeriphResetCmd(RCC_APB1Periph_USART3, ENABLE);
    RCC_APB1PeriphResetCmd(RCC_APB1Periph_USART3, DISABLE);
  }
}

// Sets the frame format and baud rate but doesn't switch the USART on; USART_Cmd does that. The
// peripheral's clock must already be running.
void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_BAUDRATE(USART_InitStruct->USART_BaudRate));
  assert_param(IS_USART_WORD_LENGTH(USART_InitStruct->USART_WordLength));
  assert_param(IS_USART_STOPBITS(USART_InitStruct->USART_StopBits));
  assert_param(IS_USART_PARITY(USART_InitStruct->USART_Parity));
  assert_param(IS_USART_MODE(USART_InitStruct->USART_Mode));
  assert_param(IS_USART_HARDWARE_FLOW_CONTROL(USART_InitStruct->USART_HardwareFlowControl));

  // Masked so that a bad value can only reach its own field.
  USARTx->CR2 = (USARTx->CR2 & ~kCr2Stop) | (USART_InitStruct->USART_StopBits & kCr2Stop);
  const uint32_t cr1 =
      USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode;
  // The word length includes the parity bit, so eight data bits plus parity need the 9-bit
  // setting.
  USARTx->CR1 = (USARTx->CR1 & ~kCr1Config) | (cr1 & kCr1Config);
  USARTx->CR3 = (USARTx->CR3 & ~kCr3FlowControl) | (USART_InitStruct->USART_HardwareFlowControl & kCr3FlowControl);

  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  // The divider is worked out from the bus clock as it is now; if that clock changes later, the
  // baud rate shifts until this runs again.
  const uint32_t pclk = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  USARTx->BRR = USART_BaudRateRegister(pclk, USART_InitStruct->USART_BaudRate);
}

// Fills every field USART_Init reads with 9600 baud, 8 data bits, no parity and 1 stop bit, both
// directions on. No register is touched.
void USART_StructInit(USART_InitTypeDef *USART_InitStruct) {
  USART_InitStruct->USART_BaudRate = 9600u;
  USART_InitStruct->USART_WordLength = USART_WordLength_8b;
  USART_InitStruct->USART_StopBits = USART_StopBits_1;
  USART_InitStruct->USART_Parity = USART_Parity_No;
  USART_InitStruct->USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_InitStruct->USART_HardwareFlowControl = USART_HardwareFlowControl_None;
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  SetBits(USARTx->CR1, kCr1Ue, NewState);
}

void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_CONFIG_IT(USART_IT));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  if (!IS_USART_CONFIG_IT(USART_IT)) {
    return;  // an unknown code must not set an arbitrary control bit
  }
  // An enable whose flag is already set raises its interrupt at once, so clear stale flags
  // beforehand.
  SetBits(ControlRegister(USARTx, USART_IT), 1u << (USART_IT & 0x1Fu), NewState);
}

void USART_DMACmd(USART_TypeDef *USARTx, uint16_t USART_DMAReq, FunctionalState NewState) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_DMAREQ(USART_DMAReq));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  // Both directions may be combined in one call; the mask keeps other CR3 bits out of reach.
  SetBits(USARTx->CR3, USART_DMAReq & (USART_DMAReq_Rx | USART_DMAReq_Tx), NewState);
}

// Doesn't wait for room: the caller must see the transmit register empty first, or the previous
// character may be overwritten.
void USART_SendData(USART_TypeDef *USARTx, uint16_t Data) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_DATA(Data));
  USARTx->DR = Data & kDataMask;
}

uint16_t USART_ReceiveData(USART_TypeDef *USARTx) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  // Reading DR also clears the receive flag, so each character can be fetched only once. With
  // parity on, the top received bit is the parity bit.
  return static_cast<uint16_t>(USARTx->DR & kDataMask);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_FLAG(USART_FLAG));
  // Ignores the interrupt enables, which suits polling; USART_GetITStatus checks both.
  return (USARTx->SR & USART_FLAG) != 0u ? SET : RESET;
}

void USART_ClearFlag(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_CLEAR_FLAG(USART_FLAG));
  // Clearing 0x0040 writes 0xFFBF. Flags outside the writable set, such as overrun, are masked
  // away, so asking for one writes all ones and changes nothing; reading SR and then DR clears
  // those.
  USARTx->SR = static_cast<uint16_t>(~(USART_FLAG & kWritableFlags));
}

ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_GET_IT(USART_IT));
  if (!IS_USART_GET_IT(USART_IT)) {
    return RESET;
  }
  // Both halves come from the same code: the low bits find the enable, the high byte the flag. A
  // flag raised while its interrupt is disabled returns RESET.
  const bool enabled = (ControlRegister(USARTx, USART_IT) & (1u << (USART_IT & 0x1Fu))) != 0u;
  const bool flagged = (USARTx->SR & (1u << (USART_IT >> 8))) != 0u;
  return enabled && flagged ? SET : RESET;
}

void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT) {
  assert_param(IS_USART_123_PERIPH(USARTx));
  assert_param(IS_USART_GET_IT(USART_IT));
  // For 0x0525 the high byte is 5, so the flag is 0x0020 and SR receives 0xFFDF.
  const uint32_t flag = 1u << ((USART_IT >> 8) & 0xFu);
  USARTx->SR = static_cast<uint16_t>(~(flag & kWritableFlags));
}
