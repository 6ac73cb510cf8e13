// General-purpose timers TIM2..TIM5 (RM0008 section 15): the time base
// (prescaler, auto-reload, update event, one-pulse mode) counting up on the
// internal clock, the status flags, the interrupt line and the update DMA
// request (UDE): raised by each update event that would set UIF, held until
// the DMA channel the chip table routes it to has served it. Down and
// centre-aligned counting, slave modes, capture/compare with its DMA
// requests and DMA bursts are not modelled; firmware that turns them on
// gets a warning.
#include <array>
#include <memory>

#include "vboard/bus/registers.hpp"
#include "vboard/machine.hpp"
#include "vboard/install/wiring.hpp"

namespace vboard {

namespace {

namespace cr1 {
constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, DIR = 1u << 4, CMS = 3u << 5,
                   ARPE = 1u << 7;
}
constexpr uint32_t kSrUif = 1u << 0;
constexpr uint32_t kDierUde = 1u << 8;
constexpr uint32_t kDierUnmodelled = 0x5E1Eu;  // CCxIE, TIE, CCxDE, TDE
constexpr uint32_t kSrMask = 0x1E5Fu;
constexpr uint32_t kIrqFlags = 0x5Fu;  // UIF, CC1IF..CC4IF, TIF have enables in DIER

class GeneralTimer final : public Peripheral {
 public:
  explicit GeneralTimer(ModelContext &ctx)
      : Peripheral(ctx.machine, std::string(ctx.def.name)),
        update_(ctx.machine.events(), [this] { overflow(); }),
        irq_(ctx.irq()),
        def_(ctx.def) {
    ctx.machine.events().on_clock_change([this] {
      if (running()) {
        anchor(counter());
      }
    });
  }

  void connect(Wiring &wiring) override {
    if (def_.dma_route(DmaRole::up)) {
      up_request_ = &wiring.dma_request(def_, DmaRole::up);
      up_request_->on_acknowledge([this] { up_request_->set(false); });
    }
  }

  void reset() override {
    update_.cancel();
    registers().reset(*this);
    psc_active_ = arr_active_ = 0;
    ccr_ = {};
    anchor_count_ = 0;
    anchor_cycle_ = machine().cycles();
    irq_.set(false);
    if (up_request_ != nullptr) {
      up_request_->set(false);
    }
  }

  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override { registers().write(*this, offset, w); }

 private:
  static const RegisterMap<GeneralTimer> &registers() {
    using T = GeneralTimer;
    static const RegisterMap<GeneralTimer> map(0x400, {
        {.name = "CR1", .offset = 0x00, .hook = 0x3FFu, .field = &T::cr1_, .on_write = &T::cr1_written},
        {.name = "CR2", .offset = 0x04, .rw = 0xF8u, .field = &T::cr2_},
        {.name = "SMCR", .offset = 0x08, .rw = 0xFFF7u, .field = &T::smcr_, .on_write = &T::smcr_written},
        {.name = "DIER", .offset = 0x0C, .rw = 0x5F5Fu, .field = &T::dier_, .on_write = &T::dier_written},
        {.name = "SR", .offset = 0x10, .w0c = kSrMask, .field = &T::sr_, .on_write = &T::sr_written},
        // EGR is write-only: reads as zero.
        {.name = "EGR", .offset = 0x14, .hook = 0x5Fu, .on_write = &T::egr_written},
        {.name = "CCMR1", .offset = 0x18, .rw = 0xFFFFu, .field = &T::ccmr1_},
        {.name = "CCMR2", .offset = 0x1C, .rw = 0xFFFFu, .field = &T::ccmr2_},
        {.name = "CCER", .offset = 0x20, .rw = 0x3333u, .field = &T::ccer_, .on_write = &T::ccer_written},
        {.name = "CNT", .offset = 0x24, .hook = 0xFFFFu, .on_read = &T::read_cnt, .on_write = &T::cnt_written},
        // PSC takes effect at the next update.
        {.name = "PSC", .offset = 0x28, .rw = 0xFFFFu, .field = &T::psc_},
        {.name = "ARR", .offset = 0x2C, .hook = 0xFFFFu, .field = &T::arr_, .on_write = &T::arr_written},
        {.name = "CCR", .offset = 0x34, .hook = 0xFFFFu, .on_read = &T::read_ccr, .on_write = &T::ccr_written,
         .count = 4},
        {.name = "DCR", .offset = 0x48, .rw = 0x1F1Fu, .field = &T::dcr_},
    });
    return map;
  }

  void cr1_written(const RegWrite &w) { write_cr1(w.merged(cr1_) & 0x3FFu); }

  void smcr_written(const RegWrite &) {
    if ((smcr_ & 7u) != 0) {
      machine().warn(name() + "-smcr", name() + ": slave mode controller is not modelled");
    }
  }

  void dier_written(const RegWrite &) {
    if ((dier_ & kDierUnmodelled) != 0) {
      machine().warn(name() + "-dier", name() + ": only the update interrupt and DMA request are modelled (DIER=" +
                                           std::to_string(dier_) + ")");
    }
    if ((dier_ & kDierUde) == 0 && up_request_ != nullptr) {
      up_request_->set(false);
    }
    update_irq();
  }

  void sr_written(const RegWrite &) { update_irq(); }

  void egr_written(const RegWrite &w) {
    if ((w.value & w.mask & 1u) != 0) {
      generate_update();
    }
  }

  void ccer_written(const RegWrite &) {
    if (ccer_ != 0) {
      machine().warn(name() + "-ccer", name() + ": capture/compare channels are not modelled");
    }
  }

  uint32_t read_cnt(const RegRead &) { return counter(); }
  void cnt_written(const RegWrite &w) { anchor(w.merged(counter()) & 0xFFFFu); }

  void arr_written(const RegWrite &w) {
    const uint32_t count = counter();
    arr_ = w.merged(arr_) & 0xFFFFu;
    if ((cr1_ & cr1::ARPE) == 0) {
      arr_active_ = arr_;
      anchor(count);
    }
  }

  uint32_t read_ccr(const RegRead &r) { return ccr_[r.index]; }
  void ccr_written(const RegWrite &w) { ccr_[w.index] = w.merged(ccr_[w.index]) & 0xFFFFu; }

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
      request_dma();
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
        request_dma();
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

  // An update event with UDE: the request waits for the DMA's acknowledge.
  void request_dma() {
    if ((dier_ & kDierUde) == 0 || up_request_ == nullptr) {
      return;
    }
    if (!up_request_->served()) {
      machine().warn(name() + "-ude", name() + ": its update DMA request goes to a controller the bench does not "
                                               "model");
    }
    up_request_->set(true);
  }

  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, dcr_ = 0;
  uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_active_ = 0;
  std::array<uint32_t, 4> ccr_{};
  uint32_t anchor_count_ = 0;
  uint64_t anchor_cycle_ = 0;
  Timer update_;
  IrqSource irq_;
  const PeripheralDef &def_;
  DmaRequest *up_request_ = nullptr;
};

}  // namespace

VBOARD_PERIPHERAL_MODEL(general_timer, [](ModelContext &ctx) { return std::make_unique<GeneralTimer>(ctx); });

}  // namespace vboard
