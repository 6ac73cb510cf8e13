// Digital-to-analog converter, RM0008 section 12.
#include "vboard/models/dac.hpp"

#include <algorithm>
#include <memory>

#include "vboard/machine.hpp"

namespace vboard {

namespace {

// Channel-1 fields of CR; channel 2 has the same ones 16 bits up.
namespace cr {
constexpr uint32_t EN = 1u << 0, BOFF = 1u << 1, TEN = 1u << 2, TSEL = 7u << 3, WAVE = 3u << 6, MAMP = 0xFu << 8,
                   DMAEN = 1u << 12;
constexpr uint32_t kChannelMask = EN | BOFF | TEN | TSEL | WAVE | MAMP | DMAEN;  // 0x1FFF
constexpr uint32_t kMask = kChannelMask | kChannelMask << 16;
constexpr uint32_t kTselSoftware = 7u << 3;
}  // namespace cr

constexpr uint32_t kCode = 0xFFFu;

// The holding registers are views of one 12-bit DHR per channel, in three
// alignments: 12 bits at [11:0], 12 bits at [15:4], or the 8 MSBs at [7:0]
// (written, they clear the 4 LSBs of DHR). The dual registers hold channel
// 2 beside channel 1 and load both at once.
enum class Align { right12, left12, right8 };
struct Holding {
  Align align;
  unsigned channel;
  bool dual;
};
// DHR12R1, DHR12L1, DHR8R1, DHR12R2, DHR12L2, DHR8R2, DHR12RD, DHR12LD, DHR8RD
constexpr Holding kHolding[9] = {
    {Align::right12, 0, false}, {Align::left12, 0, false}, {Align::right8, 0, false},
    {Align::right12, 1, false}, {Align::left12, 1, false}, {Align::right8, 1, false},
    {Align::right12, 0, true},  {Align::left12, 0, true},  {Align::right8, 0, true},
};

uint32_t encode(uint32_t code, Align a) {
  return a == Align::right12 ? code : a == Align::left12 ? code << 4 : code >> 4;
}
uint32_t decode(uint32_t value, Align a) {
  return a == Align::right12 ? value : a == Align::left12 ? value >> 4 : (value & 0xFFu) << 4;
}
unsigned second_shift(Align a) { return a == Align::right8 ? 8 : 16; }

}  // namespace

Dac::Dac(ModelContext &context)
    : Peripheral(context.machine, "DAC"),
      transfer_{Timer(context.machine.events(), [this] { transfer(0); }),
                Timer(context.machine.events(), [this] { transfer(1); })} {}

const RegisterMap<Dac> &Dac::registers() {
  using D = Dac;
  static const RegisterMap<Dac> map(0x400, {
      {.name = "CR", .offset = 0x00, .hook = cr::kMask, .field = &D::cr_, .on_write = &D::cr_written},
      {.name = "SWTRIGR", .offset = 0x04, .hook = 3u, .on_read = &D::read_swtrigr, .on_write = &D::swtrigr_written},
      // DHR12R1, DHR12L1, DHR8R1, DHR12R2, DHR12L2, DHR8R2, DHR12RD, DHR12LD, DHR8RD
      {.name = "DHR", .offset = 0x08, .on_read = &D::read_dhr, .on_write = &D::dhr_written, .count = 9},
      // DOR1, DOR2: read-only.
      {.name = "DOR", .offset = 0x2C, .on_read = &D::read_dor, .on_write = &D::ignore, .count = 2},
  });
  return map;
}

uint32_t Dac::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Dac::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

void Dac::reset() {
  for (auto &t : transfer_) {
    t.cancel();
  }
  registers().reset(*this);
  ch_ = {};
}

void Dac::ignore(const RegWrite &) {}
void Dac::cr_written(const RegWrite &w) { write_cr(w.merged(cr_) & cr::kMask); }
uint32_t Dac::read_swtrigr(const RegRead &) { return (ch_[0].swtrig ? 1u : 0u) | (ch_[1].swtrig ? 2u : 0u); }
void Dac::swtrigr_written(const RegWrite &w) { write_swtrigr(w.value & w.mask & 3u); }
uint32_t Dac::read_dhr(const RegRead &r) {
  const Holding &h = kHolding[r.index];
  const uint32_t value = encode(ch_[h.channel].dhr, h.align);
  return h.dual ? value | encode(ch_[1].dhr, h.align) << second_shift(h.align) : value;
}
uint32_t Dac::read_dor(const RegRead &r) { return ch_[r.index].dor; }

void Dac::dhr_written(const RegWrite &w) {
  const Holding &h = kHolding[w.index];
  const uint32_t data = w.merged(read_dhr(RegRead{w.index, w.access}));
  load_dhr(h.channel, decode(data, h.align));
  if (h.dual) {
    load_dhr(1, decode(data >> second_shift(h.align), h.align));  // both channels at once
  }
}

bool Dac::trigger_enabled(unsigned ch) const { return (config(ch) & cr::TEN) != 0; }

bool Dac::software_trigger(unsigned ch) const {
  return trigger_enabled(ch) && (config(ch) & cr::TSEL) == cr::kTselSoftware;
}

// n APB1 clock cycles in core cycles, at least one.
uint64_t Dac::apb1_cycles(unsigned n) const {
  const Clocks &c = machine().clocks();
  return std::max<uint64_t>(1, (uint64_t{n} * c.hclk + c.pclk1 - 1) / c.pclk1);
}

void Dac::transfer(unsigned ch) {
  ch_[ch].dor = ch_[ch].dhr;
  ch_[ch].swtrig = false;
}

void Dac::load_dhr(unsigned ch, uint32_t code) {
  ch_[ch].dhr = code & kCode;
  if (!trigger_enabled(ch)) {
    transfer_[ch].start_in(apb1_cycles(1));
  }
}

void Dac::write_cr(uint32_t next) {
  cr_ = next;
  for (unsigned ch = 0; ch < 2; ++ch) {
    const uint32_t c = config(ch);
    const auto which = [&] { return name() + " channel " + std::to_string(ch + 1); };
    if ((c & cr::TEN) != 0 && (c & cr::TSEL) != cr::kTselSoftware) {
      machine().warn(name() + "-trigger", which() + ": timer and EXTI triggers are not modelled (DOR never loads)");
    }
    if ((c & cr::WAVE) != 0) {
      machine().warn(name() + "-wave", which() + ": noise and triangle generation are not modelled");
    }
    if ((c & cr::DMAEN) != 0) {
      machine().warn(name() + "-dma", which() + ": DMA requests are not modelled");
    }
    // Without a trigger DOR follows DHR, also for data held while TEN was set.
    if ((c & cr::TEN) == 0 && ch_[ch].dor != ch_[ch].dhr && !transfer_[ch].pending()) {
      transfer_[ch].start_in(apb1_cycles(1));
    }
  }
}

void Dac::write_swtrigr(uint32_t bits) {
  for (unsigned ch = 0; ch < 2; ++ch) {
    if ((bits & (1u << ch)) == 0) {
      continue;
    }
    if (!software_trigger(ch)) {
      // The manual does not say what SWTRIG does when the channel does not
      // select it; ignoring it is visible in DOR, and warned.
      machine().warn(name() + "-swtrig", name() + " channel " + std::to_string(ch + 1) +
                                             ": SWTRIG set without TEN and TSEL = software; ignored");
      continue;
    }
    ch_[ch].swtrig = true;
    transfer_[ch].start_in(apb1_cycles(1));
  }
}


std::optional<double> Dac::output_millivolts(unsigned channel) const {
  if (channel < 1 || channel > 2 || (config(channel - 1) & cr::EN) == 0) {
    return std::nullopt;
  }
  return double{kVrefMillivolts} * ch_[channel - 1].dor / 4095.0;
}

VBOARD_PERIPHERAL_MODEL(dac, [](ModelContext &ctx) { return std::make_unique<Dac>(ctx); });

}  // namespace vboard
