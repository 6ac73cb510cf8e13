// USART calls of the peripheral library: set-up, enables, data and status.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

struct USART_InitTypeDef {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
};

// The set-up values are the register bits they stand for.
inline constexpr uint16_t USART_WordLength_8b = 0x0000u;  // CR1.M
inline constexpr uint16_t USART_WordLength_9b = 0x1000u;

inline constexpr uint16_t USART_StopBits_1 = 0x0000u;  // CR2.STOP
inline constexpr uint16_t USART_StopBits_0_5 = 0x1000u;
inline constexpr uint16_t USART_StopBits_2 = 0x2000u;
inline constexpr uint16_t USART_StopBits_1_5 = 0x3000u;

inline constexpr uint16_t USART_Parity_No = 0x0000u;  // CR1.PCE, CR1.PS
inline constexpr uint16_t USART_Parity_Even = 0x0400u;
inline constexpr uint16_t USART_Parity_Odd = 0x0600u;

inline constexpr uint16_t USART_Mode_Rx = 0x0004u;  // CR1.RE
inline constexpr uint16_t USART_Mode_Tx = 0x0008u;  // CR1.TE

inline constexpr uint16_t USART_HardwareFlowControl_None = 0x0000u;  // CR3.RTSE, CR3.CTSE
inline constexpr uint16_t USART_HardwareFlowControl_RTS = 0x0100u;
inline constexpr uint16_t USART_HardwareFlowControl_CTS = 0x0200u;
inline constexpr uint16_t USART_HardwareFlowControl_RTS_CTS = 0x0300u;

inline constexpr uint16_t USART_DMAReq_Rx = 0x0040u;  // CR3.DMAR
inline constexpr uint16_t USART_DMAReq_Tx = 0x0080u;  // CR3.DMAT

// SR bits.
inline constexpr uint16_t USART_FLAG_PE = 0x0001u;
inline constexpr uint16_t USART_FLAG_FE = 0x0002u;
inline constexpr uint16_t USART_FLAG_NE = 0x0004u;
inline constexpr uint16_t USART_FLAG_ORE = 0x0008u;
inline constexpr uint16_t USART_FLAG_IDLE = 0x0010u;
inline constexpr uint16_t USART_FLAG_RXNE = 0x0020u;
inline constexpr uint16_t USART_FLAG_TC = 0x0040u;
inline constexpr uint16_t USART_FLAG_TXE = 0x0080u;
inline constexpr uint16_t USART_FLAG_LBD = 0x0100u;
inline constexpr uint16_t USART_FLAG_CTS = 0x0200u;

// Interrupt codes: bits 15:8 the SR flag's bit number, bits 7:5 the control
// register holding the enable bit (1 = CR1, 2 = CR2, 3 = CR3), bits 4:0 its
// bit number. The error interrupts share CR3.EIE.
inline constexpr uint16_t USART_IT_PE = 0x0028u;
inline constexpr uint16_t USART_IT_TXE = 0x0727u;
inline constexpr uint16_t USART_IT_TC = 0x0626u;
inline constexpr uint16_t USART_IT_RXNE = 0x0525u;
inline constexpr uint16_t USART_IT_IDLE = 0x0424u;
inline constexpr uint16_t USART_IT_LBD = 0x0846u;
inline constexpr uint16_t USART_IT_CTS = 0x096Au;
inline constexpr uint16_t USART_IT_ORE = 0x0360u;
inline constexpr uint16_t USART_IT_NE = 0x0260u;
inline constexpr uint16_t USART_IT_FE = 0x0160u;

// Largest rate the checks accept: a 72 MHz bus clock divided by 16.
inline constexpr uint32_t USART_MAX_BAUD_RATE = 4500000u;

// USART1 on APB2; USART2 and USART3 0x400 apart on APB1. A port's driver
// checks its USART in every call: one test, with no arguments but the block.
namespace stdperiph_check {
[[gnu::always_inline]] constexpr bool IsUsart123(uint32_t address) {
  return address == USART1_BASE || IsBlockIn(address, USART2_BASE, 0x400u, 2u);
}
}  // namespace stdperiph_check
#define IS_USART_123_PERIPH(P) (stdperiph_check::Block<stdperiph_check::IsUsart123>(P))
#define IS_USART_BAUDRATE(RATE) (((RATE) > 0u) && ((RATE) <= USART_MAX_BAUD_RATE))
#define IS_USART_WORD_LENGTH(LEN) (((LEN) == USART_WordLength_8b) || ((LEN) == USART_WordLength_9b))
#define IS_USART_STOPBITS(STOP)                                                 \
  (((STOP) == USART_StopBits_1) || ((STOP) == USART_StopBits_0_5) ||           \
   ((STOP) == USART_StopBits_2) || ((STOP) == USART_StopBits_1_5))
#define IS_USART_PARITY(P) (((P) == USART_Parity_No) || ((P) == USART_Parity_Even) || ((P) == USART_Parity_Odd))
#define IS_USART_MODE(MODE) ((((MODE) & ~(USART_Mode_Rx | USART_Mode_Tx)) == 0u) && ((MODE) != 0u))
#define IS_USART_HARDWARE_FLOW_CONTROL(FC)                                                \
  (((FC) == USART_HardwareFlowControl_None) || ((FC) == USART_HardwareFlowControl_RTS) || \
   ((FC) == USART_HardwareFlowControl_CTS) || ((FC) == USART_HardwareFlowControl_RTS_CTS))
#define IS_USART_DMAREQ(REQ) ((((REQ) & ~(USART_DMAReq_Rx | USART_DMAReq_Tx)) == 0u) && ((REQ) != 0u))
inline constexpr uint16_t kUsartInterrupts[] = {
    USART_IT_PE,  USART_IT_TXE, USART_IT_TC,  USART_IT_RXNE, USART_IT_IDLE,
    USART_IT_LBD, USART_IT_CTS, USART_IT_ORE, USART_IT_NE,   USART_IT_FE,
};
#define IS_USART_CONFIG_IT(IT) (stdperiph_check::OneOf((IT), kUsartInterrupts))
#define IS_USART_GET_IT(IT) IS_USART_CONFIG_IT(IT)
#define IS_USART_FLAG(FLAG) ((((FLAG) & ~0x03FFu) == 0u) && ((FLAG) != 0u))
#define IS_USART_CLEAR_FLAG(FLAG) \
  ((((FLAG) & ~(USART_FLAG_CTS | USART_FLAG_LBD | USART_FLAG_TC | USART_FLAG_RXNE)) == 0u) && ((FLAG) != 0u))
#define IS_USART_DATA(DATA) ((DATA) <= 0x01FFu)

// BRR for 16x oversampling: the bus clock over the baud rate in sixteenths of
// a bit, rounded to nearest. Out-of-range rates give the nearest divider the
// register can hold; a rate of 0 gives the slowest.
constexpr uint16_t USART_BaudRateRegister(uint32_t pclk, uint32_t baud) {
  constexpr uint32_t kSlowest = 0xFFFFu;
  constexpr uint32_t kFastest = 0x0010u;  // USARTDIV 1.0
  if (baud == 0u) {
    return static_cast<uint16_t>(kSlowest);
  }
  // round(pclk / baud) as floor((pclk + baud / 2) / baud), in 32 bits: with
  // pclk = q * baud + r, the rounding adds one exactly when r + baud / 2
  // reaches baud. The core divides 32 bits in hardware; 64 bits would pull
  // in the run-time library's long division.
  const uint32_t q = pclk / baud;
  const uint32_t r = pclk - q * baud;
  const uint32_t div = q + (r >= baud - baud / 2u ? 1u : 0u);
  return static_cast<uint16_t>(div > kSlowest ? kSlowest : (div < kFastest ? kFastest : div));
}

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
// Resets the peripheral through its RCC reset bit.
void USART_DeInit(USART_TypeDef *USARTx);
// Frame format, mode and flow control; BRR from the port's bus clock (PCLK2 for USART1, else PCLK1).
void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct);
void USART_StructInit(USART_InitTypeDef *USART_InitStruct);
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState);
void USART_DMACmd(USART_TypeDef *USARTx, uint16_t USART_DMAReq, FunctionalState NewState);
void USART_SendData(USART_TypeDef *USARTx, uint16_t Data);
uint16_t USART_ReceiveData(USART_TypeDef *USARTx);
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG);
// Only CTS, LBD, TC and RXNE clear by writing; the others clear by a status read then a data read.
void USART_ClearFlag(USART_TypeDef *USARTx, uint16_t USART_FLAG);
// SET when the interrupt's flag is raised and the interrupt is enabled.
ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT);
void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT);
}  // extern "C"
