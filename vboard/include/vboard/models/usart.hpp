// USART1..3 (RM0008 section 27) in asynchronous mode, and the serial lines
// of the board: each port's TX and RX pins wired to a serial adapter (the
// peer) that the bench or a test drives.
//
// Bytes move whole, paced at line speed in the machine's event queue: a
// frame lasts (start + data + stop) bit times of the baud rate that BRR and
// the bus clock give at its start. The receiver takes the peer's bytes only
// while the USART is clocked, UE and RE are set and the port's RX pin is a
// digital input; what the transmitter sends reaches the wire only while the
// TX pin is an alternate-function output. Each burst on a TX wire, ended by
// one character time of idle line, is observed on the timeline as
// `uart<n> "<bytes>"`.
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
};

class Usart final : public Peripheral {
 public:
  static constexpr uint32_t kPeerBaud = 115200;  // the adapter's setting: 8N1

  explicit Usart(ModelContext &context);  // USART1..3

  uint32_t read(uint32_t offset, Access access) override;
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
  void set_peer_baud(uint32_t baud);  // 300..4'500'000; others ignored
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
  // Finished bursts, each ended by one character time of idle line.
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
  void rx_start(uint8_t value, Picos end);
  void rx_done(uint8_t value, Picos end);
  void idle_detected();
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
  uint8_t tx_value_ = 0;
  uint64_t tx_start_ = 0;  // cycle
  Timer tx_timer_;
  std::optional<PinId> af_pin_;  // where the TX output is placed now

  // receiver
  EventId rx_event_ = kNoEvent;  // the byte being received completes
  uint8_t rx_value_ = 0;
  Picos rx_end_ = 0;
  Timer idle_timer_;

  // the TX wire
  std::vector<SerialByte> sent_;
  std::vector<SerialBurst> bursts_;
  SerialBurst burst_;
  Timer burst_timer_;

  std::vector<std::function<void(const SerialByte &)>> sent_listeners_;
  std::vector<std::function<void(const SerialByte &)>> peer_listeners_;

  // the peer
  uint32_t peer_baud_ = kPeerBaud;
  Picos peer_free_at_ = 0;

  IrqSource irq_;
  const PeripheralDef &def_;
  DmaRequest *rx_request_ = nullptr;
  DmaRequest *tx_request_ = nullptr;
  Afio *afio_ = nullptr;
};

// The USART model of port 1..3; throws std::out_of_range for another number.
Usart &usart(Machine &machine, unsigned number);

}  // namespace vboard
