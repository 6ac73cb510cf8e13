// The CAN bus: frame format (CAN 2.0A/B), arbitration, acknowledgement and
// error frames, in bit times.
#include "vboard/models/can_bus.hpp"

#include <algorithm>
#include <cstdio>
#include "vboard/hex.hpp"

namespace vboard {

namespace {

// Appends the low count bits of value, highest first, one vector element per bit: value 5 with
// count 4 gives 0, 1, 0, 1. Higher bits of value are dropped.
void push_bits(std::vector<uint8_t> &bits, uint32_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) {
    bits.push_back(static_cast<uint8_t>((value >> i) & 1u));
  }
}

// Where an error flag interrupts a frame that a receiver cannot decode: a
// receiver out of step meets a stuff or form error within the first bits.
constexpr unsigned kGarbledErrorBit = 8;

}  // namespace

// ---------------------------------------------------------------- frames

std::optional<CanFrame> parse_candump(std::string_view text) {
  // Accepts an identifier, '#', then either data bytes or 'R' with an optional length digit.
  // Anything left over must be a valid "_X" suffix, so trailing text makes the whole parse fail
  // with nullopt.
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view id_text = text.substr(0, hash);
  std::string_view rest = text.substr(hash + 1);
  CanFrame f;
  // The digit count alone picks the format: three digits for standard, eight for extended.
  // Checking it before the loop also means the shifts into the 32-bit id cannot overflow.
  if (id_text.size() != 3 && id_text.size() != 8) {
    return std::nullopt;
  }
  uint32_t id = 0;
  for (const char c : id_text) {
    const int d = hex_digit(c);
    if (d < 0) {
      return std::nullopt;
    }
    id = (id << 4) | static_cast<uint32_t>(d);
  }
  f.extended = id_text.size() == 8;
  // Eight hex digits can hold 32 bits and three can hold 12, but identifiers have 29 and 11, so
  // "800#" is refused while "7FF#" passes.
  if (id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) {
    return std::nullopt;
  }
  f.id = id;

  unsigned length = 0;
  if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
    f.remote = true;
    rest.remove_prefix(1);
    // A bare 'R' leaves the length at 0. With "R8_C" the digit sets length to 8 and the suffix
    // check below then raises the DLC to 12.
    if (!rest.empty() && rest.front() != '_') {
      const int d = hex_digit(rest.front());
      if (d < 0 || d > 8) {
        return std::nullopt;
      }
      length = static_cast<unsigned>(d);
      rest.remove_prefix(1);
    }
  } else {
    while (!rest.empty() && rest.front() != '_') {
      // Dots are skipped between bytes, so "11.22" and "1122" give the same data. A dot inside a
      // byte fails as a bad hex digit.
      if (rest.front() == '.') {
        rest.remove_prefix(1);
        continue;
      }
      // Refuses a lone trailing digit, and also a ninth byte before it could be stored.
      if (rest.size() < 2 || length == 8) {
        return std::nullopt;
      }
      const int hi = hex_digit(rest[0]);
      const int lo = hex_digit(rest[1]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      f.data[length++] = static_cast<uint8_t>(hi << 4 | lo);
      rest.remove_prefix(2);
    }
  }
  f.dlc = static_cast<uint8_t>(length);
  if (!rest.empty()) {
    // "_X": a length field of 9..15 on a frame that carries 8 bytes.
    if (rest.size() != 2 || rest[0] != '_' || length != 8) {
      return std::nullopt;
    }
    const int d = hex_digit(rest[1]);
    // Also catches a character that is not hex, since hex_digit reports that as a negative value.
    if (d < 9) {
      return std::nullopt;
    }
    f.dlc = static_cast<uint8_t>(d);
  }
  return f;
}

// Writes the form that parse_candump reads. A DLC of 12 shows eight data bytes and then "_C", so
// the raw length code survives the round trip.
std::string to_candump(const CanFrame &f) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char id[16];
  std::snprintf(id, sizeof id, f.extended ? "%08X#" : "%03X#", static_cast<unsigned>(f.id));
  std::string out = id;
  const unsigned shown = f.dlc < 8u ? f.dlc : 8u;
  if (f.remote) {
    out += 'R';
    if (shown != 0) {
      out += kHex[shown];
    }
  } else {
    for (unsigned i = 0; i < shown; ++i) {
      out += kHex[f.data[i] >> 4];
      out += kHex[f.data[i] & 0xF];
    }
  }
  if (f.dlc > 8) {
    out += '_';
    out += kHex[f.dlc & 0xF];
  }
  return out;
}

// Length of the frame on the wire in bit times, stuff bits included. An empty standard frame has
// 34 bits up to the CRC's end, plus its stuff bits and the fixed 10-bit tail.
unsigned frame_bits(const CanFrame &f) {
  std::vector<uint8_t> bits;
  bits.push_back(0);  // SOF
  if (f.extended) {
    // The 29-bit identifier is sent as its top 11 bits, then its low 18: 0x12345678 splits into
    // 0x48D and 0x5678.
    push_bits(bits, f.id >> 18, 11);
    bits.push_back(1);  // SRR
    bits.push_back(1);  // IDE
    push_bits(bits, f.id & 0x3FFFFu, 18);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);  // r1
    bits.push_back(0);  // r0
  } else {
    push_bits(bits, f.id, 11);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);  // IDE
    bits.push_back(0);  // r0
  }
  push_bits(bits, f.dlc, 4);
  for (unsigned i = 0; i < f.data_bytes(); ++i) {
    push_bits(bits, f.data[i], 8);
  }
  // The CRC covers the bits pushed so far, so it must be finished before its own 15 bits are
  // appended. Bit 14 is the one about to be shifted out; the first 1 bit entering a zero register
  // leaves 0x4599.
  uint32_t crc = 0;
  for (const uint8_t b : bits) {
    const uint32_t next = b ^ ((crc >> 14) & 1u);
    crc = (crc << 1) & 0x7FFFu;
    if (next != 0) {
      crc ^= 0x4599u;
    }
  }
  push_bits(bits, crc, 15);
  // A bit of the other level after five equal ones, up to the CRC's end.
  unsigned stuffed = 0;
  unsigned run = 0;
  // 2 matches neither bit level, so the first bit starts a run of one.
  uint8_t last = 2;
  for (const uint8_t b : bits) {
    run = b == last ? run + 1 : 1;
    last = b;
    if (run == 5) {
      ++stuffed;
      // The stuff bit counts as the first of the next run: five 0s insert a 1, and four more 1s
      // after it already call for another stuff bit.
      last = static_cast<uint8_t>(b ^ 1u);
      run = 1;
    }
  }
  return static_cast<unsigned>(bits.size()) + stuffed + 10;  // CRC and ACK delimiters, ACK slot, EOF
}

// Packs the arbitration bits in wire order into 32 bits, so the smaller key is the frame with the
// earlier dominant bit and wins. A standard frame fills 13 bits and is padded with zeros; against
// an extended frame with the same first 11 bits it wins, because its IDE bit is 0.
uint64_t arbitration_key(const CanFrame &f) {
  std::vector<uint8_t> bits;
  if (f.extended) {
    push_bits(bits, f.id >> 18, 11);
    bits.push_back(1);
    bits.push_back(1);
    push_bits(bits, f.id & 0x3FFFFu, 18);
    bits.push_back(f.remote ? 1 : 0);
  } else {
    push_bits(bits, f.id, 11);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);
  }
  uint64_t key = 0;
  for (size_t i = 0; i < 32; ++i) {
    key = key << 1 | (i < bits.size() ? bits[i] : 0u);
  }
  return key;
}

// ---------------------------------------------------------------- peer

const CanFrame *CanPeer::next_frame(Picos) { return present_ && !queue_.empty() ? &queue_.front() : nullptr; }

// The frame stays queued while it is on the wire and is removed here. The queue can already be
// empty if set_present(false) cleared it meanwhile.
void CanPeer::transmitted(Picos, CanError, bool) {
  if (!queue_.empty()) {
    queue_.pop_front();  // one attempt, whatever its outcome
  }
}

void CanPeer::set_present(bool present) {
  present_ = present;
  if (!present) {
    dropped_ += queue_.size();
    queue_.clear();
  }
}

// Queues the frame and asks the bus for a start. True means queued, not delivered.
bool CanPeer::send(const CanFrame &frame) {
  if (!present_) {
    ++dropped_;
    return false;
  }
  queue_.push_back(frame);
  bus_.request();
  return true;
}

// The event holds its own copy of the frame. Presence is tested when the event fires, not when it
// is scheduled.
void CanPeer::send_at(Duration at, const CanFrame &frame) {
  bus_.machine().schedule_at_time(to_picos(at), [this, frame] {
    if (!send(frame)) {
      bus_.machine().warn("can-peer-absent", "CAN: the peer is off the bus; its frame " + to_candump(frame) +
                                                 " was dropped");
    }
  });
}

// ---------------------------------------------------------------- bus

CanBus::CanBus(Machine &machine) : machine_(machine), peer_(*this) { nodes_.push_back(&peer_); }

// Both pending events capture this, so they must not outlive the bus.
CanBus::~CanBus() {
  if (start_event_ != kNoEvent) {
    machine_.cancel(start_event_);
  }
  if (end_event_ != kNoEvent) {
    machine_.cancel(end_event_);
  }
}

// Inserting at the front keeps the built-in peer last. Order matters in start_frame, where the
// earlier node wins a tie.
void CanBus::attach(CanNode &node) { nodes_.insert(nodes_.begin(), &node); }

void CanBus::request() {
  if (!idle()) {
    return;  // the end of the frame looks again
  }
  // A start is never sought before idle_at_, which end_frame sets to the end of the intermission.
  const Picos t = next_bit(std::max(machine_.now(), idle_at_));
  if (start_event_ != kNoEvent) {
    // At most one start is pending. An earlier or equal one is kept; a later one is replaced.
    if (start_time_ <= t) {
      return;
    }
    machine_.cancel(start_event_);
  }
  start_time_ = t;
  start_event_ = machine_.schedule_at_time(t, [this, t] {
    start_event_ = kNoEvent;
    start_frame(t);
  });
}

void CanBus::start_frame(Picos t) {
  if (!idle()) {
    return;
  }
  const auto contenders = [&] {
    std::vector<std::pair<CanNode *, const CanFrame *>> out;
    for (CanNode *n : nodes_) {
      if (n->on_bus()) {
        if (const CanFrame *f = n->next_frame(t)) {
          out.emplace_back(n, f);
        }
      }
    }
    return out;
  };
  // Asked first without side effects on the other nodes: with nothing to send, no node is told
  // that a frame is starting.
  if (contenders().empty()) {
    return;
  }
  // Nodes still counting recessive bits see this start of frame first.
  for (CanNode *n : nodes_) {
    n->bus_frame_starting(t);
  }
  // Asked again because the notification may change what a node offers, so the earlier answers are
  // not reused.
  const auto offers = contenders();
  if (offers.empty()) {
    return;
  }
  auto best = offers.front();
  const auto deaf = std::find_if(offers.begin(), offers.end(), [](const auto &o) { return !o.first->hears_bus(); });
  if (deaf != offers.end()) {
    best = *deaf;  // it does not see the others' dominant bits: its frame is the one on the wire
  } else {
    for (const auto &o : offers) {
      // Strictly less, so on equal keys the first offer in node order stays the winner.
      if (arbitration_key(*o.second) < arbitration_key(*best.second)) {
        best = o;
      }
    }
  }
  auto cur = std::make_unique<Current>();
  cur->sender = best.first;
  cur->traffic.start = t;
  cur->traffic.sender = best.first->bus_name();
  // Copied, because the offer may point into a queue that changes before the frame ends.
  cur->traffic.frame = *best.second;
  for (const auto &o : offers) {
    if (o.first == best.first) {
      continue;
    }
    if (!best.first->hears_bus()) {
      machine_.warn("can-loopback-collision", "CAN: a node in loop-back mode sent over another node's frame; the "
                                              "bench lets the loop-back frame win");
    } else if (arbitration_key(*o.second) == arbitration_key(*best.second)) {
      machine_.warn("can-collision", "CAN: two nodes sent the same identifier at once; the bench lets " +
                                         std::string(best.first->bus_name()) + " win");
    }
    o.first->lost_arbitration(t);
  }
  for (CanNode *n : nodes_) {
    // Nodes that lost arbitration are included: they go on to receive the winning frame.
    if (n != cur->sender && n->on_bus() && n->hears_bus()) {
      cur->receivers.push_back(n);
    }
  }

  const CanFrame &f = cur->traffic.frame;
  const unsigned bits = frame_bits(f);
  Picos duration = Picos{bits} * kBitTime;
  CanError error = CanError::none;
  bool acked = false;
  // Only a node that drives the bus and is not error passive can break a frame with a dominant
  // error flag.
  const auto active_flagger = [](CanNode *n) { return n->drives_bus() && !n->error_passive(); };
  if (!cur->sender->rate_ok()) {
    // Nobody in step can decode it: an active receiver flags it early;
    // otherwise it runs to its end at the sender's rate, unacknowledged.
    bool flagged = false;
    for (CanNode *n : cur->receivers) {
      flagged = flagged || (n->rate_ok() && active_flagger(n));
    }
    if (flagged) {
      error = CanError::bit_recessive;
      duration = Picos{kGarbledErrorBit + kErrorFlagBits + kErrorDelimiterBits} * kBitTime;
    } else {
      error = CanError::ack;
      duration = Picos{bits + kErrorFlagBits} * kBitTime;
    }
  } else {
    bool flagged = false;
    for (CanNode *n : cur->receivers) {
      // Here the sender is in step, so the receivers at a wrong rate are the ones that flag. A
      // flag overrides any acknowledgement, which is why acked is reset below.
      flagged = flagged || (!n->rate_ok() && active_flagger(n));
      acked = acked || (n->rate_ok() && n->drives_bus());
    }
    if (flagged) {
      error = CanError::bit_recessive;
      acked = false;
      duration = Picos{kGarbledErrorBit + kErrorFlagBits + kErrorDelimiterBits} * kBitTime;
    } else if (!acked) {
      error = CanError::ack;
      // The 8 bits of ACK delimiter and end of frame already in bits equal the length of the error
      // delimiter, so only the flag is added.
      duration = Picos{bits + kErrorFlagBits} * kBitTime;  // flag from the ACK delimiter on
    }
  }
  cur->valid = error == CanError::none;
  cur->traffic.acked = acked;
  cur->traffic.error = error;
  current_ = std::move(cur);
  const Picos end = t + duration;
  end_event_ = machine_.schedule_at_time(end, [this, end] {
    end_event_ = kNoEvent;
    end_frame(end);
  });
}

void CanBus::end_frame(Picos t) {
  // Leaves current_ null before any callback runs, while cur keeps the frame alive to the end of
  // this function.
  std::unique_ptr<Current> cur = std::move(current_);
  cur->traffic.end = t;
  // The last dominant bit was the ACK slot or the error flag; a passive
  // transmitter's unanswered frame is recessive from the ACK slot on.
  const bool passive_ack_error = cur->traffic.error == CanError::ack && cur->sender->error_passive();
  // Eight recessive bits close both a good frame (ACK delimiter and end of frame) and an error
  // (its delimiter). The 16 are CRC delimiter, ACK slot, six flag bits and eight delimiter bits.
  recessive_since_ = t - Picos{passive_ack_error ? 16u : 8u} * kBitTime;
  // Set before the callbacks, so a node that calls request() from one of them is scheduled after
  // the intermission.
  idle_at_ = t + Picos{kIntermissionBits} * kBitTime;
  traffic_.push_back(cur->traffic);
  machine_.observe("can", cur->traffic.sender + " " + to_candump(cur->traffic.frame) +
                              (cur->traffic.acked ? "" : " noack"));
  for (auto &listener : listeners_) {
    listener(traffic_.back());
  }

  // The sender hears the outcome before the receivers do, and before request() below looks for the
  // next frame.
  cur->sender->transmitted(t, cur->traffic.error, false);
  for (CanNode *n : cur->receivers) {
    if (cur->valid && n->rate_ok()) {
      n->received(t, cur->traffic.frame, cur->traffic.start);
    } else {
      n->receive_error(t, n->rate_ok() ? CanError::form : CanError::stuff);
    }
  }
  for (CanNode *n : nodes_) {
    n->bus_idle(recessive_since_);
  }
  // Picks up frames still waiting, including those that lost arbitration. If no node offers one,
  // start_frame returns without effect.
  request();
}

}  // namespace vboard
