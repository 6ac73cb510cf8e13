// Driver shared by the DMA serial ports: the hardware each port uses, the
// bring-up, the send, and the bodies of the two interrupts. The bring-up is
// one inline function for all ports (the linker keeps one copy); the rest is
// private to each including module. Every port's object module carries what
// it needs, so it links on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "board.h"
#include "misc.h"
#include "stm32f10x.h"
#include "stm32f10x_dma.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_usart.h"

namespace serial_port {

struct Hardware {
  uint32_t usart;        // register block address
  uint32_t apb1Clocks;   // switched on first; 0 when the USART sits on APB2
  uint32_t apb2Clocks;   // the pins' GPIO port (and USART1) in one call
  uint32_t gpio;         // port of both pins
  uint16_t txPin;
  uint16_t rxPin;
  bool resetUsart;       // USART_DeInit before set-up
  IRQn_Type usartIrq;
  uint8_t usartPriority;
  uint32_t recvChannel;  // DMA1 channel register block addresses
  uint32_t sendChannel;
  IRQn_Type sendIrq;
  uint8_t sendPriority;
  uint32_t sendDoneFlag;  // transfer-complete flag of the send channel
};

constexpr uint32_t Dma1Channel(uint32_t n) { return DMA1_Channel1_BASE + (n - 1u) * DMA_CHANNEL_STRIDE; }

// The channels are the chip's fixed DMA request mapping of each USART.
inline constexpr Hardware kPort1{
    .usart = USART1_BASE,
    .apb1Clocks = 0u,
    .apb2Clocks = RCC_APB2Periph_USART1 | RCC_APB2Periph_GPIOA,
    .gpio = board::kSerial1Tx.port,
    .txPin = board::kSerial1Tx.mask,
    .rxPin = board::kSerial1Rx.mask,
    .resetUsart = true,
    .usartIrq = board::kSerial1IdleIrq.irq,
    .usartPriority = board::kSerial1IdleIrq.preemption,
    .recvChannel = Dma1Channel(5),
    .sendChannel = Dma1Channel(4),
    .sendIrq = board::kSerial1SendIrq.irq,
    .sendPriority = board::kSerial1SendIrq.preemption,
    .sendDoneFlag = DMA1_IT_TC4,
};
static_assert(board::kSerial1Rx.port == board::kSerial1Tx.port, "one GPIO port for both pins");

inline constexpr Hardware kPort2{
    .usart = USART2_BASE,
    .apb1Clocks = RCC_APB1Periph_USART2,
    .apb2Clocks = RCC_APB2Periph_GPIOA,
    .gpio = board::kSerial2Tx.port,
    .txPin = board::kSerial2Tx.mask,
    .rxPin = board::kSerial2Rx.mask,
    .resetUsart = true,
    .usartIrq = board::kSerial2IdleIrq.irq,
    .usartPriority = board::kSerial2IdleIrq.preemption,
    .recvChannel = Dma1Channel(6),
    .sendChannel = Dma1Channel(7),
    .sendIrq = board::kSerial2SendIrq.irq,
    .sendPriority = board::kSerial2SendIrq.preemption,
    .sendDoneFlag = DMA1_IT_TC7,
};
static_assert(board::kSerial2Rx.port == board::kSerial2Tx.port, "one GPIO port for both pins");

inline constexpr Hardware kPort3{
    .usart = USART3_BASE,
    .apb1Clocks = RCC_APB1Periph_USART3,
    .apb2Clocks = RCC_APB2Periph_GPIOB,
    .gpio = board::kSerial3Tx.port,
    .txPin = board::kSerial3Tx.mask,
    .rxPin = board::kSerial3Rx.mask,
    .resetUsart = false,
    .usartIrq = board::kSerial3IdleIrq.irq,
    .usartPriority = board::kSerial3IdleIrq.preemption,
    .recvChannel = Dma1Channel(3),
    .sendChannel = Dma1Channel(2),
    .sendIrq = board::kSerial3SendIrq.irq,
    .sendPriority = board::kSerial3SendIrq.preemption,
    .sendDoneFlag = DMA1_IT_TC2,
};
static_assert(board::kSerial3Rx.port == board::kSerial3Tx.port, "one GPIO port for both pins");

inline USART_TypeDef *Usart(const Hardware &h) { return reinterpret_cast<USART_TypeDef *>(h.usart); }
inline GPIO_TypeDef *Gpio(const Hardware &h) { return reinterpret_cast<GPIO_TypeDef *>(h.gpio); }
inline DMA_Channel_TypeDef *RecvChannel(const Hardware &h) {
  return reinterpret_cast<DMA_Channel_TypeDef *>(h.recvChannel);
}
inline DMA_Channel_TypeDef *SendChannel(const Hardware &h) {
  return reinterpret_cast<DMA_Channel_TypeDef *>(h.sendChannel);
}

inline void EnableIrq(IRQn_Type irq, uint8_t priority) {
  NVIC_InitTypeDef nvic;
  nvic.NVIC_IRQChannel = static_cast<uint8_t>(irq);
  nvic.NVIC_IRQChannelPreemptionPriority = priority;
  nvic.NVIC_IRQChannelSubPriority = 0;
  nvic.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&nvic);
}

// Test-and-clear of a port's idle flag with every interrupt masked, so that
// of two senders at any priorities only one ever sees the port idle.
inline bool Claim(volatile uint8_t &idleFlag) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  const bool idle = idleFlag != 0u;
  idleFlag = 0u;
  __set_PRIMASK(primask);
  return idle;
}

// A received frame as text for "%s": at most `count` bytes of it (never more
// than the buffer holds), zero-terminated, so nothing behind the frame shows.
template <size_t N, size_t R>
const char *FrameText(char (&text)[N], const uint8_t (&frame)[R], uint16_t count) {
  static_assert(N > 0);
  size_t n = count < R ? count : R;
  n = n < N - 1 ? n : N - 1;
  std::memcpy(text, frame, n);
  text[n] = '\0';
  return text;
}

// The bring-up of every port, out of line and shared by the ports of an
// image (one copy however many ports link it in; each module still carries
// it, so any port links on its own). `lengths`: receive length in the low
// half, send length in the high half.
[[gnu::noinline]] inline void BringUp(const Hardware &h, uint32_t baudRate, uint32_t recvAddr, uint32_t sendAddr,
                                      uint32_t lengths) {
  // Pins, USART and its idle-line interrupt; the USART runs before the DMA is set up.
  if (h.apb1Clocks != 0u) {
    RCC_APB1PeriphClockCmd(h.apb1Clocks, ENABLE);
  }
  RCC_APB2PeriphClockCmd(h.apb2Clocks, ENABLE);

  GPIO_InitTypeDef gpio;
  gpio.GPIO_Pin = h.txPin;
  gpio.GPIO_Speed = GPIO_Speed_50MHz;
  gpio.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(Gpio(h), &gpio);
  gpio.GPIO_Pin = h.rxPin;
  gpio.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(Gpio(h), &gpio);

  if (h.resetUsart) {
    USART_DeInit(Usart(h));
  }

  USART_InitTypeDef usart;
  usart.USART_BaudRate = baudRate;
  usart.USART_WordLength = USART_WordLength_8b;
  usart.USART_StopBits = USART_StopBits_1;
  usart.USART_Parity = USART_Parity_No;
  usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_Init(Usart(h), &usart);
  USART_Cmd(Usart(h), ENABLE);
  // Frames end on line idle; no per-byte, transmit or error interrupts.
  USART_ITConfig(Usart(h), USART_IT_IDLE, ENABLE);
  EnableIrq(h.usartIrq, h.usartPriority);

  // Receive channel armed at once; send channel configured but off until the
  // first send. The send flag is left alone: only a send and its completion move it.
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_DMA1, ENABLE);

  USART_DMACmd(Usart(h), USART_DMAReq_Rx, ENABLE);
  DMA_DeInit(RecvChannel(h));
  DMA_InitTypeDef dma;
  dma.DMA_PeripheralBaseAddr = h.usart + offsetof(USART_TypeDef, DR);
  dma.DMA_MemoryBaseAddr = recvAddr;
  dma.DMA_DIR = DMA_DIR_PeripheralSRC;
  dma.DMA_BufferSize = lengths & 0xFFFFu;
  dma.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  dma.DMA_MemoryInc = DMA_MemoryInc_Enable;
  dma.DMA_PeripheralDataSize = DMA_PeripheralDataSize_Byte;
  dma.DMA_MemoryDataSize = DMA_MemoryDataSize_Byte;
  dma.DMA_Mode = DMA_Mode_Normal;
  dma.DMA_Priority = DMA_Priority_Medium;
  dma.DMA_M2M = DMA_M2M_Disable;
  DMA_Init(RecvChannel(h), &dma);
  DMA_Cmd(RecvChannel(h), ENABLE);

  USART_DMACmd(Usart(h), USART_DMAReq_Tx, ENABLE);
  DMA_Cmd(SendChannel(h), DISABLE);
  dma.DMA_MemoryBaseAddr = sendAddr;
  dma.DMA_DIR = DMA_DIR_PeripheralDST;
  dma.DMA_BufferSize = lengths >> 16;
  dma.DMA_Priority = DMA_Priority_VeryHigh;
  DMA_Init(SendChannel(h), &dma);
  DMA_ITConfig(SendChannel(h), DMA_IT_TC, ENABLE);
  EnableIrq(h.sendIrq, h.sendPriority);
}

// A port's send buffer and its idle flag, for the shared send.
struct Buffers {
  uint8_t *send;
  volatile uint8_t *sendIdle;
  uint16_t sendLen;
};

// The send of every port, shared like the bring-up.
[[gnu::noinline]] inline uint16_t SendFrom(const Hardware &h, const Buffers &b, const uint8_t *Buf, uint16_t Len) {
  // An empty transfer never completes, so it must not claim the port.
  if (Len == 0u || Buf == nullptr) {
    return 0;
  }
  if (!Claim(*b.sendIdle)) {
    return 0;
  }
  const uint16_t SendLen = Len < b.sendLen ? Len : b.sendLen;
  // The send buffer is the port's own: no caller's data can overlap it.
  std::memcpy(b.send, Buf, SendLen);
  __DMB();  // the copy is in memory before the channel starts reading it
  // The channel is off: the completion turns it off before it frees the port.
  DMA_SetCurrDataCounter(SendChannel(h), SendLen);
  DMA_Cmd(SendChannel(h), ENABLE);
  return SendLen;
}

namespace {

// One port: its hardware and the module's own buffers and send flag.
template <const Hardware &H, auto &RecvBuf, auto &SendBuf, volatile uint8_t &SendIdleFlag>
struct Port {
  static constexpr uint16_t kRecvLen = static_cast<uint16_t>(std::size(RecvBuf));
  static constexpr uint16_t kSendLen = static_cast<uint16_t>(std::size(SendBuf));
  static_assert(sizeof(RecvBuf[0]) == 1 && sizeof(SendBuf[0]) == 1, "byte buffers");

  static constexpr Buffers kBuffers{&SendBuf[0], &SendIdleFlag, kSendLen};

  static void Init(uint32_t BaudRate) {
    BringUp(H, BaudRate, Address(RecvBuf), Address(SendBuf), kRecvLen | (static_cast<uint32_t>(kSendLen) << 16));
  }

  static uint16_t Send(const uint8_t *Buf, uint16_t Len) { return SendFrom(H, kBuffers, Buf, Len); }

  static void SendFinished() { SendIdleFlag = 1u; }

  // Bytes written since the channel was armed; a count the driver never loads reads as empty.
  static uint16_t RecvCount() {
    const uint16_t left = DMA_GetCurrDataCounter(RecvChannel(H));
    return left > kRecvLen ? 0u : static_cast<uint16_t>(kRecvLen - left);
  }

 private:
  template <typename Buffer>
  static uint32_t Address(Buffer &buf) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&buf[0]));
  }
};

// Body of a USART interrupt: hand the frame over, then re-arm reception from
// the buffer's first byte for `frameLen` bytes.
inline void OnLineIdle(const Hardware &h, uint16_t frameLen, void (*frameReceived)()) {
  if (USART_GetITStatus(Usart(h), USART_IT_IDLE) == RESET) {
    return;
  }
  // This data read after the status read clears IDLE and any line error.
  static_cast<void>(USART_ReceiveData(Usart(h)));
  frameReceived();
  DMA_Cmd(RecvChannel(h), DISABLE);
  DMA_SetCurrDataCounter(RecvChannel(h), frameLen);
  DMA_Cmd(RecvChannel(h), ENABLE);
}

// Body of a send channel's interrupt: the channel is off before the port is
// marked idle, so the next sender always finds it ready for a new count.
inline void OnSendComplete(const Hardware &h, void (*sendFinished)()) {
  if (DMA_GetITStatus(h.sendDoneFlag) == RESET) {
    return;
  }
  DMA_Cmd(SendChannel(h), DISABLE);
  sendFinished();
  DMA_ClearITPendingBit(h.sendDoneFlag);
}

}  // namespace
}  // namespace serial_port
