// DMA1, RM0008 section 13.
#include "vboard/models/dma.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "vboard/board.hpp"
#include "vboard/components.hpp"

namespace vboard {

namespace {

namespace ccr {
constexpr uint32_t EN = 1u << 0, TCIE = 1u << 1, HTIE = 1u << 2, TEIE = 1u << 3, DIR = 1u << 4, CIRC = 1u << 5,
                   PINC = 1u << 6, MINC = 1u << 7, MEM2MEM = 1u << 14;
constexpr uint32_t kMask = 0x7FFFu;
constexpr uint32_t kConfig = 0x7FF0u;  // everything but EN and the interrupt enables
}  // namespace ccr

constexpr uint32_t GIF = 1u << 0, TCIF = 1u << 1, HTIF = 1u << 2, TEIF = 1u << 3;
constexpr uint32_t kRccAhbenr = 0x40021014u;
constexpr int kFirstIrq = 11;  // DMA1_Channel1_IRQn

// Requests of the modelled peripherals, by channel (RM0008 table "Summary
// of DMA1 requests for each channel").
const std::vector<const char *> kRequests[Dma::kChannels] = {
    {}, {"USART3_TX"}, {"USART3_RX"}, {"USART1_TX"}, {"USART1_RX"}, {"USART2_RX"}, {"USART2_TX"},
};

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

Dma::Dma(Machine &machine) : Peripheral(machine, "DMA1"), service_(machine, [this] { service(); }) {
  for (unsigned i = 0; i < kChannels; ++i) {
    Channel &c = channels_[i];
    c.irq = std::make_unique<IrqSource>(machine, kFirstIrq + static_cast<int>(i));
    for (const char *name : kRequests[i]) {
      Signal &s = machine.signal(name);
      s.on_change([this](bool level) {
        if (level) {
          schedule_service();
        }
      });
      c.requests.push_back(&s);
    }
  }
  reset();
}

void Dma::reset() {
  service_.cancel();
  isr_ = 0;
  for (Channel &c : channels_) {
    c.ccr = c.count = c.reload = c.cpar = c.cmar = c.next_p = c.next_m = 0;
    c.irq->set(false);
  }
}

const Dma::Channel &Dma::channel_at(unsigned channel) const {
  if (channel < 1 || channel > kChannels) {
    throw std::out_of_range("DMA1 has channels 1..7, not " + std::to_string(channel));
  }
  return channels_[channel - 1];
}

bool Dma::clocked() const {
  uint32_t enr = 0;
  const_cast<Machine &>(machine()).bus_read(kRccAhbenr, 4, enr, Access::debug);
  return (enr & 1u) != 0;
}

bool Dma::wants_transfer(const Channel &c) const {
  if ((c.ccr & ccr::EN) == 0 || c.count == 0) {
    return false;
  }
  if ((c.ccr & ccr::MEM2MEM) != 0) {
    return true;
  }
  for (const Signal *s : c.requests) {
    if (s->level()) {
      return true;
    }
  }
  return false;
}

void Dma::schedule_service() {
  if (!service_.pending()) {
    service_.start_in(kLatencyCycles);
  }
}

// One transfer of the most urgent channel: the highest priority level,
// then the lowest channel number.
void Dma::service() {
  if (!clocked()) {
    return;
  }
  int best = -1;
  uint32_t best_level = 0;
  for (unsigned i = 0; i < kChannels; ++i) {
    if (!wants_transfer(channels_[i])) {
      continue;
    }
    const uint32_t level = (channels_[i].ccr >> 12) & 3u;
    if (best < 0 || level > best_level) {
      best = static_cast<int>(i);
      best_level = level;
    }
  }
  if (best < 0) {
    return;
  }
  transfer(static_cast<unsigned>(best));
  for (const Channel &c : channels_) {
    if (wants_transfer(c)) {
      service_.start_in(kTransferCycles);
      return;
    }
  }
}

void Dma::transfer(unsigned index) {
  Channel &c = channels_[index];
  const auto size_of = [&](unsigned shift, const char *which) -> unsigned {
    const unsigned code = (c.ccr >> shift) & 3u;
    if (code == 3) {
      machine().warn(name() + "-size", name() + ": reserved " + which + " size 11 on channel " +
                                           std::to_string(index + 1) + ": taken as 32 bits");
      return 4;
    }
    return 1u << code;
  };
  const unsigned psize = size_of(8, "PSIZE");
  const unsigned msize = size_of(10, "MSIZE");
  const bool from_memory = (c.ccr & ccr::DIR) != 0;
  // Addresses are aligned to the data size (the low bits are ignored).
  const uint32_t paddr = c.next_p & ~(psize - 1u);
  const uint32_t maddr = c.next_m & ~(msize - 1u);
  const uint32_t src = from_memory ? maddr : paddr;
  const uint32_t dst = from_memory ? paddr : maddr;
  const unsigned ssize = from_memory ? msize : psize;
  const unsigned dsize = from_memory ? psize : msize;
  uint32_t value = 0;
  bool ok = machine().bus_read(src, ssize, value, Access::dma);
  if (ok) {
    if (dsize < ssize) {
      value &= (1u << (dsize * 8)) - 1u;  // the wider source is truncated
    }
    ok = machine().bus_write(dst, dsize, value, Access::dma);
  }
  if (!ok) {
    // A bus error disables the channel (RM0008 13.3.4).
    c.ccr &= ~ccr::EN;
    machine().warn(name() + "-te-" + std::to_string(index + 1),
                   name() + " channel " + std::to_string(index + 1) + ": bus error between " + hex(src) + " and " +
                       hex(dst) + ": channel disabled");
    flag(index, TEIF);
    return;
  }
  ++c.transfers;
  if ((c.ccr & ccr::PINC) != 0) {
    c.next_p += psize;
  }
  if ((c.ccr & ccr::MINC) != 0) {
    c.next_m += msize;
  }
  --c.count;
  uint32_t flags = 0;
  if (c.count == c.reload / 2) {
    flags |= HTIF;
  }
  if (c.count == 0) {
    flags |= TCIF;
    if ((c.ccr & ccr::CIRC) != 0 && (c.ccr & ccr::MEM2MEM) == 0) {
      c.count = c.reload;
      c.next_p = c.cpar;
      c.next_m = c.cmar;
    }
  }
  if (flags != 0) {
    flag(index, flags);
  }
}

void Dma::flag(unsigned index, uint32_t flags) {
  isr_ |= (flags | GIF) << (4 * index);
  update_irq(index);
}

void Dma::update_irq(unsigned index) {
  Channel &c = channels_[index];
  // TCIF/HTIF/TEIF sit at the same bit positions as TCIE/HTIE/TEIE.
  const uint32_t flags = (isr_ >> (4 * index)) & 0xFu;
  c.irq->set((flags & c.ccr & (TCIF | HTIF | TEIF)) != 0);
}

void Dma::write_ccr(unsigned index, uint32_t value) {
  Channel &c = channels_[index];
  const uint32_t old = c.ccr;
  value &= ccr::kMask;
  if ((old & ccr::EN) != 0 && (value & ccr::EN) != 0 && ((old ^ value) & ccr::kConfig) != 0) {
    machine().warn(name() + "-ccr-" + std::to_string(index + 1),
                   name() + " channel " + std::to_string(index + 1) + ": CCR configuration changed while enabled");
  }
  c.ccr = value;
  if ((old & ccr::EN) == 0 && (value & ccr::EN) != 0) {
    c.next_p = c.cpar;
    c.next_m = c.cmar;
    if ((value & ccr::MEM2MEM) != 0 && (value & ccr::CIRC) != 0) {
      machine().warn(name() + "-m2m-circ", name() + ": circular mode is not available memory to memory");
    }
  }
  update_irq(index);
  if (wants_transfer(c)) {
    schedule_service();
  }
}

uint32_t Dma::read(uint32_t offset, Access access) {
  if (offset == 0x00) {
    return isr_;
  }
  if (offset == 0x04) {
    return 0;  // IFCR is write-only
  }
  if (offset >= 0x08 && offset < 0x08 + 20 * kChannels) {
    const Channel &c = channels_[(offset - 0x08) / 20];
    switch ((offset - 0x08) % 20) {
      case 0x00: return c.ccr;
      case 0x04: return c.count;
      case 0x08: return c.cpar;
      case 0x0C: return c.cmar;
      default: return 0;  // reserved word between channels
    }
  }
  return unmodelled_read(offset, access);
}

void Dma::write(uint32_t offset, uint32_t value, uint32_t mask, Access access) {
  if (offset == 0x00) {
    return;  // ISR is read-only
  }
  if (offset == 0x04) {
    // Write 1 to clear; CGIFx clears all four flags of channel x.
    const uint32_t ones = value & mask & 0x0FFFFFFFu;
    uint32_t clear = 0;
    for (unsigned i = 0; i < kChannels; ++i) {
      const uint32_t bits = (ones >> (4 * i)) & 0xFu;
      clear |= ((bits & GIF) != 0 ? 0xFu : bits) << (4 * i);
    }
    isr_ &= ~clear;
    for (unsigned i = 0; i < kChannels; ++i) {
      update_irq(i);
    }
    return;
  }
  if (offset >= 0x08 && offset < 0x08 + 20 * kChannels) {
    const unsigned index = (offset - 0x08) / 20;
    Channel &c = channels_[index];
    const unsigned reg = (offset - 0x08) % 20;
    const bool enabled = (c.ccr & ccr::EN) != 0;
    const auto refuse = [&](const char *reg_name) {
      machine().warn(name() + "-" + reg_name + "-" + std::to_string(index + 1),
                     name() + " channel " + std::to_string(index + 1) + ": " + reg_name +
                         " written while the channel is enabled: ignored");
    };
    switch (reg) {
      case 0x00: write_ccr(index, merge(c.ccr, value, mask)); return;
      case 0x04:
        // Loaded only while the channel is off; read-only while it runs.
        if (enabled) {
          refuse("CNDTR");
          return;
        }
        c.count = c.reload = merge(c.count, value, mask) & 0xFFFFu;
        return;
      case 0x08:
        if (enabled) {
          refuse("CPAR");
          return;
        }
        c.cpar = merge(c.cpar, value, mask);
        return;
      case 0x0C:
        if (enabled) {
          refuse("CMAR");
          return;
        }
        c.cmar = merge(c.cmar, value, mask);
        return;
      default: return;
    }
  }
  unmodelled_write(offset, access);
}

Dma &dma1(Machine &machine) {
  auto *d = machine.find_model<Dma>();
  if (d == nullptr) {
    throw std::out_of_range("no DMA1 model");
  }
  return *d;
}

Component component_dma() {
  return {"dma",
          [](Machine &m, const BootOptions &) { m.attach("DMA1", m.add_model(std::make_unique<Dma>(m))); },
          {}};
}

}  // namespace vboard
