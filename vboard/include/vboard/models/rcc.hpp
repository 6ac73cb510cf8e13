// Reset and clock control (RM0008 section 7.3): oscillators with start-up
// delays, the PLL, the system clock switch, bus prescalers, peripheral clock
// enables and resets (which the bus applies to the peripherals' windows).
#pragma once

#include <cstdint>

#include "vboard/bus/registers.hpp"
#include "vboard/core/core.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class Rcc final : public Peripheral, public RccGates {
 public:
  // Fixed start-up times of the bench, in core cycles at the moment of the
  // request (the datasheet allows up to 2 ms for a crystal and 200 us for
  // the PLL; firmware must wait for the flags, and shorter times keep tests
  // fast without letting a missing wait pass).
  static constexpr uint64_t kHseStartupCycles = 1000;
  static constexpr uint64_t kPllLockCycles = 1000;

  explicit Rcc(ModelContext &context);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;
  void connect(Wiring &wiring) override;
  uint32_t gate_register(RccReg reg) const override;

  // The crystal never starts (HSERDY stays 0).
  void set_hse_fail(bool fail) { hse_fail_ = fail; }
  bool hse_fail() const { return hse_fail_; }

  uint32_t cr() const { return cr_; }
  uint32_t cfgr() const { return cfgr_; }

 private:
  static const RegisterMap<Rcc> &registers();
  void write_cr(const RegWrite &w);
  void write_cfgr(const RegWrite &w);
  uint32_t read_cir(const RegRead &r);
  void write_cir(const RegWrite &w);
  void write_apb2rstr(const RegWrite &w);
  void write_apb1rstr(const RegWrite &w);
  void write_bdcr(const RegWrite &w);
  void write_csr(const RegWrite &w);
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
