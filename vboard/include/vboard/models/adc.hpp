// ADC1 and ADC2 (RM0008 section 11): power-up, calibration, regular
// conversions started by software (single, continuous, scan), end-of-
// conversion flag and interrupt, analog watchdog on regular channels. The
// two ADCs share interrupt line ADC1_2. With CR2.DMA set, ADC1 raises its
// DMA request (DMA1 channel 1) at the end of each regular conversion and
// holds it until the DMA has served it; ADC2 has no DMA request (setting
// its DMA bit is warned). Injected conversions, external triggers and dual
// modes are not modelled (warned).
#pragma once

#include <array>
#include <cstdint>

#include "vboard/bus/registers.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class Adc final : public Peripheral {
 public:
  explicit Adc(ModelContext &context);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;
  void connect(Wiring &wiring) override;

  // Voltage on an input channel (0..17) in millivolts, 0..3300 (VREF+).
  void set_input(unsigned channel, uint32_t millivolts);

 private:
  static const RegisterMap<Adc> &registers();
  void sr_written(const RegWrite &w);
  void cr1_written(const RegWrite &w);
  void cr2_written(const RegWrite &w);
  uint32_t read_jofr(const RegRead &r);
  void write_jofr(const RegWrite &w);
  uint32_t read_dr(const RegRead &r);
  void ignore(const RegWrite &w);
  void write_cr2(uint32_t next, uint32_t written);
  void start_regular();
  void convert_done();
  uint32_t sample_channel(unsigned channel) const;
  uint64_t conversion_cycles(unsigned channel) const;
  unsigned sequence_channel(unsigned index) const;
  void update_irq();

  bool internal_channels_;
  uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, htr_ = 0, ltr_ = 0;
  uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, jsqr_ = 0, dr_ = 0;
  std::array<uint32_t, 4> jofr_{};
  std::array<uint32_t, 18> input_mv_{};
  bool powered_ = false;
  bool converting_ = false;
  unsigned sequence_index_ = 0;
  Timer conversion_;
  Timer calibration_;
  IrqSource irq_;
  const PeripheralDef &def_;
  DmaRequest *dma_ = nullptr;
};

}  // namespace vboard
