// CAN port. The controller is the only state: three transmit mailboxes and
// the three-deep receive FIFO 0, which the receive interrupt and the poll
// below both read.
#include "can.h"

#include "board.h"
#include "misc.h"
#include "stm32f10x.h"
#include "stm32f10x_can.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

namespace {

// Status reads before a send gives up; the frame then stays queued.
inline constexpr uint16_t kSendStatusPolls = 0xFFF;

// The pin remap writes through AFIO, whose clock DisableJTAG has switched on.
void CanGpioInit() {
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_CAN1, ENABLE);
  GPIO_PinRemapConfig(GPIO_Remap1_CAN1, ENABLE);

  // The remap puts both pins on port B, whose clock is switched on above.
  static_assert(board::kCanTx.port == GPIOB_BASE && board::kCanRx.port == GPIOB_BASE);
  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = board::kCanTx.mask;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(GPIOB, &GPIO_InitStructure);
  GPIO_InitStructure.GPIO_Pin = board::kCanRx.mask;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPU;
  GPIO_Init(GPIOB, &GPIO_InitStructure);
}

// 18-quantum bit (sync + 9 + 8), sample point at 10/18, one try per frame.
// The prescaler comes from the APB1 clock; a rate it cannot make exactly
// (a clock that fell back to the internal oscillator, say) leaves the
// controller in its reset state, asleep and off the bus, rather than on
// the bus at a wrong rate: sends then report failure and nothing arrives.
void CanBaseConfig(uint32_t Baud) {
  CAN_InitTypeDef CAN_InitStructure;
  CAN_InitStructure.CAN_TTCM = DISABLE;
  CAN_InitStructure.CAN_ABOM = DISABLE;
  CAN_InitStructure.CAN_AWUM = DISABLE;
  CAN_InitStructure.CAN_NART = ENABLE;
  CAN_InitStructure.CAN_RFLM = DISABLE;
  CAN_InitStructure.CAN_TXFP = DISABLE;
  CAN_InitStructure.CAN_Mode = CAN_Mode_Normal;
  CAN_InitStructure.CAN_SJW = CAN_SJW_1tq;
  CAN_InitStructure.CAN_BS1 = CAN_BS1_9tq;
  CAN_InitStructure.CAN_BS2 = CAN_BS2_8tq;

  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const uint32_t quanta = 1u + (CAN_InitStructure.CAN_BS1 + 1u) + (CAN_InitStructure.CAN_BS2 + 1u);
  const uint16_t prescaler = can_port::PrescalerFor(clocks.PCLK1_Frequency, Baud, quanta);
  if (prescaler == 0u) {
    return;
  }
  CAN_InitStructure.CAN_Prescaler = prescaler;
  CAN_Init(CAN1, &CAN_InitStructure);  // a failed handshake leaves nothing to do
}

// Bank 0, 32-bit mask of all zeros: every frame, standard or extended, data
// or remote, goes to FIFO 0.
void CanFilerConfig() {
  CAN_FilterInitTypeDef CAN_FilterInitStructure;
  CAN_FilterInitStructure.CAN_FilterNumber = 0;
  CAN_FilterInitStructure.CAN_FilterMode = CAN_FilterMode_IdMask;
  CAN_FilterInitStructure.CAN_FilterScale = CAN_FilterScale_32bit;
  CAN_FilterInitStructure.CAN_FilterIdHigh = 0;
  CAN_FilterInitStructure.CAN_FilterIdLow = 0;
  CAN_FilterInitStructure.CAN_FilterMaskIdHigh = 0;
  CAN_FilterInitStructure.CAN_FilterMaskIdLow = 0;
  CAN_FilterInitStructure.CAN_FilterFIFOAssignment = CAN_Filter_FIFO0;
  CAN_FilterInitStructure.CAN_FilterActivation = ENABLE;
  CAN_FilterInit(&CAN_FilterInitStructure);
}

}  // namespace

extern "C" {

void CAN1_Init(void) {
  CanGpioInit();
  CanBaseConfig(CAN1_BAUD_RATE);
#if CAN_RX0_INT_ENABLE
  CanNvicConfig();
#endif
  CanFilerConfig();
}

void CanNvicConfig(void) {
  NVIC_InitTypeDef NVIC_InitStructure;
  NVIC_InitStructure.NVIC_IRQChannel = board::kCanRx0Irq.irq;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = board::kCanRx0Irq.preemption;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);
  CAN_ITConfig(CAN1, CAN_IT_FMP0, ENABLE);
}

uint8_t Can_Send_Msg(uint32_t ID, uint8_t *DataBuf, uint8_t DataLen) {
  CanTxMsg TxMessage{};
  TxMessage.StdId = ID;
  TxMessage.ExtId = ID;
  TxMessage.IDE = CAN_Id_Standard;
  TxMessage.RTR = CAN_RTR_Data;
  TxMessage.DLC = can_port::DataBytes(DataLen);
  if (DataBuf == nullptr && TxMessage.DLC != 0u) {
    return 1;
  }
  for (uint8_t i = 0; i < TxMessage.DLC; ++i) {
    TxMessage.Data[i] = DataBuf[i];
  }

  const uint8_t mbox = CAN_Transmit(CAN1, &TxMessage);
  if (mbox == CAN_TxStatus_NoMailBox) {
    return 1;
  }
  // A count of reads, not a time. Giving up does not abort the request.
  for (uint16_t i = 0; i < kSendStatusPolls; ++i) {
    const uint8_t ret = CAN_TransmitStatus(CAN1, mbox);
    if (ret == CAN_TxStatus_Failed) {
      return 1;
    }
    if (ret == CAN_TxStatus_Ok) {
      return 0;
    }
  }
  return 1;
}

uint8_t Can_Receive_Msg(uint32_t *pId, uint8_t *DataBuf) {
  CanRxMsg RxMessage{};
  if (pId == nullptr || DataBuf == nullptr || CAN_MessagePending(CAN1, CAN_FIFO0) == 0u) {
    return 0;
  }
  CAN_Receive(CAN1, CAN_FIFO0, &RxMessage);
  *pId = RxMessage.StdId;  // stays 0 for an extended identifier
  const uint8_t len = can_port::DataBytes(RxMessage.DLC);
  for (uint8_t i = 0; i < len; ++i) {
    DataBuf[i] = RxMessage.Data[i];
  }
  return len;
}

}  // extern "C"
