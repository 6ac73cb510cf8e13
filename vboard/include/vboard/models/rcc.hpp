// Reset and clock control (RM0008 section 7.3): oscillators with start-up
// delays, the PLL, the system clock switch, bus prescalers, peripheral clock
// enables and resets.
#pragma once

#include <cstdint>

#include "vboard/machine.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class Rcc final : public Peripheral {
 public:
  // Fixed start-up times of the bench, in core cycles at the moment of the
  // request (the datasheet allows up to 2 ms for a crystal and 200 us for
  // the PLL; firmware must wait for the flags, and shorter times keep tests
  // fast without letting a missing wait pass).
  static constexpr uint64_t kHseStartupCycles = 1000;
  static constexpr uint64_t kPllLockCycles = 1000;

  explicit Rcc(Machine &machine);

  uint32_t read(uint32_t offset, Access access) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask, Access access) override;
  void reset() override;

  // The crystal never starts (HSERDY stays 0).
  void set_hse_fail(bool fail) { hse_fail_ = fail; }
  bool hse_fail() const { return hse_fail_; }

  uint32_t cr() const { return cr_; }
  uint32_t cfgr() const { return cfgr_; }

 private:
  void write_cr(uint32_t value);
  void write_cfgr(uint32_t value);
  void try_switch();
  void update_clocks();
  void oscillator_ready(uint32_t ready_bit, uint32_t cir_flag);
  void update_irq();

  uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
  uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
  bool hse_fail_ = false;
  Timer hse_timer_;
  Timer pll_timer_;
  IrqSource irq_;
};

}  // namespace vboard
