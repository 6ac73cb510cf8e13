// Clock set-up: HSE 8 MHz -> PLL x9 -> SYSCLK 72 MHz; AHB 72, APB2 72, APB1 36
// (its limit), two flash wait states. Every wait for the hardware is bounded.
// If the crystal or the PLL does not come up, the core stays on the internal
// 8 MHz oscillator and SystemCoreClock says so, so that every clock derived
// from it (the 1 ms tick, baud rates) stays right.
#include "system_stm32f10x.h"

#include "stm32f10x.h"

extern "C" {
uint32_t SystemCoreClock = 72000000u;
}

namespace {

using namespace rcc_bits;

// Polls of a ready flag before giving up (a crystal needs a few ms at most).
inline constexpr uint32_t kHseStartupPolls = 0x5000u;
inline constexpr uint32_t kPllLockPolls = 0x5000u;
inline constexpr uint32_t kSwitchPolls = 0x5000u;

bool WaitFor(volatile uint32_t &reg, uint32_t mask, uint32_t value, uint32_t polls) {
  for (uint32_t i = 0; i < polls; ++i) {
    if ((reg & mask) == value) {
      return true;
    }
  }
  return (reg & mask) == value;
}

// Back to the reset state of the clock tree: HSI on and selected, no PLL.
void ResetClockTree() {
  RCC->CR |= CR_HSION;
  RCC->CFGR &= ~(CFGR_SW_MASK | CFGR_HPRE_MASK | CFGR_PPRE1_MASK | CFGR_PPRE2_MASK | CFGR_ADCPRE_MASK |
                 CFGR_MCO_MASK);
  RCC->CR &= ~(CR_HSEON | CR_CSSON | CR_PLLON);
  RCC->CR &= ~CR_HSEBYP;
  RCC->CFGR &= ~(CFGR_PLLSRC_HSE | CFGR_PLLXTPRE | CFGR_PLLMUL_MASK | CFGR_USBPRE);
  RCC->CIR = CIR_ALL_FLAGS_CLEAR;
}

void SetSysClockTo72() {
  RCC->CR |= CR_HSEON;
  if (!WaitFor(RCC->CR, CR_HSERDY, CR_HSERDY, kHseStartupPolls)) {
    RCC->CR &= ~CR_HSEON;
    return;  // stay on HSI
  }

  // Wait states before the clock goes up.
  FLASH->ACR = (FLASH->ACR & ~flash_bits::ACR_LATENCY_MASK) | flash_bits::ACR_PRFTBE | flash_bits::ACR_LATENCY_2;

  // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2.
  RCC->CFGR = (RCC->CFGR & ~(CFGR_HPRE_MASK | CFGR_PPRE1_MASK | CFGR_PPRE2_MASK)) | CFGR_PPRE1_DIV2;
  // PLL = HSE x 9.
  RCC->CFGR = (RCC->CFGR & ~(CFGR_PLLSRC_HSE | CFGR_PLLXTPRE | CFGR_PLLMUL_MASK)) | CFGR_PLLSRC_HSE | CFGR_PLLMUL9;

  RCC->CR |= CR_PLLON;
  if (!WaitFor(RCC->CR, CR_PLLRDY, CR_PLLRDY, kPllLockPolls)) {
    RCC->CR &= ~(CR_PLLON | CR_HSEON);
    return;
  }

  RCC->CFGR = (RCC->CFGR & ~CFGR_SW_MASK) | CFGR_SW_PLL;
  WaitFor(RCC->CFGR, CFGR_SWS_MASK, CFGR_SWS_PLL, kSwitchPolls);
}

}  // namespace

extern "C" void SystemInit() {
  ResetClockTree();
  SetSysClockTo72();
  SystemCoreClockUpdate();
  SCB->VTOR = FLASH_BASE;
}

extern "C" void SystemCoreClockUpdate() {
  uint32_t sysclk = HSI_VALUE;
  const uint32_t cfgr = RCC->CFGR;
  switch (cfgr & CFGR_SWS_MASK) {
    case CFGR_SWS_HSE:
      sysclk = HSE_VALUE;
      break;
    case CFGR_SWS_PLL: {
      const uint32_t mul = ((cfgr & CFGR_PLLMUL_MASK) >> 18) + 2u;
      const uint32_t mul_clamped = mul > 16u ? 16u : mul;  // 0b1111 also means x16
      uint32_t source = HSI_VALUE / 2u;
      if ((cfgr & CFGR_PLLSRC_HSE) != 0u) {
        source = (cfgr & CFGR_PLLXTPRE) != 0u ? HSE_VALUE / 2u : HSE_VALUE;
      }
      sysclk = source * mul_clamped;
      break;
    }
    default:
      break;
  }
  SystemCoreClock = sysclk >> AhbShift(cfgr);
}
