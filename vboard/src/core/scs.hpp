// The System Control Space registers at 0xE000E000 as software sees them:
// SysTick, the NVIC and the SCB, with the Cortex-M3 r1p1 identification an
// STM32F103 reports (ARMv7-M B3.2-B3.4).
#pragma once

#include <cstdint>

#include "vboard/bus/registers.hpp"
#include "vboard/core/core.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/record/reporter.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

// Presents the core's system registers to the bus as one peripheral: read() and write() take an
// offset, and a register map ties offsets to the private handlers. The map is static and shared by
// all instances, so whatever differs between boards has to stay in the members. Interrupt state is
// reached through Core, while SysTick keeps its own here, as a value and a tick from which the
// running count is worked out.
class Scs final : public Peripheral {
 public:
  Scs(Machine &machine, Core &core, EventQueue &events, Reporter &reporter);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;

  uint32_t systick_value();

 private:
  static const RegisterMap<Scs> &registers();
  Nvic &nvic() { return core_.nvic(); }

  // NVIC arrays
  uint32_t irq_bits(unsigned word, int kind);
  void irq_update(unsigned word, uint32_t bits, int kind);
  uint32_t read_iser(const RegRead &r);
  uint32_t read_ispr(const RegRead &r);
  uint32_t read_iabr(const RegRead &r);
  void write_iser(const RegWrite &w);
  // Architecturally ICER reads back the same enable bits as ISER, and ICPR the same pending bits
  // as ISPR, so the two clear registers have write handlers only.
  void write_icer(const RegWrite &w);
  void write_ispr(const RegWrite &w);
  void write_icpr(const RegWrite &w);
  uint32_t read_ipr(const RegRead &r);
  void write_ipr(const RegWrite &w);
  void write_stir(const RegWrite &w);
  // SCB
  uint32_t read_ictr(const RegRead &r);
  uint32_t read_cpuid(const RegRead &r);
  uint32_t read_icsr(const RegRead &r);
  void write_icsr(const RegWrite &w);
  uint32_t read_vtor(const RegRead &r);
  void write_vtor(const RegWrite &w);
  uint32_t read_aircr(const RegRead &r);
  void write_aircr(const RegWrite &w);
  uint32_t read_scr(const RegRead &r);
  void write_scr(const RegWrite &w);
  uint32_t read_ccr(const RegRead &r);
  void write_ccr(const RegWrite &w);
  uint32_t read_shpr(const RegRead &r);
  void write_shpr(const RegWrite &w);
  uint32_t read_shcsr(const RegRead &r);
  void write_shcsr(const RegWrite &w);
  uint32_t read_cfsr(const RegRead &r);
  void write_cfsr(const RegWrite &w);
  uint32_t read_hfsr(const RegRead &r);
  void write_hfsr(const RegWrite &w);
  uint32_t read_dfsr(const RegRead &r);
  void write_dfsr(const RegWrite &w);
  uint32_t read_mmfar(const RegRead &r);
  void write_mmfar(const RegWrite &w);
  uint32_t read_bfar(const RegRead &r);
  void write_bfar(const RegWrite &w);
  uint32_t read_id(const RegRead &r);
  uint32_t read_component_id(const RegRead &r);
  uint32_t read_demcr(const RegRead &r);
  void write_demcr(const RegWrite &w);
  void ignore(const RegWrite &w);
  uint32_t shcsr();
  // SysTick
  uint32_t read_csr(const RegRead &r);
  void write_csr(const RegWrite &w);
  void write_rvr(const RegWrite &w);
  uint32_t read_cvr(const RegRead &r);
  void write_cvr(const RegWrite &w);

  // SysTick: the counter is kept as its value at an anchor cycle.
  uint64_t tick_of(uint64_t cycle) const;
  uint64_t cycle_of_tick(uint64_t tick) const;
  void systick_sync();
  void systick_anchor();
  void systick_schedule();
  void systick_wrap();

  Core &core_;
  EventQueue &events_;
  Reporter &reporter_;
  uint32_t st_ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE; COUNTFLAG kept apart
  // Architecturally a read of SYST_CSR clears COUNTFLAG but leaves the control bits alone.
  bool st_countflag_ = false;
  // The counter passes through zero, so a period is one tick longer than this value: 71999 gives
  // 72000 ticks.
  uint32_t st_load_ = 0;
  // SysTick counts down, so a later value is this one minus the ticks passed: 100 anchored at tick
  // 1000 means 70 at tick 1030, provided no wrap lies between.
  uint32_t st_anchor_value_ = 0;
  uint64_t st_anchor_tick_ = 0;
  Timer st_timer_;
  uint32_t actlr_ = 0;
  uint32_t calib_ = 0;
  uint32_t afsr_ = 0;
};

}  // namespace vboard
