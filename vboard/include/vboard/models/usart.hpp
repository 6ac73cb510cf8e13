// USART1..3 (RM0008 section 27) in asynchronous mode, and the serial lines
// of the board: each port's TX and RX pins wired to a serial adapter (the
// peer) that the bench or a test drives.
//
// Each line runs at a set rate: the adapter's, 115200 8N1 unless
// set_peer_baud() (the command line's --uart-rate) says otherwise. The
// USART's rate comes from BRR and its bus clock. Frames are paced at the
// sender's rate in the machine's event queue: a frame lasts (start + data +
// stop) bit times of the rate at its start. Each receiver samples the wire
// at its own rate as a 16x oversampling receiver does (the middle three of
// sixteen samples of each bit, counted from the falling edge it takes for
// a start bit): within the receiver's tolerance of the sender's rate
// (3.75 %) a character comes in whole, as sent, when its frame ends;
// beyond it the receiver gets what it samples (start bits found inside
// other frames, bits taken twice or skipped) with a framing error, as the
// manual leaves reception beyond the tolerance to chance.
//
// The USART receives the adapter's bytes only while it is clocked, UE and
// RE are set and the port's RX pin is a digital input; bytes that reach no
// receiver are lost, and the timeline says so once per port (`lost`). What
// the transmitter sends reaches the wire only while the TX pin is an
// alternate-function output. The adapter's receiver samples the TX wire the
// same way: each burst it receives, ended by one character time of idle
// line, is observed on the timeline as `uart<n> "<bytes>"`, followed by
// ` framing-error` when one of its characters had a bad stop bit.
//
// Status flags follow the manual: PE/FE/NE/ORE/IDLE are cleared by a read
// of SR followed by a read of DR (whoever reads DR: a DMA read counts), RXNE
// by a read of DR, TC by a read of SR followed by a write of DR or by
// writing 0; IDLE is set one frame after the last byte and only once per
// burst received; a byte that completes while RXNE is still set is lost and
// sets ORE. The DMA requests the chip table routes are RX (RXNE and DMAR)
// and TX (TXE and DMAT).
//
// In a test:
//   auto &port2 = vboard::usart(board.machine(), 2);
//   port2.peer_send(board.now() + vboard::to_picos(1ms), "hello");  // onto PA3
//   board.run_for(20ms);
//   port2.bursts();  // what came back on PA2, e.g. {"hello"}
//
// Not modelled (warned when enabled): synchronous, LIN, IrDA, smartcard and
// half-duplex modes, hardware flow control, mute mode, break.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/bus/registers.hpp"
#include "vboard/events/event_queue.hpp"
#include "vboard/models/gpio.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

// One byte on a wire, with the time its start bit began and its stop bit
// ended.
struct SerialByte {
  Picos start = 0;
  Picos end = 0;
  uint8_t value = 0;
};

// Bytes sent back to back; the next burst starts after an idle line.
struct SerialBurst {
  Picos start = 0;  // first start bit
  Picos end = 0;    // last stop bit
  std::string bytes;
  unsigned framing_errors = 0;  // characters whose stop bit was sampled low
};

// One character as its sender put it on an idle-high wire: a start bit,
// `data_bits` data bits LSB first (a parity bit being the last of them),
// then the stop level until `end`.
struct WireFrame {
  Picos start = 0;
  Picos end = 0;
  Picos bit = 0;  // the sender's bit time
  unsigned data_bits = 8;
  uint32_t data = 0;
};

// A character as a receiver sampled it.
struct SampledChar {
  Picos start = 0;  // the falling edge taken for its start bit
  Picos end = 0;    // when the receiver has it
  uint32_t value = 0;  // the data bits sampled, LSB first
  bool framing_error = false;  // stop bit sampled low
  bool noise = false;          // the three samples of a bit disagreed
};

// The level of a wire carrying `frames` (in time order, not overlapping):
// true for high.
bool wire_level(const std::deque<WireFrame> &frames, Picos t);
// The first falling edge at or after `from` (after it, unless `inclusive`).
std::optional<Picos> next_falling_edge(const std::deque<WireFrame> &frames, Picos from, bool inclusive);
// What a 16x oversampling receiver with bit time `bit` and `data_bits` data
// bits samples from a falling edge at `edge`: each bit by the majority of
// its samples 8, 9 and 10 of 16, counting the edge's detection as the
// first. `end` is the stop bit's sampling. Nullopt when the start bit does
// not hold (a false start: the receiver looks for the next edge).
std::optional<SampledChar> sample_char(const std::deque<WireFrame> &frames, Picos edge, Picos bit,
                                       unsigned data_bits);

// A receiver on a wire, event by event: it takes a start bit at each
// falling edge it meets while idle and has the character when its frame
// ends (in step with the sender, within the tolerance) or when its stop bit
// is sampled (out of step). The frames it samples are those started before
// that moment, so a sender still deciding its next frame is never read
// ahead of time.
class WireReceiver {
 public:
  struct Format {
    Picos bit = 0;
    unsigned data_bits = 8;
  };
  // `listen`: the receiver's format now, or nullopt when it does not listen
  // (a start bit then goes unseen). `started`: a start bit is taken.
  // `received`: a character is complete.
  WireReceiver(EventQueue &events, std::function<std::optional<Format>()> listen, std::function<void()> started,
               std::function<void(const SampledChar &)> received);
  ~WireReceiver();
  WireReceiver(const WireReceiver &) = delete;
  WireReceiver &operator=(const WireReceiver &) = delete;

  // A frame begins now on the wire.
  void frame_started(const WireFrame &frame);
  // The frame on the wire stops at `t` (its sender was switched off or
  // reset): it never finishes, and a receiver sampling it sees idle line.
  void frame_cut(Picos t);
  // Back to idle, forgetting a character under way; the wire is kept.
  void reset();

  static constexpr double kTolerance = 0.0375;  // 16x oversampling, RM0008 27.3.5

 private:
  void edge(Picos at);
  void complete();
  void resume(Picos from, bool inclusive);
  void schedule(Picos at, bool completion);

  EventQueue &events_;
  std::function<std::optional<Format>()> listen_;
  std::function<void()> started_;
  std::function<void(const SampledChar &)> received_;
  std::deque<WireFrame> wire_;
  EventId event_ = kNoEvent;
  Picos event_time_ = 0;
  bool completing_ = false;  // the event is a character's end, not an edge to wait for
  // the character under way
  Picos edge_ = 0;
  Format format_;
  bool in_step_ = false;
  bool beyond_tolerance_ = false;
  WireFrame frame_;  // the frame it is in step with
};

class Usart final : public Peripheral {
 public:
  static constexpr uint32_t kPeerBaud = 115200;  // the adapter's setting: 8N1

  explicit Usart(ModelContext &context);  // USART1..3

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;
  void connect(Wiring &wiring) override;

  unsigned number() const { return number_; }
  // The board's wiring of this port (the chip's default pins).
  PinId tx_wire() const { return tx_wire_; }
  PinId rx_wire() const { return rx_wire_; }
  // Where AFIO_MAPR puts the USART's pins now; port 5 when the remap value
  // is reserved.
  PinId tx_pin() const;
  PinId rx_pin() const;

  // ---- the peer (kept across chip resets)
  // Sends `bytes` to the board's RX pin, back to back 8N1 at the peer's baud,
  // starting at virtual time `at` (at once if that has passed) or after what
  // the peer is still sending.
  void peer_send(Picos at, std::string_view bytes);
  // The line's rate: the adapter sends and samples at it.
  static constexpr uint32_t kMinBaud = 300, kMaxBaud = 4'500'000;
  void set_peer_baud(uint32_t baud);  // kMinBaud..kMaxBaud; others ignored
  uint32_t peer_baud() const { return peer_baud_; }

  // ---- what the board sent on the TX wire
  const std::vector<SerialByte> &sent() const { return sent_; }
  // Called for each byte that reaches the TX wire, when its stop bit ends;
  // and for each byte the peer puts on the RX wire, when its start bit
  // begins (it is on the wire whether or not the USART listens).
  void on_sent(std::function<void(const SerialByte &)> listener) { sent_listeners_.push_back(std::move(listener)); }
  void on_peer_byte(std::function<void(const SerialByte &)> listener) {
    peer_listeners_.push_back(std::move(listener));
  }
  // Finished bursts as the adapter received them, each ended by one
  // character time of idle line.
  const std::vector<SerialBurst> &bursts() const { return bursts_; }

  // Baud rate the USART runs at now: bus clock / BRR; 0 when BRR < 16.
  uint32_t baud() const;

 private:
  static const RegisterMap<Usart> &registers();
  uint32_t read_sr(const RegRead &r);
  void sr_written(const RegWrite &w);
  uint32_t read_dr_register(const RegRead &r);
  void write_dr_register(const RegWrite &w);
  void brr_written(const RegWrite &w);
  void cr1_written(const RegWrite &w);
  void cr2_written(const RegWrite &w);
  void cr3_written(const RegWrite &w);
  uint32_t pclk() const;
  uint64_t frame_cycles() const;  // one frame at the current settings
  void write_cr1(uint32_t value);
  void write_dr(uint32_t value);
  uint32_t read_dr();
  void update();  // interrupt line and DMA requests
  void start_preamble(uint64_t at);
  void try_transmit(uint64_t at);
  void frame_sent();
  void cut_frame();
  Picos bit_time() const;  // 0 when BRR < 16
  std::optional<WireReceiver::Format> rx_format();
  void rx_done(const SampledChar &c);
  void lost(const std::string &why);
  void idle_detected();
  void adapter_received(const SampledChar &c);
  void burst_ended();
  void place_tx_pin();

  unsigned number_;
  PinId tx_wire_, rx_wire_;

  uint32_t sr_ = 0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  uint32_t seen_ = 0;         // flags set when SR was last read: cleared by the DR access that follows
  bool idle_armed_ = false;   // a byte arrived since IDLE was last set

  // transmitter
  bool tx_busy_ = false;
  bool tx_data_ = false;      // the frame on the wire holds data (else a preamble)
  bool preamble_due_ = false;
  bool tx_on_wire_ = false;  // the frame under way reaches the TX wire
  uint32_t tx_value_ = 0;
  uint64_t tx_start_ = 0;  // cycle
  Timer tx_timer_;
  std::optional<PinId> af_pin_;  // where the TX output is placed now

  // receiver
  WireReceiver rx_;
  Timer idle_timer_;
  bool lost_said_ = false;

  // the TX wire
  std::vector<SerialByte> sent_;
  std::vector<SerialBurst> bursts_;
  SerialBurst burst_;
  Timer burst_timer_;

  std::vector<std::function<void(const SerialByte &)>> sent_listeners_;
  std::vector<std::function<void(const SerialByte &)>> peer_listeners_;

  // the peer: its transmitter, and its receiver on the TX wire
  uint32_t peer_baud_ = kPeerBaud;
  Picos peer_free_at_ = 0;
  WireReceiver adapter_;

  IrqSource irq_;
  const PeripheralDef &def_;
  DmaRequest *rx_request_ = nullptr;
  DmaRequest *tx_request_ = nullptr;
  Afio *afio_ = nullptr;
};

// The USART model of port 1..3; throws std::out_of_range for another number.
Usart &usart(Machine &machine, unsigned number);

}  // namespace vboard
