// Reset and clock control, RM0008 section 7.3.
#include "vboard/models/rcc.hpp"

#include <algorithm>
#include <cstdio>

#include "vboard/machine.hpp"

namespace vboard {

namespace {

namespace cr {
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM = 0x1Fu << 3, HSICAL = 0xFFu << 8, HSEON = 1u << 16,
                   HSERDY = 1u << 17, HSEBYP = 1u << 18, CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t kWritable = HSION | HSITRIM | HSEON | HSEBYP | CSSON | PLLON;
constexpr uint32_t kReadOnly = HSIRDY | HSICAL | HSERDY | PLLRDY;
constexpr uint32_t kReset = 0x00000083u;  // HSI on and ready, HSITRIM = 16
}  // namespace cr

namespace cfgr {
constexpr uint32_t SW = 3u << 0, SWS = 3u << 2, PLLSRC = 1u << 16, PLLXTPRE = 1u << 17, PLLMUL = 0xFu << 18;
constexpr uint32_t kPllConfig = PLLSRC | PLLXTPRE | PLLMUL;
constexpr uint32_t kWritable = 0x077FFFF3u;  // SWS is read-only, bits 31:27 and 23 reserved
}  // namespace cfgr

namespace cir {
constexpr uint32_t HSIRDYF = 1u << 2, HSERDYF = 1u << 3, PLLRDYF = 1u << 4, CSSF = 1u << 7;
// The three groups are parallel: an enable bit lies 8 above its flag and a clear bit 16 above. The
// shifts in update_irq(), oscillator_ready() and write_cir() depend on that spacing.
constexpr uint32_t kFlags = 0x9Fu, kEnables = 0x1F00u, kClears = 0x009F0000u;
}  // namespace cir

namespace csr {
constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24, PINRSTF = 1u << 26, PORRSTF = 1u << 27,
                   SFTRSTF = 1u << 28;
constexpr uint32_t kFlags = 0xFC000000u;
constexpr uint32_t kPowerOn = PINRSTF | PORRSTF;
}  // namespace csr

constexpr uint32_t kAhbMask = 0x557u;
constexpr uint32_t kAhbReset = 0x14u;  // SRAM and FLITF clocks on in Sleep
constexpr uint32_t kApb2Mask = 0xFFFDu;
constexpr uint32_t kApb1Mask = 0x3AFEC83Fu;
constexpr uint32_t kBdcrMask = 0x00018307u;
constexpr uint64_t kHsiStartupCycles = 16;

// Right shifts by HPRE code. Codes below 8 do not divide, and the step from 4 to 6 is real: there
// is no division by 32. Code 12 shifts by 6, so 72 MHz becomes 1.125 MHz.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right shifts by PPRE code: below 4 the clock is not divided, and code 5 divides by 4.
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr uint8_t kAdcDiv[4] = {2, 4, 6, 8};

}  // namespace

const RegisterMap<Rcc> &Rcc::registers() {
  using R = Rcc;
  static const RegisterMap<Rcc> map(0x400, {
      {.name = "CR", .offset = 0x00, .reset = cr::kReset, .ro = cr::kReadOnly, .hook = cr::kWritable,
       .field = &R::cr_, .on_write = &R::write_cr},
      {.name = "CFGR", .offset = 0x04, .ro = cfgr::SWS, .hook = cfgr::kWritable, .field = &R::cfgr_,
       .on_write = &R::write_cfgr},
      {.name = "CIR", .offset = 0x08, .ro = cir::kFlags, .hook = cir::kEnables | cir::kClears, .on_read = &R::read_cir,
       .on_write = &R::write_cir},
      {.name = "APB2RSTR", .offset = 0x0C, .hook = kApb2Mask, .field = &R::apb2rstr_, .on_write = &R::write_apb2rstr},
      {.name = "APB1RSTR", .offset = 0x10, .hook = kApb1Mask, .field = &R::apb1rstr_, .on_write = &R::write_apb1rstr},
      {.name = "AHBENR", .offset = 0x14, .reset = kAhbReset, .rw = kAhbMask, .field = &R::ahbenr_},
      {.name = "APB2ENR", .offset = 0x18, .rw = kApb2Mask, .field = &R::apb2enr_},
      {.name = "APB1ENR", .offset = 0x1C, .rw = kApb1Mask, .field = &R::apb1enr_},
      {.name = "BDCR", .offset = 0x20, .hook = kBdcrMask, .field = &R::bdcr_, .on_write = &R::write_bdcr},
      {.name = "CSR", .offset = 0x24, .ro = csr::kFlags | csr::LSIRDY, .hook = csr::LSION | csr::RMVF,
       .field = &R::csr_, .on_write = &R::write_csr},
  });
  return map;
}

Rcc::Rcc(ModelContext &context)
    : Peripheral(context.machine, "RCC"),
      hse_timer_(context.machine.events(), [this] { oscillator_ready(cr::HSERDY, cir::HSERDYF); }),
      pll_timer_(context.machine.events(), [this] { oscillator_ready(cr::PLLRDY, cir::PLLRDYF); }),
      irq_(context.irq()) {}

// The bus keeps a pointer to this model, so the model must stay alive while the bus uses it.
void Rcc::connect(Wiring &) { machine().bus().set_rcc(this); }

uint32_t Rcc::gate_register(RccReg reg) const {
  switch (reg) {
    case RccReg::ahbenr: return ahbenr_;
    case RccReg::apb2enr: return apb2enr_;
    case RccReg::apb1enr: return apb1enr_;
    default: return 0;
  }
}

uint32_t Rcc::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Rcc::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

void Rcc::reset() {
  // The reset flags say why, and gather until RMVF clears them (a power-on
  // reset starts them afresh); the backup domain (BDCR) survives a system
  // reset. Every reset drives NRST low, so PINRSTF comes with each.
  const bool power_on = machine().reset_cause() == ResetCause::power_on;
  // After power-on CSR is 0x0C000000; a system reset that follows makes it 0x1C000000, since the
  // old flags are kept. LSION and LSIRDY are dropped either way.
  const uint32_t csr = power_on ? csr::kPowerOn : (csr_ & csr::kFlags) | csr::SFTRSTF | csr::PINRSTF;
  // Both values are saved first because the register reset below overwrites the fields.
  const uint32_t bdcr = bdcr_;
  // A start-up still under way must not report ready after the reset has switched its oscillator
  // off.
  hse_timer_.cancel();
  pll_timer_.cancel();
  registers().reset(*this);
  cir_ = 0;
  csr_ = csr;
  bdcr_ = power_on ? 0 : bdcr;
  irq_.set(false);
  // CFGR is now back to HSI without dividers, and the rest of the machine has to learn the new
  // rates.
  update_clocks();
}

// The line follows the flags and enables as a level, so clearing a flag or its enable drops it.
// Call this after any change to cir_.
void Rcc::update_irq() { irq_.set(((cir_ & cir::kFlags) & ((cir_ & cir::kEnables) >> 8)) != 0); }

void Rcc::oscillator_ready(uint32_t ready_bit, uint32_t cir_flag) {
  const uint32_t on_bit = ready_bit == cr::HSERDY ? cr::HSEON : ready_bit == cr::PLLRDY ? cr::PLLON : cr::HSION;
  // The HSI start-up in write_cr() is scheduled without a handle to cancel it, so its callback can
  // arrive after HSION was cleared; it is ignored then.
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
    // Firmware may set HSEON and PLLON in one write. write_cr() cannot start the lock while HSERDY
    // is clear, so it starts here once the crystal is ready; the pending() test keeps a lock
    // already under way from restarting.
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
  // Source 3 does not exist. Leaving here also keeps sw within the three entries of kReady.
  if (sw == sws || sw == 3) {
    return;
  }
  static constexpr uint32_t kReady[3] = {cr::HSIRDY, cr::HSERDY, cr::PLLRDY};
  if ((cr_ & kReady[sw]) == 0) {
    return;  // SWS keeps the old source until the new one is ready
  }
  // SWS is the source update_clocks() goes by, so it must be set first. For the PLL the low four
  // bits of CFGR become 0xA: SW = 2 and SWS = 2.
  cfgr_ = (cfgr_ & ~cfgr::SWS) | (sw << 2);
  update_clocks();
}

// Works out the whole clock tree from CFGR and the board's crystal. It goes by SWS, the source in
// use, not by SW, the one requested.
void Rcc::update_clocks() {
  const uint32_t hse = machine().info().hse_hz;
  uint32_t sysclk = kHsiHz;
  const uint32_t sws = (cfgr_ & cfgr::SWS) >> 2;
  if (sws == 1) {
    sysclk = hse;
  } else if (sws == 2) {
    // The code is the factor minus two: 7 means 9, which takes an 8 MHz crystal to 72 MHz. Code 15
    // would give 17 and is capped at 16.
    const uint32_t mul = std::min(((cfgr_ & cfgr::PLLMUL) >> 18) + 2u, 16u);
    // HSI reaches the PLL halved whatever PLLXTPRE says; that bit halves HSE alone.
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
  // The digit in tim1clk and tim2clk is that of the APB bus, not of a timer. Timers run at twice
  // the bus clock once the bus is divided: with HCLK at 72 MHz and PPRE1 = 4, PCLK1 is 36 MHz and
  // tim1clk 72 MHz.
  c.tim1clk = ppre1 < 4 ? c.pclk1 : c.pclk1 * 2;
  c.tim2clk = ppre2 < 4 ? c.pclk2 : c.pclk2 * 2;
  c.adcclk = c.pclk2 / kAdcDiv[(cfgr_ >> 14) & 3u];
  if (c.sysclk > 72'000'000u) {
    machine().warn("rcc-sysclk", "SYSCLK " + std::to_string(c.sysclk) + " Hz exceeds the chip's 72 MHz");
  }
  if (c.pclk1 > 36'000'000u) {
    machine().warn("rcc-pclk1", "PCLK1 " + std::to_string(c.pclk1) + " Hz exceeds the APB1 limit of 36 MHz");
  }
  // Models such as the general timers re-anchor their counts on a clock change, so they are not
  // disturbed when the rates came out the same.
  if (!(c == machine().clocks())) {
    machine().events().set_clocks(c);
  }
}

void Rcc::write_cr(const RegWrite &w) {
  const uint32_t value = w.merged(cr_);
  const uint32_t sws = (cfgr_ & cfgr::SWS) >> 2;
  const bool pll_is_sysclk = sws == 2;
  const bool pll_on_hse = (cfgr_ & cfgr::PLLSRC) != 0;
  // The ready bits stay as they are whatever firmware writes to them. The steps below then force
  // on what the system clock needs, before the edges are taken.
  uint32_t next = (cr_ & ~cr::kWritable) | (value & cr::kWritable);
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
  // The actions below work on edges, so writing CR again with an oscillator already on does not
  // restart its start-up time.
  const uint32_t turned_on = next & ~cr_;
  const uint32_t turned_off = cr_ & ~next;
  cr_ = next;

  // Switching off comes first: clearing HSIRDY or HSERDY here lets the PLL check further down see,
  // in the same write, that its input has gone.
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
  // With hse_fail_ set the crystal never reports ready, so a PLL or clock switch waiting for it
  // does not go through.
  if ((turned_on & cr::HSEON) != 0 && !hse_fail_) {
    hse_timer_.start_in(kHseStartupCycles);
  }
  if ((turned_on & cr::PLLON) != 0) {
    const bool input_ready = pll_on_hse ? (cr_ & cr::HSERDY) != 0 : (cr_ & cr::HSIRDY) != 0;
    // If the input is not ready yet, oscillator_ready() starts the lock later.
    if (input_ready) {
      pll_timer_.start_in(kPllLockCycles);
    }
  }
  if ((turned_on & cr::CSSON) != 0) {
    machine().warn("rcc-css", "clock security system enabled: the bench never fails a running crystal");
  }
}

void Rcc::write_cfgr(const RegWrite &w) {
  // SWS lies outside the writable mask, so it keeps its value until try_switch() moves it.
  uint32_t next = (cfgr_ & ~cfgr::kWritable) | (w.merged(cfgr_) & cfgr::kWritable);
  // The PLL's source and multiplier are written only while it is off.
  if ((cr_ & cr::PLLON) != 0) {
    next = (next & ~cfgr::kPllConfig) | (cfgr_ & cfgr::kPllConfig);
  }
  const uint32_t old = cfgr_;
  // Stored before try_switch(), so that a switch made by this write already counts with the new
  // dividers and PLL settings.
  cfgr_ = next;
  try_switch();
  // Bits 4..15 hold the AHB, APB and ADC dividers. A change of source was already handled by
  // try_switch(), and SW alone changes no rate.
  if ((old ^ cfgr_) & (0xFFF0u | cfgr::kPllConfig)) {
    update_clocks();
  }
}

uint32_t Rcc::read_cir(const RegRead &) { return cir_ & (cir::kFlags | cir::kEnables); }

void Rcc::write_cir(const RegWrite &w) {
  const uint32_t v = w.value & w.mask;
  cir_ = (cir_ & ~cir::kEnables) | (w.merged(cir_) & cir::kEnables);
  // v holds just the bits this write carried, and clear bits are not stored. Writing 0x00100000
  // clears bit 4, PLLRDYF.
  cir_ &= ~((v & cir::kClears) >> 16);  // write 1 to clear
  update_irq();
}

void Rcc::write_apb2rstr(const RegWrite &w) {
  apb2rstr_ = w.merged(apb2rstr_) & kApb2Mask;
  // The bus gets the whole masked register on each write, even when no bit changed.
  machine().bus().set_reset_register(RccReg::apb2rstr, apb2rstr_);
}

void Rcc::write_apb1rstr(const RegWrite &w) {
  apb1rstr_ = w.merged(apb1rstr_) & kApb1Mask;
  machine().bus().set_reset_register(RccReg::apb1rstr, apb1rstr_);
}

void Rcc::write_bdcr(const RegWrite &) {
  // Write-protected until PWR_CR.DBP is set, and PWR is not modelled.
  machine().warn("rcc-bdcr", "RCC_BDCR write ignored: backup domain write protection (PWR is not modelled)");
}

void Rcc::write_csr(const RegWrite &w) {
  const uint32_t next = w.merged(csr_);
  // Just LSION is taken over. RMVF is not stored, so a later write to another byte lane cannot
  // find it in the merged value and clear the flags again.
  csr_ = (csr_ & ~csr::LSION) | (next & csr::LSION);
  if ((next & csr::RMVF) != 0) {
    csr_ &= ~csr::kFlags;  // RMVF clears the reset flags
  }
  if ((csr_ & csr::LSION) != 0) {
    csr_ |= csr::LSIRDY;  // the low-speed oscillator is not timed
  } else {
    csr_ &= ~csr::LSIRDY;
  }
}

VBOARD_PERIPHERAL_MODEL(rcc, [](ModelContext &ctx) { return std::make_unique<Rcc>(ctx); });

}  // namespace vboard
