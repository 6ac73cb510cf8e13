// kestrel's CAN port on the virtual bus: what the controller is left with
// after start-up, frames the board sends as the other node and a scope see
// them, and frames the peer sends as the firmware takes them.
#include <gmock/gmock.h>


#include "board_support.hpp"
#include "vboard_cli.hpp"
#include "vboard/models/bxcan.hpp"

namespace board_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

constexpr uint32_t kCan = 0x40006400, kMcr = kCan + 0x00, kMsr = kCan + 0x04, kTsr = kCan + 0x08,
                   kRf0r = kCan + 0x0C, kIer = kCan + 0x14, kEsr = kCan + 0x18, kBtr = kCan + 0x1C,
                   kFmr = kCan + 0x200, kFm1r = kCan + 0x204, kFs1r = kCan + 0x20C, kFfa1r = kCan + 0x214,
                   kFa1r = kCan + 0x21C, kF0r1 = kCan + 0x240, kF0r2 = kCan + 0x244;
constexpr uint32_t kIser0 = 0xE000E100, kIcer0 = 0xE000E180, kIpr20 = 0xE000E414;
constexpr uint32_t kAfioMapr = 0x40010004, kGpiobCrh = 0x40010C04, kGpiobOdr = 0x40010C0C;
constexpr uint32_t kRccApb2enr = 0x40021018, kRccApb1enr = 0x4002101C;
constexpr int kRx0Irq = 20;

class CanPort : public ::testing::Test {
 protected:
  CanPort()
      : board(KESTREL_ELF, BoardKind::kestrel, quiet()),
        can(*board.machine().find_model<vboard::BxCan>()),
        peer(can.bus()->peer()) {}

  void SetUp() override {
    boot(board);
    // The start-up line, read before counting what follows.
    ASSERT_TRUE(board.run_until_rtt("Init finished", 10ms));
  }

  std::vector<std::string> bus_lines() { return board.timeline().payloads("can"); }

  std::vector<std::string> rtt_after(size_t seen) {
    board.poll_probe(true);
    const auto lines = board.rtt_lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end()};
  }

  vboard::CallResult send(uint32_t id, std::vector<uint8_t> data, uint32_t len) {
    const uint32_t buf = data.empty() ? 0x60000000u : board.place(data);  // nothing there: a read would fault
    return board.call("Can_Send_Msg", {id, buf, len});
  }

  // The peer's frame, waiting in FIFO 0 for the poll (the interrupt held off).
  void frame_waits(const std::string &frame) {
    board.write32(kIcer0, 1u << kRx0Irq);
    ASSERT_TRUE(peer.send(*vboard::parse_candump(frame)));
    ASSERT_TRUE(board.run_until([&] { return (board.read32(kRf0r) & 3u) != 0; }, 5ms)) << frame;
  }

  Board board;
  vboard::BxCan &can;
  vboard::CanPeer &peer;
};

TEST_F(CanPort, StartUpLeavesTheControllerOnTheBusAt500kbitWithEveryFrameToFifo0) {
  EXPECT_EQ(board.read32(kMcr), 0x00010010u) << "NART; out of sleep and initialisation";
  EXPECT_EQ(board.read32(kMsr) & 3u, 0u) << "INAK and SLAK clear";
  EXPECT_EQ(board.read32(kBtr), 0x00780003u) << "prescaler 4, 1 + 9 + 8 quanta, SJW 1";
  EXPECT_DOUBLE_EQ(can.bit_rate(), 500'000.0);
  EXPECT_EQ(can.mode(), vboard::BxCan::Mode::normal);
  EXPECT_EQ(board.read32(kIer), 0x2u) << "FMP0 only";
  EXPECT_EQ(board.read32(kFmr) & 1u, 0u) << "filters active";
  EXPECT_EQ(board.read32(kFa1r), 1u);
  EXPECT_EQ(board.read32(kFs1r) & 1u, 1u) << "32-bit";
  EXPECT_EQ(board.read32(kFm1r) & 1u, 0u) << "mask mode";
  EXPECT_EQ(board.read32(kFfa1r) & 1u, 0u) << "FIFO 0";
  EXPECT_EQ(board.read32(kF0r1), 0u);
  EXPECT_EQ(board.read32(kF0r2), 0u);
  EXPECT_EQ(board.read32(kIser0) & (1u << kRx0Irq), 1u << kRx0Irq);
  EXPECT_EQ(board.read8(kIpr20), 0x10u) << "pre-emption priority 1";
  EXPECT_EQ(board.read32(kRccApb1enr) & (1u << 25), 1u << 25);
  EXPECT_EQ(board.read32(kRccApb2enr) & 0x9u, 0x9u) << "AFIO and GPIOB";
  EXPECT_EQ(board.read32(kAfioMapr) & (3u << 13), 2u << 13) << "CAN on PB8/PB9";
  const uint32_t crh = board.read32(kGpiobCrh);
  EXPECT_EQ((crh >> 4) & 0xFu, 0xBu) << "PB9 TX: alternate function push-pull, 50 MHz";
  EXPECT_EQ(crh & 0xFu, 0x8u) << "PB8 RX: input with pull";
  EXPECT_EQ(board.read32(kGpiobOdr) & (1u << 8), 1u << 8) << "pull-up";
  EXPECT_THAT(bus_lines(), ::testing::IsEmpty()) << "start-up sends nothing";
}

TEST_F(CanPort, FrameAcknowledgedByThePeerReturnsZero) {
  const auto r = send(0x123, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, 0u);
  EXPECT_THAT(bus_lines(), ElementsAre("board 123#0102030405060708"));
  EXPECT_EQ(board.read32(kTsr) & 0x3u, 0x3u) << "mailbox 0: RQCP and TXOK";
  board.run_for(5ms);
  EXPECT_EQ(bus_lines().size(), 1u) << "sent once";
}

// DataLen above 8 sends 8 bytes; 0 sends an empty frame without reading the
// buffer (the test hands it an address where a read would fault).
TEST_F(CanPort, LengthIsCappedAtEightAndZeroReadsNothing) {
  struct Case {
    uint32_t len;
    std::vector<uint8_t> data;
    const char *on_bus;
  };
  const Case cases[] = {
      {12, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}, "board 7FF#1122334455667788"},
      {0, {}, "board 7FF#"},
      {3, {0xA0, 0xB0, 0xC0, 0xD0}, "board 7FF#A0B0C0"},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    const auto r = send(0x7FF, c.data, c.len);
    ASSERT_TRUE(r.ok()) << "DataLen " << c.len << ": " << r.error;
    EXPECT_EQ(r.value, 0u) << "DataLen " << c.len;
    expected.push_back(c.on_bus);
  }
  EXPECT_THAT(bus_lines(), ElementsAreArray(expected));
  ASSERT_FALSE(board.halted()) << describe(*board.fault());
}

TEST_F(CanPort, AloneOnTheBusTheSingleAttemptFails) {
  peer.set_present(false);
  const auto r = send(0x123, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, 1u);
  board.run_for(10ms);
  EXPECT_THAT(bus_lines(), ElementsAre("board 123#0102030405060708 noack")) << "one attempt, no retransmission";
  const uint32_t tsr = board.read32(kTsr);
  EXPECT_EQ(tsr & 0xFu, 0x9u) << "RQCP and TERR, TXOK clear";
  EXPECT_EQ(tsr & (1u << 26), 1u << 26) << "mailbox 0 empty again";
  EXPECT_EQ((board.read32(kEsr) >> 4) & 7u, 3u) << "acknowledgement error";
  EXPECT_EQ(board.read32(kEsr) >> 16 & 0xFFu, 8u) << "TEC";
}

// With the controller held in initialisation mode (a debugger's write to
// MCR) nothing leaves: each send gives up after its status reads with the
// frame still queued, and once all three mailboxes hold one, a send returns
// at once. Released, the queued frames go out by identifier.
TEST_F(CanPort, AllMailboxesBusyReturnsOneAtOnce) {
  board.write32(kMcr, board.read32(kMcr) | 1u);
  ASSERT_TRUE(board.run_until([&] { return (board.read32(kMsr) & 1u) != 0; }, 1ms)) << "INAK";
  uint64_t first_call = 0;
  for (const uint32_t id : {0x300u, 0x100u, 0x200u}) {
    const uint64_t before = board.cycles();
    const auto r = send(id, {static_cast<uint8_t>(id >> 8)}, 1);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, 1u) << "no outcome within 4095 status reads";
    first_call = first_call != 0 ? first_call : board.cycles() - before;
  }
  EXPECT_EQ(board.read32(kTsr) >> 26 & 7u, 0u) << "no mailbox empty";
  const uint64_t before = board.cycles();
  const auto r = send(0x050, {5}, 1);
  const uint64_t fourth = board.cycles() - before;
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, 1u);
  EXPECT_LT(fourth * 20, first_call) << "no status polling: " << fourth << " vs " << first_call << " cycles";
  EXPECT_THAT(bus_lines(), ::testing::IsEmpty());

  board.write32(kMcr, board.read32(kMcr) & ~1u);
  board.run_for(2ms);
  EXPECT_THAT(bus_lines(), ElementsAre("board 100#01", "board 200#02", "board 300#03"));
  EXPECT_EQ(board.read32(kTsr) >> 26 & 7u, 7u);
}

TEST_F(CanPort, EmptyFifoReturnsZeroAndWritesNothing) {
  board.write32(kIcer0, 1u << kRx0Irq);
  const uint32_t id = board.place(std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE});
  const uint32_t buf = board.place(std::vector<uint8_t>(8, 0xEE));
  const auto r = board.call("Can_Receive_Msg", {id, buf});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(board.read32(id), 0xDEADBEEFu);
  EXPECT_EQ(board.read_bytes(buf, 8), std::vector<uint8_t>(8, 0xEE));
}

// Can_Receive_Msg with the receive interrupt held off. The buffer is 12
// bytes so that a copy past the 8-byte data field would show.
TEST_F(CanPort, PollTakesTheOldestFrame) {
  struct Case {
    const char *frame;
    uint32_t result;
    uint32_t id;
    std::vector<uint8_t> bytes;  // the 12 bytes after the call
  };
  const uint8_t E = 0xEE;
  const Case cases[] = {
      {"321#AABB", 2, 0x321, {0xAA, 0xBB, E, E, E, E, E, E, E, E, E, E}},
      {"123#", 0, 0x123, {E, E, E, E, E, E, E, E, E, E, E, E}},  // taken all the same, as for an empty FIFO
      {"12345678#11", 1, 0, {0x11, E, E, E, E, E, E, E, E, E, E, E}},  // extended: no standard identifier
      {"7FF#0102030405060708_C", 8, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8, E, E, E, E}},
      {"000#0102030405060708_F", 8, 0, {1, 2, 3, 4, 5, 6, 7, 8, E, E, E, E}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frame);
    ASSERT_NO_FATAL_FAILURE(frame_waits(c.frame));
    const uint32_t id = board.place(std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE});
    const uint32_t buf = board.place(std::vector<uint8_t>(12, E));
    const auto r = board.call("Can_Receive_Msg", {id, buf});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, c.result);
    EXPECT_EQ(board.read32(id), c.id);
    EXPECT_EQ(board.read_bytes(buf, 12), c.bytes);
    EXPECT_EQ(board.read32(kRf0r) & 3u, 0u) << "released";
  }
}

TEST_F(CanPort, RemoteFrameIsTakenLikeADataFrameOfItsLength) {
  ASSERT_NO_FATAL_FAILURE(frame_waits("456#R3"));
  const uint32_t id = board.place(std::vector<uint8_t>(4, 0));
  const uint32_t buf = board.place(std::vector<uint8_t>(12, 0xEE));
  const auto r = board.call("Can_Receive_Msg", {id, buf});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, 3u);
  EXPECT_EQ(board.read32(id), 0x456u);
  const auto bytes = board.read_bytes(buf, 12);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3, bytes.end()), std::vector<uint8_t>(9, 0xEE));
  EXPECT_THAT(bus_lines(), ElementsAre("peer 456#R3"));
}

// The demo's 50 ms poll finds a frame only while the interrupt is held off.
TEST_F(CanPort, DemoPollTracesAFrameTheInterruptLeftWaiting) {
  ASSERT_NO_FATAL_FAILURE(frame_waits("321#AABB"));
  const size_t seen = board.rtt_lines().size();
  board.run_for(60ms);
  EXPECT_THAT(rtt_after(seen), ElementsAre("Can_Receive_Msg,Return 2", "Can_ID:321", "AA BB "));
}

// With the interrupt armed as start-up leaves it, the handler takes each
// frame at once and traces it; the poll never sees one.
TEST_F(CanPort, ReceiveInterruptTracesEveryFrame) {
  struct Case {
    const char *frame;
    const char *id_line;
    const char *dump;  // regex
  };
  const Case cases[] = {
      {"321#AABB", "Can Recv! ID:321", "AA BB "},
      {"12345678#11", "Can Recv! ID:0", "11 "},
      {"123#", "Can Recv! ID:123", ""},
      {"7FF#R2", "Can Recv! ID:7FF", "([0-9A-F]{2} ){2}"},
      {"001#0102030405060708_9", "Can Recv! ID:1", "01 02 03 04 05 06 07 08 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frame);
    const size_t seen = board.rtt_lines().size();
    ASSERT_TRUE(peer.send(*vboard::parse_candump(c.frame)));
    board.run_for(2ms);
    EXPECT_THAT(rtt_after(seen), ElementsAre(c.id_line, MatchesRegex(c.dump)));
    EXPECT_EQ(board.read32(kRf0r) & 3u, 0u);
  }
  EXPECT_TRUE(board.timeline().payloads("can").size() == std::size(cases));
}

TEST_F(CanPort, BackToBackFramesAreEachTracedInOrder) {
  const size_t seen = board.rtt_lines().size();
  for (const char *f : {"101#01", "102#02", "103#03", "104#04"}) {
    ASSERT_TRUE(peer.send(*vboard::parse_candump(f)));
  }
  board.run_for(3ms);
  EXPECT_THAT(bus_lines(), ElementsAre("peer 101#01", "peer 102#02", "peer 103#03", "peer 104#04"));
  EXPECT_THAT(rtt_after(seen), ElementsAre("Can Recv! ID:101", "01 ", "Can Recv! ID:102", "02 ", "Can Recv! ID:103",
                                           "03 ", "Can Recv! ID:104", "04 "));
}

// The C8 has the controller but the wagtail board no transceiver: CANRX
// idles recessive, so the controller joins after 11 bit times, and each
// attempt fails at its first bit. Its firmware never touches CAN; a
// debugger's writes do here.
TEST(WagtailCan, ControllerWithoutTransceiver) {
  Board board(WAGTAIL_ELF, BoardKind::wagtail, quiet());
  boot(board);
  auto *can = board.machine().find_model<vboard::BxCan>();
  ASSERT_NE(can, nullptr);
  EXPECT_EQ(can->bus(), nullptr);
  EXPECT_EQ(board.read32(kMcr), 0u) << "clock off: reads as zero";
  board.write32(kRccApb1enr, board.read32(kRccApb1enr) | 1u << 25);
  EXPECT_EQ(board.read32(kMsr), 0x00000C02u) << "asleep";
  board.write32(kMcr, 0x11);  // INRQ, NART
  board.write32(kBtr, 0x00780003);
  board.write32(kMcr, 0x10);
  board.run_for(23us);
  EXPECT_EQ(board.read32(kMsr) & 3u, 0u) << "joined";
  board.write32(kCan + 0x184, 0);
  board.write32(kCan + 0x180, 0x123u << 21 | 1u);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(kTsr) & 0xFu, 0x9u) << "RQCP and TERR";
  EXPECT_EQ(board.read32(kEsr), 0x00080050u) << "TEC 8, bit error: dominant sent, recessive seen";
  EXPECT_TRUE(board.timeline().on("can").empty());
  ASSERT_FALSE(board.halted()) << describe(*board.fault());
}

// The command line: the peer's frame on the can channel and kestrel's
// trace of it; malformed values are usage errors.
vboard_cli::Output run_cli(const std::string &args) { return vboard_cli::run("run " + args); }

TEST(CanCli, PeerFrameAndItsTraceOnTheTimeline) {
  const vboard_cli::Output out =
      run_cli(std::string(KESTREL_ELF) + " --board kestrel --for 0.3 --can 200=321#AABB --can 250=12345678#R");
  ASSERT_EQ(out.status, 0);
  std::vector<std::string> can_and_rtt;
  for (const std::string &l : out.lines) {
    if (l.find(" can ") != std::string::npos || l.find(" rtt ") != std::string::npos) {
      can_and_rtt.push_back(l.substr(l.find(' ') + 1));
    }
  }
  EXPECT_THAT(can_and_rtt,
              ElementsAre("rtt \"Init finished,go to while loop \"", "can peer 321#AABB", "rtt \"Can Recv! ID:321\"",
                          "rtt \"AA BB \"", "can peer 12345678#R", "rtt \"Can Recv! ID:0\"", "rtt \"\""));
  EXPECT_THAT(out.lines, ::testing::Contains(MatchesRegex("200\\.[0-9]{3} can peer 321#AABB")));
}

TEST(CanCli, MalformedFramesAndTimesAreUsageErrors) {
  const std::string kestrel = std::string(KESTREL_ELF) + " --board kestrel --for 0.001 ";
  for (const char *arg :
       {"--can 5=1234#AA", "--can 5=800#AA", "--can 5=123#AABBCCDDEEFF001122", "--can 5=123#A", "--can 5=123",
        "--can x=123#AA", "--can =123#AA", "--can 5", "--can 5=123#R9", "--can 5=123#0102_9", "--can -5=123#",
        "--can 5=123#0102030405060708_7", "--no-can-peer --can 5=123#01"}) {
    EXPECT_EQ(run_cli(kestrel + arg).status, 2) << arg;
  }
  EXPECT_EQ(run_cli(std::string(WAGTAIL_ELF) + " --board wagtail --for 0.001 --can 5=123#01").status, 2)
      << "no transceiver on wagtail";
  EXPECT_EQ(run_cli(std::string(WAGTAIL_ELF) + " --board wagtail --for 0.001 --no-can-peer").status, 2)
      << "no peer to remove on wagtail";
}

}  // namespace
}  // namespace board_test
