// CAN port: CAN1 on PB8 (RX) / PB9 (TX) at 500 kbit/s, standard data frames,
// every frame accepted into FIFO 0. Large-board build only.
#pragma once

#include <cstdint>

#include "linkage.h"

#define CAN_RX0_INT_ENABLE 1  // non-zero: CAN1_Init arms the FIFO 0 interrupt
#define CAN1_BAUD_RATE 500000u

extern "C" {
FW_EXPORT void CAN1_Init(void);
// 0 when the frame went out and was acknowledged; 1 when no mailbox was free,
// the single attempt failed, no outcome came within 4095 status reads, or
// DataBuf is null with DataLen above 0. At most 8 bytes are read.
FW_EXPORT uint8_t Can_Send_Msg(uint32_t ID, uint8_t *DataBuf, uint8_t DataLen);
// Takes the oldest frame of FIFO 0: stores its identifier (0 for an extended
// one) and data, and returns its byte count, at most 8. 0 and nothing written
// when the FIFO is empty or a pointer is null; DataBuf must hold 8 bytes.
FW_EXPORT uint8_t Can_Receive_Msg(uint32_t *pId, uint8_t *DataBuf);
FW_EXPORT void CanNvicConfig(void);
}

namespace can_port {

// Bus clocks per time quantum that give exactly `baud` with a bit of
// `quanta` quanta; 0 when no prescaler the controller has (1..1024) does.
constexpr uint16_t PrescalerFor(uint32_t bus_hz, uint32_t baud, uint32_t quanta) {
  if (baud == 0u || quanta == 0u || baud > bus_hz / quanta) {
    return 0;
  }
  const uint32_t quantum_hz = baud * quanta;  // no overflow: at most bus_hz
  if (bus_hz % quantum_hz != 0u || bus_hz / quantum_hz > 1024u) {
    return 0;
  }
  return static_cast<uint16_t>(bus_hz / quantum_hz);
}

// A received length field reads 0..15; the data field holds at most 8 bytes.
constexpr uint8_t DataBytes(uint8_t dlc) { return dlc < 8u ? dlc : 8u; }

}  // namespace can_port
