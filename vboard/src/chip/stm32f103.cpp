// RM0008 "Register boundary addresses", "Memory map", "Vector table", the
// RCC register descriptions (enable and reset bits), "Summary of DMA1/DMA2
// requests for each channel" and "Device electronic signature"; the board
// rows from the boards' schematics.
#include "vboard/chip/stm32f103.hpp"

#include <stdexcept>

namespace vboard {

namespace {

using enum BusKind;
using enum DmaRole;

// Marks a row without a gate or reset bit. Bus::clocked() tests the register for RccReg::none
// before it looks at the bit number, so such a window is reachable from the start. RCC itself
// needs this, since it holds the gates of the others.
constexpr RccBit kNone{};
// The argument is a bit number, not a mask: Bus::clocked() shifts the gate register right by it
// and tests bit 0. There is no matching reset helper for AHB, and the AHB rows below have kNone as
// their reset, so writes to the reset registers leave them alone.
constexpr RccBit ahb_en(uint8_t bit) { return {RccReg::ahbenr, bit}; }
constexpr RccBit apb1_en(uint8_t bit) { return {RccReg::apb1enr, bit}; }
constexpr RccBit apb2_en(uint8_t bit) { return {RccReg::apb2enr, bit}; }
// Rows with both an enable and a reset bit use the same number for each, as USART2 does with 17,
// but the two live in different registers. Swapping the helpers would still compile and would tie
// the clock to the wrong register.
constexpr RccBit apb1_reset(uint8_t bit) { return {RccReg::apb1rstr, bit}; }
constexpr RccBit apb2_reset(uint8_t bit) { return {RccReg::apb2rstr, bit}; }
// Channels count from 1, as in the manual. A channel may appear in several rows, and even twice in
// one: TIM2 has both ch2 and ch4 on DMA1 channel 7. A route therefore names where a request
// arrives and does not reserve the channel.
constexpr DmaRoute dma1(DmaRole role, uint8_t channel) { return {role, 1, channel}; }
constexpr DmaRoute dma2(DmaRole role, uint8_t channel) { return {role, 2, channel}; }
// Window sizes for the rows below. Windows present on the same part must not overlap: Unicorn
// refuses a second mapping of a range, and the Bus constructor turns that into an exception. The
// bus column has an effect too, as Bus::slot_write() repeats narrow data over the word for apb1
// and apb2 rows and keeps it in its lane for the others.
constexpr uint32_t k1K = 0x400, k4K = 0x1000;

// clang-format off
constexpr PeripheralDef kPeripherals[] = {
  // name        model             base        size  bus   enable    reset           irqs                                   dma
  // The system memory's last words hold the device signature (flash size,
  // unique ID); the option bytes follow it. The boot loader is not modelled.
  {"SYSTEM_MEMORY", "system_memory", 0x1FFFF000, 0x800, ahb, kNone, kNone,      {},           {}},
  {"OPTION_BYTES", "option_bytes", 0x1FFFF800, k1K, ahb, kNone,   kNone,          {},           {}},
  {"TIM2",   "general_timer", 0x40000000, k1K, apb1, apb1_en(0),  apb1_reset(0),  {Irq::TIM2},  {dma1(ch3, 1), dma1(up, 2), dma1(ch1, 5), dma1(ch2, 7), dma1(ch4, 7)}},
  {"TIM3",   "general_timer", 0x40000400, k1K, apb1, apb1_en(1),  apb1_reset(1),  {Irq::TIM3},  {dma1(ch3, 2), dma1(ch4, 3), dma1(up, 3), dma1(ch1, 6), dma1(trig, 6)}},
  {"TIM4",   "general_timer", 0x40000800, k1K, apb1, apb1_en(2),  apb1_reset(2),  {Irq::TIM4},  {dma1(ch1, 1), dma1(ch2, 4), dma1(ch3, 5), dma1(up, 7)}},
  {"TIM5",   "general_timer", 0x40000C00, k1K, apb1, apb1_en(3),  apb1_reset(3),  {Irq::TIM5},  {dma2(ch4, 1), dma2(trig, 1), dma2(ch3, 2), dma2(up, 2), dma2(ch2, 4), dma2(ch1, 5)}, Parts::high_density},
  {"TIM6",   "",              0x40001000, k1K, apb1, apb1_en(4),  apb1_reset(4),  {Irq::TIM6},  {dma2(up, 3)}, Parts::high_density},
  {"TIM7",   "",              0x40001400, k1K, apb1, apb1_en(5),  apb1_reset(5),  {Irq::TIM7},  {dma2(up, 4)}, Parts::high_density},
  {"RTC",    "",              0x40002800, k1K, apb1, kNone,    kNone,          {Irq::RTC, Irq::RTCAlarm}, {}},
  {"WWDG",   "",              0x40002C00, k1K, apb1, apb1_en(11), apb1_reset(11), {Irq::WWDG},  {}},
  {"IWDG",   "",              0x40003000, k1K, apb1, kNone,    kNone,          {},           {}},
  {"SPI2",   "",              0x40003800, k1K, apb1, apb1_en(14), apb1_reset(14), {Irq::SPI2},  {dma1(rx, 4), dma1(tx, 5)}},
  {"SPI3",   "",              0x40003C00, k1K, apb1, apb1_en(15), apb1_reset(15), {Irq::SPI3},  {dma2(rx, 1), dma2(tx, 2)}, Parts::high_density},
  {"USART2", "usart",         0x40004400, k1K, apb1, apb1_en(17), apb1_reset(17), {Irq::USART2}, {dma1(rx, 6), dma1(tx, 7)}},
  {"USART3", "usart",         0x40004800, k1K, apb1, apb1_en(18), apb1_reset(18), {Irq::USART3}, {dma1(tx, 2), dma1(rx, 3)}},
  {"UART4",  "",              0x40004C00, k1K, apb1, apb1_en(19), apb1_reset(19), {Irq::UART4}, {dma2(rx, 3), dma2(tx, 5)}, Parts::high_density},
  {"UART5",  "",              0x40005000, k1K, apb1, apb1_en(20), apb1_reset(20), {Irq::UART5}, {}, Parts::high_density},
  {"I2C1",   "",              0x40005400, k1K, apb1, apb1_en(21), apb1_reset(21), {Irq::I2C1_EV, Irq::I2C1_ER}, {dma1(tx, 6), dma1(rx, 7)}},
  {"I2C2",   "",              0x40005800, k1K, apb1, apb1_en(22), apb1_reset(22), {Irq::I2C2_EV, Irq::I2C2_ER}, {dma1(tx, 4), dma1(rx, 5)}},
  {"USB",    "",              0x40005C00, k1K, apb1, apb1_en(23), apb1_reset(23), {Irq::USB_HP_CAN1_TX, Irq::USB_LP_CAN1_RX0, Irq::USBWakeUp}, {}},
  {"USB_CAN_SRAM", "",        0x40006000, k1K, apb1, kNone,    kNone,          {},           {}},
  {"CAN1",   "bxcan",         0x40006400, k1K, apb1, apb1_en(25), apb1_reset(25), {Irq::USB_HP_CAN1_TX, Irq::USB_LP_CAN1_RX0, Irq::CAN1_RX1, Irq::CAN1_SCE}, {}},
  {"BKP",    "",              0x40006C00, k1K, apb1, apb1_en(27), apb1_reset(27), {Irq::TAMPER}, {}},
  {"PWR",    "",              0x40007000, k1K, apb1, apb1_en(28), apb1_reset(28), {Irq::PVD},   {}},
  {"DAC",    "dac",           0x40007400, k1K, apb1, apb1_en(29), apb1_reset(29), {},           {dma2(ch1, 3), dma2(ch2, 4)}, Parts::high_density},
  {"AFIO",   "afio",          0x40010000, k1K, apb2, apb2_en(0),  apb2_reset(0),  {},           {}},
  {"EXTI",   "",              0x40010400, k1K, apb2, kNone,    kNone,          {Irq::EXTI0, Irq::EXTI1, Irq::EXTI2, Irq::EXTI3, Irq::EXTI4, Irq::EXTI9_5, Irq::EXTI15_10}, {}},
  {"GPIOA",  "gpio",          0x40010800, k1K, apb2, apb2_en(2),  apb2_reset(2),  {},           {}},
  {"GPIOB",  "gpio",          0x40010C00, k1K, apb2, apb2_en(3),  apb2_reset(3),  {},           {}},
  {"GPIOC",  "gpio",          0x40011000, k1K, apb2, apb2_en(4),  apb2_reset(4),  {},           {}},
  {"GPIOD",  "gpio",          0x40011400, k1K, apb2, apb2_en(5),  apb2_reset(5),  {},           {}},
  {"GPIOE",  "gpio",          0x40011800, k1K, apb2, apb2_en(6),  apb2_reset(6),  {},           {}},
  {"GPIOF",  "",              0x40011C00, k1K, apb2, apb2_en(7),  apb2_reset(7),  {},           {}, Parts::high_density},
  {"GPIOG",  "",              0x40012000, k1K, apb2, apb2_en(8),  apb2_reset(8),  {},           {}, Parts::high_density},
  {"ADC1",   "adc",           0x40012400, k1K, apb2, apb2_en(9),  apb2_reset(9),  {Irq::ADC1_2}, {dma1(conv, 1)}},
  {"ADC2",   "adc",           0x40012800, k1K, apb2, apb2_en(10), apb2_reset(10), {Irq::ADC1_2}, {}},
  {"TIM1",   "",              0x40012C00, k1K, apb2, apb2_en(11), apb2_reset(11), {Irq::TIM1_BRK, Irq::TIM1_UP, Irq::TIM1_TRG_COM, Irq::TIM1_CC}, {dma1(ch1, 2), dma1(ch2, 3), dma1(ch4, 4), dma1(trig, 4), dma1(com, 4), dma1(up, 5), dma1(ch3, 6)}},
  {"SPI1",   "",              0x40013000, k1K, apb2, apb2_en(12), apb2_reset(12), {Irq::SPI1},  {dma1(rx, 2), dma1(tx, 3)}},
  {"TIM8",   "",              0x40013400, k1K, apb2, apb2_en(13), apb2_reset(13), {Irq::TIM8_BRK, Irq::TIM8_UP, Irq::TIM8_TRG_COM, Irq::TIM8_CC}, {dma2(ch3, 1), dma2(up, 1), dma2(ch4, 2), dma2(trig, 2), dma2(com, 2), dma2(ch1, 3), dma2(ch2, 5)}, Parts::high_density},
  {"USART1", "usart",         0x40013800, k1K, apb2, apb2_en(14), apb2_reset(14), {Irq::USART1}, {dma1(tx, 4), dma1(rx, 5)}},
  {"ADC3",   "",              0x40013C00, k1K, apb2, apb2_en(15), apb2_reset(15), {Irq::ADC3},  {dma2(conv, 5)}, Parts::high_density},
  {"SDIO",   "",              0x40018000, k1K, ahb,  ahb_en(10),  kNone,          {Irq::SDIO},  {dma2(data, 4)}, Parts::high_density},
  {"DMA1",   "dma",           0x40020000, k1K, ahb,  ahb_en(0),   kNone,          {Irq::DMA1_Channel1, Irq::DMA1_Channel2, Irq::DMA1_Channel3, Irq::DMA1_Channel4, Irq::DMA1_Channel5, Irq::DMA1_Channel6, Irq::DMA1_Channel7}, {}},
  {"DMA2",   "",              0x40020400, k1K, ahb,  ahb_en(1),   kNone,          {Irq::DMA2_Channel1, Irq::DMA2_Channel2, Irq::DMA2_Channel3, Irq::DMA2_Channel4_5, Irq::DMA2_Channel4_5}, {}, Parts::high_density},
  {"RCC",    "rcc",           0x40021000, k1K, ahb,  kNone,    kNone,          {Irq::RCC},   {}},
  {"FLASH",  "flash",         0x40022000, k1K, ahb,  kNone,    kNone,          {Irq::FLASH}, {}},
  {"CRC",    "",              0x40023000, k1K, ahb,  ahb_en(6),   kNone,          {},           {}},
  {"FSMC",   "",              0xA0000000, k4K, ahb,  ahb_en(8),   kNone,          {Irq::FSMC},  {}, Parts::high_density},
  {"ITM",    "",              0xE0000000, k4K, ppb,  kNone,    kNone,          {},           {}},
  {"DWT",    "dwt",           0xE0001000, k4K, ppb,  kNone,    kNone,          {},           {}},
  {"FPB",    "",              0xE0002000, k4K, ppb,  kNone,    kNone,          {},           {}},
  {"SCS",    "",              0xE000E000, k4K, ppb,  kNone,    kNone,          {},           {}},
  {"TPIU",   "",              0xE0040000, k4K, ppb,  kNone,    kNone,          {},           {}},
  {"ETM",    "",              0xE0041000, k4K, ppb,  kNone,    kNone,          {},           {}},
  {"DBGMCU", "dbgmcu",        0xE0042000, k1K, ppb,  kNone,    kNone,          {},           {}},
  {"ROMTABLE", "",            0xE00FF000, k4K, ppb,  kNone,    kNone,          {},           {}},
};
// clang-format on

}  // namespace

// The index is the position within the row's list, so the order of the lines in the table is part
// of the contract with the callers. For CAN1, 0 is the transmit line, 2 is CAN1_RX1 and 3 is
// CAN1_SCE; reordering the row would silently send interrupts to other handlers.
Irq PeripheralDef::irq(size_t i) const {
  // The bound is tested first so that an index past the end is not used to look up an entry. An
  // empty entry is treated the same way.
  if (i >= irqs.size() || !irqs[i]) {
    // A logic_error, because asking for a line the row lacks is a mistake in the calling code and
    // not something the emulated program can cause.
    throw std::logic_error("the chip table gives " + std::string(name) + " no interrupt line " + std::to_string(i));
  }
  return *irqs[i];
}

// Returns the first route with the role; no row lists a role twice, so the order within a row does
// not matter here. TIM3 with up gives DMA1 channel 3, while TIM3 with com gives nullopt, which
// callers have to expect.
std::optional<DmaRoute> PeripheralDef::dma_route(DmaRole role) const {
  for (const auto &route : dma) {
    // Entries may be empty, so each is tested before its role is read.
    if (route && route->role == role) {
      return route;
    }
  }
  return std::nullopt;
}

// Gives every row whatever the density; the Bus constructor filters with on() before mapping. The
// table has static storage, so pointers to its rows, such as the def each slot keeps, stay valid
// for the whole run.
std::span<const PeripheralDef> peripherals() { return kPeripherals; }

// Searches the table and not the mapped windows, so it can find a row that the current board's
// part does not have. Bus::slot() is the lookup that returns null in that case. The name must
// match exactly, including case.
const PeripheralDef *find_peripheral(std::string_view name) {
  for (const PeripheralDef &p : kPeripherals) {
    if (p.name == name) {
      return &p;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- boards

const BoardInfo &board_info(BoardKind kind) {
  // The first member of each pin pair below is this port index and the second the pin number, so
  // {kPortB, 13} is PB13.
  constexpr unsigned kPortB = 1;
  // DBGMCU_IDCODE: REV_ID in 31:16 (revision Y of each die), DEV_ID in 11:0.
  constexpr uint32_t kHighDensityIdcode = 0x10036414u;
  // Splits into REV_ID 0x2003 and DEV_ID 0x410; the high-density value above gives 0x1003 and
  // 0x414. Firmware can tell the two dies apart by the lower field.
  constexpr uint32_t kMediumDensityIdcode = 0x20036410u;
  // Both boards: keys on PB1 and PB15, LEDs on PB13 and PB14; kestrel's CAN
  // transceiver on PB8 (CANRX) and PB9 (CANTX), wagtail has none.
  static const BoardInfo kKestrel{BoardKind::kestrel,
                                  "kestrel",
                                  "STM32F103VE",
                                  Density::high,
                                  512u * 1024u,
                                  64u * 1024u,
                                  irq_lines(Density::high),
                                  8'000'000u,
                                  kHighDensityIdcode,
                                  {0x0670FF36u, 0x3838554Eu, 0x43183419u},
                                  {{{{kPortB, 1}, {kPortB, 15}}},
                                   {{{kPortB, 13}, {kPortB, 14}}},
                                   std::array<PinId, 2>{{{kPortB, 8}, {kPortB, 9}}}}};
  // Built once, on the first call, and kept until the program ends, so the returned reference may
  // be held. The sizes are in bytes: 20 * 1024 is 0x5000, and Bus derives both its buffers and the
  // SRAM bit-band length from them. The interrupt count comes from the density, so the two cannot
  // disagree. The last member is nullopt because this board has no CAN pins, and users must test
  // it before reading them.
  static const BoardInfo kWagtail{BoardKind::wagtail,
                                  "wagtail",
                                  "STM32F103C8",
                                  Density::medium,
                                  64u * 1024u,
                                  20u * 1024u,
                                  irq_lines(Density::medium),
                                  8'000'000u,
                                  kMediumDensityIdcode,
                                  {0x066CFF50u, 0x5754494Bu, 0x87124826u},
                                  {{{{kPortB, 1}, {kPortB, 15}}}, {{{kPortB, 13}, {kPortB, 14}}}, std::nullopt}};
  // Any kind other than kestrel gets wagtail's data, so a further board needs its own branch here
  // as well as a name in parse_board().
  return kind == BoardKind::kestrel ? kKestrel : kWagtail;
}

// Turns a name into the kind that board_info() takes. The strings have to match the name members
// above, or a board's own name would not parse back to it.
std::optional<BoardKind> parse_board(std::string_view name) {
  if (name == "kestrel") {
    return BoardKind::kestrel;
  }
  if (name == "wagtail") {
    return BoardKind::wagtail;
  }
  // Unknown names, the empty string and different capitalisation all end here, with no default
  // board; the caller decides how to respond.
  return std::nullopt;
}

}  // namespace vboard
