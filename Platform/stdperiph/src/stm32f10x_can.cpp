// bxCAN: initialisation handshake, bit timing, filter banks, transmit
// mailboxes and receive FIFOs.
#include "stm32f10x_can.h"

namespace {

// MCR
inline constexpr uint32_t kMcrInrq = 1u << 0;
inline constexpr uint32_t kMcrSleep = 1u << 1;
inline constexpr uint32_t kMcrTxfp = 1u << 2;
inline constexpr uint32_t kMcrRflm = 1u << 3;
inline constexpr uint32_t kMcrNart = 1u << 4;
inline constexpr uint32_t kMcrAwum = 1u << 5;
inline constexpr uint32_t kMcrAbom = 1u << 6;
inline constexpr uint32_t kMcrTtcm = 1u << 7;

// MSR
inline constexpr uint32_t kMsrInak = 1u << 0;

// TSR, per mailbox n: status bits at 8n, empty flag at 26 + n.
inline constexpr uint32_t kTsrRqcp0 = 1u << 0;
inline constexpr uint32_t kTsrTxok0 = 1u << 1;
inline constexpr uint32_t kTsrTme0 = 1u << 26;

// RFxR
inline constexpr uint32_t kRfrFmpMask = 3u << 0;
inline constexpr uint32_t kRfrRfom = 1u << 5;

// TIxR / RIxR
inline constexpr uint32_t kIrTxrq = 1u << 0;
inline constexpr uint32_t kIrRtr = 1u << 1;
inline constexpr uint32_t kIrIde = 1u << 2;
inline constexpr uint32_t kIrStidShift = 21;
inline constexpr uint32_t kIrExidShift = 3;

// TDTxR / RDTxR
inline constexpr uint32_t kDtrDlcMask = 0xFu;
inline constexpr uint32_t kDtrFmiShift = 8;

// FMR
inline constexpr uint32_t kFmrFinit = 1u << 0;

// BTR
inline constexpr uint32_t kBtrTs1Shift = 16;
inline constexpr uint32_t kBtrTs2Shift = 20;
inline constexpr uint32_t kBtrSjwShift = 24;
inline constexpr uint32_t kBtrModeShift = 30;

inline constexpr uint32_t kStdIdMask = 0x7FFu;
inline constexpr uint32_t kExtIdMask = 0x1FFFFFFFu;

// Gives up after INAK_TIMEOUT polls; true when INAK reached the wanted level.
bool WaitInak(const CAN_TypeDef *CANx, bool set) {
  const uint32_t want = set ? kMsrInak : 0u;
  for (uint32_t polls = 0; polls < INAK_TIMEOUT; ++polls) {
    if ((CANx->MSR & kMsrInak) == want) {
      return true;
    }
  }
  return (CANx->MSR & kMsrInak) == want;
}

uint32_t McrBit(FunctionalState state, uint32_t bit) { return state != DISABLE ? bit : 0u; }

// A wrong instance pointer would send the writes to whatever lies there.
bool KnownInstance(const CAN_TypeDef *CANx) {
  assert_param(IS_CAN_ALL_PERIPH(CANx));
  return IS_CAN_ALL_PERIPH(CANx);
}

uint32_t PackBytes(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void UnpackBytes(uint32_t word, uint8_t *bytes) {
  for (uint32_t i = 0; i < 4u; ++i) {
    bytes[i] = static_cast<uint8_t>(word >> (8u * i));
  }
}

}  // namespace

uint8_t CAN_Init(CAN_TypeDef *CANx, const CAN_InitTypeDef *CAN_InitStruct) {
  if (!KnownInstance(CANx)) {
    return CAN_InitStatus_Failed;
  }
  assert_param(IS_FUNCTIONAL_STATE(CAN_InitStruct->CAN_TTCM));
  assert_param(IS_FUNCTIONAL_STATE(CAN_InitStruct->CAN_ABOM));
  assert_param(IS_FUNCTIONAL_STATE(CAN_InitStruct->CAN_AWUM));
  assert_param(IS_FUNCTIONAL_STATE(CAN_InitStruct->CAN_NART));
  assert_param(IS_FUNCTIONAL_STATE(CAN_InitStruct->CAN_RFLM));
  assert_param(IS_FUNCTIONAL_STATE(CAN_InitStruct->CAN_TXFP));
  assert_param(IS_CAN_MODE(CAN_InitStruct->CAN_Mode));
  assert_param(IS_CAN_SJW(CAN_InitStruct->CAN_SJW));
  assert_param(IS_CAN_BS1(CAN_InitStruct->CAN_BS1));
  assert_param(IS_CAN_BS2(CAN_InitStruct->CAN_BS2));
  assert_param(IS_CAN_PRESCALER(CAN_InitStruct->CAN_Prescaler));

  // Out of sleep, into initialisation: BTR is writable only there.
  CANx->MCR = (CANx->MCR & ~kMcrSleep) | kMcrInrq;
  if (!WaitInak(CANx, true)) {
    return CAN_InitStatus_Failed;
  }

  constexpr uint32_t kOptions = kMcrTtcm | kMcrAbom | kMcrAwum | kMcrNart | kMcrRflm | kMcrTxfp;
  CANx->MCR = (CANx->MCR & ~kOptions) | McrBit(CAN_InitStruct->CAN_TTCM, kMcrTtcm) |
              McrBit(CAN_InitStruct->CAN_ABOM, kMcrAbom) | McrBit(CAN_InitStruct->CAN_AWUM, kMcrAwum) |
              McrBit(CAN_InitStruct->CAN_NART, kMcrNart) | McrBit(CAN_InitStruct->CAN_RFLM, kMcrRflm) |
              McrBit(CAN_InitStruct->CAN_TXFP, kMcrTxfp);

  // Out-of-range values are confined to their own fields; the prescaler is
  // brought to the nearest one the 10-bit field can hold.
  uint32_t prescaler = CAN_InitStruct->CAN_Prescaler;
  prescaler = prescaler < 1u ? 1u : (prescaler > 1024u ? 1024u : prescaler);
  CANx->BTR = ((static_cast<uint32_t>(CAN_InitStruct->CAN_Mode) & 0x3u) << kBtrModeShift) |
              ((static_cast<uint32_t>(CAN_InitStruct->CAN_SJW) & 0x3u) << kBtrSjwShift) |
              ((static_cast<uint32_t>(CAN_InitStruct->CAN_BS2) & 0x7u) << kBtrTs2Shift) |
              ((static_cast<uint32_t>(CAN_InitStruct->CAN_BS1) & 0xFu) << kBtrTs1Shift) | (prescaler - 1u);

  // Leaving initialisation completes once the controller has seen 11 recessive bits.
  CANx->MCR &= ~kMcrInrq;
  return WaitInak(CANx, false) ? CAN_InitStatus_Success : CAN_InitStatus_Failed;
}

void CAN_FilterInit(const CAN_FilterInitTypeDef *CAN_FilterInitStruct) {
  assert_param(IS_CAN_FILTER_NUMBER(CAN_FilterInitStruct->CAN_FilterNumber));
  assert_param(IS_CAN_FILTER_MODE(CAN_FilterInitStruct->CAN_FilterMode));
  assert_param(IS_CAN_FILTER_SCALE(CAN_FilterInitStruct->CAN_FilterScale));
  assert_param(IS_CAN_FILTER_FIFO(CAN_FilterInitStruct->CAN_FilterFIFOAssignment));
  assert_param(IS_FUNCTIONAL_STATE(CAN_FilterInitStruct->CAN_FilterActivation));

  const uint8_t number = CAN_FilterInitStruct->CAN_FilterNumber;
  if (number >= kCanFilterBanks) {
    return;  // no such bank: its registers would be someone else's
  }
  CAN_TypeDef *const can = CAN1;
  const uint32_t bit = 1u << number;
  const uint32_t id_high = CAN_FilterInitStruct->CAN_FilterIdHigh;
  const uint32_t id_low = CAN_FilterInitStruct->CAN_FilterIdLow;
  const uint32_t mask_high = CAN_FilterInitStruct->CAN_FilterMaskIdHigh;
  const uint32_t mask_low = CAN_FilterInitStruct->CAN_FilterMaskIdLow;

  // Bank registers may change only while the bank is inactive and the
  // filters are in initialisation; reception pauses meanwhile.
  can->FMR |= kFmrFinit;
  can->FA1R &= ~bit;

  CAN_FilterRegister_TypeDef &bank = can->sFilterRegister[number];
  if (CAN_FilterInitStruct->CAN_FilterScale == CAN_FilterScale_16bit) {
    can->FS1R &= ~bit;
    bank.FR1 = (mask_low << 16) | id_low;
    bank.FR2 = (mask_high << 16) | id_high;
  } else {
    can->FS1R |= bit;
    bank.FR1 = (id_high << 16) | id_low;
    bank.FR2 = (mask_high << 16) | mask_low;
  }

  if (CAN_FilterInitStruct->CAN_FilterMode == CAN_FilterMode_IdList) {
    can->FM1R |= bit;
  } else {
    can->FM1R &= ~bit;
  }

  if (CAN_FilterInitStruct->CAN_FilterFIFOAssignment == CAN_Filter_FIFO1) {
    can->FFA1R |= bit;
  } else {
    can->FFA1R &= ~bit;
  }

  if (CAN_FilterInitStruct->CAN_FilterActivation != DISABLE) {
    can->FA1R |= bit;
  }
  can->FMR &= ~kFmrFinit;
}

uint8_t CAN_Transmit(CAN_TypeDef *CANx, const CanTxMsg *TxMessage) {
  if (!KnownInstance(CANx)) {
    return CAN_TxStatus_NoMailBox;
  }
  assert_param(IS_CAN_IDTYPE(TxMessage->IDE));
  assert_param(IS_CAN_RTR(TxMessage->RTR));
  assert_param(IS_CAN_DLC(TxMessage->DLC));

  const uint32_t tsr = CANx->TSR;
  uint8_t mailbox = 0;
  while (mailbox < 3u && (tsr & (kTsrTme0 << mailbox)) == 0u) {
    ++mailbox;
  }
  if (mailbox == 3u) {
    return CAN_TxStatus_NoMailBox;
  }

  // An identifier beyond its range goes out with its low bits.
  uint32_t tir = 0;
  if (TxMessage->IDE == CAN_Id_Standard) {
    assert_param(IS_CAN_STDID(TxMessage->StdId));
    tir = (TxMessage->StdId & kStdIdMask) << kIrStidShift;
  } else {
    assert_param(IS_CAN_EXTID(TxMessage->ExtId));
    tir = ((TxMessage->ExtId & kExtIdMask) << kIrExidShift) | kIrIde;
  }
  if (TxMessage->RTR != CAN_RTR_Data) {
    tir |= kIrRtr;
  }
  const uint32_t dlc = TxMessage->DLC > 8u ? 8u : TxMessage->DLC;

  // Drop the previous request's outcome so that only this one can be read back.
  CANx->TSR = kTsrRqcp0 << (8u * mailbox);
  CAN_TxMailBox_TypeDef &box = CANx->sTxMailBox[mailbox];
  box.TIR = tir;
  box.TDTR = dlc;
  box.TDLR = PackBytes(&TxMessage->Data[0]);
  box.TDHR = PackBytes(&TxMessage->Data[4]);
  box.TIR = tir | kIrTxrq;
  return mailbox;
}

uint8_t CAN_TransmitStatus(CAN_TypeDef *CANx, uint8_t TransmitMailbox) {
  assert_param(IS_CAN_TRANSMITMAILBOX(TransmitMailbox));
  if (!KnownInstance(CANx) || TransmitMailbox > 2u) {
    return CAN_TxStatus_Failed;
  }
  const uint32_t tsr = CANx->TSR;
  if ((tsr & (kTsrTme0 << TransmitMailbox)) == 0u) {
    return CAN_TxStatus_Pending;  // queued or on the bus
  }
  // Empty again: the request completed (or was never made).
  const uint32_t done = (kTsrRqcp0 | kTsrTxok0) << (8u * TransmitMailbox);
  return (tsr & done) == done ? CAN_TxStatus_Ok : CAN_TxStatus_Failed;
}

uint8_t CAN_MessagePending(CAN_TypeDef *CANx, uint8_t FIFONumber) {
  assert_param(IS_CAN_FIFO(FIFONumber));
  if (!KnownInstance(CANx)) {
    return 0;
  }
  if (FIFONumber == CAN_FIFO0) {
    return static_cast<uint8_t>(CANx->RF0R & kRfrFmpMask);
  }
  if (FIFONumber == CAN_FIFO1) {
    return static_cast<uint8_t>(CANx->RF1R & kRfrFmpMask);
  }
  return 0;
}

void CAN_Receive(CAN_TypeDef *CANx, uint8_t FIFONumber, CanRxMsg *RxMessage) {
  assert_param(IS_CAN_FIFO(FIFONumber));
  if (!KnownInstance(CANx) || FIFONumber > CAN_FIFO1) {
    return;
  }
  volatile uint32_t &rfr = FIFONumber == CAN_FIFO0 ? CANx->RF0R : CANx->RF1R;
  // The output mailbox of an empty FIFO holds stale data.
  if ((rfr & kRfrFmpMask) == 0u) {
    return;
  }

  const CAN_FIFOMailBox_TypeDef &box = CANx->sFIFOMailBox[FIFONumber];
  const uint32_t rir = box.RIR;
  const uint32_t rdtr = box.RDTR;
  RxMessage->IDE = static_cast<uint8_t>(rir & kIrIde);
  if (RxMessage->IDE == CAN_Id_Standard) {
    RxMessage->StdId = (rir >> kIrStidShift) & kStdIdMask;
  } else {
    RxMessage->ExtId = (rir >> kIrExidShift) & kExtIdMask;
  }
  RxMessage->RTR = static_cast<uint8_t>(rir & kIrRtr);
  RxMessage->DLC = static_cast<uint8_t>(rdtr & kDtrDlcMask);
  RxMessage->FMI = static_cast<uint8_t>(rdtr >> kDtrFmiShift);
  UnpackBytes(box.RDLR, &RxMessage->Data[0]);
  UnpackBytes(box.RDHR, &RxMessage->Data[4]);

  // A plain write: read-modify-write would also clear FULL and FOVR (write 1 to clear).
  rfr = kRfrRfom;
}

void CAN_ITConfig(CAN_TypeDef *CANx, uint32_t CAN_IT, FunctionalState NewState) {
  assert_param(IS_CAN_IT(CAN_IT));
  assert_param(IS_FUNCTIONAL_STATE(NewState));
  if (!KnownInstance(CANx)) {
    return;
  }
  const uint32_t bits = CAN_IT & CAN_IT_VALID;
  if (NewState != DISABLE) {
    CANx->IER |= bits;
  } else {
    CANx->IER &= ~bits;
  }
}
