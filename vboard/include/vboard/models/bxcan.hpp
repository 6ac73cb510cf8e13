// bxCAN, the CAN controller of the STM32F103 (RM0008 section 24), on the
// bus of can_bus.hpp.
//
// Modes: sleep after reset (SLAK); INRQ/SLEEP requests are acknowledged in
// INAK/SLAK, once the frame the controller takes part in has ended; normal
// mode is reached only after 11 consecutive recessive bits on CANRX. BTR is
// written only in initialisation mode; the bit rate it gives with PCLK1 must
// match the bus's within the tolerance of its bit timing, or the controller
// meets errors instead of frames. Three transmit mailboxes (written only
// while empty) go out by identifier or request order (TXFP), once with NART;
// two receive FIFOs of three frames (FULL, FOVR, RFLM); 14 filter banks in
// mask or list mode at 16 or 32 bits; error counters with error passive and
// bus-off (left after 128 x 11 recessive bits, by ABOM or INRQ); the four
// interrupt lines of the chip table (TX, RX0, RX1, SCE).
//
// The board row says whether a transceiver sits on the controller's pins
// (kestrel: PB8/PB9, reached through remap 10). Without one (wagtail) or
// with CANTX/CANRX not routed to the transceiver's pins, CANRX reads recessive: the
// controller joins after 11 bit times and each transmission fails at its
// first bit (a bit error). Loop-back mode feeds CANTX back to the
// controller, which receives its own frames and ignores CANRX (and so the
// acknowledgement); the frames still go out on CANTX, where the bus and the
// peer see them. Silent mode receives without acknowledging and never
// sends; combined with loop-back it holds CANTX recessive.
// SLAKI is raised on entering sleep only while SLKIE is set, and falls on
// leaving it. A master reset (MCR.RESET) resets MCR and the FIFOs' message
// counts and puts the controller to sleep; everything else stays.
// Time-triggered mode stamps TIME in bit times.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "vboard/bus/registers.hpp"
#include "vboard/models/can_bus.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class BxCan final : public Peripheral, public CanNode {
 public:
  enum class Mode { sleep, init, normal };

  explicit BxCan(ModelContext &context);
  ~BxCan() override;

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;
  void connect(Wiring &wiring) override;

  // The bus behind the board's transceiver; null when the board has none.
  CanBus *bus() { return bus_.get(); }

  Mode mode() const { return mode_; }
  bool bus_off() const { return bus_off_; }
  unsigned tec() const { return tec_; }
  unsigned rec() const { return rec_; }
  // Bit rate from BTR and PCLK1, in bit/s.
  double bit_rate() const;

  // CanNode
  const char *bus_name() const override { return "board"; }
  bool on_bus() const override;
  const CanFrame *next_frame(Picos t) override;
  bool drives_bus() const override;
  bool hears_bus() const override;
  bool error_passive() const override { return tec_ > 127 || rec_ > 127; }
  bool rate_ok() const override;
  void bus_frame_starting(Picos t) override;
  void bus_idle(Picos recessive_since) override;
  void lost_arbitration(Picos t) override;
  void transmitted(Picos t, CanError error, bool saw_dominant_in_flag) override;
  void received(Picos t, const CanFrame &frame, Picos sof) override;
  void receive_error(Picos t, CanError error) override;

 private:
  struct TxMailbox {
    uint32_t tir = 0, tdtr = 0, tdlr = 0, tdhr = 0;
    bool pending = false;
    bool abort = false;
    uint64_t order = 0;  // request order, for TXFP
  };
  struct RxEntry {
    uint32_t rir = 0, rdtr = 0, rdlr = 0, rdhr = 0;
  };
  struct Fifo {
    std::deque<RxEntry> entries;
    bool full = false, overrun = false;
  };
  enum class Count { none, sync, recovery };

  static const RegisterMap<BxCan> &registers();
  void mcr_written(const RegWrite &w);
  uint32_t read_msr(const RegRead &r);
  void msr_written(const RegWrite &w);
  uint32_t read_tsr(const RegRead &r);
  void tsr_written(const RegWrite &w);
  uint32_t read_rfr(const RegRead &r);
  void rfr_written(const RegWrite &w);
  void ier_written(const RegWrite &w);
  uint32_t read_esr(const RegRead &r);
  void esr_written(const RegWrite &w);
  void btr_written(const RegWrite &w);
  uint32_t read_tir(const RegRead &r);
  uint32_t read_tdtr(const RegRead &r);
  uint32_t read_tdlr(const RegRead &r);
  uint32_t read_tdhr(const RegRead &r);
  void tir_written(const RegWrite &w);
  void tdtr_written(const RegWrite &w);
  void tdlr_written(const RegWrite &w);
  void tdhr_written(const RegWrite &w);
  bool mailbox_busy(unsigned n);
  uint32_t read_rir(const RegRead &r);
  uint32_t read_rdtr(const RegRead &r);
  uint32_t read_rdlr(const RegRead &r);
  uint32_t read_rdhr(const RegRead &r);
  uint32_t read_fmr(const RegRead &r);
  void fmr_written(const RegWrite &w);
  void write_filter_config(uint32_t &reg, const RegWrite &w);
  void fm1r_written(const RegWrite &w);
  void fs1r_written(const RegWrite &w);
  void ffa1r_written(const RegWrite &w);
  uint32_t read_filter_r1(const RegRead &r);
  uint32_t read_filter_r2(const RegRead &r);
  void filter_r1_written(const RegWrite &w);
  void filter_r2_written(const RegWrite &w);
  void write_filter(unsigned bank, unsigned reg, const RegWrite &w);
  void ignore(const RegWrite &w);
  bool connected() const;
  bool listens() const;
  void master_reset();
  bool attempt_ended(Picos t, CanError error, bool saw_dominant_in_flag);
  Picos bit_time() const;
  Picos quiet_since() const;
  bool bus_quiet() const;
  uint32_t mcr() const { return mcr_; }
  void write_mcr(uint32_t value);
  void update_mode();
  void enter(Mode mode);
  void start_count(Count what, unsigned needed, Picos from);
  void arm_count();
  void count_done(Picos t);
  void request_transmission();
  void local_transmit();
  int best_pending() const;
  bool higher_priority(int a, int b) const;
  CanFrame mailbox_frame(int n, Picos sof) const;
  void complete(int n, bool ok, bool alst, bool terr);
  void set_lec(CanError error);
  void update_errors();
  void store(const CanFrame &frame, Picos sof);
  uint32_t timer_at(Picos t) const;
  uint32_t tsr() const;
  uint32_t esr() const;
  uint32_t read_fifo(int f, uint32_t reg) const;
  void write_rfr(int f, uint32_t value);
  void update_irqs();

  std::unique_ptr<CanBus> bus_;
  std::function<bool()> routed_;

  uint32_t mcr_ = 0, ier_ = 0, btr_ = 0, fm1r_ = 0, fs1r_ = 0, ffa1r_ = 0, fa1r_ = 0;
  bool erri_ = false, wkui_ = false, slaki_ = false;
  Mode mode_ = Mode::sleep;
  bool in_frame_ = false;  // takes part in the frame on the bus now
  std::array<TxMailbox, 3> tx_{};
  std::array<uint32_t, 3> tx_flags_{};  // RQCP, TXOK, ALST, TERR per mailbox
  uint64_t next_order_ = 0;
  int transmitting_ = -1;
  CanFrame offered_;
  Picos offered_sof_ = 0;
  std::array<Fifo, 2> fifo_{};
  unsigned tec_ = 0, rec_ = 0;
  uint32_t lec_ = 0;
  bool ewgf_ = false, epvf_ = false, bus_off_ = false;
  bool recovery_requested_ = false;
  Picos suspend_until_ = 0;

  bool finit_ = true;
  std::array<std::array<uint32_t, 2>, 14> filters_{};

  Count counting_ = Count::none;
  unsigned needed_ = 0, counted_ = 0;
  Picos count_from_ = 0;
  EventId count_event_ = kNoEvent;
  EventId local_event_ = kNoEvent;
  EventId retry_event_ = kNoEvent;

  IrqSource tx_irq_, rx0_irq_, rx1_irq_, sce_irq_;
};

}  // namespace vboard
