// DMA1, RM0008 section 13.
#include "vboard/models/dma.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "vboard/machine.hpp"

namespace vboard {

namespace {

namespace ccr {
constexpr uint32_t EN = 1u << 0, TCIE = 1u << 1, HTIE = 1u << 2, TEIE = 1u << 3, DIR = 1u << 4, CIRC = 1u << 5,
                   PINC = 1u << 6, MINC = 1u << 7, MEM2MEM = 1u << 14;
constexpr uint32_t kMask = 0x7FFFu;
constexpr uint32_t kConfig = 0x7FF0u;  // everything but EN and the interrupt enables
}  // namespace ccr

// One channel's four flags; ISR holds them shifted up by 4 * index, so TCIF of channel 3 (index 2)
// is bit 9.
constexpr uint32_t GIF = 1u << 0, TCIF = 1u << 1, HTIF = 1u << 2, TEIF = 1u << 3;
// Four registers and a reserved word of 4 bytes each: CCR of channel 3 is at 0x08 + 2 * 20 = 0x30.
constexpr uint32_t kChannelStride = 20;

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// The controller number is the last character of the definition's name, which therefore has to be
// a digit. It selects the request lines in connect().
Dma::Dma(ModelContext &context)
    : Peripheral(context.machine, std::string(context.def.name)),
      service_(context.machine.events(), [this] { service(); }),
      controller_(static_cast<unsigned>(context.def.name.back() - '0')) {
  for (unsigned i = 0; i < kChannels; ++i) {
    channels_[i].irq = std::make_unique<IrqSource>(context.irq(i));
  }
}

// Subscribes to the request lines of each channel; the wiring counts channels from 1, channels_
// from 0. Only a rising line schedules work: a falling one needs nothing, as service() looks at
// the levels again when it runs.
void Dma::connect(Wiring &wiring) {
  for (unsigned i = 0; i < kChannels; ++i) {
    for (DmaRequest *request : wiring.dma_requests_to(controller_, i + 1)) {
      request->on_change([this](bool level) {
        if (level) {
          schedule_service();
        }
      });
      channels_[i].requests.push_back(request);
    }
  }
}

const RegisterMap<Dma> &Dma::registers() {
  using D = Dma;
  static const RegisterMap<Dma> map(0x400, {
      {.name = "ISR", .offset = 0x00, .ro = 0x0FFFFFFFu, .on_read = &D::read_isr, .on_write = &D::ignore},
      // Write-only: reads as 0.
      {.name = "IFCR", .offset = 0x04, .hook = 0x0FFFFFFFu, .on_write = &D::write_ifcr},
      {.name = "CCR", .offset = 0x08, .hook = ccr::kMask, .on_read = &D::read_ccr, .on_write = &D::write_ccr_register,
       .count = kChannels, .stride = kChannelStride},
      {.name = "CNDTR", .offset = 0x0C, .hook = 0xFFFFu, .on_read = &D::read_cndtr, .on_write = &D::write_cndtr,
       .count = kChannels, .stride = kChannelStride},
      {.name = "CPAR", .offset = 0x10, .hook = 0xFFFFFFFFu, .on_read = &D::read_cpar, .on_write = &D::write_cpar,
       .count = kChannels, .stride = kChannelStride},
      {.name = "CMAR", .offset = 0x14, .hook = 0xFFFFFFFFu, .on_read = &D::read_cmar, .on_write = &D::write_cmar,
       .count = kChannels, .stride = kChannelStride},
      // The reserved word after each channel's registers.
      {.name = "reserved", .offset = 0x18, .on_write = &D::ignore, .count = kChannels, .stride = kChannelStride},
  });
  return map;
}

uint32_t Dma::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Dma::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

// Cancels the pending service first, so no transfer from before the reset runs after it. The wired
// requests and the transfers counters are kept.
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

// Requests are levels, and one raised line is enough. Memory to memory needs no request. A channel
// whose count has run out stays idle even with EN still set.
bool Dma::wants_transfer(const Channel &c) const {
  if ((c.ccr & ccr::EN) == 0 || c.count == 0) {
    return false;
  }
  if ((c.ccr & ccr::MEM2MEM) != 0) {
    return true;
  }
  for (const DmaRequest *s : c.requests) {
    if (s->level()) {
      return true;
    }
  }
  return false;
}

// Keeps at most one service event pending; further requests join it and don't push it back.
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
    // The strict comparison leaves ties with the lower index: levels 1, 2, 2 on channels 1 to 3
    // select channel 2.
    if (best < 0 || level > best_level) {
      best = static_cast<int>(i);
      best_level = level;
    }
  }
  if (best < 0) {
    return;
  }
  transfer(static_cast<unsigned>(best));
  // Follow-up transfers are spaced by kTransferCycles. Each event chooses its channel anew, so a
  // more urgent channel can cut in between two items of a block.
  for (const Channel &c : channels_) {
    if (wants_transfer(c)) {
      service_.start_in(kTransferCycles);
      return;
    }
  }
}

// Moves one item and advances the channel. The caller must have checked wants_transfer(): with a
// count of 0 the decrement would wrap.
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
      // dsize is 1 or 2 here, so the shift stays below 32: 0x11223344 written as one byte becomes
      // 0x44.
      value &= (1u << (dsize * 8)) - 1u;  // the wider source is truncated
    }
    ok = machine().bus_write(dst, dsize, value, Access::dma);
  }
  // Returns before the count, the pointers and the requests are touched; with EN cleared,
  // wants_transfer() stays false until firmware enables the channel again.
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
  for (DmaRequest *r : c.requests) {
    if (r->level()) {
      r->acknowledge();
    }
  }
  if ((c.ccr & ccr::PINC) != 0) {
    c.next_p += psize;
  }
  if ((c.ccr & ccr::MINC) != 0) {
    c.next_m += msize;
  }
  --c.count;
  uint32_t flags = 0;
  // Integer division: a reload of 5 sets HTIF with 2 left, after three transfers. A reload of 1
  // sets HTIF and TCIF together.
  if (c.count == c.reload / 2) {
    flags |= HTIF;
  }
  if (c.count == 0) {
    flags |= TCIF;
    // Circular mode starts the block over with EN still set. Otherwise the count stays 0 and the
    // channel stops.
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

// GIF accompanies whatever flag is set: TCIF on index 2 ors 0x300 into ISR.
void Dma::flag(unsigned index, uint32_t flags) {
  isr_ |= (flags | GIF) << (4 * index);
  update_irq(index);
}

// Recomputes the interrupt level, so it has to follow each change of the channel's flags or
// enables. GIF is kept out of the mask because its bit is EN in CCR.
void Dma::update_irq(unsigned index) {
  Channel &c = channels_[index];
  // TCIF/HTIF/TEIF sit at the same bit positions as TCIE/HTIE/TEIE.
  const uint32_t flags = (isr_ >> (4 * index)) & 0xFu;
  c.irq->set((flags & c.ccr & (TCIF | HTIF | TEIF)) != 0);
}

// Switching EN on restarts the addresses from CPAR and CMAR but not the count: a channel stopped
// with 3 of 10 items left does 3 more from the start addresses.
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
  // Enabling an interrupt whose flag is already set raises it at once.
  update_irq(index);
  // A request line that was high before EN was set gives no further change callback, so it has to
  // be picked up here.
  if (wants_transfer(c)) {
    schedule_service();
  }
}

void Dma::ignore(const RegWrite &) {}

uint32_t Dma::read_isr(const RegRead &) { return isr_; }

void Dma::write_ifcr(const RegWrite &w) {
  // Write 1 to clear; CGIFx clears all four flags of channel x.
  const uint32_t ones = w.value & w.mask & 0x0FFFFFFFu;
  uint32_t clear = 0;
  for (unsigned i = 0; i < kChannels; ++i) {
    const uint32_t bits = (ones >> (4 * i)) & 0xFu;
    clear |= ((bits & GIF) != 0 ? 0xFu : bits) << (4 * i);
  }
  isr_ &= ~clear;
  for (unsigned i = 0; i < kChannels; ++i) {
    update_irq(i);
  }
}

uint32_t Dma::read_ccr(const RegRead &r) { return channels_[r.index].ccr; }
// CNDTR shows the live remaining count, whereas CPAR and CMAR read back the programmed start
// addresses, not the running pointers.
uint32_t Dma::read_cndtr(const RegRead &r) { return channels_[r.index].count; }
uint32_t Dma::read_cpar(const RegRead &r) { return channels_[r.index].cpar; }
uint32_t Dma::read_cmar(const RegRead &r) { return channels_[r.index].cmar; }

void Dma::write_ccr_register(const RegWrite &w) { write_ccr(w.index, w.merged(channels_[w.index].ccr)); }

// Returns true, after a warning, when the caller must drop the write.
bool Dma::refuse_while_enabled(unsigned index, const char *reg_name) {
  if ((channels_[index].ccr & ccr::EN) == 0) {
    return false;
  }
  machine().warn(name() + "-" + reg_name + "-" + std::to_string(index + 1),
                 name() + " channel " + std::to_string(index + 1) + ": " + reg_name +
                     " written while the channel is enabled: ignored");
  return true;
}

void Dma::write_cndtr(const RegWrite &w) {
  // Loaded only while the channel is off; read-only while it runs.
  if (refuse_while_enabled(w.index, "CNDTR")) {
    return;
  }
  Channel &c = channels_[w.index];
  // Sets the reload value too, from which the half-transfer point and circular restarts are taken.
  c.count = c.reload = w.merged(c.count) & 0xFFFFu;
}

// The new address takes effect when EN next goes from 0 to 1, where write_ccr() copies it to
// next_p.
void Dma::write_cpar(const RegWrite &w) {
  if (!refuse_while_enabled(w.index, "CPAR")) {
    channels_[w.index].cpar = w.merged(channels_[w.index].cpar);
  }
}

void Dma::write_cmar(const RegWrite &w) {
  if (!refuse_while_enabled(w.index, "CMAR")) {
    channels_[w.index].cmar = w.merged(channels_[w.index].cmar);
  }
}

// Throws when the machine has no such model, so callers get a valid reference.
Dma &dma1(Machine &machine) {
  auto *d = machine.find_model<Dma>();
  if (d == nullptr) {
    throw std::out_of_range("no DMA1 model");
  }
  return *d;
}

VBOARD_PERIPHERAL_MODEL(dma, [](ModelContext &ctx) { return std::make_unique<Dma>(ctx); });

}  // namespace vboard
