// Digital-to-analog converter of the high-density parts (RM0008 section 12):
// two 12-bit channels with their enable and output-buffer bits, the data
// holding registers in all three alignments and the dual forms, and the
// DHR-to-DOR transfer with no trigger or with the software trigger.
// Timer and EXTI triggers, noise and triangle waves and DMA requests are
// kept in CR but not modelled; firmware that turns them on gets a warning.
//
// Transfer timing: with TENx = 0, DORx takes DHRx one APB1 clock cycle after
// DHRx was written; with the software trigger, one APB1 clock cycle after
// SWTRIGx was set, which then clears. The cycle is counted in core cycles
// (HCLK / PCLK1, two at 72/36 MHz), so a DOR read in the very next
// instruction still shows the old code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vboard/bus/registers.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class Dac final : public Peripheral {
 public:
  static constexpr uint32_t kVrefMillivolts = 3300;  // VREF+ of the boards

  explicit Dac(ModelContext &context);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;

  // Channel 1 or 2: the voltage on its pin, VREF+ x DOR / 4095 (RM0008
  // "DAC output voltage"); none while the channel is disabled.
  std::optional<double> output_millivolts(unsigned channel) const;

 private:
  struct Channel {
    uint32_t dhr = 0;  // 12 bits, right-aligned, whatever register wrote it
    uint32_t dor = 0;
    bool swtrig = false;
  };

  static const RegisterMap<Dac> &registers();
  void cr_written(const RegWrite &w);
  uint32_t read_swtrigr(const RegRead &r);
  void swtrigr_written(const RegWrite &w);
  uint32_t read_dhr(const RegRead &r);
  void dhr_written(const RegWrite &w);
  uint32_t read_dor(const RegRead &r);
  void ignore(const RegWrite &w);
  uint32_t config(unsigned ch) const { return (cr_ >> (16 * ch)) & 0xFFFFu; }
  bool trigger_enabled(unsigned ch) const;
  bool software_trigger(unsigned ch) const;
  uint64_t apb1_cycles(unsigned n) const;
  void write_cr(uint32_t next);
  void write_swtrigr(uint32_t bits);
  void load_dhr(unsigned ch, uint32_t code);
  void transfer(unsigned ch);

  uint32_t cr_ = 0;
  std::array<Channel, 2> ch_{};
  std::array<Timer, 2> transfer_;
};

}  // namespace vboard
