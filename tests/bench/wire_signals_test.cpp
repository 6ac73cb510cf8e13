// Wire levels drawn from whole serial bytes and CAN frames.
#include <gmock/gmock.h>

#include "vboard/models/can_bits.hpp"
#include "vboard/observe/wire_signals.hpp"

namespace {

using vboard::CanBus;
using vboard::Picos;
using vboard::WireEdge;

// The level just after `t` on a line that idles high.
bool level_at(const std::vector<WireEdge> &edges, Picos t) {
  bool level = true;
  for (const WireEdge &e : edges) {
    // An edge exactly at `t` already counts. Stopping at the first later edge relies on the list
    // being in time order.
    if (e.time > t) {
      break;
    }
    level = e.high;
  }
  return level;
}

TEST(SerialEdges, StartBitDataLsbFirstStopBit) {
  constexpr uint32_t kBaud = 115200;
  // Multiplying before dividing truncates once per edge, so the error does not add up: bit(9) is
  // 78125000 ps, where nine truncated bits of 8680555 ps would give 78124995.
  const auto bit = [](unsigned k) { return Picos{k} * vboard::kPicosPerSecond / kBaud; };  // from the start bit
  constexpr Picos t0 = 1'000'000'000;
  // Whole lists are compared, so equal neighbouring bits must produce no edge: 0x41 sends
  // 1,0,0,0,0,0,1,0 after the start bit, leaving edges at bits 0, 1, 2, 7, 8 and 9.
  struct Case {
    uint8_t value;
    std::vector<WireEdge> edges;
  } cases[] = {
      {0x00, {{t0, false}, {t0 + bit(9), true}}},
      {0xFF, {{t0, false}, {t0 + bit(1), true}}},
      {0x41, {{t0, false}, {t0 + bit(1), true}, {t0 + bit(2), false}, {t0 + bit(7), true}, {t0 + bit(8), false},
              {t0 + bit(9), true}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vboard::serial_edges(vboard::SerialByte{t0, t0 + bit(10), c.value}, kBaud), c.edges)
        << int{c.value};
  }
  // 0x55 alternates every bit; the edges fall on bit boundaries without drift.
  const auto edges = vboard::serial_edges(vboard::SerialByte{t0, 0, 0x55}, kBaud);
  // Start bit, eight alternating data bits and stop bit give ten level changes; the loop below
  // indexes all ten.
  ASSERT_EQ(edges.size(), 10u);
  for (unsigned k = 0; k < 10; ++k) {
    EXPECT_EQ(edges[k].time, t0 + bit(k));
    EXPECT_EQ(edges[k].high, k % 2 == 1);
  }
  // A baud rate of zero has no bit length, and the expected answer is an empty list.
  EXPECT_TRUE(vboard::serial_edges(vboard::SerialByte{t0, 0, 0x55}, 0).empty());
}

TEST(CanWireEdges, PinsDuringAFrame) {
  constexpr Picos kBit = CanBus::kBitTime;
  constexpr Picos t0 = 100 * kBit;
  const auto frame = *vboard::parse_candump("123#0102");
  const auto bits = vboard::can_frame_bits(frame);
  const size_t n = bits.size();
  // The ACK slot is ninth from the end: one delimiter bit and seven end-of-frame bits follow it.
  const size_t ack = n - 9;
  // Sampling mid-bit keeps the result clear of edges that fall on bit boundaries.
  const auto sample = [&](const std::vector<WireEdge> &edges, size_t i) { return level_at(edges, t0 + i * kBit + kBit / 2); };

  // tx is the level the board itself drives, rx the level on the bus.
  struct Expect {
    std::vector<bool> tx, rx;  // levels bit by bit from the start of frame
  };
  const auto frame_levels = [&] {
    std::vector<bool> out;
    for (const auto &b : bits) out.push_back(b.recessive);
    return out;
  };
  // Cuts the frame after `keep` bits, then adds six dominant flag bits and eight recessive
  // delimiter bits. Keeping ack + 1 = n - 8 bits gives n + 6 levels, the length of the off-bus
  // case's tx.
  const auto flag_after = [&](std::vector<bool> levels, size_t keep) {
    levels.resize(keep);
    levels.insert(levels.end(), 6, false);
    levels.insert(levels.end(), 8, true);
    return levels;
  };
  const std::vector<bool> idle(n, true);
  std::vector<bool> acked_bus = frame_levels();
  // The sender leaves this slot recessive; the receiver's acknowledgement pulls the bus low.
  acked_bus[ack] = false;
  std::vector<bool> ack_only = idle;
  ack_only[ack] = false;

  struct Case {
    const char *what;
    const char *sender;
    bool acked;
    vboard::CanError error;
    Expect expect;
  } cases[] = {
      {"board sends, peer acknowledges", "board", true, vboard::CanError::none, {frame_levels(), acked_bus}},
      {"peer sends, board acknowledges", "peer", true, vboard::CanError::none, {ack_only, acked_bus}},
      {"board sends, nobody acknowledges", "board", false, vboard::CanError::ack,
       {flag_after(frame_levels(), ack + 1), flag_after(frame_levels(), ack + 1)}},
      {"peer sends, board is off the bus", "peer", false, vboard::CanError::ack,
       {std::vector<bool>(n + 6, true), flag_after(frame_levels(), ack + 1)}},
      {"peer out of step, board flags it", "peer", false, vboard::CanError::bit_recessive,
       {flag_after(idle, 8), flag_after(frame_levels(), 8)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CanBus::Traffic t;
    t.start = t0;
    t.sender = c.sender;
    t.frame = frame;
    t.acked = c.acked;
    t.error = c.error;
    const auto edges = vboard::can_wire_edges(t);
    for (size_t i = 0; i < c.expect.rx.size(); ++i) {
      ASSERT_EQ(sample(edges.rx, i), c.expect.rx[i]) << "rx bit " << i;
    }
    for (size_t i = 0; i < c.expect.tx.size(); ++i) {
      ASSERT_EQ(sample(edges.tx, i), c.expect.tx[i]) << "tx bit " << i;
    }
    // Recessive again once the frame (or error frame) is over.
    const Picos over = t0 + c.expect.rx.size() * kBit;
    EXPECT_TRUE(level_at(edges.rx, over));
    EXPECT_TRUE(level_at(edges.tx, over));
    // An empty list reads as idle high and would pass the two checks above; front() and back()
    // also need an element.
    ASSERT_FALSE(edges.rx.empty());
    EXPECT_LE(edges.rx.back().time, over);
    EXPECT_EQ(edges.rx.front(), (WireEdge{t0, false}));  // start of frame
  }
}

}  // namespace
