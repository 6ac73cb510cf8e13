// The bxCAN model and the CAN bus, driven register by register on an idle
// image: the rules a driver can get wrong on silicon (handshakes, write-1-
// to-clear flags, FIFO overrun, filters, error confinement and bus-off).
#include <gmock/gmock.h>

#include <functional>

#include "bench_support.hpp"
#include "vboard/models/bxcan.hpp"

namespace bench_test {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kCan = 0x40006400;
constexpr uint32_t MCR = 0x00, MSR = 0x04, TSR = 0x08, RF0R = 0x0C, RF1R = 0x10, IER = 0x14, ESR = 0x18, BTR = 0x1C,
                   TI0R = 0x180, TDT0R = 0x184, TDL0R = 0x188, TDH0R = 0x18C, RI0R = 0x1B0, RDT0R = 0x1B4,
                   RDL0R = 0x1B8, RI1R = 0x1C0, RDT1R = 0x1C4, FMR = 0x200, FM1R = 0x204, FS1R = 0x20C,
                   FFA1R = 0x214, FA1R = 0x21C, F0R1 = 0x240;
constexpr uint32_t INRQ = 1, SLEEP = 2, RFLM = 1u << 3, NART = 1u << 4, ABOM = 1u << 6, TXRQ = 1;
constexpr uint32_t kBtr500k = 0x00780003, kBtr400k = 0x00780004;  // 36 MHz / (4 or 5 x 18)
constexpr auto kBit = 2us;

class CanModel : public ::testing::Test {
 protected:
  CanModel() : board(image("bench_core"), BoardKind::kestrel, quiet()) {
    board.run_for(2ms);  // SystemInit: PCLK1 at 36 MHz
    board.write32(0x4002101C, board.read32(0x4002101C) | (1u << 25));
    // As kestrel wires it: CAN remapped to PB8 (RX, input with pull-up) and
    // PB9 (TX, alternate-function push-pull).
    board.write32(0x40021018, board.read32(0x40021018) | 0x9u);
    board.write32(0x40010004, 2u << 13);
    board.write32(0x40010C04, (board.read32(0x40010C04) & ~0xFFu) | 0xB8u);
    board.write32(0x40010C0C, 1u << 8);
    can = board.machine().find_model<vboard::BxCan>();
  }

  uint32_t r(uint32_t off) { return board.read32(kCan + off); }
  void w(uint32_t off, uint32_t v) { board.write32(kCan + off, v); }

  // Initialisation with the given options and bit timing, then back on the bus.
  void join(uint32_t options = NART, uint32_t btr = kBtr500k) {
    w(MCR, INRQ | options);
    ASSERT_EQ(r(MSR) & 3u, 1u) << "INAK";
    w(BTR, btr);
    w(MCR, options);
    ASSERT_TRUE(board.run_until([&] { return (r(MSR) & 1u) == 0; }, 1ms)) << "never left initialisation";
  }

  // Bank 0: 32-bit mask of zeros, every frame to FIFO 0.
  void accept_all() {
    w(FMR, 1);
    w(F0R1, 0);
    w(F0R1 + 4, 0);
    w(FS1R, 1);
    w(FA1R, 1);
    w(FMR, 0);
  }

  void peer_sends(const char *frame) { ASSERT_TRUE(can->bus()->peer().send(*vboard::parse_candump(frame))); }

  void queue(int mailbox, uint32_t stid, uint32_t dlc = 0) {
    const uint32_t base = TI0R + 16u * static_cast<uint32_t>(mailbox);
    w(base + 4, dlc);
    w(base + 8, 0x44332211);
    w(base + 12, 0x88776655);
    w(base, stid << 21 | TXRQ);
  }

  std::vector<std::string> bus_lines() { return board.timeline().payloads("can"); }

  Board board;
  vboard::BxCan *can = nullptr;
};

TEST_F(CanModel, ResetValues) {
  EXPECT_EQ(r(MCR), 0x00010002u);
  EXPECT_EQ(r(MSR), 0x00000C02u);
  EXPECT_EQ(r(TSR), 0x1C000000u);
  EXPECT_EQ(r(RF0R), 0u);
  EXPECT_EQ(r(ESR), 0u);
  EXPECT_EQ(r(BTR), 0x01230000u);
  EXPECT_EQ(r(FMR), 0x2A1C0E01u);
}

TEST_F(CanModel, InitialisationHandshakeAndElevenRecessiveBits) {
  w(BTR, kBtr500k);
  EXPECT_EQ(r(BTR), 0x01230000u) << "BTR is written only in initialisation mode";
  w(MCR, INRQ);
  EXPECT_EQ(r(MSR) & 3u, 1u) << "sleep to initialisation at once: INAK set, SLAK clear";
  w(BTR, kBtr500k);
  EXPECT_EQ(r(BTR), kBtr500k);
  w(MCR, INRQ | SLEEP);
  EXPECT_EQ(r(MSR) & 3u, 1u) << "both requested: stays";
  w(MCR, 0);
  EXPECT_EQ(r(MSR) & 1u, 1u) << "INAK until 11 recessive bits";
  board.run_for(10 * kBit + 1us);
  EXPECT_EQ(r(MSR) & 1u, 1u);
  board.run_for(1 * kBit);
  EXPECT_EQ(r(MSR) & 1u, 0u) << "normal mode after 11 bit times";
  EXPECT_EQ(can->mode(), vboard::BxCan::Mode::normal);
}

// A frame on the bus breaks the run: leaving initialisation waits for its
// end, and the frame itself is not received.
TEST_F(CanModel, TrafficDelaysLeavingInitialisation) {
  join();
  accept_all();
  w(MCR, INRQ | NART);
  ASSERT_EQ(r(MSR) & 1u, 1u);
  peer_sends("100#0102030405060708");
  board.run_for(20us);  // into the frame
  w(MCR, NART);
  const auto &traffic = can->bus()->traffic();
  ASSERT_TRUE(board.run_until([&] { return !traffic.empty(); }, 1ms, 100ns));
  const vboard::Picos end = traffic.back().end;
  EXPECT_EQ(r(MSR) & 1u, 1u) << "still in initialisation at the frame's end";
  // Unacknowledged: the error delimiter's 8 recessive bits end the frame,
  // 3 of intermission make 11.
  board.run_until([&] { return (r(MSR) & 1u) == 0; }, 1ms, 100ns);
  EXPECT_NEAR(static_cast<double>(board.now() - end), 3.0 * vboard::CanBus::kBitTime, 500'000.0)
      << "left 11 bits after the error flag";
  EXPECT_EQ(r(RF0R) & 3u, 0u) << "not received while joining";
  EXPECT_THAT(bus_lines(), ElementsAre("peer 100#0102030405060708 noack"));
}

TEST_F(CanModel, InitialisationRequestWaitsForTheFrameInProgress) {
  join();
  accept_all();
  peer_sends("100#0102030405060708");
  board.run_for(20us);
  w(MCR, INRQ | NART);
  EXPECT_EQ(r(MSR) & 1u, 0u) << "receiving: INAK waits";
  board.run_for(300us);
  EXPECT_EQ(r(MSR) & 1u, 1u);
  EXPECT_EQ(r(RF0R) & 3u, 1u) << "the frame completed first";
}

TEST_F(CanModel, TransmitStatusFlagsClearOnlyByWritingOneToRqcp) {
  join();
  queue(0, 0x123, 2);
  EXPECT_EQ(r(TSR) & (1u << 26), 0u) << "mailbox 0 pending";
  EXPECT_EQ(r(TI0R + 8), 0x44332211u);
  w(TDL0R, 0);
  EXPECT_EQ(r(TDL0R), 0x44332211u) << "written only while empty";
  board.run_for(1ms);
  EXPECT_THAT(bus_lines(), ElementsAre("board 123#1122"));
  EXPECT_EQ(r(TSR) & 0xFFu, 0x3u) << "RQCP0 and TXOK0";
  w(TSR, 0);
  w(TSR, 0x2);  // TXOK0 is not a clear bit
  EXPECT_EQ(r(TSR) & 0xFFu, 0x3u);
  w(TSR, 0x1);
  EXPECT_EQ(r(TSR) & 0xFFu, 0x0u) << "RQCP0 clears TXOK0 with it";
  EXPECT_EQ(r(TSR) >> 26 & 7u, 7u);
}

// Held in initialisation, mailboxes stay pending: CODE names the lowest
// priority one, LOW marks it, and they leave by identifier (or by request
// order with TXFP).
TEST_F(CanModel, TransmitPriorityByIdentifierOrRequestOrder) {
  for (const uint32_t txfp : {0u, 4u}) {
    SCOPED_TRACE(txfp != 0 ? "TXFP" : "by identifier");
    CanModel::join(NART | txfp);
    const size_t seen = bus_lines().size();
    w(MCR, INRQ | NART | txfp);
    queue(0, 0x300);
    queue(1, 0x100);
    queue(2, 0x200);
    const uint32_t tsr = r(TSR);
    EXPECT_EQ(tsr >> 26 & 7u, 0u);
    const uint32_t lowest = txfp != 0 ? 2u : 0u;
    EXPECT_EQ(tsr >> 24 & 3u, lowest) << "CODE";
    EXPECT_EQ(tsr >> 29, 1u << lowest) << "LOW";
    w(MCR, NART | txfp);
    board.run_for(1ms);
    const auto lines = bus_lines();
    const std::vector<std::string> sent(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    if (txfp != 0) {
      EXPECT_THAT(sent, ElementsAre("board 300#", "board 100#", "board 200#"));
    } else {
      EXPECT_THAT(sent, ElementsAre("board 100#", "board 200#", "board 300#"));
    }
    for (int n = 0; n < 3; ++n) {
      w(TSR, 1u << (8 * n));
    }
  }
}

TEST_F(CanModel, AbortOfAPendingMailbox) {
  join();
  w(MCR, INRQ | NART);
  queue(1, 0x222);
  w(TSR, 1u << 15);  // ABRQ1
  EXPECT_EQ(r(TSR) >> 8 & 0xFFu, 0x1u) << "RQCP1 without TXOK1";
  EXPECT_EQ(r(TSR) >> 26 & 7u, 7u);
  w(MCR, NART);
  board.run_for(1ms);
  EXPECT_THAT(bus_lines(), ::testing::IsEmpty());
}

// Three frames fill FIFO 0; a fourth overruns. FULL and FOVR clear only by
// writing 1; without RFLM the newest frame replaces the last one held.
TEST_F(CanModel, FifoOverrunWithAndWithoutLock) {
  for (const uint32_t rflm : {0u, RFLM}) {
    SCOPED_TRACE(rflm != 0 ? "locked" : "not locked");
    join(NART | rflm);
    accept_all();
    w(IER, 0x2);  // FMPIE0
    for (const char *f : {"101#01", "102#02", "103#03", "104#04"}) {
      peer_sends(f);
    }
    board.run_for(2ms);
    EXPECT_EQ(r(RF0R), 0x3u | 0x8u | 0x10u) << "FMP0 3, FULL0, FOVR0";
    EXPECT_TRUE(board.machine().irq_line(20));
    w(RF0R, 0);
    EXPECT_EQ(r(RF0R), 0x1Bu);
    w(RF0R, 0x8);
    EXPECT_EQ(r(RF0R), 0x13u) << "FULL0 cleared alone";
    w(RF0R, 0x10);
    EXPECT_EQ(r(RF0R), 0x03u);
    std::vector<uint32_t> ids;
    while ((r(RF0R) & 3u) != 0) {
      ids.push_back(r(RI0R) >> 21);
      EXPECT_EQ(r(RDL0R) & 0xFFu, r(RI0R) >> 21 & 0xFFu);
      w(RF0R, 0x20);  // RFOM0
    }
    EXPECT_THAT(ids, ElementsAre(0x101u, 0x102u, rflm != 0 ? 0x103u : 0x104u));
    EXPECT_FALSE(board.machine().irq_line(20));
    w(RF0R, 0x20);
    EXPECT_EQ(r(RF0R), 0u) << "release of an empty FIFO does nothing";
  }
}

// Acceptance filtering: which FIFO and filter match index a frame gets.
TEST_F(CanModel, FilterModesScalesAndMatchIndex) {
  struct Bank {
    unsigned number;
    bool list, scale32;
    unsigned fifo;
    uint32_t r1, r2;
  };
  struct Case {
    const char *name;
    std::vector<Bank> banks;
    const char *frame;
    int fifo;  // -1: rejected
    unsigned fmi;
  };
  const uint32_t std32_123 = 0x123u << 21;
  const uint32_t mask32_id = 0x7FFu << 21 | 0x6u;  // identifier, IDE and RTR
  const uint32_t ext32 = (0x1ABCDEFu << 3) | 0x4u;
  const auto s16 = [](uint32_t id) { return id << 5; };
  const Case cases[] = {
      {"32-bit mask hit", {{0, false, true, 0, std32_123, mask32_id}}, "123#01", 0, 0},
      {"32-bit mask: other id", {{0, false, true, 0, std32_123, mask32_id}}, "124#01", -1, 0},
      {"32-bit mask: remote", {{0, false, true, 0, std32_123, mask32_id}}, "123#R", -1, 0},
      {"32-bit mask ignores RTR", {{0, false, true, 0, std32_123, 0x7FFu << 21}}, "123#R", 0, 0},
      {"32-bit list second", {{0, true, true, 0, std32_123, ext32}}, "01ABCDEF#", 0, 1},
      {"32-bit list: extended vs standard", {{0, true, true, 0, ext32, std32_123}}, "0000001A#", -1, 0},
      {"16-bit mask second", {{0, false, false, 0, 0xFFE0u << 16 | s16(0x10), 0xFFE0u << 16 | s16(0x20)}}, "020#",
       0, 1},
      {"16-bit list fourth", {{0, true, false, 1, s16(1) | s16(2) << 16, s16(3) | s16(4) << 16}}, "004#", 1, 3},
      {"numbers count per FIFO over every bank, active or not",
       {{0, true, false, 0, 0, 0}, {1, false, true, 1, 0, 0}, {2, true, true, 0, std32_123, std32_123}},
       "123#", 0, 4},
      {"32-bit beats 16-bit", {{0, false, false, 1, 0, 0}, {1, false, true, 0, 0, 0}}, "555#", 0, 0},
      {"list beats mask", {{0, false, true, 1, 0, 0}, {1, true, true, 0, 0x555u << 21, 0}}, "555#", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    join();
    w(FMR, 1);
    uint32_t fm = 0, fs = 0, ffa = 0, fa = 0;
    for (const Bank &b : c.banks) {
      w(F0R1 + 8 * b.number, b.r1);
      w(F0R1 + 8 * b.number + 4, b.r2);
      fm |= (b.list ? 1u : 0u) << b.number;
      fs |= (b.scale32 ? 1u : 0u) << b.number;
      ffa |= b.fifo << b.number;
      fa |= (b.number == 0 && c.banks.size() == 3) ? 0u : 1u << b.number;  // the first of three stays inactive
    }
    w(FM1R, fm);
    w(FS1R, fs);
    w(FFA1R, ffa);
    w(FA1R, fa);
    w(FMR, 0);
    peer_sends(c.frame);
    board.run_for(1ms);
    const uint32_t fmp0 = r(RF0R) & 3u, fmp1 = r(RF1R) & 3u;
    if (c.fifo < 0) {
      EXPECT_EQ(fmp0 + fmp1, 0u);
    } else {
      EXPECT_EQ(c.fifo == 0 ? fmp0 : fmp1, 1u);
      EXPECT_EQ(c.fifo == 0 ? fmp1 : fmp0, 0u);
      EXPECT_EQ((r(c.fifo == 0 ? RDT0R : RDT1R) >> 8) & 0xFFu, c.fmi) << "FMI";
      w(c.fifo == 0 ? RF0R : RF1R, 0x20);
    }
    EXPECT_EQ(bus_lines().back().find(" noack"), std::string::npos) << "acknowledged whether accepted or not";
    w(FMR, 1);
    w(FA1R, 0);
    w(FMR, 0);
  }
}

TEST_F(CanModel, FilterSettingsAreLockedOutsideFilterInitialisation) {
  join();
  accept_all();
  w(FM1R, 1);
  w(FS1R, 0);
  w(FFA1R, 1);
  EXPECT_EQ(r(FM1R), 0u);
  EXPECT_EQ(r(FS1R), 1u);
  EXPECT_EQ(r(FFA1R), 0u);
  w(F0R1, 0x123u << 21);
  EXPECT_EQ(r(F0R1), 0u) << "active bank";
  w(FA1R, 0);
  w(F0R1, 0x123u << 21);
  EXPECT_EQ(r(F0R1), 0x123u << 21) << "inactive bank";
  w(FA1R, 1);
  w(FMR, 1);
  peer_sends("7FF#");
  board.run_for(1ms);
  EXPECT_EQ(r(RF0R) & 3u, 0u) << "nothing accepted during filter initialisation";
  EXPECT_THAT(bus_lines(), ElementsAre("peer 7FF#")) << "but acknowledged";
}

// Alone on the bus with retransmission on: every attempt misses its
// acknowledgement; TEC stops at 128 (error passive), as a passive node's
// acknowledgement errors do not count, so it never goes bus-off.
TEST_F(CanModel, UnacknowledgedRetriesStopAtErrorPassive) {
  can->bus()->peer().set_present(false);
  join(0);
  queue(0, 0x123, 0);
  board.run_for(20ms);
  const uint32_t esr = r(ESR);
  EXPECT_EQ(esr >> 16 & 0xFFu, 128u) << "TEC";
  EXPECT_EQ(esr & 7u, 3u) << "warning and passive, not bus-off";
  EXPECT_EQ(esr >> 4 & 7u, 3u) << "acknowledgement error";
  EXPECT_GT(bus_lines().size(), 30u);
  EXPECT_EQ(bus_lines().front(), "board 123# noack");
  EXPECT_EQ(r(TSR) >> 26 & 1u, 0u) << "still pending";
}

// At 400 kbit/s on a 500 kbit/s bus the peer flags every attempt: TEC
// climbs by 8 to bus-off. With ABOM clear only the software's
// initialisation request, then 128 x 11 recessive bits, bring it back.
TEST_F(CanModel, WrongBitRateLeadsToBusOffAndRecovery) {
  for (const uint32_t abom : {0u, ABOM}) {
    SCOPED_TRACE(abom != 0 ? "ABOM" : "on request");
    board.write32(0x40021010, 1u << 25);  // RCC reset of CAN1
    board.write32(0x40021010, 0);
    join(abom, kBtr400k);
    EXPECT_FALSE(can->rate_ok());
    queue(0, 0x123, 1);
    ASSERT_TRUE(board.run_until([&] { return (r(ESR) & 4u) != 0; }, 20ms, 1us)) << "bus-off";
    EXPECT_EQ(r(TSR) & 0xFu, 0x9u) << "the request ends: RQCP, TERR";
    EXPECT_EQ(r(ESR) >> 4 & 7u, 4u) << "bit error: recessive sent, dominant seen";
    if (abom == 0) {
      board.run_for(10ms);
      EXPECT_EQ(r(ESR) & 4u, 4u) << "stays off without a request";
      w(MCR, INRQ);
      w(BTR, kBtr500k);
      w(MCR, 0);
    }
    // 128 x 11 recessive bits of the node's own bit time (still 400 kbit/s
    // with ABOM), after the 11 that end initialisation when the software asked.
    const auto expected = abom != 0 ? 128 * 11 * 2500ns : (128 * 11 + 11) * kBit;
    const vboard::Picos from = board.now();
    ASSERT_TRUE(board.run_until([&] { return (r(ESR) & 4u) == 0; }, 10ms, 1us));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(vboard::to_duration(board.now() - from));
    EXPECT_GE(took, expected - 15us);
    EXPECT_LE(took, expected + 2us);
    EXPECT_EQ(r(ESR) & 0xFFFF0007u, 0u) << "counters back to 0";
  }
}

TEST_F(CanModel, ReceivingAtTheWrongRateCountsErrorsAndDestroysTheFrame) {
  join(NART, kBtr400k);
  accept_all();
  peer_sends("321#AABB");
  board.run_for(1ms);
  EXPECT_EQ(r(RF0R) & 3u, 0u);
  EXPECT_EQ(r(ESR) >> 24, 1u) << "REC";
  EXPECT_THAT(bus_lines(), ElementsAre("peer 321#AABB noack"));
}

// Both nodes start together: the lower identifier wins; with NART the
// loser's request ends with ALST, and it receives the winner's frame.
TEST_F(CanModel, ArbitrationLostEndsASingleShotRequest) {
  join();
  accept_all();
  peer_sends("100#AA");
  queue(0, 0x200, 0);
  board.run_for(1ms);
  EXPECT_THAT(bus_lines(), ElementsAre("peer 100#AA"));
  EXPECT_EQ(r(TSR) & 0xFu, 0x5u) << "RQCP and ALST";
  EXPECT_EQ(r(RF0R) & 3u, 1u);
  EXPECT_EQ(r(RI0R) >> 21, 0x100u);
}

TEST_F(CanModel, InterruptLines) {
  join();
  accept_all();
  w(IER, 0x1u | 0x2u | (1u << 11) | (1u << 15));  // TMEIE, FMPIE0, LECIE, ERRIE
  queue(0, 0x10, 0);
  board.run_for(1ms);
  EXPECT_TRUE(board.machine().irq_line(19)) << "RQCP0 with TMEIE";
  w(TSR, 1);
  EXPECT_FALSE(board.machine().irq_line(19));
  peer_sends("011#");
  board.run_for(1ms);
  EXPECT_TRUE(board.machine().irq_line(20));
  can->bus()->peer().set_present(false);
  queue(0, 0x12, 0);
  board.run_for(1ms);
  EXPECT_EQ(r(MSR) & 4u, 4u) << "ERRI";
  EXPECT_TRUE(board.machine().irq_line(22));
  w(MSR, 4);
  EXPECT_FALSE(board.machine().irq_line(22));
}

// SLAKI is raised on entering sleep only while SLKIE is set, and falls
// when the controller leaves sleep.
TEST_F(CanModel, SleepAcknowledgeInterruptFollowsSlkie) {
  constexpr uint32_t SLAKI = 1u << 4, SLAK = 2u, SLKIE = 1u << 17;
  join();
  w(MCR, NART | SLEEP);
  EXPECT_EQ(r(MSR) & (SLAK | SLAKI), SLAK) << "no SLAKI without SLKIE";
  w(MCR, NART);
  board.run_for(100us);
  ASSERT_EQ(r(MSR) & SLAK, 0u);
  w(IER, SLKIE);
  w(MCR, NART | SLEEP);
  EXPECT_EQ(r(MSR) & (SLAK | SLAKI), SLAK | SLAKI);
  EXPECT_TRUE(board.machine().irq_line(22)) << "status change interrupt";
  w(MCR, NART);
  board.run_for(100us);
  EXPECT_EQ(r(MSR) & (SLAK | SLAKI), 0u) << "cleared with SLAK";
  EXPECT_FALSE(board.machine().irq_line(22));
}

// A master reset puts MCR back, empties the FIFOs and sends the controller
// to sleep; bit timing, interrupt enables and filters stay.
TEST_F(CanModel, MasterResetKeepsWhatItDoesNotName) {
  constexpr uint32_t RESET = 1u << 15;
  join(NART, kBtr500k | (1u << 24));
  accept_all();
  w(IER, 0x2);
  peer_sends("101#01");
  board.run_for(1ms);
  ASSERT_EQ(r(RF0R) & 3u, 1u);
  w(MCR, RESET | NART);
  EXPECT_EQ(r(MCR), 0x00010002u);
  EXPECT_EQ(r(MSR) & 3u, 2u) << "asleep";
  EXPECT_EQ(r(RF0R) & 3u, 0u) << "FMP0 cleared";
  EXPECT_EQ(r(BTR), kBtr500k | (1u << 24));
  EXPECT_EQ(r(IER), 0x2u);
  EXPECT_EQ(r(FA1R), 1u);
  EXPECT_EQ(r(FS1R), 1u);
  EXPECT_EQ(r(FMR) & 1u, 0u) << "filters stay active";
}

// Loop-back mode: the controller receives its own frames and ignores
// CANRX, and the frames go out on CANTX, where the peer sees them.
TEST_F(CanModel, LoopBackFramesGoOutOnTheTransmitPin) {
  constexpr uint32_t LBKM = 1u << 30;
  join(NART, kBtr500k | LBKM);
  accept_all();
  queue(0, 0x321, 1);
  board.run_for(1ms);
  EXPECT_THAT(bus_lines(), ElementsAre("board 321#11")) << "acknowledged by the peer, which heard it";
  EXPECT_EQ(r(TSR) & 0x3u, 0x3u) << "RQCP0, TXOK0";
  ASSERT_EQ(r(RF0R) & 3u, 1u) << "received from its own CANTX";
  EXPECT_EQ(r(RI0R) >> 21, 0x321u);
  w(RF0R, 0x20);
  peer_sends("7FF#");
  board.run_for(1ms);
  EXPECT_EQ(r(RF0R) & 3u, 0u) << "CANRX is not listened to";
  EXPECT_THAT(bus_lines(), ElementsAre("board 321#11", "peer 7FF# noack"));
  can->bus()->peer().set_present(false);
  queue(0, 0x322, 0);
  board.run_for(1ms);
  EXPECT_EQ(r(TSR) & 0x3u, 0x3u) << "no acknowledgement needed";
  EXPECT_EQ(r(ESR), 0u);
}

TEST(CanFrames, CandumpNotation) {
  struct Case {
    const char *text;
    bool ok;
    const char *printed;  // as the timeline prints it
    unsigned bits;        // on the wire, without stuffing: 0 to skip
  };
  const Case cases[] = {
      {"123#0102030405060708", true, "123#0102030405060708", 0},
      {"321#aa.bb", true, "321#AABB", 0},
      {"12345678#11", true, "12345678#11", 0},
      {"123#", true, "123#", 0},
      {"123#R", true, "123#R", 0},
      {"123#R3", true, "123#R3", 0},
      {"123#R8_F", true, "123#R8_F", 0},
      {"123#1122334455667788_9", true, "123#1122334455667788_9", 0},
      {"800#", false, "", 0},
      {"20000000#", false, "", 0},
      {"12#01", false, "", 0},
      {"123#0", false, "", 0},
      {"123#001122334455667788", false, "", 0},
      {"123#R9", false, "", 0},
      {"123#01_9", false, "", 0},
      {"123#1122334455667788_8", false, "", 0},
      {"123", false, "", 0},
      {"xyz#", false, "", 0},
  };
  for (const Case &c : cases) {
    const auto f = vboard::parse_candump(c.text);
    EXPECT_EQ(f.has_value(), c.ok) << c.text;
    if (f && c.ok) {
      EXPECT_EQ(vboard::to_candump(*f), c.printed);
    }
  }
  // 1 + 11 + 3 + 4 + 64 + 15 + 10 bits, and at most one stuff bit in four.
  const auto f = *vboard::parse_candump("123#0102030405060708");
  EXPECT_GE(vboard::frame_bits(f), 108u);
  EXPECT_LE(vboard::frame_bits(f), 108u + 24u);
  EXPECT_GT(vboard::frame_bits(*vboard::parse_candump("000#0000000000000000")),
            vboard::frame_bits(*vboard::parse_candump("555#5555555555555555")))
      << "long runs of one level need stuff bits";
}

}  // namespace
}  // namespace bench_test
