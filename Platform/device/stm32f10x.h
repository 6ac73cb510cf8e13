// STM32F10x high-density device layer: memory map, interrupt numbers and the
// register blocks of the peripherals this firmware uses, written from the
// reference manual (RM0008). Each block is a struct placed at its address;
// the offsets are checked below so that a mistyped field cannot go unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- interrupts

enum IRQn_Type : int8_t {
  // Core exceptions count down from -1, so a number plus 16 is its index in the vector table:
  // SysTick at -1 sits at 15, USART1 at 37 sits at 53.
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  // The device interrupts follow SysTick_IRQn = -1, so the first is 0.
#define RESET(name)
// Core entries expand to nothing here because their numbers are negative and written by hand
// above; only the IRQ entries become enumerators.
#define CORE(name)
#define RESERVED
// The order of vectors.def alone sets these numbers, and the same list fills the vector table. A
// RESERVED entry among the device interrupts would take a table slot but no number here, so every
// interrupt after it would be numbered one too low.
#define IRQ(stem) stem##_IRQn,
#include "vectors.def"
#undef IRQ
};

// Device interrupts of the high-density line, counted from the same list.
inline constexpr int kDeviceIrqCount = 0
#define IRQ(stem) +1
#include "vectors.def"
#undef IRQ
#undef RESERVED
#undef CORE
#undef RESET
    ;
// The count catches an added or lost entry. USART1 pins the middle of the list, so an entry lost
// before it still fails when another is added after it.
static_assert(kDeviceIrqCount == 60 && DMA2_Channel4_5_IRQn == 59 && USART1_IRQn == 37,
              "the vector list and RM0008's interrupt numbers agree");
// The core keeps a priority in the top four bits of an 8-bit field: level 5 is stored as 0x50, and
// a lower number is more urgent.
inline constexpr int __NVIC_PRIO_BITS = 4;   // 16 priority levels

// Standard Peripheral Library value types.
enum FlagStatus { RESET = 0, SET = !RESET };
using ITStatus = FlagStatus;
enum FunctionalState { DISABLE = 0, ENABLE = !DISABLE };
// Success is the non-zero value, the reverse of the usual C status code: a plain truth test on a
// result is true when the operation worked.
enum ErrorStatus { ERROR = 0, SUCCESS = !ERROR };
// STATE may be evaluated twice, so an argument with side effects must not be passed.
#define IS_FUNCTIONAL_STATE(STATE) (((STATE) == DISABLE) || ((STATE) == ENABLE))

#include "core_cm3.h"

// ---------------------------------------------------------------- memory map

inline constexpr uint32_t FLASH_BASE = 0x08000000u;
inline constexpr uint32_t SRAM_BASE = 0x20000000u;
// A register block's address is this base plus its bus offset plus its own offset: RCC is
// 0x40000000 + 0x20000 + 0x1000 = 0x40021000.
inline constexpr uint32_t PERIPH_BASE = 0x40000000u;

inline constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x10000u;
inline constexpr uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x20000u;

inline constexpr uint32_t TIM4_BASE = APB1PERIPH_BASE + 0x0800u;
inline constexpr uint32_t USART2_BASE = APB1PERIPH_BASE + 0x4400u;
inline constexpr uint32_t USART3_BASE = APB1PERIPH_BASE + 0x4800u;
inline constexpr uint32_t CAN1_BASE = APB1PERIPH_BASE + 0x6400u;
inline constexpr uint32_t DAC_BASE = APB1PERIPH_BASE + 0x7400u;

inline constexpr uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000u;
inline constexpr uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800u;
inline constexpr uint32_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00u;
inline constexpr uint32_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000u;
inline constexpr uint32_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400u;
inline constexpr uint32_t GPIOE_BASE = APB2PERIPH_BASE + 0x1800u;
inline constexpr uint32_t GPIOF_BASE = APB2PERIPH_BASE + 0x1C00u;
inline constexpr uint32_t GPIOG_BASE = APB2PERIPH_BASE + 0x2000u;
inline constexpr uint32_t ADC1_BASE = APB2PERIPH_BASE + 0x2400u;
inline constexpr uint32_t ADC2_BASE = APB2PERIPH_BASE + 0x2800u;
// USART1 hangs on APB2 while USART2 and USART3 hang on APB1. With the 72 MHz set-up they are
// clocked at 72 and 36 MHz, so the same baud rate needs different divisors.
inline constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800u;
inline constexpr uint32_t ADC3_BASE = APB2PERIPH_BASE + 0x3C00u;

inline constexpr uint32_t DMA1_BASE = AHBPERIPH_BASE + 0x0000u;
// The channels start right after the two shared registers ISR and IFCR, hence the 8 bytes.
inline constexpr uint32_t DMA1_Channel1_BASE = DMA1_BASE + 0x0008u;
// 20 bytes from channel to channel, but DMA_Channel_TypeDef covers only 16. Incrementing a channel
// pointer would therefore miss the next channel; go by this stride instead.
inline constexpr uint32_t DMA_CHANNEL_STRIDE = 0x14u;
inline constexpr uint32_t DMA2_BASE = AHBPERIPH_BASE + 0x0400u;
inline constexpr uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000u;
// The flash controller's registers, not the flash memory itself, which starts at FLASH_BASE.
inline constexpr uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000u;

// ---------------------------------------------------------------- register blocks

struct RCC_TypeDef {
  // volatile makes each access a real bus access. WaitFor in system_stm32f10x.cpp polls this
  // register through a volatile reference and depends on seeing the hardware change it.
  volatile uint32_t CR;
  volatile uint32_t CFGR;
  volatile uint32_t CIR;
  volatile uint32_t APB2RSTR;
  volatile uint32_t APB1RSTR;
  volatile uint32_t AHBENR;
  volatile uint32_t APB2ENR;
  volatile uint32_t APB1ENR;
  volatile uint32_t BDCR;
  volatile uint32_t CSR;
};
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
// Each field takes four bytes, so the tenth at 9 x 4 = 0x24 shows that none is missing or doubled.
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

struct FLASH_TypeDef {
  volatile uint32_t ACR;
  volatile uint32_t KEYR;
  volatile uint32_t OPTKEYR;
  volatile uint32_t SR;
  volatile uint32_t CR;
  volatile uint32_t AR;
  // Placeholder for a gap in the register map; without it OBR and WRPR would each lie four bytes
  // too low.
  uint32_t RESERVED;
  volatile uint32_t OBR;
  volatile uint32_t WRPR;
};
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

struct GPIO_TypeDef {
  // Four configuration bits a pin: CRL serves pins 0 to 7 and CRH pins 8 to 15, so pin 10 uses
  // bits 8 to 11 of CRH.
  volatile uint32_t CRL;
  volatile uint32_t CRH;
  volatile uint32_t IDR;
  volatile uint32_t ODR;
  // Ones in the low half set pins, ones in the high half clear them, and zeros change nothing: 1u
  // << 5 sets pin 5, 1u << 21 clears it. A single store needs no read of ODR, so an interrupt
  // cannot come between.
  volatile uint32_t BSRR;
  volatile uint32_t BRR;
  volatile uint32_t LCKR;
};
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

struct AFIO_TypeDef {
  volatile uint32_t EVCR;
  volatile uint32_t MAPR;
  volatile uint32_t EXTICR[4];
  uint32_t RESERVED0;
  volatile uint32_t MAPR2;
};
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

// USART registers are 16 bits wide on 32-bit boundaries; accesses stay 32-bit.
struct USART_TypeDef {
  volatile uint32_t SR;
  // One address for two registers: a write goes to the transmitter, a read takes the received
  // byte. A read-modify-write would therefore consume input and send it.
  volatile uint32_t DR;
  // The divisor in sixteenths, which with 16 samples a bit comes to bus clock / baud rate: 72 MHz
  // / 115200 = 625.
  volatile uint32_t BRR;
  volatile uint32_t CR1;
  volatile uint32_t CR2;
  volatile uint32_t CR3;
  volatile uint32_t GTPR;
};
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

struct DMA_TypeDef {
  volatile uint32_t ISR;
  // Writing a one clears the matching flag in ISR and zeros leave the others alone, so a plain
  // store is enough.
  volatile uint32_t IFCR;
};
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x04);

struct DMA_Channel_TypeDef {
  volatile uint32_t CCR;
  // Counts the transfers still to go, not bytes, and can be written only while the channel is
  // disabled.
  volatile uint32_t CNDTR;
  volatile uint32_t CPAR;
  volatile uint32_t CMAR;
};
static_assert(offsetof(DMA_Channel_TypeDef, CNDTR) == 0x04);
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0x0C);

struct CAN_TxMailBox_TypeDef {
  // Holds the transmit request bit, so the length and data registers must be filled before that
  // bit is set.
  volatile uint32_t TIR;
  volatile uint32_t TDTR;
  volatile uint32_t TDLR;
  volatile uint32_t TDHR;
};

// A window on the oldest message of its FIFO; the next one appears here only after this one is
// released through RF0R or RF1R.
struct CAN_FIFOMailBox_TypeDef {
  volatile uint32_t RIR;
  volatile uint32_t RDTR;
  volatile uint32_t RDLR;
  volatile uint32_t RDHR;
};

struct CAN_FilterRegister_TypeDef {
  volatile uint32_t FR1;
  volatile uint32_t FR2;
};

struct CAN_TypeDef {
  volatile uint32_t MCR;
  volatile uint32_t MSR;
  volatile uint32_t TSR;
  volatile uint32_t RF0R;
  volatile uint32_t RF1R;
  volatile uint32_t IER;
  volatile uint32_t ESR;
  volatile uint32_t BTR;
  // BTR ends at 0x20 and 88 words are 0x160 bytes, which puts the first transmit mailbox at 0x180.
  uint32_t RESERVED0[88];
  CAN_TxMailBox_TypeDef sTxMailBox[3];
  CAN_FIFOMailBox_TypeDef sFIFOMailBox[2];
  uint32_t RESERVED1[12];
  volatile uint32_t FMR;
  volatile uint32_t FM1R;
  uint32_t RESERVED2;
  volatile uint32_t FS1R;
  uint32_t RESERVED3;
  volatile uint32_t FFA1R;
  uint32_t RESERVED4;
  volatile uint32_t FA1R;
  uint32_t RESERVED5[8];
  CAN_FilterRegister_TypeDef sFilterRegister[14];  // 28 banks exist only on connectivity line
};
static_assert(offsetof(CAN_TypeDef, BTR) == 0x01C);
static_assert(offsetof(CAN_TypeDef, sTxMailBox) == 0x180);
static_assert(offsetof(CAN_TypeDef, sFIFOMailBox) == 0x1B0);
static_assert(offsetof(CAN_TypeDef, FMR) == 0x200);
static_assert(offsetof(CAN_TypeDef, FS1R) == 0x20C);
static_assert(offsetof(CAN_TypeDef, FFA1R) == 0x214);
static_assert(offsetof(CAN_TypeDef, FA1R) == 0x21C);
static_assert(offsetof(CAN_TypeDef, sFilterRegister) == 0x240);

struct DAC_TypeDef {
  volatile uint32_t CR;
  volatile uint32_t SWTRIGR;
  // Alignment variants of one holding value: 0x800 written here equals 0x8000 written to DHR12L1.
  volatile uint32_t DHR12R1;
  volatile uint32_t DHR12L1;
  volatile uint32_t DHR8R1;
  volatile uint32_t DHR12R2;
  volatile uint32_t DHR12L2;
  volatile uint32_t DHR8R2;
  volatile uint32_t DHR12RD;
  volatile uint32_t DHR12LD;
  volatile uint32_t DHR8RD;
  volatile uint32_t DOR1;
  volatile uint32_t DOR2;
};
static_assert(offsetof(DAC_TypeDef, DHR12R1) == 0x08);
static_assert(offsetof(DAC_TypeDef, DOR1) == 0x2C);
static_assert(offsetof(DAC_TypeDef, DOR2) == 0x30);

// Timer registers are 16 bits wide on 32-bit boundaries.
struct TIM_TypeDef {
  volatile uint32_t CR1;
  volatile uint32_t CR2;
  volatile uint32_t SMCR;
  volatile uint32_t DIER;
  // Flags are cleared by writing zero and ones have no effect, the reverse of the DMA's IFCR: to
  // clear bit 0 alone, store ~1u.
  volatile uint32_t SR;
  volatile uint32_t EGR;
  volatile uint32_t CCMR1;
  volatile uint32_t CCMR2;
  volatile uint32_t CCER;
  volatile uint32_t CNT;
  // The counter clock is divided by PSC + 1 and the period is ARR + 1 counts: from 72 MHz, PSC 71
  // and ARR 999 give 1 kHz.
  volatile uint32_t PSC;
  volatile uint32_t ARR;
  // RCR and BDTR exist only in the advanced timers; in TIM4 these places are reserved.
  volatile uint32_t RCR;
  volatile uint32_t CCR1;
  volatile uint32_t CCR2;
  volatile uint32_t CCR3;
  volatile uint32_t CCR4;
  volatile uint32_t BDTR;
  volatile uint32_t DCR;
  volatile uint32_t DMAR;
};
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, DMAR) == 0x4C);

struct ADC_TypeDef {
  volatile uint32_t SR;
  volatile uint32_t CR1;
  volatile uint32_t CR2;
  volatile uint32_t SMPR1;
  volatile uint32_t SMPR2;
  volatile uint32_t JOFR1;
  volatile uint32_t JOFR2;
  volatile uint32_t JOFR3;
  volatile uint32_t JOFR4;
  volatile uint32_t HTR;
  volatile uint32_t LTR;
  // The sequence runs from SQR3 up to SQR1: SQR3 holds the first six conversions, SQR1 the last
  // four and the sequence length less one.
  volatile uint32_t SQR1;
  volatile uint32_t SQR2;
  volatile uint32_t SQR3;
  volatile uint32_t JSQR;
  volatile uint32_t JDR1;
  volatile uint32_t JDR2;
  volatile uint32_t JDR3;
  volatile uint32_t JDR4;
  volatile uint32_t DR;
};
static_assert(offsetof(ADC_TypeDef, CR1) == 0x04);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);

// ---------------------------------------------------------------- instances

#define RCC (reinterpret_cast<RCC_TypeDef *>(RCC_BASE))
// The instances are macros because a reinterpret_cast is not a constant expression, so constexpr
// pointers are ruled out.
#define FLASH (reinterpret_cast<FLASH_TypeDef *>(FLASH_R_BASE))
#define AFIO (reinterpret_cast<AFIO_TypeDef *>(AFIO_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef *>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef *>(GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef *>(GPIOE_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef *>(GPIOF_BASE))
#define GPIOG (reinterpret_cast<GPIO_TypeDef *>(GPIOG_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef *>(USART1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef *>(USART2_BASE))
#define USART3 (reinterpret_cast<USART_TypeDef *>(USART3_BASE))
#define DMA1 (reinterpret_cast<DMA_TypeDef *>(DMA1_BASE))
#define DMA1_Channel1 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 0 * DMA_CHANNEL_STRIDE))
#define DMA1_Channel2 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 1 * DMA_CHANNEL_STRIDE))
#define DMA1_Channel3 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 2 * DMA_CHANNEL_STRIDE))
// The multiplier is the channel number less one: 0x40020008 + 3 x 0x14 = 0x40020044.
#define DMA1_Channel4 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 3 * DMA_CHANNEL_STRIDE))
#define DMA1_Channel5 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 4 * DMA_CHANNEL_STRIDE))
#define DMA1_Channel6 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 5 * DMA_CHANNEL_STRIDE))
#define DMA1_Channel7 (reinterpret_cast<DMA_Channel_TypeDef *>(DMA1_Channel1_BASE + 6 * DMA_CHANNEL_STRIDE))
#define CAN1 (reinterpret_cast<CAN_TypeDef *>(CAN1_BASE))
#define DAC (reinterpret_cast<DAC_TypeDef *>(DAC_BASE))
#define TIM4 (reinterpret_cast<TIM_TypeDef *>(TIM4_BASE))
#define ADC1 (reinterpret_cast<ADC_TypeDef *>(ADC1_BASE))
#define ADC2 (reinterpret_cast<ADC_TypeDef *>(ADC2_BASE))

// ---------------------------------------------------------------- clock-tree bits
// Used by the clock set-up (system_stm32f10x) and the RCC driver.

namespace rcc_bits {
inline constexpr uint32_t CR_HSION = 1u << 0;
inline constexpr uint32_t CR_HSIRDY = 1u << 1;
inline constexpr uint32_t CR_HSEON = 1u << 16;
inline constexpr uint32_t CR_HSERDY = 1u << 17;
// Can change only while HSE is off, so ResetClockTree clears it in a separate write after
// CR_HSEON.
inline constexpr uint32_t CR_HSEBYP = 1u << 18;
inline constexpr uint32_t CR_CSSON = 1u << 19;
inline constexpr uint32_t CR_PLLON = 1u << 24;
inline constexpr uint32_t CR_PLLRDY = 1u << 25;

inline constexpr uint32_t CFGR_SW_MASK = 3u << 0;
inline constexpr uint32_t CFGR_SW_HSI = 0u << 0;
inline constexpr uint32_t CFGR_SW_PLL = 2u << 0;
// SW requests a clock and SWS, two bits higher, reports the one in use. A switch is complete only
// when SWS follows, so the set-up polls it and SystemCoreClockUpdate decodes it.
inline constexpr uint32_t CFGR_SWS_MASK = 3u << 2;
inline constexpr uint32_t CFGR_SWS_HSI = 0u << 2;
inline constexpr uint32_t CFGR_SWS_HSE = 1u << 2;
inline constexpr uint32_t CFGR_SWS_PLL = 2u << 2;
inline constexpr uint32_t CFGR_HPRE_MASK = 0xFu << 4;
inline constexpr uint32_t CFGR_PPRE1_MASK = 7u << 8;
// A prescaler field divides only when its top bit is set; code 4 is the first such, giving 72 / 2
// = 36 MHz.
inline constexpr uint32_t CFGR_PPRE1_DIV2 = 4u << 8;
inline constexpr uint32_t CFGR_PPRE2_MASK = 7u << 11;
inline constexpr uint32_t CFGR_ADCPRE_MASK = 3u << 14;
inline constexpr uint32_t CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr uint32_t CFGR_PLLXTPRE = 1u << 17;
inline constexpr uint32_t CFGR_PLLMUL_MASK = 0xFu << 18;
// The field holds the factor less two: 7 means x9, so 8 MHz becomes 72 MHz. The PLL fields may be
// written only while the PLL is off.
inline constexpr uint32_t CFGR_PLLMUL9 = 7u << 18;
inline constexpr uint32_t CFGR_USBPRE = 1u << 22;
inline constexpr uint32_t CFGR_MCO_MASK = 7u << 24;

inline constexpr uint32_t CIR_ALL_FLAGS_CLEAR = 0x009F0000u;  // clear every ready/CSS flag, no interrupts

// Right shifts of the AHB and APB prescalers, indexed by their CFGR fields.
inline constexpr uint8_t kAhbPrescalerShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
inline constexpr uint8_t kApbPrescalerShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
// Field value 12 gives shift 6, a division by 64. The table steps from 4 to 6 because the hardware
// has no division by 32.
inline constexpr uint32_t AhbShift(uint32_t cfgr) { return kAhbPrescalerShift[(cfgr & CFGR_HPRE_MASK) >> 4]; }
}  // namespace rcc_bits

namespace flash_bits {
// Clear the whole field before setting a latency, or old bits mix in: 1 | 2 would give 3.
inline constexpr uint32_t ACR_LATENCY_MASK = 7u << 0;
inline constexpr uint32_t ACR_LATENCY_2 = 2u << 0;  // 48 MHz < SYSCLK <= 72 MHz
inline constexpr uint32_t ACR_PRFTBE = 1u << 4;
}  // namespace flash_bits
