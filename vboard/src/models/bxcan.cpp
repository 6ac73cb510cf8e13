// bxCAN, RM0008 section 24, and the CAN bus component with its options.
#include "vboard/models/bxcan.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vboard/machine.hpp"
#include "vboard/models/gpio.hpp"

namespace vboard {

namespace {

namespace mcr {
constexpr uint32_t INRQ = 1u << 0, SLEEP = 1u << 1, TXFP = 1u << 2, RFLM = 1u << 3, NART = 1u << 4, AWUM = 1u << 5,
                   ABOM = 1u << 6, TTCM = 1u << 7, RESET = 1u << 15, DBF = 1u << 16;
constexpr uint32_t kReset = SLEEP | DBF;
constexpr uint32_t kWritable = 0xFFu | DBF;
}  // namespace mcr
namespace msr {
constexpr uint32_t INAK = 1u << 0, SLAK = 1u << 1, ERRI = 1u << 2, WKUI = 1u << 3, SLAKI = 1u << 4, TXM = 1u << 8,
                   RXM = 1u << 9, SAMP = 1u << 10, RX = 1u << 11;
}
namespace tsr {
constexpr uint32_t RQCP = 1u << 0, TXOK = 1u << 1, ALST = 1u << 2, TERR = 1u << 3, ABRQ = 1u << 7;
constexpr uint32_t TME0 = 1u << 26, LOW0 = 1u << 29;
}  // namespace tsr
namespace rfr {
constexpr uint32_t FULL = 1u << 3, FOVR = 1u << 4, RFOM = 1u << 5;
}
namespace ier {
constexpr uint32_t TMEIE = 1u << 0, FMPIE0 = 1u << 1, FFIE0 = 1u << 2, FOVIE0 = 1u << 3, EWGIE = 1u << 8,
                   EPVIE = 1u << 9, BOFIE = 1u << 10, LECIE = 1u << 11, ERRIE = 1u << 15, WKUIE = 1u << 16,
                   SLKIE = 1u << 17;
constexpr uint32_t kWritable = 0x00038F7Fu;
}  // namespace ier
namespace btr {
constexpr uint32_t kWritable = 0xC37F03FFu;
constexpr uint32_t LBKM = 1u << 30, SILM = 1u << 31;
constexpr uint32_t kReset = 0x01230000u;
}  // namespace btr
namespace ir {
constexpr uint32_t TXRQ = 1u << 0, RTR = 1u << 1, IDE = 1u << 2;
}

constexpr uint32_t kFmrReset = 0x2A1C0E00u;  // + FINIT
constexpr unsigned kBanks = 14;
constexpr uint32_t kBankMask = (1u << kBanks) - 1u;
constexpr unsigned kFifoDepth = 3;
constexpr unsigned kRecessiveRun = 11;
constexpr unsigned kRecoveryRuns = 128;
// AFIO_MAPR CAN_REMAP: the pins each value gives CANRX and CANTX.
constexpr uint32_t kCanRemapShift = 13;
constexpr PinId kCanPins[4][2] = {{{0, 11}, {0, 12}}, {{5, 0}, {5, 0}}, {{1, 8}, {1, 9}}, {{3, 0}, {3, 1}}};

uint32_t filter_word32(const CanFrame &f) {
  const uint32_t rtr = f.remote ? ir::RTR : 0u;
  return f.extended ? ((f.id & 0x1FFFFFFFu) << 3) | ir::IDE | rtr : (f.id & 0x7FFu) << 21 | rtr;
}

uint32_t filter_word16(const CanFrame &f) {
  const uint32_t stid = f.extended ? (f.id >> 18) & 0x7FFu : f.id & 0x7FFu;
  const uint32_t exid_high = f.extended ? (f.id >> 15) & 7u : 0u;
  return stid << 5 | (f.remote ? 1u << 4 : 0u) | (f.extended ? 1u << 3 : 0u) | exid_high;
}

uint32_t pack(const CanFrame &f, unsigned first) {
  uint32_t w = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (first + i < f.data_bytes()) {
      w |= uint32_t{f.data[first + i]} << (8 * i);
    }
  }
  return w;
}

uint32_t lec_code(CanError e) {
  switch (e) {
    case CanError::none: return 0;
    case CanError::stuff: return 1;
    case CanError::form: return 2;
    case CanError::ack: return 3;
    case CanError::bit_recessive: return 4;
    case CanError::bit_dominant: return 5;
    case CanError::crc: return 6;
  }
  return 0;
}

}  // namespace

BxCan::BxCan(ModelContext &context)
    : Peripheral(context.machine, std::string(context.def.name)),
      tx_irq_(context.irq(0)),
      rx0_irq_(context.irq(1)),
      rx1_irq_(context.irq(2)),
      sce_irq_(context.irq(3)) {
  if (context.machine.info().wiring.can_transceiver) {
    bus_ = std::make_unique<CanBus>(context.machine);
    bus_->attach(*this);
  }
}

// The transceiver's pins: the controller reaches them only through the
// remap that puts CANRX and CANTX there, with CANTX an alternate-function
// output and CANRX an input.
void BxCan::connect(Wiring &wiring) {
  const auto &pins = machine().info().wiring.can_transceiver;
  if (!pins) {
    return;
  }
  uint32_t remap = 0;
  while (remap < 4 && !(kCanPins[remap][0] == (*pins)[0] && kCanPins[remap][1] == (*pins)[1])) {
    ++remap;
  }
  if (remap == 4) {
    throw std::logic_error("installation: no CAN remap puts CANRX and CANTX on the transceiver's pins");
  }
  Afio &afio = wiring.device<Afio>("AFIO");
  GpioPort &rx_port = gpio_port(machine(), (*pins)[0].port);
  GpioPort &tx_port = gpio_port(machine(), (*pins)[1].port);
  const unsigned rx = (*pins)[0].pin, tx = (*pins)[1].pin;
  tx_port.set_af_output(tx, true);  // CANTX idles recessive
  routed_ = [&afio, &rx_port, &tx_port, rx, tx, remap] {
    return (afio.mapr() >> kCanRemapShift & 3u) == remap && is_af_output(tx_port.mode(tx)) &&
           is_input(rx_port.mode(rx));
  };
}

BxCan::~BxCan() {
  for (EventId id : {count_event_, local_event_, retry_event_}) {
    if (id != kNoEvent) {
      machine().cancel(id);
    }
  }
}

void BxCan::reset() {
  for (EventId *id : {&count_event_, &local_event_, &retry_event_}) {
    if (*id != kNoEvent) {
      machine().cancel(*id);
      *id = kNoEvent;
    }
  }
  registers().reset(*this);
  erri_ = wkui_ = slaki_ = false;
  mode_ = Mode::sleep;
  in_frame_ = false;
  tx_ = {};
  tx_flags_ = {};
  next_order_ = 0;
  transmitting_ = -1;
  fifo_ = {};
  tec_ = rec_ = 0;
  lec_ = 0;
  ewgf_ = epvf_ = bus_off_ = false;
  recovery_requested_ = false;
  suspend_until_ = 0;
  finit_ = true;
  filters_ = {};
  counting_ = Count::none;
  needed_ = counted_ = 0;
  update_irqs();
}

// A master reset (MCR.RESET) puts MCR back to its reset value, empties the
// receive FIFOs (FMP = 0) and sends the controller to sleep at once, even
// in the middle of a frame: RM0008 names nothing else, so bit timing,
// interrupt enables, error state, transmit mailboxes and filters stay as
// they were. A transmission it interrupts stays pending.
void BxCan::master_reset() {
  for (EventId *id : {&count_event_, &local_event_, &retry_event_}) {
    if (*id != kNoEvent) {
      machine().cancel(*id);
      *id = kNoEvent;
    }
  }
  mcr_ = mcr::kReset;
  for (Fifo &q : fifo_) {
    q.entries.clear();
  }
  transmitting_ = -1;
  in_frame_ = false;
  counting_ = Count::none;
  needed_ = counted_ = 0;
  recovery_requested_ = false;
  enter(Mode::sleep);
}

// ---------------------------------------------------------------- timing

double BxCan::bit_rate() const {
  const double quanta = 3.0 + ((btr_ >> 16) & 0xFu) + ((btr_ >> 20) & 7u);
  return machine().clocks().pclk1 / (((btr_ & 0x3FFu) + 1.0) * quanta);
}

bool BxCan::rate_ok() const {
  // The oscillator tolerance the bit timing allows each node (ISO 11898-1):
  // min(SJW / (20 NBT), PS / (2 (13 NBT - PS2))); two nodes drift apart by
  // twice that at most, and the bus's other node is exact.
  const double sjw = ((btr_ >> 24) & 3u) + 1.0;
  const double ts1 = ((btr_ >> 16) & 0xFu) + 1.0;
  const double ts2 = ((btr_ >> 20) & 7u) + 1.0;
  const double nbt = 1.0 + ts1 + ts2;
  const double df = std::min(sjw / (20.0 * nbt), std::min(ts1, ts2) / (2.0 * (13.0 * nbt - ts2)));
  return std::fabs(bit_rate() - CanBus::kBitRate) <= 2.0 * df * CanBus::kBitRate;
}

Picos BxCan::bit_time() const {
  return static_cast<Picos>(std::llround(static_cast<double>(kPicosPerSecond) / bit_rate()));
}

bool BxCan::connected() const { return bus_ != nullptr && (!routed_ || routed_()); }

// What CANRX carries in: the bus, unless loop-back mode feeds the
// controller its own CANTX.
bool BxCan::listens() const { return connected() && (btr_ & btr::LBKM) == 0; }

// CANRX of an unconnected controller (or the internal loop) idles recessive.
Picos BxCan::quiet_since() const { return listens() ? bus_->recessive_since() : 0; }
bool BxCan::bus_quiet() const { return !listens() || bus_->idle(); }

uint32_t BxCan::timer_at(Picos t) const {
  return (mcr_ & mcr::TTCM) != 0 ? static_cast<uint32_t>((t / bit_time()) & 0xFFFFu) : 0u;
}

// ---------------------------------------------------------------- modes

void BxCan::mcr_written(const RegWrite &w) { write_mcr(w.merged(mcr_)); }

void BxCan::write_mcr(uint32_t value) {
  if ((value & mcr::RESET) != 0) {
    master_reset();
    return;
  }
  const uint32_t old = mcr_;
  mcr_ = (mcr_ & ~mcr::kWritable) | (value & mcr::kWritable);
  if (bus_off_ && (old & mcr::INRQ) == 0 && (mcr_ & mcr::INRQ) != 0) {
    recovery_requested_ = true;  // the software's half of a bus-off recovery
  }
  update_mode();
}

void BxCan::update_mode() {
  const bool inrq = (mcr_ & mcr::INRQ) != 0;
  const bool sleep = (mcr_ & mcr::SLEEP) != 0;
  if (inrq == sleep && inrq) {
    return;  // both requested: the controller stays where it is
  }
  const Mode target = inrq ? Mode::init : sleep ? Mode::sleep : Mode::normal;
  if (target == mode_) {
    if (counting_ == Count::sync) {
      counting_ = Count::none;  // the request to join was withdrawn
      arm_count();
    }
    return;
  }
  if (mode_ == Mode::normal) {
    if (!in_frame_) {
      enter(target);  // else at the end of the frame it takes part in
    }
    return;
  }
  if (target == Mode::normal) {
    if (counting_ != Count::sync) {
      start_count(Count::sync, 1, machine().now());
    }
    return;
  }
  enter(target);
}

void BxCan::enter(Mode mode) {
  if (counting_ != Count::none) {
    counting_ = Count::none;  // CANRX is not monitored outside normal mode
    arm_count();
  }
  // SLAKI is raised only while SLKIE is set, and falls with SLAK.
  if (mode == Mode::sleep && mode_ != Mode::sleep && (ier_ & ier::SLKIE) != 0) {
    slaki_ = true;
  }
  if (mode != Mode::sleep) {
    slaki_ = false;
  }
  mode_ = mode;
  if (mode == Mode::normal) {
    if (bus_off_ && ((mcr_ & mcr::ABOM) != 0 || recovery_requested_)) {
      start_count(Count::recovery, kRecoveryRuns, machine().now());
    }
    request_transmission();
  }
  update_irqs();
}

// Occurrences of 11 consecutive recessive bits: one to join the bus, 128
// to leave bus-off. A start of frame breaks a run.
void BxCan::start_count(Count what, unsigned needed, Picos from) {
  counting_ = what;
  needed_ = needed;
  counted_ = 0;
  count_from_ = from;
  arm_count();
}

void BxCan::arm_count() {
  if (count_event_ != kNoEvent) {
    machine().cancel(count_event_);
    count_event_ = kNoEvent;
  }
  if (counting_ == Count::none || !bus_quiet()) {
    return;
  }
  const Picos from = std::max(count_from_, quiet_since());
  const Picos due = from + Picos{needed_ - counted_} * kRecessiveRun * bit_time();
  count_event_ = machine().schedule_at_time(due, [this, due] {
    count_event_ = kNoEvent;
    count_done(due);
  });
}

void BxCan::count_done(Picos) {
  const Count what = counting_;
  counting_ = Count::none;
  if (what == Count::sync) {
    enter(Mode::normal);
  } else if (what == Count::recovery) {
    bus_off_ = false;
    recovery_requested_ = false;
    tec_ = rec_ = 0;
    update_errors();
    request_transmission();
  }
}

void BxCan::bus_frame_starting(Picos t) {
  if (counting_ != Count::none && listens()) {
    const Picos from = std::max(count_from_, quiet_since());
    if (t > from) {
      counted_ += static_cast<unsigned>((t - from) / (Picos{kRecessiveRun} * bit_time()));
    }
    if (counted_ >= needed_) {
      count_done(t);
    } else if (count_event_ != kNoEvent) {
      machine().cancel(count_event_);
      count_event_ = kNoEvent;
    }
  }
  if (listens() && mode_ == Mode::sleep) {
    wkui_ = true;  // start of frame seen while asleep
    if ((mcr_ & mcr::AWUM) != 0) {
      mcr_ &= ~mcr::SLEEP;
      update_mode();
    }
    update_irqs();
  }
  in_frame_ = on_bus();
}

void BxCan::bus_idle(Picos recessive_since) {
  in_frame_ = local_event_ != kNoEvent;
  if (counting_ != Count::none) {
    count_from_ = std::max(count_from_, recessive_since);
    arm_count();
  }
  update_mode();  // a request that waited for the frame's end
  request_transmission();
}

// ---------------------------------------------------------------- transmit

// Loop-back mode still drives CANTX (RM0008 24.5.2: the frames can be
// monitored there), unless combined with silent mode, which holds CANTX
// recessive.
bool BxCan::on_bus() const {
  return connected() && mode_ == Mode::normal && !bus_off_ &&
         (btr_ & (btr::LBKM | btr::SILM)) != (btr::LBKM | btr::SILM);
}

bool BxCan::hears_bus() const { return (btr_ & btr::LBKM) == 0; }

bool BxCan::drives_bus() const { return (btr_ & btr::SILM) == 0; }

bool BxCan::higher_priority(int a, int b) const {
  if ((mcr_ & mcr::TXFP) != 0) {
    return tx_[a].order < tx_[b].order;
  }
  const uint64_t ka = arbitration_key(mailbox_frame(a, 0));
  const uint64_t kb = arbitration_key(mailbox_frame(b, 0));
  return ka != kb ? ka < kb : a < b;
}

int BxCan::best_pending() const {
  int best = -1;
  for (int n = 0; n < 3; ++n) {
    if (tx_[n].pending && (best < 0 || higher_priority(n, best))) {
      best = n;
    }
  }
  return best;
}

CanFrame BxCan::mailbox_frame(int n, Picos sof) const {
  const TxMailbox &m = tx_[n];
  CanFrame f;
  f.extended = (m.tir & ir::IDE) != 0;
  f.id = f.extended ? (m.tir >> 3) & 0x1FFFFFFFu : m.tir >> 21;
  f.remote = (m.tir & ir::RTR) != 0;
  f.dlc = static_cast<uint8_t>(m.tdtr & 0xFu);
  for (unsigned i = 0; i < 4; ++i) {
    f.data[i] = static_cast<uint8_t>(m.tdlr >> (8 * i));
    f.data[4 + i] = static_cast<uint8_t>(m.tdhr >> (8 * i));
  }
  if ((mcr_ & mcr::TTCM) != 0 && (m.tdtr & (1u << 8)) != 0 && f.dlc == 8) {
    const uint32_t time = timer_at(sof);  // TGT: the time stamp replaces the last two bytes
    f.data[6] = static_cast<uint8_t>(time);
    f.data[7] = static_cast<uint8_t>(time >> 8);
  }
  return f;
}

const CanFrame *BxCan::next_frame(Picos t) {
  if ((btr_ & btr::SILM) != 0) {
    return nullptr;  // silent: cannot start a transmission
  }
  if (t < suspend_until_) {
    return nullptr;
  }
  const int n = best_pending();
  if (n < 0) {
    return nullptr;
  }
  transmitting_ = n;
  offered_ = mailbox_frame(n, t);
  offered_sof_ = t;
  tx_[n].tdtr = (tx_[n].tdtr & 0xFFFFu) | (timer_at(t) << 16);
  return &offered_;
}

void BxCan::request_transmission() {
  if (mode_ != Mode::normal || bus_off_ || best_pending() < 0) {
    return;
  }
  if (on_bus()) {
    const Picos now = machine().now();
    if (now < suspend_until_) {
      if (retry_event_ == kNoEvent) {
        retry_event_ = machine().schedule_at_time(suspend_until_, [this] {
          retry_event_ = kNoEvent;
          request_transmission();
        });
      }
      return;
    }
    bus_->request();
  } else {
    local_transmit();
  }
}

// Loop-back with CANTX held recessive or no transceiver to carry it, or no
// transceiver to hear: the frame never meets the bus.
void BxCan::local_transmit() {
  if (local_event_ != kNoEvent || ((btr_ & btr::SILM) != 0 && (btr_ & btr::LBKM) == 0)) {
    return;
  }
  const Picos now = CanBus::next_bit(std::max(machine().now(), suspend_until_));
  const int n = best_pending();
  if (n < 0) {
    return;
  }
  transmitting_ = n;
  const CanFrame frame = mailbox_frame(n, now);
  const bool loopback = (btr_ & btr::LBKM) != 0;
  const unsigned bits = loopback ? frame_bits(frame) : 1 + CanBus::kErrorFlagBits + CanBus::kErrorDelimiterBits;
  const Picos end = now + Picos{bits} * bit_time();
  in_frame_ = true;
  local_event_ = machine().schedule_at_time(end, [this, end, frame, loopback, now] {
    local_event_ = kNoEvent;
    in_frame_ = false;
    if (loopback) {
      if (attempt_ended(end, CanError::none, false)) {
        received(end, frame, now);
      }
    } else {
      attempt_ended(end, CanError::bit_dominant, false);  // sent dominant, CANRX stayed recessive
    }
    update_mode();
    request_transmission();
  });
}

void BxCan::lost_arbitration(Picos) {
  const int n = transmitting_;
  transmitting_ = -1;
  if (n < 0 || !tx_[n].pending) {
    return;
  }
  tx_flags_[n] |= tsr::ALST;
  if ((mcr_ & mcr::NART) != 0 || tx_[n].abort) {
    complete(n, false, true, false);
  }
}

// In loop-back mode the controller takes its own CANTX for CANRX: it
// ignores the missing acknowledgement and whatever else the bus did, and
// receives its frame.
void BxCan::transmitted(Picos t, CanError error, bool saw_dominant_in_flag) {
  if ((btr_ & btr::LBKM) != 0) {
    const CanFrame frame = offered_;
    if (attempt_ended(t, CanError::none, false)) {
      received(t, frame, offered_sof_);
    }
    return;
  }
  attempt_ended(t, error, saw_dominant_in_flag);
}

bool BxCan::attempt_ended(Picos t, CanError error, bool saw_dominant_in_flag) {
  const int n = transmitting_;
  transmitting_ = -1;
  if (n < 0 || !tx_[n].pending) {
    return false;  // reset while on the bus
  }
  if (error == CanError::none) {
    tec_ = tec_ > 0 ? tec_ - 1 : 0;
    set_lec(CanError::none);
    complete(n, true, false, false);
  } else {
    set_lec(error);
    // A passive transmitter whose only fault is a missing acknowledgement
    // does not count it (ISO 11898-1 fault confinement, exception 1).
    const bool passive_ack = error == CanError::ack && error_passive() && !saw_dominant_in_flag;
    if (!passive_ack) {
      tec_ += 8;
    }
    tx_flags_[n] |= tsr::TERR;
    update_errors();
    if ((mcr_ & mcr::NART) != 0 || tx_[n].abort || bus_off_) {
      complete(n, false, false, true);
    }
  }
  if (error_passive()) {
    suspend_until_ = t + Picos{CanBus::kIntermissionBits + 8} * CanBus::kBitTime;  // suspend transmission
  }
  update_irqs();  // the next attempt waits for the end of the frame (bus_idle)
  return true;
}

void BxCan::complete(int n, bool ok, bool alst, bool terr) {
  TxMailbox &m = tx_[n];
  m.pending = false;
  m.abort = false;
  m.tir &= ~ir::TXRQ;
  tx_flags_[n] = tsr::RQCP | (ok ? tsr::TXOK : 0u) | (alst || (tx_flags_[n] & tsr::ALST) != 0 ? tsr::ALST : 0u) |
                 (terr ? tsr::TERR : 0u);
  if (ok) {
    tx_flags_[n] &= ~tsr::ALST;
  }
  update_irqs();
}

// ---------------------------------------------------------------- errors

void BxCan::set_lec(CanError error) {
  lec_ = lec_code(error);
  if (lec_ != 0 && (ier_ & ier::LECIE) != 0) {
    erri_ = true;
  }
}

void BxCan::update_errors() {
  const bool ewg = tec_ >= 96 || rec_ >= 96;
  const bool epv = tec_ > 127 || rec_ > 127;
  if (ewg && !ewgf_ && (ier_ & ier::EWGIE) != 0) {
    erri_ = true;
  }
  if (epv && !epvf_ && (ier_ & ier::EPVIE) != 0) {
    erri_ = true;
  }
  ewgf_ = ewg;
  epvf_ = epv;
  if (tec_ > 255 && !bus_off_) {
    bus_off_ = true;
    recovery_requested_ = false;
    if ((ier_ & ier::BOFIE) != 0) {
      erri_ = true;
    }
    if ((mcr_ & mcr::ABOM) != 0) {
      start_count(Count::recovery, kRecoveryRuns, machine().now());
    } else if (counting_ == Count::recovery) {
      counting_ = Count::none;
      arm_count();
    }
  }
  update_irqs();
}

void BxCan::receive_error(Picos, CanError error) {
  if (mode_ != Mode::normal || bus_off_) {
    return;
  }
  rec_ = std::min(rec_ + 1, 255u);
  set_lec(error);
  update_errors();
}

uint32_t BxCan::esr() const {
  return (ewgf_ ? 1u : 0u) | (epvf_ ? 2u : 0u) | (bus_off_ ? 4u : 0u) | lec_ << 4 | std::min(tec_, 255u) << 16 |
         std::min(rec_, 255u) << 24;
}

// ---------------------------------------------------------------- receive

void BxCan::received(Picos, const CanFrame &frame, Picos sof) {
  if (mode_ != Mode::normal || bus_off_) {
    return;
  }
  if (rec_ > 127) {
    rec_ = 127;
  } else if (rec_ > 0) {
    --rec_;
  }
  set_lec(CanError::none);
  update_errors();
  store(frame, sof);
}

// Acceptance: the highest-priority matching filter (32-bit before 16-bit,
// list before mask, then the lower number) picks the FIFO and the match
// index; filter numbers count per FIFO over every bank, active or not.
void BxCan::store(const CanFrame &frame, Picos sof) {
  if (finit_) {
    return;  // filters in initialisation: nothing is accepted
  }
  const uint32_t w32 = filter_word32(frame);
  const uint32_t w16 = filter_word16(frame);
  std::array<unsigned, 2> number{};
  bool found = false;
  unsigned best_rank = 0, best_fifo = 0, best_fmi = 0;
  for (unsigned b = 0; b < kBanks; ++b) {
    const bool scale32 = (fs1r_ >> b & 1u) != 0;
    const bool list = (fm1r_ >> b & 1u) != 0;
    const unsigned fifo = ffa1r_ >> b & 1u;
    const unsigned base = number[fifo];
    number[fifo] += scale32 ? (list ? 2u : 1u) : (list ? 4u : 2u);
    if ((fa1r_ >> b & 1u) == 0) {
      continue;
    }
    const uint32_t r1 = filters_[b][0];
    const uint32_t r2 = filters_[b][1];
    int hit = -1;
    if (scale32 && !list) {
      hit = ((w32 ^ r1) & r2 & ~1u) == 0 ? 0 : -1;
    } else if (scale32) {
      hit = ((w32 ^ r1) & ~1u) == 0 ? 0 : ((w32 ^ r2) & ~1u) == 0 ? 1 : -1;
    } else if (!list) {
      if (((w16 ^ r1) & (r1 >> 16) & 0xFFFFu) == 0) {
        hit = 0;
      } else if (((w16 ^ r2) & (r2 >> 16) & 0xFFFFu) == 0) {
        hit = 1;
      }
    } else {
      const uint32_t ids[4] = {r1 & 0xFFFFu, r1 >> 16, r2 & 0xFFFFu, r2 >> 16};
      for (int i = 0; i < 4 && hit < 0; ++i) {
        hit = ids[i] == w16 ? i : -1;
      }
    }
    if (hit < 0) {
      continue;
    }
    const unsigned rank = (scale32 ? 0u : 2u) + (list ? 0u : 1u);
    if (!found || rank < best_rank) {
      found = true;
      best_rank = rank;
      best_fifo = fifo;
      best_fmi = base + static_cast<unsigned>(hit);
    }
  }
  if (!found) {
    return;
  }
  Fifo &q = fifo_[best_fifo];
  RxEntry e;
  e.rir = w32;
  e.rdtr = frame.dlc | (best_fmi & 0xFFu) << 8 | timer_at(sof) << 16;
  e.rdlr = pack(frame, 0);
  e.rdhr = pack(frame, 4);
  if (q.entries.size() >= kFifoDepth) {
    q.overrun = true;
    if ((mcr_ & mcr::RFLM) == 0) {
      q.entries.back() = e;  // not locked: the newest replaces the last one held
    }
  } else {
    q.entries.push_back(e);
    if (q.entries.size() == kFifoDepth) {
      q.full = true;
    }
  }
  update_irqs();
}

uint32_t BxCan::read_fifo(int f, uint32_t reg) const {
  const Fifo &q = fifo_[f];
  if (q.entries.empty()) {
    return 0;
  }
  const RxEntry &e = q.entries.front();
  switch (reg) {
    case 0: return e.rir;
    case 4: return e.rdtr;
    case 8: return e.rdlr;
    default: return e.rdhr;
  }
}

void BxCan::write_rfr(int f, uint32_t value) {
  Fifo &q = fifo_[f];
  if ((value & rfr::FULL) != 0) {
    q.full = false;
  }
  if ((value & rfr::FOVR) != 0) {
    q.overrun = false;
  }
  if ((value & rfr::RFOM) != 0 && !q.entries.empty()) {
    q.entries.pop_front();  // release of the output mailbox
  }
  update_irqs();
}

// ---------------------------------------------------------------- registers

uint32_t BxCan::tsr() const {
  uint32_t v = 0;
  int pending = 0;
  int lowest = -1;
  int first_empty = -1;
  for (int n = 0; n < 3; ++n) {
    v |= tx_flags_[n] << (8 * n);
    if (tx_[n].abort) {
      v |= tsr::ABRQ << (8 * n);
    }
    if (tx_[n].pending) {
      ++pending;
      if (lowest < 0 || higher_priority(lowest, n)) {
        lowest = n;
      }
    } else {
      v |= tsr::TME0 << n;
      if (first_empty < 0) {
        first_empty = n;
      }
    }
  }
  v |= static_cast<uint32_t>(first_empty >= 0 ? first_empty : lowest) << 24;
  if (pending > 1) {
    v |= tsr::LOW0 << lowest;
  }
  return v;
}

void BxCan::update_irqs() {
  const bool rqcp = ((tx_flags_[0] | tx_flags_[1] | tx_flags_[2]) & tsr::RQCP) != 0;
  tx_irq_.set((ier_ & ier::TMEIE) != 0 && rqcp);
  for (int f = 0; f < 2; ++f) {
    const Fifo &q = fifo_[f];
    const unsigned shift = 3 * f;
    const bool level = ((ier_ & ier::FMPIE0 << shift) != 0 && !q.entries.empty()) ||
                       ((ier_ & ier::FFIE0 << shift) != 0 && q.full) ||
                       ((ier_ & ier::FOVIE0 << shift) != 0 && q.overrun);
    (f == 0 ? rx0_irq_ : rx1_irq_).set(level);
  }
  sce_irq_.set(((ier_ & ier::ERRIE) != 0 && erri_) || ((ier_ & ier::WKUIE) != 0 && wkui_) ||
               ((ier_ & ier::SLKIE) != 0 && slaki_));
}

const RegisterMap<BxCan> &BxCan::registers() {
  using C = BxCan;
  static const RegisterMap<BxCan> map(0x400, {
      {.name = "MCR", .offset = 0x000, .reset = mcr::kReset, .hook = mcr::kWritable | mcr::RESET, .field = &C::mcr_,
       .on_write = &C::mcr_written},
      {.name = "MSR", .offset = 0x004, .ro = 0xF03u, .hook = msr::ERRI | msr::WKUI | msr::SLAKI,
       .on_read = &C::read_msr, .on_write = &C::msr_written},
      {.name = "TSR", .offset = 0x008, .ro = 0xFF000000u, .hook = 0x00FFFFFFu, .on_read = &C::read_tsr,
       .on_write = &C::tsr_written},
      {.name = "RFR", .offset = 0x00C, .ro = 3u, .hook = rfr::FULL | rfr::FOVR | rfr::RFOM, .on_read = &C::read_rfr,
       .on_write = &C::rfr_written, .count = 2},
      {.name = "IER", .offset = 0x014, .rw = ier::kWritable, .field = &C::ier_, .on_write = &C::ier_written},
      {.name = "ESR", .offset = 0x018, .ro = 0xFFFF0007u, .hook = 0x70u, .on_read = &C::read_esr,
       .on_write = &C::esr_written},
      {.name = "BTR", .offset = 0x01C, .reset = btr::kReset, .hook = btr::kWritable, .field = &C::btr_,
       .on_write = &C::btr_written},
      {.name = "TIR", .offset = 0x180, .on_read = &C::read_tir, .on_write = &C::tir_written, .count = 3, .stride = 16},
      {.name = "TDTR", .offset = 0x184, .on_read = &C::read_tdtr, .on_write = &C::tdtr_written, .count = 3,
       .stride = 16},
      {.name = "TDLR", .offset = 0x188, .on_read = &C::read_tdlr, .on_write = &C::tdlr_written, .count = 3,
       .stride = 16},
      {.name = "TDHR", .offset = 0x18C, .on_read = &C::read_tdhr, .on_write = &C::tdhr_written, .count = 3,
       .stride = 16},
      // The FIFOs' output mailboxes are read-only.
      {.name = "RIR", .offset = 0x1B0, .on_read = &C::read_rir, .on_write = &C::ignore, .count = 2, .stride = 16},
      {.name = "RDTR", .offset = 0x1B4, .on_read = &C::read_rdtr, .on_write = &C::ignore, .count = 2, .stride = 16},
      {.name = "RDLR", .offset = 0x1B8, .on_read = &C::read_rdlr, .on_write = &C::ignore, .count = 2, .stride = 16},
      {.name = "RDHR", .offset = 0x1BC, .on_read = &C::read_rdhr, .on_write = &C::ignore, .count = 2, .stride = 16},
      {.name = "FMR", .offset = 0x200, .on_read = &C::read_fmr, .on_write = &C::fmr_written},
      {.name = "FM1R", .offset = 0x204, .hook = kBankMask, .field = &C::fm1r_, .on_write = &C::fm1r_written},
      {.name = "FS1R", .offset = 0x20C, .hook = kBankMask, .field = &C::fs1r_, .on_write = &C::fs1r_written},
      {.name = "FFA1R", .offset = 0x214, .hook = kBankMask, .field = &C::ffa1r_,
       .on_write = &C::ffa1r_written},
      {.name = "FA1R", .offset = 0x21C, .rw = kBankMask, .field = &C::fa1r_},
      {.name = "FR1", .offset = 0x240, .on_read = &C::read_filter_r1, .on_write = &C::filter_r1_written, .count = kBanks,
       .stride = 8},
      {.name = "FR2", .offset = 0x244, .on_read = &C::read_filter_r2, .on_write = &C::filter_r2_written, .count = kBanks,
       .stride = 8},
  });
  return map;
}

uint32_t BxCan::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void BxCan::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }
void BxCan::ignore(const RegWrite &) {}

uint32_t BxCan::read_msr(const RegRead &) {
  uint32_t v = (mode_ == Mode::init ? msr::INAK : 0u) | (mode_ == Mode::sleep ? msr::SLAK : 0u) |
               (erri_ ? msr::ERRI : 0u) | (wkui_ ? msr::WKUI : 0u) | (slaki_ ? msr::SLAKI : 0u);
  if (in_frame_ && connected() && !bus_->idle()) {
    v |= transmitting_ >= 0 ? msr::TXM : msr::RXM;
  }
  return v | msr::SAMP | msr::RX;  // the bus idles recessive between bits the bench does not show
}

void BxCan::msr_written(const RegWrite &w) {
  if ((w.value & w.mask & msr::ERRI) != 0) erri_ = false;
  if ((w.value & w.mask & msr::WKUI) != 0) wkui_ = false;
  if ((w.value & w.mask & msr::SLAKI) != 0) slaki_ = false;
  update_irqs();
}

uint32_t BxCan::read_tsr(const RegRead &) { return tsr(); }

void BxCan::tsr_written(const RegWrite &w) {
  const uint32_t written = w.value & w.mask;
  for (int n = 0; n < 3; ++n) {
    if ((written & tsr::RQCP << (8 * n)) != 0) {
      tx_flags_[n] = 0;  // clears TXOK, ALST and TERR with it
    }
    if ((written & tsr::ABRQ << (8 * n)) != 0 && tx_[n].pending) {
      if (n == transmitting_ && !bus_quiet()) {
        tx_[n].abort = true;  // on the bus: served when the attempt ends
      } else {
        complete(n, false, false, false);
      }
    }
  }
  update_irqs();
}

uint32_t BxCan::read_rfr(const RegRead &r) {
  const Fifo &q = fifo_[r.index];
  return static_cast<uint32_t>(q.entries.size()) | (q.full ? rfr::FULL : 0u) | (q.overrun ? rfr::FOVR : 0u);
}

void BxCan::rfr_written(const RegWrite &w) { write_rfr(static_cast<int>(w.index), w.value & w.mask); }
void BxCan::ier_written(const RegWrite &) { update_irqs(); }
uint32_t BxCan::read_esr(const RegRead &) { return esr(); }
void BxCan::esr_written(const RegWrite &w) { lec_ = (w.merged(esr()) >> 4) & 7u; }  // only LEC is writable

void BxCan::btr_written(const RegWrite &w) {
  if (mode_ != Mode::init) {
    machine().warn("can-btr", "CAN1: BTR written outside initialisation mode; ignored");
    return;
  }
  btr_ = w.merged(btr_) & btr::kWritable;
}

uint32_t BxCan::read_tir(const RegRead &r) { return tx_[r.index].tir; }
uint32_t BxCan::read_tdtr(const RegRead &r) { return tx_[r.index].tdtr; }
uint32_t BxCan::read_tdlr(const RegRead &r) { return tx_[r.index].tdlr; }
uint32_t BxCan::read_tdhr(const RegRead &r) { return tx_[r.index].tdhr; }

// A transmit mailbox is written only while empty.
bool BxCan::mailbox_busy(unsigned n) {
  if (!tx_[n].pending) {
    return false;
  }
  machine().warn("can-mailbox-busy", "CAN1: a transmit mailbox was written while pending; the write is ignored");
  return true;
}

void BxCan::tir_written(const RegWrite &w) {
  if (mailbox_busy(w.index)) {
    return;
  }
  TxMailbox &m = tx_[w.index];
  m.tir = w.merged(m.tir);
  if ((m.tir & ir::TXRQ) != 0) {
    m.pending = true;
    m.order = next_order_++;
    tx_flags_[w.index] = 0;  // a new request clears the last one's outcome
    update_irqs();
    request_transmission();
  }
}

void BxCan::tdtr_written(const RegWrite &w) {
  if (!mailbox_busy(w.index)) {
    TxMailbox &m = tx_[w.index];
    m.tdtr = (m.tdtr & 0xFFFF0000u) | (w.merged(m.tdtr) & 0x10Fu);
  }
}

void BxCan::tdlr_written(const RegWrite &w) {
  if (!mailbox_busy(w.index)) {
    tx_[w.index].tdlr = w.merged(tx_[w.index].tdlr);
  }
}

void BxCan::tdhr_written(const RegWrite &w) {
  if (!mailbox_busy(w.index)) {
    tx_[w.index].tdhr = w.merged(tx_[w.index].tdhr);
  }
}

uint32_t BxCan::read_rir(const RegRead &r) { return read_fifo(static_cast<int>(r.index), 0); }
uint32_t BxCan::read_rdtr(const RegRead &r) { return read_fifo(static_cast<int>(r.index), 4); }
uint32_t BxCan::read_rdlr(const RegRead &r) { return read_fifo(static_cast<int>(r.index), 8); }
uint32_t BxCan::read_rdhr(const RegRead &r) { return read_fifo(static_cast<int>(r.index), 12); }

uint32_t BxCan::read_fmr(const RegRead &) { return kFmrReset | (finit_ ? 1u : 0u); }
void BxCan::fmr_written(const RegWrite &w) { finit_ = (w.merged(finit_ ? 1u : 0u) & 1u) != 0; }

// Mode, scale and FIFO assignment change only in filter initialisation.
void BxCan::write_filter_config(uint32_t &reg, const RegWrite &w) {
  if (!finit_) {
    machine().warn("can-filter-config", "CAN1: filter mode, scale or FIFO written outside filter "
                                        "initialisation; ignored");
    return;
  }
  reg = w.merged(reg) & kBankMask;
}

void BxCan::fm1r_written(const RegWrite &w) { write_filter_config(fm1r_, w); }
void BxCan::fs1r_written(const RegWrite &w) { write_filter_config(fs1r_, w); }
void BxCan::ffa1r_written(const RegWrite &w) { write_filter_config(ffa1r_, w); }
uint32_t BxCan::read_filter_r1(const RegRead &r) { return filters_[r.index][0]; }
uint32_t BxCan::read_filter_r2(const RegRead &r) { return filters_[r.index][1]; }

void BxCan::write_filter(unsigned bank, unsigned reg, const RegWrite &w) {
  if (!finit_ && (fa1r_ >> bank & 1u) != 0) {
    machine().warn("can-filter-locked", "CAN1: filter bank " + std::to_string(bank) +
                                            " written while active outside filter initialisation; ignored");
    return;
  }
  uint32_t &r = filters_[bank][reg];
  r = w.merged(r);
}

void BxCan::filter_r1_written(const RegWrite &w) { write_filter(w.index, 0, w); }
void BxCan::filter_r2_written(const RegWrite &w) { write_filter(w.index, 1, w); }

VBOARD_PERIPHERAL_MODEL(bxcan, [](ModelContext &ctx) { return std::make_unique<BxCan>(ctx); });

}  // namespace vboard
