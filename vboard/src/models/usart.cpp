// USART1..3 and the board's serial lines, RM0008 section 27.
#include "vboard/models/usart.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "vboard/machine.hpp"

namespace vboard {

namespace {

namespace sr {
constexpr uint32_t PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5,
                   TC = 1u << 6, TXE = 1u << 7, LBD = 1u << 8, CTS = 1u << 9;
constexpr uint32_t kReset = TXE | TC;
constexpr uint32_t kClearByZero = CTS | LBD | TC | RXNE;
constexpr uint32_t kClearBySequence = PE | FE | NE | ORE | IDLE;  // SR read, then DR read
}  // namespace sr

namespace cr1 {
constexpr uint32_t SBK = 1u << 0, RWU = 1u << 1, RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5,
                   TCIE = 1u << 6, TXEIE = 1u << 7, PEIE = 1u << 8, PS = 1u << 9, PCE = 1u << 10, M = 1u << 12,
                   UE = 1u << 13;
constexpr uint32_t kMask = 0x3FFFu;
}  // namespace cr1

namespace cr2 {
constexpr uint32_t LBDIE = 1u << 6, CLKEN = 1u << 11, LINEN = 1u << 14;
constexpr uint32_t kMask = 0x7F6Fu;
}  // namespace cr2

namespace cr3 {
constexpr uint32_t EIE = 1u << 0, IREN = 1u << 1, HDSEL = 1u << 3, SCEN = 1u << 5, DMAR = 1u << 6, DMAT = 1u << 7,
                   RTSE = 1u << 8, CTSE = 1u << 9, CTSIE = 1u << 10;
constexpr uint32_t kMask = 0x7FFu;
}  // namespace cr3

// Each port's pins without a remap.
struct PortPins {
  PinId tx, rx;
};
constexpr PortPins kPins[3] = {
    {{0, 9}, {0, 10}},    // USART1: PA9, PA10
    {{0, 2}, {0, 3}},     // USART2: PA2, PA3
    {{1, 10}, {1, 11}},  // USART3: PB10, PB11
};
constexpr PinId kNoPin{5, 0};
constexpr Picos kLastPeerStart = Picos{1} << 62;  // about 53 days of virtual time

bool parity_odd(uint32_t v) { return (__builtin_popcount(v) & 1) != 0; }

const WireFrame *frame_at(const std::deque<WireFrame> &frames, Picos t) {
  for (const WireFrame &f : frames) {
    if (t < f.start) {
      break;
    }
    if (t < f.end) {
      return &f;
    }
  }
  return nullptr;
}

// Bit k of a frame: 0 the start bit, 1..data_bits the data, then stop level.
bool frame_bit(const WireFrame &f, uint64_t k) {
  if (k == 0) {
    return false;
  }
  return k > f.data_bits || ((f.data >> (k - 1)) & 1u) != 0;
}

}  // namespace

// ---------------------------------------------------------------- the wire

bool wire_level(const std::deque<WireFrame> &frames, Picos t) {
  const WireFrame *f = frame_at(frames, t);
  return f == nullptr || f->bit == 0 || frame_bit(*f, (t - f->start) / f->bit);
}

std::optional<Picos> next_falling_edge(const std::deque<WireFrame> &frames, Picos from, bool inclusive) {
  const auto after = [&](Picos t) { return inclusive ? t >= from : t > from; };
  for (const WireFrame &f : frames) {
    if (f.end <= from || f.bit == 0) {
      continue;
    }
    // A frame follows stop level or idle line: its start bit is an edge.
    if (after(f.start)) {
      return f.start;
    }
    for (uint64_t k = 1; k <= f.data_bits; ++k) {
      const Picos t = f.start + k * f.bit;
      if (t >= f.end) {
        break;
      }
      if (frame_bit(f, k - 1) && !frame_bit(f, k) && after(t)) {
        return t;
      }
    }
  }
  return std::nullopt;
}

std::optional<SampledChar> sample_char(const std::deque<WireFrame> &frames, Picos edge, Picos bit,
                                       unsigned data_bits) {
  SampledChar c;
  c.start = edge;
  // The edge is detected at the receiver's next tick of sixteen a bit, at
  // worst one tick late, and that tick counts as sample 1: samples 8, 9 and
  // 10 of bit k lie (16k + 8..10) / 16 bit times after the edge. The stop
  // bit's last sample a 3.75 % slower receiver puts right at its end: the
  // manual's tolerance.
  const auto sample = [&](unsigned k, bool &noisy) {
    unsigned ones = 0;
    for (unsigned s = 8; s <= 10; ++s) {
      ones += wire_level(frames, edge + (16ull * k + s) * bit / 16) ? 1u : 0u;
    }
    noisy = noisy || (ones != 0 && ones != 3);
    return ones >= 2;
  };
  bool noisy = false;
  if (sample(0, noisy)) {
    return std::nullopt;  // the line was back high: not a start bit
  }
  for (unsigned k = 1; k <= data_bits; ++k) {
    if (sample(k, noisy)) {
      c.value |= 1u << (k - 1);
    }
  }
  c.framing_error = !sample(data_bits + 1, noisy);
  c.noise = noisy;
  c.end = edge + (16ull * (data_bits + 1) + 10) * bit / 16;
  return c;
}

// ---------------------------------------------------------------- a receiver on a wire

WireReceiver::WireReceiver(EventQueue &events, std::function<std::optional<Format>()> listen,
                           std::function<void()> started, std::function<void(const SampledChar &)> received)
    : events_(events), listen_(std::move(listen)), started_(std::move(started)), received_(std::move(received)) {}

WireReceiver::~WireReceiver() {
  if (event_ != kNoEvent) {
    events_.cancel(event_);
  }
}

void WireReceiver::reset() {
  if (event_ != kNoEvent) {
    events_.cancel(event_);
    event_ = kNoEvent;
  }
  completing_ = false;
}

void WireReceiver::schedule(Picos at, bool completion) {
  completing_ = completion;
  event_time_ = at;
  event_ = events_.schedule_at_time(at, [this] {
    event_ = kNoEvent;
    if (completing_) {
      complete();
    } else {
      edge(event_time_);
    }
  });
}

void WireReceiver::frame_started(const WireFrame &frame) {
  // A character that ends where this frame starts is had first.
  if (event_ != kNoEvent && completing_ && event_time_ <= events_.now()) {
    events_.cancel(event_);
    event_ = kNoEvent;
    complete();
  }
  if (event_ == kNoEvent) {
    wire_.clear();  // idle: what went before is past sampling
  }
  wire_.push_back(frame);
  if (event_ == kNoEvent) {
    edge(frame.start);
  }
}

void WireReceiver::frame_cut(Picos t) {
  if (wire_.empty() || wire_.back().end <= t) {
    return;
  }
  if (wire_.back().start >= t) {
    wire_.pop_back();
  } else {
    wire_.back().end = t;  // idle line from there
  }
  in_step_ = false;  // whatever was under way is sampled as it now is
}

void WireReceiver::edge(Picos at) {
  const std::optional<Format> format = listen_();
  if (!format || format->bit == 0) {
    return;  // unheard: the next frame's start bit is looked at again
  }
  format_ = *format;
  edge_ = at;
  const WireFrame *f = frame_at(wire_, at);
  const double ratio = f != nullptr ? static_cast<double>(format_.bit) / static_cast<double>(f->bit) : 1.0;
  beyond_tolerance_ = std::fabs(ratio - 1.0) > kTolerance;
  in_step_ = f != nullptr && f->start == at && !beyond_tolerance_ && f->data_bits == format_.data_bits;
  started_();
  if (in_step_) {
    frame_ = *f;
    schedule(f->end, true);
  } else {
    schedule(at + (16ull * (format_.data_bits + 1) + 10) * format_.bit / 16, true);
  }
}

void WireReceiver::complete() {
  completing_ = false;
  if (in_step_) {
    received_(SampledChar{edge_, frame_.end, frame_.data, false, false});
    resume(frame_.end, true);
    return;
  }
  std::optional<SampledChar> c = sample_char(wire_, edge_, format_.bit, format_.data_bits);
  if (!c) {
    resume(edge_, false);
    return;
  }
  // Beyond the tolerance the manual promises nothing: the bench takes the
  // stop bit as missed even where the samples happened to land.
  c->framing_error = c->framing_error || beyond_tolerance_;
  received_(*c);
  resume(c->end, true);
}

void WireReceiver::resume(Picos from, bool inclusive) {
  while (!wire_.empty() && wire_.front().end <= from) {
    wire_.pop_front();  // nothing left to sample there
  }
  const std::optional<Picos> next = next_falling_edge(wire_, from, inclusive);
  if (!next) {
    return;  // idle until the next frame starts
  }
  if (*next <= events_.now()) {
    edge(*next);
  } else {
    schedule(*next, false);
  }
}

Usart::Usart(ModelContext &context)
    : Peripheral(context.machine, std::string(context.def.name)),
      number_(static_cast<unsigned>(context.def.name.back() - '0')),
      tx_wire_(kPins[number_ - 1].tx),
      rx_wire_(kPins[number_ - 1].rx),
      tx_timer_(context.machine.events(), [this] { frame_sent(); }),
      rx_(
          context.machine.events(), [this] { return rx_format(); }, [this] { idle_timer_.cancel(); },
          [this](const SampledChar &c) { rx_done(c); }),
      idle_timer_(context.machine.events(), [this] { idle_detected(); }),
      burst_timer_(context.machine.events(), [this] { burst_ended(); }),
      adapter_(
          context.machine.events(),
          [this] {
            return std::optional<WireReceiver::Format>(
                WireReceiver::Format{static_cast<Picos>(kPicosPerSecond / peer_baud_), 8});
          },
          [this] { burst_timer_.cancel(); },  // the line is busy again
          [this](const SampledChar &c) { adapter_received(c); }),
      irq_(context.irq()),
      def_(context.def) {}

void Usart::connect(Wiring &wiring) {
  rx_request_ = &wiring.dma_request(def_, DmaRole::rx);
  tx_request_ = &wiring.dma_request(def_, DmaRole::tx);
  afio_ = &wiring.device<Afio>("AFIO");
  afio_->on_remap([this] { place_tx_pin(); });
  // The adapter's TX idles high on our RX pin.
  gpio_port(machine(), rx_wire_.port).drive(rx_wire_.pin, PinDrive::high);
}

const RegisterMap<Usart> &Usart::registers() {
  using U = Usart;
  static const RegisterMap<Usart> map(0x400, {
      {.name = "SR", .offset = 0x00, .reset = sr::kReset, .ro = sr::PE | sr::FE | sr::NE | sr::ORE | sr::IDLE | sr::TXE,
       .w0c = sr::kClearByZero, .field = &U::sr_, .on_read = &U::read_sr, .on_write = &U::sr_written},
      {.name = "DR", .offset = 0x04, .hook = 0x1FFu, .on_read = &U::read_dr_register,
       .on_write = &U::write_dr_register},
      {.name = "BRR", .offset = 0x08, .rw = 0xFFFFu, .field = &U::brr_, .on_write = &U::brr_written},
      {.name = "CR1", .offset = 0x0C, .hook = cr1::kMask, .field = &U::cr1_, .on_write = &U::cr1_written},
      {.name = "CR2", .offset = 0x10, .rw = cr2::kMask, .field = &U::cr2_, .on_write = &U::cr2_written},
      {.name = "CR3", .offset = 0x14, .rw = cr3::kMask, .field = &U::cr3_, .on_write = &U::cr3_written},
      {.name = "GTPR", .offset = 0x18, .rw = 0xFFFFu, .field = &U::gtpr_},
  });
  return map;
}

uint32_t Usart::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Usart::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

void Usart::reset() {
  cut_frame();
  tx_timer_.cancel();
  idle_timer_.cancel();
  rx_.reset();
  registers().reset(*this);
  rdr_ = tdr_ = 0;
  seen_ = 0;
  idle_armed_ = false;
  tx_busy_ = tx_data_ = preamble_due_ = false;
  update();
  place_tx_pin();
}

// ---------------------------------------------------------------- timing

uint32_t Usart::pclk() const { return number_ == 1 ? machine().clocks().pclk2 : machine().clocks().pclk1; }

uint32_t Usart::baud() const { return brr_ < 16 ? 0 : pclk() / brr_; }

// One bit lasts BRR bus clocks (USARTDIV x 16).
Picos Usart::bit_time() const { return brr_ < 16 ? 0 : static_cast<Picos>(brr_) * kPicosPerSecond / pclk(); }

uint64_t Usart::frame_cycles() const {
  if (brr_ < 16) {
    return 0;
  }
  static constexpr uint64_t kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5
  const uint64_t half_bits = 2 + 2 * ((cr1_ & cr1::M) != 0 ? 9 : 8) + kStopHalfBits[(cr2_ >> 12) & 3u];
  // One bit lasts BRR bus clocks (USARTDIV x 16).
  const uint64_t num = half_bits * brr_ * machine().clocks().hclk;
  const uint64_t den = 2ull * pclk();
  return (num + den - 1) / den;
}

// ---------------------------------------------------------------- pins

PinId Usart::tx_pin() const {
  const uint32_t mapr = afio_ != nullptr ? afio_->mapr() : 0u;
  switch (number_) {
    case 1: return (mapr & (1u << 2)) != 0 ? PinId{1, 6} : tx_wire_;
    case 2: return (mapr & (1u << 3)) != 0 ? PinId{3, 5} : tx_wire_;
    default: {
      static constexpr PinId kUsart3[4] = {{1, 10}, {2, 10}, kNoPin, {3, 8}};
      return kUsart3[(mapr >> 4) & 3u];
    }
  }
}

PinId Usart::rx_pin() const {
  const PinId tx = tx_pin();
  return tx == kNoPin ? kNoPin : PinId{tx.port, tx.pin + 1};
}

// The TX output idles high while the transmitter is on, low otherwise.
void Usart::place_tx_pin() {
  const PinId pin = tx_pin();
  const bool high = (cr1_ & cr1::UE) != 0 && (cr1_ & cr1::TE) != 0;
  if (af_pin_ && !(*af_pin_ == pin)) {
    gpio_port(machine(), af_pin_->port).set_af_output(af_pin_->pin, false);
    af_pin_.reset();
  }
  if (pin == kNoPin) {
    return;
  }
  af_pin_ = pin;
  gpio_port(machine(), pin.port).set_af_output(pin.pin, high);
}

// ---------------------------------------------------------------- state

void Usart::update() {
  const bool irq = ((sr_ & sr::PE) != 0 && (cr1_ & cr1::PEIE) != 0) ||
                   ((sr_ & sr::TXE) != 0 && (cr1_ & cr1::TXEIE) != 0) ||
                   ((sr_ & sr::TC) != 0 && (cr1_ & cr1::TCIE) != 0) ||
                   ((sr_ & (sr::RXNE | sr::ORE)) != 0 && (cr1_ & cr1::RXNEIE) != 0) ||
                   ((sr_ & sr::IDLE) != 0 && (cr1_ & cr1::IDLEIE) != 0) ||
                   ((sr_ & sr::LBD) != 0 && (cr2_ & cr2::LBDIE) != 0) ||
                   ((sr_ & sr::CTS) != 0 && (cr3_ & cr3::CTSIE) != 0) ||
                   ((sr_ & (sr::FE | sr::ORE | sr::NE)) != 0 && (cr3_ & cr3::EIE) != 0 && (cr3_ & cr3::DMAR) != 0);
  irq_.set(irq);
  if (rx_request_ != nullptr) {
    rx_request_->set((sr_ & sr::RXNE) != 0 && (cr3_ & cr3::DMAR) != 0);
    tx_request_->set((sr_ & sr::TXE) != 0 && (cr3_ & cr3::DMAT) != 0);
  }
}

uint32_t Usart::read_sr(const RegRead &r) {
  if (r.access != Access::debug) {
    seen_ = sr_ & (sr::kClearBySequence | sr::TC);
  }
  return sr_;
}

void Usart::sr_written(const RegWrite &w) {
  // rc_w0 flags: a 0 clears, a 1 keeps; the rest are read-only.
  if ((~w.value & w.mask & sr::TC) != 0) {
    seen_ &= ~sr::TC;
  }
  update();
}

uint32_t Usart::read_dr_register(const RegRead &r) { return r.access == Access::debug ? rdr_ : read_dr(); }
void Usart::write_dr_register(const RegWrite &w) { write_dr(w.value & w.mask); }

void Usart::brr_written(const RegWrite &) {
  if (brr_ < 16 && (cr1_ & cr1::UE) != 0) {
    machine().warn(name() + "-brr", name() + ": BRR below 16 (USARTDIV under 1): the USART does not run");
  }
}

void Usart::cr1_written(const RegWrite &w) { write_cr1(w.merged(cr1_) & cr1::kMask); }

void Usart::cr2_written(const RegWrite &) {
  if ((cr2_ & (cr2::CLKEN | cr2::LINEN)) != 0) {
    machine().warn(name() + "-cr2", name() + ": synchronous and LIN modes are not modelled");
  }
  update();
}

void Usart::cr3_written(const RegWrite &) {
  if ((cr3_ & (cr3::IREN | cr3::HDSEL | cr3::SCEN | cr3::RTSE | cr3::CTSE)) != 0) {
    machine().warn(name() + "-cr3",
                   name() + ": IrDA, half-duplex, smartcard and hardware flow control are not modelled");
  }
  update();
}

uint32_t Usart::read_dr() {
  // RXNE clears on any DR read; the error and idle flags only when a status
  // read saw them first.
  sr_ &= ~(sr::RXNE | (seen_ & sr::kClearBySequence));
  seen_ &= ~sr::kClearBySequence;
  update();
  return rdr_;
}

void Usart::write_dr(uint32_t value) {
  // A status read then a data write clears TC; PE waits for a data read.
  sr_ &= ~(seen_ & sr::TC);
  seen_ &= ~sr::TC;
  tdr_ = value & 0x1FFu;
  sr_ &= ~sr::TXE;  // TDR holds data that has not moved to the shift register
  try_transmit(machine().cycles());
  update();
}

void Usart::write_cr1(uint32_t value) {
  const uint32_t old = cr1_;
  cr1_ = value;
  if ((cr1_ & cr1::SBK) != 0) {
    cr1_ &= ~cr1::SBK;
    machine().warn(name() + "-sbk", name() + ": break characters are not modelled");
  }
  if ((cr1_ & cr1::RWU) != 0) {
    machine().warn(name() + "-rwu", name() + ": mute mode is not modelled");
  }
  const bool was_on = (old & (cr1::UE | cr1::TE)) == (cr1::UE | cr1::TE);
  const bool now_on = (cr1_ & (cr1::UE | cr1::TE)) == (cr1::UE | cr1::TE);
  if ((old & cr1::TE) != 0 && (cr1_ & cr1::TE) == 0 && tx_busy_) {
    // The baud counters freeze: the frame on the wire is lost (RM0008 27.3.2).
    cut_frame();
    tx_timer_.cancel();
    tx_busy_ = false;
    preamble_due_ = false;
    if (tx_data_) {
      machine().warn(name() + "-te-off", name() + ": TE cleared during a transmission: the frame is lost");
    }
  }
  if (now_on && (!was_on || (old & cr1::TE) == 0)) {
    if (brr_ < 16) {
      machine().warn(name() + "-brr", name() + ": BRR below 16 (USARTDIV under 1): the USART does not run");
    }
    start_preamble(machine().cycles());  // enabling the transmitter sends an idle frame first
  }
  try_transmit(machine().cycles());
  update();
  place_tx_pin();
}

// ---------------------------------------------------------------- transmitter

void Usart::start_preamble(uint64_t at) {
  if (tx_busy_) {
    preamble_due_ = true;
    return;
  }
  const uint64_t cycles = frame_cycles();
  if (cycles == 0 || !clocked()) {
    return;
  }
  tx_busy_ = true;
  tx_data_ = false;
  tx_start_ = at;
  tx_timer_.start_at(at + cycles);
}

// `at`: the cycle the frame starts, which is the end of the previous one
// when frames follow each other (events run a few cycles late).
void Usart::try_transmit(uint64_t at) {
  if (tx_busy_ || (sr_ & sr::TXE) != 0 || (cr1_ & cr1::UE) == 0 || (cr1_ & cr1::TE) == 0) {
    return;
  }
  const uint64_t cycles = frame_cycles();
  if (cycles == 0 || !clocked()) {
    return;
  }
  uint32_t frame = tdr_;
  if ((cr1_ & cr1::PCE) != 0) {
    // The parity bit replaces the most significant data bit.
    const uint32_t msb = (cr1_ & cr1::M) != 0 ? 8 : 7;
    frame &= (1u << msb) - 1u;
    const bool odd = (cr1_ & cr1::PS) != 0;
    if (parity_odd(frame) != odd) {
      frame |= 1u << msb;
    }
  }
  tx_value_ = frame;
  sr_ |= sr::TXE;
  tx_busy_ = true;
  tx_data_ = true;
  tx_start_ = at;
  tx_timer_.start_at(at + cycles);
  const PinId pin = tx_pin();
  tx_on_wire_ = pin == tx_wire_ && is_af_output(gpio_port(machine(), pin.port).mode(pin.pin));
  if (tx_on_wire_) {
    adapter_.frame_started(WireFrame{machine().time_of(at), machine().time_of(at + cycles), bit_time(),
                                     (cr1_ & cr1::M) != 0 ? 9u : 8u, frame});
  }
}

// The frame under way stops short: the adapter sees idle line from now.
void Usart::cut_frame() {
  if (tx_busy_ && tx_data_ && tx_on_wire_) {
    adapter_.frame_cut(machine().now());
  }
  tx_on_wire_ = false;
}

void Usart::frame_sent() {
  tx_busy_ = false;
  const uint64_t end_cycle = tx_timer_.due();
  if (tx_data_) {
    if (tx_on_wire_) {
      const Picos start = machine().time_of(tx_start_);
      const Picos end = machine().time_of(end_cycle);
      sent_.push_back(SerialByte{start, end, static_cast<uint8_t>(tx_value_)});
      for (auto &listener : sent_listeners_) {
        listener(sent_.back());
      }
    } else {
      const PinId pin = tx_pin();
      const bool wired = pin == tx_wire_;
      machine().warn(name() + "-tx-pin", name() + " sent a byte while " + pin_name(tx_wire_) +
                                             (wired ? " is not an alternate-function output"
                                                    : " is not its TX pin (AFIO remap)") +
                                             ": nothing reached the wire");
    }
    tx_on_wire_ = false;
    if ((sr_ & sr::TXE) != 0) {
      sr_ |= sr::TC;
    }
  }
  if (preamble_due_ && (cr1_ & cr1::TE) != 0 && (cr1_ & cr1::UE) != 0) {
    preamble_due_ = false;
    start_preamble(end_cycle);
  } else {
    try_transmit(end_cycle);
  }
  update();
}

// What the adapter makes of the TX wire. A burst ends after one character
// time of idle line, the length of the character that ended it.
void Usart::adapter_received(const SampledChar &c) {
  if (burst_.bytes.empty()) {
    burst_.start = c.start;
  }
  burst_.bytes.push_back(static_cast<char>(c.value & 0xFFu));
  burst_.framing_errors += c.framing_error ? 1u : 0u;
  burst_.end = c.end;
  const uint64_t end_cycle = machine().cycle_at(c.end);
  burst_timer_.start_at(end_cycle + (end_cycle - machine().cycle_at(c.start)));
}

void Usart::burst_ended() {
  if (burst_.bytes.empty()) {
    return;
  }
  machine().observe("uart" + std::to_string(number_),
                    c_quote(burst_.bytes) + (burst_.framing_errors != 0 ? " framing-error" : ""), burst_.bytes);
  bursts_.push_back(std::move(burst_));
  burst_ = SerialBurst{};
}

// ---------------------------------------------------------------- receiver

// The receiver's format for a start bit now, or nullopt when nobody
// listens (the byte is lost).
std::optional<WireReceiver::Format> Usart::rx_format() {
  if (!clocked()) {
    lost(name() + "'s clock is off");
    return std::nullopt;
  }
  if ((cr1_ & cr1::UE) == 0 || (cr1_ & cr1::RE) == 0) {
    lost(name() + "'s receiver is off");
    return std::nullopt;
  }
  if (brr_ < 16) {
    lost(name() + "'s BRR is below 16");
    return std::nullopt;
  }
  if (!(rx_pin() == rx_wire_)) {
    machine().warn(name() + "-rx-remap", name() + ": RX remapped away from " + pin_name(rx_wire_) +
                                             ": bytes on the wire are not received");
    lost(name() + "'s RX is remapped away from " + pin_name(rx_wire_));
    return std::nullopt;
  }
  const PinMode mode = gpio_port(machine(), rx_wire_.port).mode(rx_wire_.pin);
  if (!is_input(mode) || mode == PinMode::analog) {
    machine().warn(name() + "-rx-pin",
                   name() + ": " + pin_name(rx_wire_) + " is not a digital input: bytes on the wire are not received");
    lost(pin_name(rx_wire_) + " is not a digital input");
    return std::nullopt;
  }
  return WireReceiver::Format{bit_time(), (cr1_ & cr1::M) != 0 ? 9u : 8u};
}

// Bytes on the RX wire that no receiver takes: what a scope on the pin
// would show with nothing answering, said once per port.
void Usart::lost(const std::string &why) {
  if (!lost_said_) {
    lost_said_ = true;
    machine().observe("lost", "uart" + std::to_string(number_) + " bytes on " + pin_name(rx_wire_) +
                                  " reach no receiver: " + why);
  }
}

void Usart::rx_done(const SampledChar &c) {
  if ((cr1_ & cr1::RE) == 0 || brr_ < 16) {
    return;
  }
  uint32_t errors = (c.framing_error ? sr::FE : 0u) | (c.noise ? sr::NE : 0u);
  const uint32_t data = c.value;
  if ((cr1_ & cr1::PCE) != 0) {
    const uint32_t msb = (cr1_ & cr1::M) != 0 ? 8 : 7;
    const bool odd = (cr1_ & cr1::PS) != 0;
    if (parity_odd(data & ((2u << msb) - 1u)) != odd) {
      errors |= sr::PE;
    }
  }
  if ((sr_ & sr::RXNE) != 0) {
    sr_ |= sr::ORE;  // RDR still unread: the new byte is lost
  } else {
    rdr_ = data;
    sr_ |= sr::RXNE | errors;
  }
  idle_armed_ = true;
  idle_timer_.start_at(machine().cycle_at(c.end) + frame_cycles());
  update();
}

void Usart::idle_detected() {
  if ((cr1_ & cr1::UE) == 0 || (cr1_ & cr1::RE) == 0 || !idle_armed_) {
    return;
  }
  idle_armed_ = false;
  sr_ |= sr::IDLE;
  update();
}

// ---------------------------------------------------------------- peer

void Usart::set_peer_baud(uint32_t baud) {
  if (baud >= kMinBaud && baud <= kMaxBaud) {
    peer_baud_ = baud;
  }
}

void Usart::peer_send(Picos at, std::string_view bytes) {
  const Picos begin = std::max({at, machine().now(), peer_free_at_});
  if (begin > kLastPeerStart) {
    return;  // beyond any run: the frame edges would overflow
  }
  const uint64_t baud = peer_baud_;
  // Frame boundaries from the first start bit, so that no rounding piles up.
  const auto edge = [&](uint64_t frames) {
    return begin + static_cast<Picos>(static_cast<unsigned __int128>(frames) * 10u * kPicosPerSecond / baud);
  };
  const Picos bit = static_cast<Picos>(kPicosPerSecond / baud);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto value = static_cast<uint8_t>(bytes[i]);
    const Picos end = edge(i + 1);
    const Picos start = edge(i);
    machine().schedule_at_time(start, [this, value, start, end, bit] {
      for (auto &listener : peer_listeners_) {
        listener(SerialByte{start, end, value});
      }
      rx_.frame_started(WireFrame{start, end, bit, 8, value});
    });
  }
  peer_free_at_ = std::max(peer_free_at_, edge(bytes.size()));
}

// ---------------------------------------------------------------- lookup, CLI

Usart &usart(Machine &machine, unsigned number) {
  auto *u = number >= 1 && number <= 3 ? dynamic_cast<Usart *>(machine.find_model("USART" + std::to_string(number)))
                                       : nullptr;
  if (u == nullptr) {
    throw std::out_of_range("no serial port " + std::to_string(number) + " (ports are 1..3)");
  }
  return *u;
}

VBOARD_PERIPHERAL_MODEL(usart, [](ModelContext &ctx) { return std::make_unique<Usart>(ctx); });

}  // namespace vboard
