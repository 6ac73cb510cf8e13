// General-purpose timers TIM2..TIM5 (RM0008 section 15): the time base
// (prescaler, auto-reload, update event, one-pulse mode) counting up on the
// internal clock, the status flags and the interrupt line. Down and
// centre-aligned counting, slave modes, capture/compare and DMA are not
// modelled; firmware that turns them on gets a warning.
#include <memory>

#include "vboard/board.hpp"
#include "vboard/components.hpp"
#include "vboard/machine.hpp"

namespace vboard {

namespace {

namespace cr1 {
constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, DIR = 1u << 4, CMS = 3u << 5,
                   ARPE = 1u << 7;
}
constexpr uint32_t kSrUif = 1u << 0;
constexpr uint32_t kSrMask = 0x1E5Fu;
constexpr uint32_t kIrqFlags = 0x5Fu;  // UIF, CC1IF..CC4IF, TIF have enables in DIER

class GeneralTimer final : public Peripheral {
 public:
  GeneralTimer(Machine &m, std::string name, int irq)
      : Peripheral(m, std::move(name)), update_(m, [this] { overflow(); }), irq_(m, irq) {
    m.on_clock_change([this] {
      if (running()) {
        anchor(counter());
      }
    });
    reset();
  }

  void reset() override {
    update_.cancel();
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = dcr_ = 0;
    psc_ = psc_active_ = arr_ = arr_active_ = 0;
    ccr_ = {};
    anchor_count_ = 0;
    anchor_cycle_ = machine().cycles();
    irq_.set(false);
  }

  uint32_t read(uint32_t offset, Access access) override {
    switch (offset) {
      case 0x00: return cr1_;
      case 0x04: return cr2_;
      case 0x08: return smcr_;
      case 0x0C: return dier_;
      case 0x10: return sr_;
      case 0x14: return 0;  // EGR reads as zero
      case 0x18: return ccmr1_;
      case 0x1C: return ccmr2_;
      case 0x20: return ccer_;
      case 0x24: return counter();
      case 0x28: return psc_;
      case 0x2C: return arr_;
      case 0x34: case 0x38: case 0x3C: case 0x40: return ccr_[(offset - 0x34) / 4];
      case 0x48: return dcr_;
      default: return unmodelled_read(offset, access);
    }
  }

  void write(uint32_t offset, uint32_t value, uint32_t mask, Access access) override {
    switch (offset) {
      case 0x00: write_cr1(merge(cr1_, value, mask) & 0x3FFu); return;
      case 0x04: cr2_ = merge(cr2_, value, mask) & 0xF8u; return;
      case 0x08:
        smcr_ = merge(smcr_, value, mask) & 0xFFF7u;
        if ((smcr_ & 7u) != 0) {
          machine().warn(name() + "-smcr", name() + ": slave mode controller is not modelled");
        }
        return;
      case 0x0C:
        dier_ = merge(dier_, value, mask) & 0x5F5Fu;
        if ((dier_ & 0x5F1Eu) != 0) {
          machine().warn(name() + "-dier", name() + ": only the update interrupt is modelled (DIER=" +
                                               std::to_string(dier_) + ")");
        }
        update_irq();
        return;
      case 0x10:
        sr_ = clear_by_zero(sr_, value, mask) & kSrMask;  // rc_w0
        update_irq();
        return;
      case 0x14:
        if ((value & mask & 1u) != 0) {
          generate_update();
        }
        return;
      case 0x18: ccmr1_ = merge(ccmr1_, value, mask) & 0xFFFFu; return;
      case 0x1C: ccmr2_ = merge(ccmr2_, value, mask) & 0xFFFFu; return;
      case 0x20:
        ccer_ = merge(ccer_, value, mask) & 0x3333u;
        if (ccer_ != 0) {
          machine().warn(name() + "-ccer", name() + ": capture/compare channels are not modelled");
        }
        return;
      case 0x24: anchor(merge(counter(), value, mask) & 0xFFFFu); return;
      case 0x28: psc_ = merge(psc_, value, mask) & 0xFFFFu; return;  // takes effect at the next update
      case 0x2C: {
        const uint32_t count = counter();
        arr_ = merge(arr_, value, mask) & 0xFFFFu;
        if ((cr1_ & cr1::ARPE) == 0) {
          arr_active_ = arr_;
          anchor(count);
        }
        return;
      }
      case 0x34: case 0x38: case 0x3C: case 0x40:
        ccr_[(offset - 0x34) / 4] = merge(ccr_[(offset - 0x34) / 4], value, mask) & 0xFFFFu;
        return;
      case 0x48: dcr_ = merge(dcr_, value, mask) & 0x1F1Fu; return;
      default: unmodelled_write(offset, access); return;
    }
  }

 private:
  bool running() const { return (cr1_ & cr1::CEN) != 0; }

  // Counter clock ticks (before the prescaler) elapsed since the anchor.
  uint64_t clock_ticks_since_anchor() const {
    const Clocks &c = machine().clocks();
    const unsigned __int128 cycles = machine().cycles() - anchor_cycle_;
    return static_cast<uint64_t>(cycles * c.tim1clk / c.hclk);
  }

  uint32_t counter() const {
    if (!running() || arr_active_ == 0) {
      return anchor_count_;
    }
    const uint64_t counts = clock_ticks_since_anchor() / (uint64_t{psc_active_} + 1);
    return static_cast<uint32_t>((anchor_count_ + counts) & 0xFFFFu);
  }

  void anchor(uint32_t count) {
    anchor_count_ = count;
    anchor_cycle_ = machine().cycles();
    schedule();
  }

  void schedule() {
    update_.cancel();
    if (!running() || arr_active_ == 0) {
      return;  // a zero auto-reload value blocks the counter
    }
    // Counts until the counter passes ARR and restarts from 0.
    const uint64_t counts = anchor_count_ <= arr_active_ ? uint64_t{arr_active_} - anchor_count_ + 1
                                                         : 0x10000u - anchor_count_ + uint64_t{arr_active_} + 1;
    const Clocks &c = machine().clocks();
    const unsigned __int128 ticks = static_cast<unsigned __int128>(counts) * (psc_active_ + 1u);
    const uint64_t cycles = static_cast<uint64_t>((ticks * c.hclk + c.tim1clk - 1) / c.tim1clk);
    update_.start_at(anchor_cycle_ + cycles);
  }

  void load_shadows() {
    psc_active_ = psc_;
    arr_active_ = arr_;
  }

  void overflow() {
    if ((cr1_ & cr1::UDIS) == 0) {
      load_shadows();
      sr_ |= kSrUif;
      update_irq();
    }
    if ((cr1_ & cr1::OPM) != 0) {
      cr1_ &= ~cr1::CEN;
    }
    anchor(0);
  }

  void generate_update() {
    // UG re-initialises the counter and the prescaler; the update event
    // (shadow load and, unless URS, UIF) happens unless UDIS.
    if ((cr1_ & cr1::UDIS) == 0) {
      load_shadows();
      if ((cr1_ & cr1::URS) == 0) {
        sr_ |= kSrUif;
        update_irq();
      }
    }
    anchor(0);
  }

  void write_cr1(uint32_t next) {
    if ((next & (cr1::DIR | cr1::CMS)) != 0) {
      machine().warn(name() + "-dir", name() + ": down and centre-aligned counting are not modelled");
    }
    const uint32_t count = counter();
    cr1_ = next;
    anchor(count);
  }

  void update_irq() { irq_.set((sr_ & dier_ & kIrqFlags) != 0); }

  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, dcr_ = 0;
  uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_active_ = 0;
  std::array<uint32_t, 4> ccr_{};
  uint32_t anchor_count_ = 0;
  uint64_t anchor_cycle_ = 0;
  Timer update_;
  IrqSource irq_;
};

}  // namespace

Component component_general_timers() {
  return {"general_timers",
          [](Machine &m, const BootOptions &) {
            static constexpr struct {
              const char *name;
              int irq;
            } kTimers[] = {{"TIM2", 28}, {"TIM3", 29}, {"TIM4", 30}, {"TIM5", 50}};
            for (const auto &t : kTimers) {
              if (m.slot_base(t.name)) {
                m.attach(t.name, m.add_model(std::make_unique<GeneralTimer>(m, t.name, t.irq)));
              }
            }
          },
          {}};
}

}  // namespace vboard
