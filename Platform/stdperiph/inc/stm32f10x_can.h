// bxCAN calls of the peripheral library: initialisation, acceptance filters,
// transmit mailboxes and the receive FIFOs.
#pragma once

#include <cstdint>

#include "stm32f10x.h"
#include "stm32f10x_conf.h"

struct CAN_InitTypeDef {
  uint16_t CAN_Prescaler;  // 1..1024 bus clocks per time quantum
  uint8_t CAN_Mode;        // CAN_Mode_*
  uint8_t CAN_SJW;         // CAN_SJW_*
  uint8_t CAN_BS1;         // CAN_BS1_*: quanta before the sample point, after the sync quantum
  uint8_t CAN_BS2;         // CAN_BS2_*: quanta after the sample point
  FunctionalState CAN_TTCM;  // time-triggered communication
  FunctionalState CAN_ABOM;  // automatic bus-off recovery
  FunctionalState CAN_AWUM;  // automatic wake-up on bus activity
  FunctionalState CAN_NART;  // no automatic retransmission
  FunctionalState CAN_RFLM;  // receive FIFO locked: an overrun drops the new frame
  FunctionalState CAN_TXFP;  // transmit in request order instead of identifier priority
};

// Ids and masks as the bank's two 32-bit registers take them. 32-bit scale:
// FR1 = IdHigh:IdLow, FR2 = MaskIdHigh:MaskIdLow. 16-bit scale: FR1 =
// MaskIdLow:IdLow, FR2 = MaskIdHigh:IdHigh (in list mode, four ids).
struct CAN_FilterInitTypeDef {
  uint16_t CAN_FilterIdHigh;
  uint16_t CAN_FilterIdLow;
  uint16_t CAN_FilterMaskIdHigh;
  uint16_t CAN_FilterMaskIdLow;
  uint16_t CAN_FilterFIFOAssignment;  // CAN_Filter_FIFO0/1
  uint8_t CAN_FilterNumber;           // bank 0..13
  uint8_t CAN_FilterMode;             // CAN_FilterMode_*
  uint8_t CAN_FilterScale;            // CAN_FilterScale_*
  FunctionalState CAN_FilterActivation;
};

struct CanTxMsg {
  uint32_t StdId;  // 0..0x7FF, used when IDE is CAN_Id_Standard
  uint32_t ExtId;  // 0..0x1FFFFFFF, used when IDE is CAN_Id_Extended
  uint8_t IDE;
  uint8_t RTR;
  uint8_t DLC;  // 0..8
  uint8_t Data[8];
};

struct CanRxMsg {
  uint32_t StdId;  // written only for a standard frame
  uint32_t ExtId;  // written only for an extended frame
  uint8_t IDE;
  uint8_t RTR;
  uint8_t DLC;  // the frame's 4-bit length field as received, 0..15
  uint8_t Data[8];
  uint8_t FMI;  // index of the filter that accepted the frame
};

inline constexpr uint8_t CAN_InitStatus_Failed = 0x00;
inline constexpr uint8_t CAN_InitStatus_Success = 0x01;

// BTR SILM:LBKM.
inline constexpr uint8_t CAN_Mode_Normal = 0x00;
inline constexpr uint8_t CAN_Mode_LoopBack = 0x01;
inline constexpr uint8_t CAN_Mode_Silent = 0x02;
inline constexpr uint8_t CAN_Mode_Silent_LoopBack = 0x03;

// Each field holds its count of quanta minus one.
inline constexpr uint8_t CAN_SJW_1tq = 0x00;
inline constexpr uint8_t CAN_SJW_2tq = 0x01;
inline constexpr uint8_t CAN_SJW_3tq = 0x02;
inline constexpr uint8_t CAN_SJW_4tq = 0x03;

inline constexpr uint8_t CAN_BS1_1tq = 0x00;
inline constexpr uint8_t CAN_BS1_2tq = 0x01;
inline constexpr uint8_t CAN_BS1_3tq = 0x02;
inline constexpr uint8_t CAN_BS1_4tq = 0x03;
inline constexpr uint8_t CAN_BS1_5tq = 0x04;
inline constexpr uint8_t CAN_BS1_6tq = 0x05;
inline constexpr uint8_t CAN_BS1_7tq = 0x06;
inline constexpr uint8_t CAN_BS1_8tq = 0x07;
inline constexpr uint8_t CAN_BS1_9tq = 0x08;
inline constexpr uint8_t CAN_BS1_10tq = 0x09;
inline constexpr uint8_t CAN_BS1_11tq = 0x0A;
inline constexpr uint8_t CAN_BS1_12tq = 0x0B;
inline constexpr uint8_t CAN_BS1_13tq = 0x0C;
inline constexpr uint8_t CAN_BS1_14tq = 0x0D;
inline constexpr uint8_t CAN_BS1_15tq = 0x0E;
inline constexpr uint8_t CAN_BS1_16tq = 0x0F;

inline constexpr uint8_t CAN_BS2_1tq = 0x00;
inline constexpr uint8_t CAN_BS2_2tq = 0x01;
inline constexpr uint8_t CAN_BS2_3tq = 0x02;
inline constexpr uint8_t CAN_BS2_4tq = 0x03;
inline constexpr uint8_t CAN_BS2_5tq = 0x04;
inline constexpr uint8_t CAN_BS2_6tq = 0x05;
inline constexpr uint8_t CAN_BS2_7tq = 0x06;
inline constexpr uint8_t CAN_BS2_8tq = 0x07;

inline constexpr uint8_t CAN_FilterMode_IdMask = 0x00;
inline constexpr uint8_t CAN_FilterMode_IdList = 0x01;
inline constexpr uint8_t CAN_FilterScale_16bit = 0x00;
inline constexpr uint8_t CAN_FilterScale_32bit = 0x01;
inline constexpr uint16_t CAN_Filter_FIFO0 = 0x00;
inline constexpr uint16_t CAN_Filter_FIFO1 = 0x01;

// The IDE and RTR bits as they sit in TIxR/RIxR.
inline constexpr uint8_t CAN_Id_Standard = 0x00;
inline constexpr uint8_t CAN_Id_Extended = 0x04;
inline constexpr uint8_t CAN_RTR_Data = 0x00;
inline constexpr uint8_t CAN_RTR_Remote = 0x02;

inline constexpr uint8_t CAN_TxStatus_Failed = 0x00;
inline constexpr uint8_t CAN_TxStatus_Ok = 0x01;
inline constexpr uint8_t CAN_TxStatus_Pending = 0x02;
inline constexpr uint8_t CAN_TxStatus_NoMailBox = 0x04;

inline constexpr uint8_t CAN_FIFO0 = 0x00;
inline constexpr uint8_t CAN_FIFO1 = 0x01;

// IER enable bits.
inline constexpr uint32_t CAN_IT_TME = 1u << 0;
inline constexpr uint32_t CAN_IT_FMP0 = 1u << 1;
inline constexpr uint32_t CAN_IT_FF0 = 1u << 2;
inline constexpr uint32_t CAN_IT_FOV0 = 1u << 3;
inline constexpr uint32_t CAN_IT_FMP1 = 1u << 4;
inline constexpr uint32_t CAN_IT_FF1 = 1u << 5;
inline constexpr uint32_t CAN_IT_FOV1 = 1u << 6;
inline constexpr uint32_t CAN_IT_EWG = 1u << 8;
inline constexpr uint32_t CAN_IT_EPV = 1u << 9;
inline constexpr uint32_t CAN_IT_BOF = 1u << 10;
inline constexpr uint32_t CAN_IT_LEC = 1u << 11;
inline constexpr uint32_t CAN_IT_ERR = 1u << 15;
inline constexpr uint32_t CAN_IT_WKU = 1u << 16;
inline constexpr uint32_t CAN_IT_SLK = 1u << 17;
inline constexpr uint32_t CAN_IT_VALID = 0x00038F7Fu;

// Polls of MSR.INAK while entering or leaving initialisation mode.
inline constexpr uint32_t INAK_TIMEOUT = 0x0000FFFFu;

inline constexpr uint8_t kCanFilterBanks = 14;  // connectivity-line parts have 28

#define IS_CAN_ALL_PERIPH(P) ((P) == CAN1)
#define IS_CAN_PRESCALER(PRESCALER) (((PRESCALER) >= 1u) && ((PRESCALER) <= 1024u))
#define IS_CAN_MODE(MODE) ((MODE) <= CAN_Mode_Silent_LoopBack)
#define IS_CAN_SJW(SJW) ((SJW) <= CAN_SJW_4tq)
#define IS_CAN_BS1(BS1) ((BS1) <= CAN_BS1_16tq)
#define IS_CAN_BS2(BS2) ((BS2) <= CAN_BS2_8tq)
#define IS_CAN_FILTER_NUMBER(NUMBER) ((NUMBER) < kCanFilterBanks)
#define IS_CAN_FILTER_MODE(MODE) (((MODE) == CAN_FilterMode_IdMask) || ((MODE) == CAN_FilterMode_IdList))
#define IS_CAN_FILTER_SCALE(SCALE) (((SCALE) == CAN_FilterScale_16bit) || ((SCALE) == CAN_FilterScale_32bit))
#define IS_CAN_FILTER_FIFO(FIFO) (((FIFO) == CAN_Filter_FIFO0) || ((FIFO) == CAN_Filter_FIFO1))
#define IS_CAN_IDTYPE(IDTYPE) (((IDTYPE) == CAN_Id_Standard) || ((IDTYPE) == CAN_Id_Extended))
#define IS_CAN_RTR(RTR) (((RTR) == CAN_RTR_Data) || ((RTR) == CAN_RTR_Remote))
#define IS_CAN_STDID(STDID) ((STDID) <= 0x7FFu)
#define IS_CAN_EXTID(EXTID) ((EXTID) <= 0x1FFFFFFFu)
#define IS_CAN_DLC(DLC) ((DLC) <= 8u)
#define IS_CAN_TRANSMITMAILBOX(MAILBOX) ((MAILBOX) <= 2u)
#define IS_CAN_FIFO(FIFO) (((FIFO) == CAN_FIFO0) || ((FIFO) == CAN_FIFO1))
#define IS_CAN_IT(IT) ((((IT) & ~CAN_IT_VALID) == 0u) && ((IT) != 0u))

// C linkage: callers, maps and the virtual board see the names as spelled.
extern "C" {
// Takes the controller out of sleep into initialisation mode, programs MCR
// and BTR, and leaves for the mode asked for. The controller then joins the
// bus after 11 recessive bits. CAN_InitStatus_Failed when either handshake
// times out; one that never entered initialisation keeps its old settings.
uint8_t CAN_Init(CAN_TypeDef *CANx, const CAN_InitTypeDef *CAN_InitStruct);
// Programs and (de)activates one filter bank; the banks belong to CAN1.
void CAN_FilterInit(const CAN_FilterInitTypeDef *CAN_FilterInitStruct);
// Queues the frame in the first empty mailbox: its number (0..2), or
// CAN_TxStatus_NoMailBox when all three are busy.
uint8_t CAN_Transmit(CAN_TypeDef *CANx, const CanTxMsg *TxMessage);
// Outcome of the latest request of a mailbox: CAN_TxStatus_Pending while it
// is queued or on the bus, then CAN_TxStatus_Ok or CAN_TxStatus_Failed.
uint8_t CAN_TransmitStatus(CAN_TypeDef *CANx, uint8_t TransmitMailbox);
// Frames waiting in the FIFO, 0..3.
uint8_t CAN_MessagePending(CAN_TypeDef *CANx, uint8_t FIFONumber);
// Copies the FIFO's oldest frame into RxMessage and releases it; with the
// FIFO empty, leaves RxMessage as it was.
void CAN_Receive(CAN_TypeDef *CANx, uint8_t FIFONumber, CanRxMsg *RxMessage);
void CAN_ITConfig(CAN_TypeDef *CANx, uint32_t CAN_IT, FunctionalState NewState);
}  // extern "C"
