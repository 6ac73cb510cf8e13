// The STM32F103 as data (RM0008 and the STM32F103x datasheets): its
// interrupt lines, its peripherals with their place on the buses, their
// RCC clock-enable and reset bits, interrupt lines and DMA requests, and
// which parts have them; and the two boards built on it. Everything else
// in the bench that needs such a fact asks here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vboard {

inline constexpr uint32_t kFlashBase = 0x08000000u;
inline constexpr uint32_t kRamBase = 0x20000000u;
inline constexpr uint32_t kPeriphBase = 0x40000000u;
// Bit-band aliases: one word per bit of the first MiB of SRAM and of the
// peripheral space (ARMv7-M, B3.1.3).
inline constexpr uint32_t kRamBitbandAlias = 0x22000000u;
inline constexpr uint32_t kPeriphBitbandAlias = 0x42000000u;
inline constexpr uint32_t kBitbandSpan = 0x00100000u;

enum class BusKind : uint8_t { ahb, apb1, apb2, ppb };

// Die families of RM0008 that matter here: which peripherals exist and how
// many interrupt lines the NVIC has.
enum class Density : uint8_t { medium, high };

// The device interrupt lines, IRQ n being exception 16 + n. The medium
// density parts implement 0..42, the high-density parts 0..59.
enum class Irq : uint8_t {
  WWDG, PVD, TAMPER, RTC, FLASH, RCC, EXTI0, EXTI1, EXTI2, EXTI3, EXTI4,
  DMA1_Channel1, DMA1_Channel2, DMA1_Channel3, DMA1_Channel4, DMA1_Channel5, DMA1_Channel6, DMA1_Channel7,
  ADC1_2, USB_HP_CAN1_TX, USB_LP_CAN1_RX0, CAN1_RX1, CAN1_SCE, EXTI9_5,
  TIM1_BRK, TIM1_UP, TIM1_TRG_COM, TIM1_CC, TIM2, TIM3, TIM4,
  I2C1_EV, I2C1_ER, I2C2_EV, I2C2_ER, SPI1, SPI2, USART1, USART2, USART3,
  EXTI15_10, RTCAlarm, USBWakeUp, TIM8_BRK, TIM8_UP, TIM8_TRG_COM, TIM8_CC,
  ADC3, FSMC, SDIO, TIM5, SPI3, UART4, UART5, TIM6, TIM7,
  DMA2_Channel1, DMA2_Channel2, DMA2_Channel3, DMA2_Channel4_5,
  count
};
inline constexpr int irq_number(Irq irq) { return static_cast<int>(irq); }
// Interrupt lines the NVIC of a part implements.
inline constexpr int irq_lines(Density d) { return d == Density::high ? 60 : 43; }
// Flash erase page: 2 KiB on the high-density parts, 1 KiB on the others
// (PM0075, the flash memory organisation).
inline constexpr uint32_t flash_page_size(Density d) { return d == Density::high ? 2048u : 1024u; }

// The RCC registers that gate or reset peripherals.
enum class RccReg : uint8_t { none, ahbenr, apb2enr, apb1enr, apb2rstr, apb1rstr };
struct RccBit {
  RccReg reg = RccReg::none;
  uint8_t bit = 0;
  bool operator==(const RccBit &) const = default;
};

// What a peripheral asks a DMA controller for. A peripheral names each of
// its requests by role; the table says which channel serves it.
enum class DmaRole : uint8_t { rx, tx, up, ch1, ch2, ch3, ch4, trig, com, conv, data };
struct DmaRoute {
  DmaRole role;
  uint8_t controller;  // 1 or 2
  uint8_t channel;     // 1..7
};

// Which parts have a peripheral.
enum class Parts : uint8_t { all, high_density };

struct PeripheralDef {
  std::string_view name;   // "USART1", as RM0008 names the block
  std::string_view model;  // the model family that serves it ("usart"); empty: not modelled
  uint32_t base;
  uint32_t size;
  BusKind bus;
  RccBit enable;  // clock enable; none: always clocked
  RccBit reset;   // reset bit; none: not resettable through the RCC
  std::array<std::optional<Irq>, 8> irqs;  // in the model's order (CAN1: TX, RX0, RX1, SCE)
  std::array<std::optional<DmaRoute>, 8> dma;
  Parts parts = Parts::all;

  bool on(Density d) const { return parts == Parts::all || d == Density::high; }
  Irq irq(size_t i = 0) const;  // throws std::logic_error when the table has none
  std::optional<DmaRoute> dma_route(DmaRole role) const;
};

// Every peripheral of the family, in address order.
std::span<const PeripheralDef> peripherals();
const PeripheralDef *find_peripheral(std::string_view name);

// A pin: port 0..4 for A..E, pin 0..15.
struct PinId {
  unsigned port = 0;
  unsigned pin = 0;
  bool operator==(const PinId &) const = default;
};

// ---------------------------------------------------------------- boards

enum class BoardKind { kestrel, wagtail };

// What the board carries around the chip, pin by pin.
struct BoardWiring {
  std::array<PinId, 2> keys;  // to ground while held
  std::array<PinId, 2> leds;  // lit while driven low
  // A CAN transceiver on these pins (CANRX, CANTX), if the board has one.
  std::optional<std::array<PinId, 2>> can_transceiver;
};

struct BoardInfo {
  BoardKind kind;
  std::string name;      // "kestrel"
  std::string chip;      // "STM32F103VE"
  Density density;
  uint32_t flash_size;   // bytes, at 0x08000000 and aliased at 0
  uint32_t ram_size;     // bytes, at 0x20000000
  int irq_lines;         // NVIC interrupt lines implemented
  uint32_t hse_hz;       // crystal on the board
  uint32_t idcode;       // DBGMCU_IDCODE: the die and its revision
  std::array<uint32_t, 3> unique_id;  // the 96-bit device ID of the board's chip
  BoardWiring wiring;
};

const BoardInfo &board_info(BoardKind kind);
std::optional<BoardKind> parse_board(std::string_view name);

}  // namespace vboard
