// Reset and clock control, RM0008 section 7.3.
#include "vboard/models/rcc.hpp"

#include <cstdio>

#include "vboard/board.hpp"
#include "vboard/components.hpp"

namespace vboard {

namespace {

namespace cr {
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM = 0x1Fu << 3, HSEON = 1u << 16, HSERDY = 1u << 17,
                   HSEBYP = 1u << 18, CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t kReset = 0x00000083u;  // HSI on and ready, HSITRIM = 16
}  // namespace cr

namespace cfgr {
constexpr uint32_t SW = 3u << 0, SWS = 3u << 2, PLLSRC = 1u << 16, PLLXTPRE = 1u << 17, PLLMUL = 0xFu << 18;
constexpr uint32_t kPllConfig = PLLSRC | PLLXTPRE | PLLMUL;
constexpr uint32_t kWritable = 0x077FFFF3u;  // SWS is read-only, bits 31:27 and 23 reserved
}  // namespace cfgr

namespace cir {
constexpr uint32_t HSIRDYF = 1u << 2, HSERDYF = 1u << 3, PLLRDYF = 1u << 4, CSSF = 1u << 7;
constexpr uint32_t kFlags = 0x9Fu, kEnables = 0x1F00u, kClears = 0x009F0000u;
}  // namespace cir

constexpr uint32_t kAhbMask = 0x557u;
constexpr uint32_t kAhbReset = 0x14u;  // SRAM and FLITF clocks on in Sleep
constexpr uint32_t kApb2Mask = 0xFFFDu;
constexpr uint32_t kApb1Mask = 0x3AFEC83Fu;
constexpr uint32_t kCsrReset = 0x0C000000u;  // PINRSTF | PORRSTF after power-on
constexpr uint64_t kHsiStartupCycles = 16;
constexpr int kRccIrq = 5;

constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr uint8_t kAdcDiv[4] = {2, 4, 6, 8};

}  // namespace

Rcc::Rcc(Machine &machine)
    : Peripheral(machine, "RCC"),
      hse_timer_(machine, [this] { oscillator_ready(cr::HSERDY, cir::HSERDYF); }),
      pll_timer_(machine, [this] { oscillator_ready(cr::PLLRDY, cir::PLLRDYF); }),
      irq_(machine, kRccIrq) {
  machine.set_clock_gates(&ahbenr_, &apb2enr_, &apb1enr_);
  reset();
}

void Rcc::reset() {
  const bool power_on = csr_ == 0;
  hse_timer_.cancel();
  pll_timer_.cancel();
  cr_ = cr::kReset;
  cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = apb2enr_ = apb1enr_ = 0;
  ahbenr_ = kAhbReset;
  // The backup domain (BDCR) survives a system reset; the reset flags say why.
  csr_ = power_on ? kCsrReset : (csr_ & 0xFC000000u) | (1u << 28) | (1u << 26);
  if (power_on) {
    bdcr_ = 0;
  }
  irq_.set(false);
  update_clocks();
}

void Rcc::update_irq() { irq_.set(((cir_ & cir::kFlags) & ((cir_ & cir::kEnables) >> 8)) != 0); }

void Rcc::oscillator_ready(uint32_t ready_bit, uint32_t cir_flag) {
  const uint32_t on_bit = ready_bit == cr::HSERDY ? cr::HSEON : ready_bit == cr::PLLRDY ? cr::PLLON : cr::HSION;
  if ((cr_ & on_bit) == 0) {
    return;
  }
  cr_ |= ready_bit;
  if ((cir_ & (cir_flag << 8)) != 0) {
    cir_ |= cir_flag;  // ready flags are only raised while their interrupt is enabled
    update_irq();
  }
  // A source becoming ready may let the PLL lock and the switch complete.
  if ((cr_ & cr::PLLON) != 0 && (cr_ & cr::PLLRDY) == 0 && !pll_timer_.pending()) {
    const bool input_ready = (cfgr_ & cfgr::PLLSRC) != 0 ? (cr_ & cr::HSERDY) != 0 : (cr_ & cr::HSIRDY) != 0;
    if (input_ready) {
      pll_timer_.start_in(kPllLockCycles);
    }
  }
  try_switch();
}

void Rcc::try_switch() {
  const uint32_t sw = cfgr_ & cfgr::SW;
  const uint32_t sws = (cfgr_ & cfgr::SWS) >> 2;
  if (sw == sws || sw == 3) {
    return;
  }
  static constexpr uint32_t kReady[3] = {cr::HSIRDY, cr::HSERDY, cr::PLLRDY};
  if ((cr_ & kReady[sw]) == 0) {
    return;  // SWS keeps the old source until the new one is ready
  }
  cfgr_ = (cfgr_ & ~cfgr::SWS) | (sw << 2);
  update_clocks();
}

void Rcc::update_clocks() {
  const uint32_t hse = machine().info().hse_hz;
  uint32_t sysclk = kHsiHz;
  const uint32_t sws = (cfgr_ & cfgr::SWS) >> 2;
  if (sws == 1) {
    sysclk = hse;
  } else if (sws == 2) {
    const uint32_t mul = std::min(((cfgr_ & cfgr::PLLMUL) >> 18) + 2u, 16u);
    const uint32_t in = (cfgr_ & cfgr::PLLSRC) == 0 ? kHsiHz / 2 : (cfgr_ & cfgr::PLLXTPRE) != 0 ? hse / 2 : hse;
    sysclk = in * mul;
  }
  Clocks c;
  c.sysclk = sysclk;
  c.hclk = sysclk >> kAhbShift[(cfgr_ >> 4) & 0xFu];
  const uint32_t ppre1 = (cfgr_ >> 8) & 7u;
  const uint32_t ppre2 = (cfgr_ >> 11) & 7u;
  c.pclk1 = c.hclk >> kApbShift[ppre1];
  c.pclk2 = c.hclk >> kApbShift[ppre2];
  c.tim1clk = ppre1 < 4 ? c.pclk1 : c.pclk1 * 2;
  c.tim2clk = ppre2 < 4 ? c.pclk2 : c.pclk2 * 2;
  c.adcclk = c.pclk2 / kAdcDiv[(cfgr_ >> 14) & 3u];
  if (c.sysclk > 72'000'000u) {
    machine().warn("rcc-sysclk", "SYSCLK " + std::to_string(c.sysclk) + " Hz exceeds the chip's 72 MHz");
  }
  if (c.pclk1 > 36'000'000u) {
    machine().warn("rcc-pclk1", "PCLK1 " + std::to_string(c.pclk1) + " Hz exceeds the APB1 limit of 36 MHz");
  }
  if (!(c == machine().clocks())) {
    machine().set_clocks(c);
  }
}

void Rcc::write_cr(uint32_t value) {
  const uint32_t sws = (cfgr_ & cfgr::SWS) >> 2;
  const bool pll_is_sysclk = sws == 2;
  const bool pll_on_hse = (cfgr_ & cfgr::PLLSRC) != 0;
  uint32_t next = (cr_ & ~(cr::HSION | cr::HSITRIM | cr::HSEON | cr::HSEBYP | cr::CSSON | cr::PLLON)) |
                  (value & (cr::HSION | cr::HSITRIM | cr::HSEON | cr::HSEBYP | cr::CSSON | cr::PLLON));
  // An oscillator that clocks the system, directly or through the PLL, cannot be switched off.
  if (sws == 0 || (pll_is_sysclk && !pll_on_hse)) {
    next |= cr::HSION;
  }
  if (sws == 1 || (pll_is_sysclk && pll_on_hse)) {
    next |= cr::HSEON;
  }
  if (pll_is_sysclk) {
    next |= cr::PLLON;
  }
  // HSEBYP can only change while the crystal oscillator is off.
  if ((cr_ & cr::HSEON) != 0) {
    next = (next & ~cr::HSEBYP) | (cr_ & cr::HSEBYP);
  }
  const uint32_t turned_on = next & ~cr_;
  const uint32_t turned_off = cr_ & ~next;
  cr_ = next;

  if ((turned_off & cr::HSION) != 0) {
    cr_ &= ~cr::HSIRDY;
  }
  if ((turned_off & cr::HSEON) != 0) {
    cr_ &= ~cr::HSERDY;
    hse_timer_.cancel();
  }
  if ((turned_off & cr::PLLON) != 0) {
    cr_ &= ~cr::PLLRDY;
    pll_timer_.cancel();
  }
  // The PLL loses lock when its input stops.
  if ((cr_ & cr::PLLON) != 0 && (pll_on_hse ? (cr_ & cr::HSERDY) == 0 : (cr_ & cr::HSIRDY) == 0)) {
    cr_ &= ~cr::PLLRDY;
    pll_timer_.cancel();
  }
  if ((turned_on & cr::HSION) != 0) {
    machine().schedule_in(kHsiStartupCycles, [this] { oscillator_ready(cr::HSIRDY, cir::HSIRDYF); });
  }
  if ((turned_on & cr::HSEON) != 0 && !hse_fail_) {
    hse_timer_.start_in(kHseStartupCycles);
  }
  if ((turned_on & cr::PLLON) != 0) {
    const bool input_ready = pll_on_hse ? (cr_ & cr::HSERDY) != 0 : (cr_ & cr::HSIRDY) != 0;
    if (input_ready) {
      pll_timer_.start_in(kPllLockCycles);
    }
  }
  if ((turned_on & cr::CSSON) != 0) {
    machine().warn("rcc-css", "clock security system enabled: the bench never fails a running crystal");
  }
}

void Rcc::write_cfgr(uint32_t value) {
  uint32_t next = (cfgr_ & ~cfgr::kWritable) | (value & cfgr::kWritable);
  // The PLL's source and multiplier are written only while it is off.
  if ((cr_ & cr::PLLON) != 0) {
    next = (next & ~cfgr::kPllConfig) | (cfgr_ & cfgr::kPllConfig);
  }
  const uint32_t old = cfgr_;
  cfgr_ = next;
  try_switch();
  if ((old ^ cfgr_) & (0xFFF0u | cfgr::kPllConfig)) {
    update_clocks();
  }
}

uint32_t Rcc::read(uint32_t offset, Access access) {
  switch (offset) {
    case 0x00: return cr_;
    case 0x04: return cfgr_;
    case 0x08: return cir_ & (cir::kFlags | cir::kEnables);
    case 0x0C: return apb2rstr_;
    case 0x10: return apb1rstr_;
    case 0x14: return ahbenr_;
    case 0x18: return apb2enr_;
    case 0x1C: return apb1enr_;
    case 0x20: return bdcr_;
    case 0x24: return csr_;
    default: return unmodelled_read(offset, access);
  }
}

void Rcc::write(uint32_t offset, uint32_t value, uint32_t mask, Access access) {
  const auto reset_lines = [&](uint32_t &reg, uint32_t next, BusKind bus) {
    const uint32_t changed = reg ^ next;
    reg = next;
    for (unsigned bit = 0; bit < 32; ++bit) {
      if ((changed & (1u << bit)) != 0) {
        machine().set_reset_line(bus, bit, (next & (1u << bit)) != 0);
      }
    }
  };
  switch (offset) {
    case 0x00: write_cr(merge(cr_, value, mask)); return;
    case 0x04: write_cfgr(merge(cfgr_, value, mask)); return;
    case 0x08: {
      const uint32_t v = value & mask;
      cir_ = (cir_ & ~cir::kEnables) | (merge(cir_, value, mask) & cir::kEnables);
      cir_ &= ~((v & cir::kClears) >> 16);  // write 1 to clear
      update_irq();
      return;
    }
    case 0x0C: reset_lines(apb2rstr_, merge(apb2rstr_, value, mask) & kApb2Mask, BusKind::apb2); return;
    case 0x10: reset_lines(apb1rstr_, merge(apb1rstr_, value, mask) & kApb1Mask, BusKind::apb1); return;
    case 0x14: ahbenr_ = merge(ahbenr_, value, mask) & kAhbMask; return;
    case 0x18: apb2enr_ = merge(apb2enr_, value, mask) & kApb2Mask; return;
    case 0x1C: apb1enr_ = merge(apb1enr_, value, mask) & kApb1Mask; return;
    case 0x20:
      // Write-protected until PWR_CR.DBP is set, and PWR is not modelled.
      machine().warn("rcc-bdcr", "RCC_BDCR write ignored: backup domain write protection (PWR is not modelled)");
      return;
    case 0x24: {
      const uint32_t next = merge(csr_, value, mask);
      csr_ = (csr_ & ~1u) | (next & 1u);
      if ((next & (1u << 24)) != 0) {
        csr_ &= 0x00FFFFFFu;  // RMVF clears the reset flags
      }
      if ((csr_ & 1u) != 0) {
        csr_ |= 2u;  // LSIRDY: the low-speed oscillator is not timed
      } else {
        csr_ &= ~2u;
      }
      return;
    }
    default: unmodelled_write(offset, access); return;
  }
}

Component component_rcc() {
  return {"rcc",
          [](Machine &m, const BootOptions &options) {
            auto &rcc = m.add_model(std::make_unique<Rcc>(m));
            rcc.set_hse_fail(options.hse_fail);
            m.attach("RCC", rcc);
          },
          {{"--hse-fail", "", "the crystal never starts (HSERDY stays 0)",
            [](Board &board, const std::string &) -> std::string {
              board.machine().find_model<Rcc>()->set_hse_fail(true);
              return {};
            }}}};
}

}  // namespace vboard
