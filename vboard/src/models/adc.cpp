#include "vboard/models/adc.hpp"

#include <memory>

#include "vboard/machine.hpp"

namespace vboard {

namespace {

namespace sr {
constexpr uint32_t AWD = 1u << 0, EOC = 1u << 1, JEOC = 1u << 2, JSTRT = 1u << 3, STRT = 1u << 4;
}
namespace cr1 {
constexpr uint32_t EOCIE = 1u << 5, AWDIE = 1u << 6, JEOCIE = 1u << 7, SCAN = 1u << 8, AWDSGL = 1u << 9,
                   JAUTO = 1u << 10, DISCEN = 1u << 11, JDISCEN = 1u << 12, DUALMOD = 0xFu << 16,
                   JAWDEN = 1u << 22, AWDEN = 1u << 23;
constexpr uint32_t kMask = 0x00CFFFFFu;
}  // namespace cr1
namespace cr2 {
constexpr uint32_t ADON = 1u << 0, CONT = 1u << 1, CAL = 1u << 2, RSTCAL = 1u << 3, DMA = 1u << 8, ALIGN = 1u << 11,
                   JEXTTRIG = 1u << 15, EXTSEL = 7u << 17, EXTTRIG = 1u << 20, JSWSTART = 1u << 21,
                   SWSTART = 1u << 22, TSVREFE = 1u << 23;
constexpr uint32_t kMask = 0x00FEF90Fu;
}  // namespace cr2

// Sampling times in half ADC clock cycles: 1.5, 7.5, ... 239.5.
constexpr uint32_t kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr uint64_t kStabilisationCycles = 72;  // about 1 us at 72 MHz
constexpr uint32_t kCalibrationAdcCycles = 83;
constexpr uint32_t kVrefintMv = 1200;
constexpr uint32_t kTemperatureMv = 1430;  // V25 of the datasheet

}  // namespace

// ADC1 alone has the temperature sensor and VREFINT on channels 16 and 17.
Adc::Adc(ModelContext &context)
    : Peripheral(context.machine, std::string(context.def.name)),
      internal_channels_(context.def.name == "ADC1"),
      conversion_(context.machine.events(), [this] { convert_done(); }),
      calibration_(context.machine.events(), [this] { cr2_ &= ~cr2::CAL; }),
      irq_(context.irq()),
      def_(context.def) {}

void Adc::connect(Wiring &wiring) {
  if (def_.dma_route(DmaRole::conv)) {
    dma_ = &wiring.dma_request(def_, DmaRole::conv);
    dma_->on_acknowledge([this] { dma_->set(false); });  // the transfer took DR
  }
}

const RegisterMap<Adc> &Adc::registers() {
  using A = Adc;
  static const RegisterMap<Adc> map(0x400, {
      {.name = "SR", .offset = 0x00, .w0c = 0x1Fu, .field = &A::sr_, .on_write = &A::sr_written},
      {.name = "CR1", .offset = 0x04, .rw = cr1::kMask, .field = &A::cr1_, .on_write = &A::cr1_written},
      {.name = "CR2", .offset = 0x08, .hook = cr2::kMask, .field = &A::cr2_, .on_write = &A::cr2_written},
      {.name = "SMPR1", .offset = 0x0C, .rw = 0x00FFFFFFu, .field = &A::smpr1_},
      {.name = "SMPR2", .offset = 0x10, .rw = 0x3FFFFFFFu, .field = &A::smpr2_},
      {.name = "JOFR", .offset = 0x14, .hook = 0xFFFu, .on_read = &A::read_jofr, .on_write = &A::write_jofr, .count = 4},
      {.name = "HTR", .offset = 0x24, .reset = 0xFFFu, .rw = 0xFFFu, .field = &A::htr_},
      {.name = "LTR", .offset = 0x28, .rw = 0xFFFu, .field = &A::ltr_},
      {.name = "SQR1", .offset = 0x2C, .rw = 0x00FFFFFFu, .field = &A::sqr1_},
      {.name = "SQR2", .offset = 0x30, .rw = 0x3FFFFFFFu, .field = &A::sqr2_},
      {.name = "SQR3", .offset = 0x34, .rw = 0x3FFFFFFFu, .field = &A::sqr3_},
      {.name = "JSQR", .offset = 0x38, .rw = 0x003FFFFFu, .field = &A::jsqr_},
      // Injected results are not modelled: they read 0. Data registers are read-only.
      {.name = "JDR", .offset = 0x3C, .on_write = &A::ignore, .count = 4},
      {.name = "DR", .offset = 0x4C, .on_read = &A::read_dr, .on_write = &A::ignore},
  });
  return map;
}

uint32_t Adc::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Adc::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

void Adc::ignore(const RegWrite &) {}
void Adc::sr_written(const RegWrite &) { update_irq(); }

void Adc::cr1_written(const RegWrite &) {
  if ((cr1_ & (cr1::DUALMOD | cr1::JAUTO | cr1::JDISCEN | cr1::DISCEN | cr1::JAWDEN)) != 0) {
    machine().warn(name() + "-cr1", name() + ": dual, discontinuous and injected modes are not modelled");
  }
  update_irq();
}

void Adc::cr2_written(const RegWrite &w) { write_cr2(w.merged(cr2_) & cr2::kMask, w.mask & w.value); }
uint32_t Adc::read_jofr(const RegRead &r) { return jofr_[r.index]; }
void Adc::write_jofr(const RegWrite &w) { jofr_[w.index] = w.merged(jofr_[w.index]) & 0xFFFu; }

uint32_t Adc::read_dr(const RegRead &r) {
  if (r.access != Access::debug) {
    sr_ &= ~sr::EOC;  // reading DR clears EOC
    update_irq();
  }
  return dr_;
}

void Adc::reset() {
  conversion_.cancel();
  calibration_.cancel();
  registers().reset(*this);
  dr_ = 0;
  jofr_ = {};
  powered_ = converting_ = false;
  sequence_index_ = 0;
  irq_.set(false);
  if (dma_ != nullptr) {
    dma_->set(false);
  }
}

void Adc::set_input(unsigned channel, uint32_t millivolts) {
  if (channel < input_mv_.size()) {
    input_mv_[channel] = std::min(millivolts, 3300u);
  }
}

void Adc::update_irq() {
  const bool level = ((sr_ & sr::EOC) != 0 && (cr1_ & cr1::EOCIE) != 0) ||
                     ((sr_ & sr::AWD) != 0 && (cr1_ & cr1::AWDIE) != 0) ||
                     ((sr_ & sr::JEOC) != 0 && (cr1_ & cr1::JEOCIE) != 0);
  irq_.set(level);
}

uint32_t Adc::sample_channel(unsigned channel) const {
  uint32_t mv = channel < input_mv_.size() ? input_mv_[channel] : 0;
  if (internal_channels_ && (cr2_ & cr2::TSVREFE) != 0) {
    mv = channel == 16 ? kTemperatureMv : channel == 17 ? kVrefintMv : mv;
  }
  return (mv * 4095u + 1650u) / 3300u;
}

unsigned Adc::sequence_channel(unsigned index) const {
  if (index < 6) {
    return (sqr3_ >> (5 * index)) & 0x1Fu;
  }
  if (index < 12) {
    return (sqr2_ >> (5 * (index - 6))) & 0x1Fu;
  }
  return (sqr1_ >> (5 * (index - 12))) & 0x1Fu;
}

uint64_t Adc::conversion_cycles(unsigned channel) const {
  const uint32_t smp = channel < 10 ? (smpr2_ >> (3 * channel)) & 7u : (smpr1_ >> (3 * (channel - 10))) & 7u;
  const uint64_t half_cycles = kSampleHalfCycles[smp] + 25;  // + 12.5 cycles
  const Clocks &c = machine().clocks();
  return (half_cycles * c.hclk + 2 * uint64_t{c.adcclk} - 1) / (2 * uint64_t{c.adcclk});
}

void Adc::start_regular() {
  if (!powered_ || (cr2_ & cr2::CAL) != 0) {
    return;
  }
  if (machine().clocks().adcclk > 14'000'000u) {
    machine().warn(name() + "-clock", name() + ": ADC clock " + std::to_string(machine().clocks().adcclk) +
                                          " Hz exceeds the 14 MHz limit");
  }
  converting_ = true;
  sr_ |= sr::STRT;
  conversion_.start_in(conversion_cycles(sequence_channel(sequence_index_)));
}

void Adc::convert_done() {
  converting_ = false;
  const unsigned channel = sequence_channel(sequence_index_);
  const uint32_t value = sample_channel(channel);
  dr_ = (cr2_ & cr2::ALIGN) != 0 ? value << 4 : value;
  const unsigned length = ((sqr1_ >> 20) & 0xFu) + 1;
  const bool scan = (cr1_ & cr1::SCAN) != 0;
  const bool last = !scan || sequence_index_ + 1 >= length;
  if (!scan || last) {
    sr_ |= sr::EOC;
  }
  if ((cr1_ & cr1::AWDEN) != 0) {
    const bool watched = (cr1_ & cr1::AWDSGL) == 0 || channel == (cr1_ & 0x1Fu);
    if (watched && (value > htr_ || value < ltr_)) {
      sr_ |= sr::AWD;
    }
  }
  if ((cr2_ & cr2::DMA) != 0) {
    if (dma_ == nullptr) {
      machine().warn(name() + "-dma", name() + ": DMA set, but only ADC1 has a DMA request; nothing moves DR");
    } else {
      if (!dma_->served()) {
        machine().warn(name() + "-dma", name() + ": its DMA request goes to a controller the bench does not model");
      }
      dma_->set(true);  // until the channel has taken DR
    }
  }
  update_irq();
  sequence_index_ = last ? 0 : sequence_index_ + 1;
  if (!last || (cr2_ & cr2::CONT) != 0) {
    start_regular();
  }
}

void Adc::write_cr2(uint32_t next, uint32_t written) {
  const uint32_t old = cr2_;
  cr2_ = next;
  if ((next & cr2::DMA) == 0 && dma_ != nullptr) {
    dma_->set(false);  // a request is raised only while DMA is set
  }
  if ((next & cr2::ADON) == 0) {
    powered_ = false;
    converting_ = false;
    conversion_.cancel();
    return;
  }
  if ((old & cr2::ADON) == 0) {
    // Power-up; a conversion needs ADON written again after tSTAB.
    machine().schedule_in(kStabilisationCycles, [this] { powered_ = (cr2_ & cr2::ADON) != 0; });
    return;
  }
  if ((next & cr2::RSTCAL) != 0) {
    cr2_ &= ~cr2::RSTCAL;  // calibration registers reset at once
  }
  if ((next & cr2::CAL) != 0 && (old & cr2::CAL) == 0) {
    const Clocks &c = machine().clocks();
    calibration_.start_in((uint64_t{kCalibrationAdcCycles} * c.hclk + c.adcclk - 1) / c.adcclk);
  }
  if ((next & (cr2::JSWSTART | cr2::JEXTTRIG)) != 0) {
    machine().warn(name() + "-injected", name() + ": injected conversions are not modelled");
  }
  const bool adon_again = (written & cr2::ADON) != 0 && ((old ^ next) & ~cr2::ADON & cr2::kMask) == 0;
  const bool swstart = (next & cr2::SWSTART) != 0 && (next & cr2::EXTTRIG) != 0 && (next & cr2::EXTSEL) == cr2::EXTSEL;
  cr2_ &= ~(cr2::SWSTART | cr2::JSWSTART);
  if ((next & cr2::EXTTRIG) != 0 && (next & cr2::EXTSEL) != cr2::EXTSEL) {
    machine().warn(name() + "-exttrig", name() + ": external triggers other than SWSTART are not modelled");
  }
  if ((adon_again || swstart) && !converting_) {
    sequence_index_ = 0;
    start_regular();
  }
}

VBOARD_PERIPHERAL_MODEL(adc, [](ModelContext &ctx) { return std::make_unique<Adc>(ctx); });

}  // namespace vboard
