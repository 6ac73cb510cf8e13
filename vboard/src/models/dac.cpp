// Digital-to-analog converter, RM0008 section 12.
#include "vboard/models/dac.hpp"

#include <algorithm>
#include <memory>

#include "vboard/board.hpp"
#include "vboard/components.hpp"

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

}  // namespace

Dac::Dac(Machine &machine)
    : Peripheral(machine, "DAC"),
      transfer_{Timer(machine, [this] { transfer(0); }), Timer(machine, [this] { transfer(1); })} {
  reset();
}

void Dac::reset() {
  for (auto &t : transfer_) {
    t.cancel();
  }
  cr_ = 0;
  ch_ = {};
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

// The holding registers are views of one 12-bit DHR per channel.
uint32_t Dac::read_data(uint32_t offset) const {
  const uint32_t d1 = ch_[0].dhr, d2 = ch_[1].dhr;
  switch (offset) {
    case 0x08: return d1;                              // DHR12R1
    case 0x0C: return d1 << 4;                         // DHR12L1
    case 0x10: return d1 >> 4;                         // DHR8R1
    case 0x14: return d2;                              // DHR12R2
    case 0x18: return d2 << 4;                         // DHR12L2
    case 0x1C: return d2 >> 4;                         // DHR8R2
    case 0x20: return d1 | d2 << 16;                   // DHR12RD
    case 0x24: return d1 << 4 | d2 << 20;              // DHR12LD
    case 0x28: return (d1 >> 4) | (d2 >> 4) << 8;      // DHR8RD
    default: return 0;
  }
}

uint32_t Dac::read(uint32_t offset, Access access) {
  switch (offset) {
    case 0x00: return cr_;
    case 0x04: return (ch_[0].swtrig ? 1u : 0u) | (ch_[1].swtrig ? 2u : 0u);
    case 0x08: case 0x0C: case 0x10: case 0x14: case 0x18: case 0x1C: case 0x20: case 0x24: case 0x28:
      return read_data(offset);
    case 0x2C: return ch_[0].dor;
    case 0x30: return ch_[1].dor;
    default: return unmodelled_read(offset, access);
  }
}

void Dac::write(uint32_t offset, uint32_t value, uint32_t mask, Access access) {
  const auto data = [&] { return merge(read_data(offset), value, mask); };
  switch (offset) {
    case 0x00: write_cr(merge(cr_, value, mask) & cr::kMask); return;
    case 0x04: write_swtrigr(value & mask & 3u); return;
    // Alignments: 12 bits at [11:0], 12 bits at [15:4], or the 8 MSBs at
    // [7:0] with the 4 LSBs of DHR cleared.
    case 0x08: load_dhr(0, data()); return;
    case 0x0C: load_dhr(0, data() >> 4); return;
    case 0x10: load_dhr(0, (data() & 0xFFu) << 4); return;
    case 0x14: load_dhr(1, data()); return;
    case 0x18: load_dhr(1, data() >> 4); return;
    case 0x1C: load_dhr(1, (data() & 0xFFu) << 4); return;
    // Dual registers load both channels at once.
    case 0x20: {
      const uint32_t d = data();
      load_dhr(0, d);
      load_dhr(1, d >> 16);
      return;
    }
    case 0x24: {
      const uint32_t d = data();
      load_dhr(0, d >> 4);
      load_dhr(1, d >> 20);
      return;
    }
    case 0x28: {
      const uint32_t d = data();
      load_dhr(0, (d & 0xFFu) << 4);
      load_dhr(1, ((d >> 8) & 0xFFu) << 4);
      return;
    }
    case 0x2C: case 0x30: return;  // DOR is read-only
    default: unmodelled_write(offset, access); return;
  }
}

std::optional<double> Dac::output_millivolts(unsigned channel) const {
  if (channel < 1 || channel > 2 || (config(channel - 1) & cr::EN) == 0) {
    return std::nullopt;
  }
  return double{kVrefMillivolts} * ch_[channel - 1].dor / 4095.0;
}

Component component_dac() {
  return {"dac",
          [](Machine &m, const BootOptions &) {
            if (m.slot_base("DAC")) {  // high-density parts only
              m.attach("DAC", m.add_model(std::make_unique<Dac>(m)));
            }
          },
          {}};
}

}  // namespace vboard
