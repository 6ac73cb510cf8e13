// Each board's wiring in one place: the pins of the LEDs, keys, serial ports
// and CAN port, and every interrupt line the images use, with its IRQ number
// and pre-emption priority. The drivers take these values from here.
//
// The stack analysis (scripts/stack-report.sh) reads the interrupt table
// below as written: keep one IrqLine per line, in the form shown.
#pragma once

#include <cstdint>

#include "SEGGER_RTT_Conf.h"
#include "stm32f10x.h"
#include "stm32f10x_gpio.h"

namespace board {

// A pin: its GPIO port (register block address) and its GPIO_Pin_x mask.
struct Pin {
  uint32_t port;
  uint16_t mask;
};

// Both boards wire the same pins; the CAN pins exist on kestrel only.
inline constexpr Pin kLed1{GPIOB_BASE, GPIO_Pin_13};  // lit while low
inline constexpr Pin kLed2{GPIOB_BASE, GPIO_Pin_14};
inline constexpr Pin kKey1{GPIOB_BASE, GPIO_Pin_1};  // pulled up, low while pressed
inline constexpr Pin kKey2{GPIOB_BASE, GPIO_Pin_15};
inline constexpr Pin kSerial1Tx{GPIOA_BASE, GPIO_Pin_9};
inline constexpr Pin kSerial1Rx{GPIOA_BASE, GPIO_Pin_10};
inline constexpr Pin kSerial2Tx{GPIOA_BASE, GPIO_Pin_2};
inline constexpr Pin kSerial2Rx{GPIOA_BASE, GPIO_Pin_3};
inline constexpr Pin kSerial3Tx{GPIOB_BASE, GPIO_Pin_10};
inline constexpr Pin kSerial3Rx{GPIOB_BASE, GPIO_Pin_11};
inline constexpr Pin kCanRx{GPIOB_BASE, GPIO_Pin_8};  // CAN1 remapped (GPIO_Remap1_CAN1)
inline constexpr Pin kCanTx{GPIOB_BASE, GPIO_Pin_9};

// The images that enable an interrupt line during start-up.
enum Images : uint8_t {
  kNoImage = 0,
  kKestrel = 1,
  kWagtail = 2,
  kBothImages = kKestrel | kWagtail,
};

// An interrupt line: its IRQ number, its pre-emption priority under
// NVIC_PriorityGroup_4 (four bits of pre-emption priority, sub-priority
// always 0; a lower number pre-empts a higher one), and the images that
// enable it.
struct IrqLine {
  IRQn_Type irq;
  uint8_t preemption;
  Images enabledIn;
};

inline constexpr IrqLine kCanRx0Irq{USB_LP_CAN1_RX0_IRQn, 1, kKestrel};       // CAN1 receive FIFO 0
inline constexpr IrqLine kSerial2SendIrq{DMA1_Channel7_IRQn, 2, kBothImages};  // port 2 send complete
inline constexpr IrqLine kSerial2IdleIrq{USART2_IRQn, 3, kBothImages};         // port 2 line idle
inline constexpr IrqLine kSerial1SendIrq{DMA1_Channel4_IRQn, 4, kBothImages};  // port 1 send complete
inline constexpr IrqLine kSerial1IdleIrq{USART1_IRQn, 5, kBothImages};         // port 1 line idle
inline constexpr IrqLine kSerial3SendIrq{DMA1_Channel2_IRQn, 9, kNoImage};     // port 3: never brought up
inline constexpr IrqLine kSerial3IdleIrq{USART3_IRQn, 10, kNoImage};
inline constexpr IrqLine kSysTickIrq{SysTick_IRQn, 15, kBothImages};           // the 1 ms tick
// TIM4 and ADC1_2 have handlers that only acknowledge; nothing enables them.

// SysTick_Config gives the tick the lowest priority there is.
static_assert(kSysTickIrq.preemption == (1u << __NVIC_PRIO_BITS) - 1u);

// The RTT kit raises BASEPRI to SEGGER_RTT_MAX_INTERRUPT_PRIORITY while it
// works on a ring. CAN receive is the most urgent line that prints, so the
// lock must hold it off, and with it every other line.
constexpr uint32_t PriorityByte(uint8_t preemption) {
  return static_cast<uint32_t>(preemption) << (8u - __NVIC_PRIO_BITS);
}
static_assert(SEGGER_RTT_MAX_INTERRUPT_PRIORITY != 0 &&
                  SEGGER_RTT_MAX_INTERRUPT_PRIORITY <= PriorityByte(kCanRx0Irq.preemption),
              "the RTT lock must hold off the CAN receive interrupt");

}  // namespace board
