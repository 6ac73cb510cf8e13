// The CAN bus outside the chip: frames in candump notation, their length on
// the wire, and a 500 kbit/s bus on which nodes arbitrate, acknowledge and
// receive, with a peer node that tests and the command line make send.
//
// Timing is in bit times on a global 2 us grid: a frame starts at a bit
// boundary once the bus is idle (3 bits of intermission after the previous
// one); it lasts its real length (stuff bits computed from the frame's CRC)
// or, when it fails, up to the error and an error frame of 6 + 8 bits. Each
// frame on the bus is reported on the timeline's `can` channel when it ends:
//   board 123#0102030405060708
//   peer 12345678#11 noack
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/machine.hpp"
#include "vboard/time.hpp"

namespace vboard {

struct CanFrame {
  uint32_t id = 0;  // 11 bits, or 29 bits when extended
  bool extended = false;
  bool remote = false;
  uint8_t dlc = 0;  // the 4-bit length field as sent, 0..15
  std::array<uint8_t, 8> data{};

  // Data bytes on the wire: none in a remote frame, at most 8.
  unsigned data_bytes() const { return remote ? 0u : (dlc < 8u ? dlc : 8u); }
  bool operator==(const CanFrame &) const = default;
};

// candump notation: "123#0102", "12345678#11" (8 digits: extended), "123#"
// (no data), "123#R" / "123#R3" (remote, with its length), and "_X" after
// 8 data bytes (or R8) for a length field X of 9..F. Bytes may be separated
// by dots. nullopt for anything else.
std::optional<CanFrame> parse_candump(std::string_view text);
std::string to_candump(const CanFrame &frame);

// Bits on the wire from start of frame to the end of end of frame, stuff
// bits included (the intermission of 3 bits is not counted).
unsigned frame_bits(const CanFrame &frame);
// Arbitration field as a left-aligned bit string: the lower value wins.
uint64_t arbitration_key(const CanFrame &frame);

enum class CanError : uint8_t { none, stuff, form, ack, bit_recessive, bit_dominant, crc };

// A node on the bus, as the bus sees it.
class CanNode {
 public:
  virtual ~CanNode() = default;
  virtual const char *bus_name() const = 0;  // "board", "peer"
  // Integrated on the bus: takes part in traffic (receives, acknowledges,
  // sends error flags). Asked at each start of frame.
  virtual bool on_bus() const = 0;
  // The frame it starts at this start of frame, or null.
  virtual const CanFrame *next_frame(Picos t) = 0;
  // Drives dominant bits (acknowledge, error flags); false in silent mode.
  virtual bool drives_bus() const { return true; }
  // Monitors the bus while it sends and receives others' frames; false in
  // loop-back mode, where a node sends without listening: it never loses
  // arbitration and takes no part in others' frames.
  virtual bool hears_bus() const { return true; }
  virtual bool error_passive() const { return false; }
  // Its bit rate is within the tolerance of the bus's.
  virtual bool rate_ok() const { return true; }

  // Every node, on the bus or not, hears the bus change.
  virtual void bus_frame_starting(Picos /*t*/) {}
  virtual void bus_idle(Picos /*recessive_since*/) {}
  // Transmitter: lost arbitration (it then receives the frame).
  virtual void lost_arbitration(Picos /*t*/) {}
  // Transmitter: the attempt ended, successfully when `error` is none.
  virtual void transmitted(Picos /*t*/, CanError /*error*/, bool /*saw_dominant_in_flag*/) {}
  // Receiver: a correct frame ended; or an error it detected or was told of.
  virtual void received(Picos /*t*/, const CanFrame & /*frame*/, Picos /*sof*/) {}
  virtual void receive_error(Picos /*t*/, CanError /*error*/) {}
};

class CanBus;

// The other node: an ideal 500 kbit/s controller that acknowledges every
// correct frame and sends the frames it is given, in order. A frame that
// loses arbitration is retried; one that fails (no acknowledgement, an error
// frame) is dropped after that single attempt, so a missing acknowledgement
// shows once on the bus instead of flooding it.
class CanPeer final : public CanNode {
 public:
  explicit CanPeer(CanBus &bus) : bus_(bus) {}
  const char *bus_name() const override { return "peer"; }
  bool on_bus() const override { return present_; }
  const CanFrame *next_frame(Picos t) override;
  void lost_arbitration(Picos) override {}
  void transmitted(Picos t, CanError error, bool) override;

  bool present() const { return present_; }
  // Absent: off the bus; frames still queued are dropped.
  void set_present(bool present);
  // Queues a frame to send now / at a virtual time. False when the peer is
  // absent at that moment (the frame is dropped).
  bool send(const CanFrame &frame);
  void send_at(Duration at, const CanFrame &frame);
  size_t queued() const { return queue_.size(); }
  size_t dropped() const { return dropped_; }

 private:
  CanBus &bus_;
  bool present_ = true;
  std::deque<CanFrame> queue_;
  size_t dropped_ = 0;
};

class CanBus {
 public:
  static constexpr uint32_t kBitRate = 500'000;
  static constexpr Picos kBitTime = kPicosPerSecond / kBitRate;  // 2 us
  static constexpr unsigned kIntermissionBits = 3;
  static constexpr unsigned kErrorFlagBits = 6;
  static constexpr unsigned kErrorDelimiterBits = 8;

  // One frame as seen on the wire.
  struct Traffic {
    Picos start = 0, end = 0;  // start of frame; end of EOF or of the error frame
    std::string sender;
    CanFrame frame;
    bool acked = false;
    CanError error = CanError::none;  // what ended it early, if anything
  };

  explicit CanBus(Machine &machine);
  ~CanBus();
  CanBus(const CanBus &) = delete;
  CanBus &operator=(const CanBus &) = delete;

  Machine &machine() { return machine_; }
  void attach(CanNode &node);
  CanPeer &peer() { return peer_; }

  // A node has something to send: it contends at the next start of frame.
  void request();
  bool idle() const { return current_ == nullptr; }
  // Start of the run of recessive bits the bus is in (while idle).
  Picos recessive_since() const { return recessive_since_; }
  // First bit boundary at or after t.
  static Picos next_bit(Picos t) { return (t + kBitTime - 1) / kBitTime * kBitTime; }

  const std::vector<Traffic> &traffic() const { return traffic_; }
  // Called for each frame on the bus when it ends (or ends early in error).
  void on_traffic(std::function<void(const Traffic &)> listener) { listeners_.push_back(std::move(listener)); }

 private:
  struct Current {
    Traffic traffic;
    CanNode *sender = nullptr;
    std::vector<CanNode *> receivers;
    std::vector<CanNode *> flaggers;  // receivers that detect errors
    bool valid = false;
  };
  void start_frame(Picos t);
  void end_frame(Picos t);

  Machine &machine_;
  CanPeer peer_;
  std::vector<CanNode *> nodes_;
  std::unique_ptr<Current> current_;
  Picos idle_at_ = 0;  // end of the last intermission
  Picos recessive_since_ = 0;
  EventId start_event_ = kNoEvent;
  Picos start_time_ = 0;
  EventId end_event_ = kNoEvent;
  std::vector<Traffic> traffic_;
  std::vector<std::function<void(const Traffic &)>> listeners_;
};

}  // namespace vboard
