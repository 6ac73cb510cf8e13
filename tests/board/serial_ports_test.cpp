// Serial ports 1..3 on both images, seen from the wires: frames sent to the
// board's RX pins at 115200 8N1 by the bench's serial adapters, and the
// bursts the board sends back, each ended by an idle line.
#include <gmock/gmock.h>



#include "board_support.hpp"
#include "vboard_cli.hpp"
#include "vboard/models/usart.hpp"

namespace board_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vboard::Picos;

constexpr Picos kChar = 86'805'555;  // one 8N1 character at 115200 baud
constexpr uint32_t kDma1 = 0x40020000, kRccApb1enr = 0x4002101C;
constexpr uint32_t ccr(unsigned ch) { return kDma1 + 0x08 + 20 * (ch - 1); }
constexpr uint32_t cndtr(unsigned ch) { return ccr(ch) + 4; }
constexpr uint32_t cmar(unsigned ch) { return ccr(ch) + 12; }
constexpr uint32_t kIspr1 = 0xE000E204, kIabr1 = 0xE000E304;
constexpr int kUsart3Irq = 39;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  }
  return s;
}

class SerialPorts : public ::testing::TestWithParam<BoardKind> {
 protected:
  SerialPorts() : board(elf(GetParam()), GetParam(), quiet()) {}
  // Booted, the start-up trace read and (wagtail) its line sent.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(boot(board));
    board.run_for(3ms);
    board.poll_probe();
  }

  bool kestrel() const { return GetParam() == BoardKind::kestrel; }
  vboard::Usart &port(unsigned n) { return vboard::usart(board.machine(), n); }

  // The adapter on port `n` starts sending `bytes` `after` from now.
  Picos send(unsigned n, std::string_view bytes, vboard::Duration after = 0ms) {
    const Picos at = board.now() + vboard::to_picos(after);
    port(n).peer_send(at, bytes);
    return at;
  }

  // Bursts seen on a port's TX wire, as the timeline shows them.
  std::vector<std::string> bursts(unsigned n) const {
    std::vector<std::string> out;
    for (const auto &o : board.timeline().on("uart" + std::to_string(n))) {
      out.push_back(o.data);
    }
    return out;
  }

  void run_until_bursts(unsigned n, size_t count, vboard::Duration timeout) {
    const auto r = board.run_until([&] { return bursts(n).size() >= count; }, timeout, 100us);
    ASSERT_TRUE(r.ok()) << "uart" << n << ": " << bursts(n).size() << " bursts; "
                        << (board.halted() ? describe(*board.fault()) : "");
  }


  // Calls a port's send function with `bytes` placed in target RAM.
  uint32_t call_send(const char *fn, std::string_view bytes, uint32_t len) {
    const uint32_t buf = board.place(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    const auto r = board.call(fn, {buf, len});
    EXPECT_TRUE(r.ok()) << fn << ": " << r.error;
    return r.value;
  }

  Board board;
};

// ---------------------------------------------------------------- port 2 echo

TEST_P(SerialPorts, Port2EchoesAFrameAfterTheLineFallsIdle) {
  const Picos start = send(2, "hello", 1ms);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(2, 1, 20ms));
  EXPECT_THAT(bursts(2), ElementsAre("hello"));
  const auto &echo = port(2).bursts().at(0);
  const Picos frame_end = start + 5 * kChar;
  EXPECT_GE(echo.start, frame_end + kChar) << "sent once the idle line ended the frame";
  EXPECT_LT(echo.start, frame_end + 2 * kChar) << "and at once";
  EXPECT_EQ(board.read32(cndtr(6)), 200u) << "reception re-armed for a whole buffer";
  EXPECT_TRUE(bursts(1).empty() || !kestrel()) << "nothing on port 1";
}

TEST_P(SerialPorts, FrameOfExactly200BytesComesBackWhole) {
  const std::string frame = pattern(200, 1);
  send(2, frame, 1ms);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(2, 1, 60ms));
  ASSERT_THAT(bursts(2), ElementsAre(frame));
}

// The receive channel stops after 200 bytes; the rest of the burst overruns
// and is lost, and the next frame lands at the start of the buffer again.
TEST_P(SerialPorts, LongBurstGivesOne200ByteFrameAndTheNextStartsAtTheBuffer) {
  const std::string burst = pattern(250, 3);
  send(2, burst, 1ms);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(2, 1, 60ms));
  EXPECT_EQ(bursts(2).at(0), burst.substr(0, 200));

  board.run_for(5ms);
  send(2, "xyz");
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(2, 2, 20ms));
  EXPECT_EQ(bursts(2).at(1), "xyz");
  const auto buffer = board.read_bytes(board.read32(cmar(6)), 200);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "xyz" + burst.substr(3, 1))
      << "the new frame over the start of the old one";
  EXPECT_EQ(bursts(2).size(), 2u);
}

// A frame whose idle event comes while the echo of the previous one is
// still being sent is refused by the busy port; the one after is echoed.
TEST_P(SerialPorts, FrameEndingWhileTheEchoIsSendingIsNotEchoed) {
  const std::string first = pattern(100, 5);  // its echo keeps the port busy about 8.7 ms
  const Picos t0 = send(2, first, 1ms);
  const Picos first_end = t0 + 100 * kChar;
  port(2).peer_send(first_end + vboard::to_picos(2ms), "BB");
  port(2).peer_send(first_end + vboard::to_picos(20ms), "CCC");
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(2, 2, 40ms));
  board.run_for(2ms);
  EXPECT_THAT(bursts(2), ElementsAre(first, "CCC"));
}

// ---------------------------------------------------------------- port 1

TEST_P(SerialPorts, Port1FrameIsTracedAndEchoedOnKestrelForwardedToPort2OnWagtail) {
  if (!kestrel()) {
    send(1, "hello", 1ms);
    ASSERT_NO_FATAL_FAILURE(run_until_bursts(2, 1, 20ms));
    EXPECT_THAT(bursts(2), ElementsAre("hello"));
    for (const auto &b : bursts(1)) {
      EXPECT_THAT(b, ::testing::Not(HasSubstr("hello"))) << "forwarded, not echoed";
    }
    return;
  }
  const size_t seen = board.rtt_lines().size();
  send(1, "hello", 1ms);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(1, 1, 20ms));
  board.poll_probe();
  EXPECT_THAT(rtt_lines_from(board, seen), ElementsAre("uart1Recv len = 5,data:hello"));
  EXPECT_THAT(bursts(1), ElementsAre("hello"));

  // A shorter frame shows only its own bytes, not the rest of the buffer.
  send(1, "abc", 1ms);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(1, 2, 20ms));
  board.poll_probe();
  EXPECT_THAT(rtt_lines_from(board, seen + 1), ElementsAre("uart1Recv len = 3,data:abc"));
  EXPECT_EQ(bursts(1).at(1), "abc");

  // The text stops at a zero byte; the echo carries the whole frame.
  send(1, std::string("ab\0cd", 5), 1ms);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(1, 3, 20ms));
  board.poll_probe();
  EXPECT_THAT(rtt_lines_from(board, seen + 2), ElementsAre("uart1Recv len = 5,data:ab"));
  EXPECT_EQ(bursts(1).at(2), std::string("ab\0cd", 5));
}

// Port 1 on both images: idle 10 ms after start-up (wagtail's start-up
// line has gone out and no LED changes before 200 ms).
TEST_P(SerialPorts, Usart1SendTakesAtMost200BytesAndRefusesWhileBusy) {
  board.run_for(10ms);
  const size_t before = bursts(1).size();
  const std::string data = pattern(300, 9);
  EXPECT_EQ(call_send("Usart1Send", data, 300), 200u);
  EXPECT_EQ(call_send("Usart1Send", "late", 4), 0u) << "the first send is still in flight";
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(1, before + 1, 40ms));
  EXPECT_EQ(bursts(1).at(before), data.substr(0, 200));
  EXPECT_EQ(call_send("Usart1Send", "again", 5), 5u) << "free again after the send completed";
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(1, before + 2, 10ms));
  EXPECT_EQ(bursts(1).at(before + 1), "again");
}

TEST_P(SerialPorts, ZeroLengthSendReturnsZeroAndLeavesThePortUsable) {
  board.run_for(10ms);
  const size_t before = bursts(1).size();
  EXPECT_EQ(call_send("Usart1Send", "zero", 0), 0u);
  board.run_for(2ms);
  EXPECT_EQ(bursts(1).size(), before) << "nothing sent";
  EXPECT_EQ(call_send("Usart1Send", "after", 5), 5u);
  ASSERT_NO_FATAL_FAILURE(run_until_bursts(1, before + 1, 10ms));
  EXPECT_EQ(bursts(1).at(before), "after");
}

// ---------------------------------------------------------------- port 3

TEST_P(SerialPorts, Port3StaysSilent) {
  const size_t rtt = board.rtt_lines().size();
  const size_t uart1 = bursts(1).size();
  send(3, "port three", 1ms);
  board.run_for(10ms);
  EXPECT_TRUE(bursts(3).empty());
  EXPECT_TRUE(bursts(2).empty());
  EXPECT_EQ(bursts(1).size(), uart1) << "no uart3Recv trace";
  board.poll_probe();
  EXPECT_EQ(board.rtt_lines().size(), rtt);
  EXPECT_EQ(board.read32(kRccApb1enr) & (1u << 18), 0u) << "USART3 never clocked";
  EXPECT_FALSE(board.machine().irq_line(kUsart3Irq));
  EXPECT_EQ(board.read32(kIspr1) & (1u << (kUsart3Irq - 32)), 0u);
  EXPECT_EQ(board.read32(kIabr1) & (1u << (kUsart3Irq - 32)), 0u);
  EXPECT_FALSE(board.halted());
}

INSTANTIATE_TEST_SUITE_P(Boards, SerialPorts, ::testing::Values(BoardKind::kestrel, BoardKind::wagtail), board_name);

// ---------------------------------------------------------------- wagtail trace

// Each line offered to port 1 during start-up, with the time it was offered
// and whether the port was free then (its send channel is off exactly while
// no send is in flight: the completion turns it off before freeing the port).
struct Offer {
  Picos at;
  std::string text;
  bool port_free;
};

TEST(WagtailTrace, StartUpLinesFollowTheDropRule) {
  Board board(WAGTAIL_ELF, BoardKind::wagtail, quiet());
  std::vector<Offer> offers;
  while (offers.empty() || offers.back().text != "SoftTimerInit\r\n") {
    ASSERT_LT(offers.size(), 8u);
    const auto r = board.run_until_reached("Usart1Send", 50ms);
    ASSERT_EQ(r.status, vboard::RunResult::Status::condition) << offers.size() << " lines offered";
    const auto text = board.read_bytes(board.reg(vboard::Reg::r0), board.reg(vboard::Reg::r1) & 0xFFFFu);
    offers.push_back({board.now(), std::string(text.begin(), text.end()), (board.read32(ccr(4)) & 1u) == 0});
    board.run_for(1us);  // off the entry, so that the next stop is the next call
  }
  board.run_for(5ms);

  std::vector<std::string> offered;
  for (const Offer &o : offers) {
    offered.push_back(o.text);
  }
  ASSERT_THAT(offered, ElementsAre("Led1TurnOff\r\n", "Led1TurnOn\r\n", "Led2TurnOff\r\n", "Led2TurnOn\r\n",
                                   "SoftTimerInit\r\n"));
  EXPECT_TRUE(offers[0].port_free);

  // What went out is exactly the lines offered to a free port, in order,
  // the first byte on the wire being the first line's.
  std::string expected;
  for (const Offer &o : offers) {
    expected += o.port_free ? o.text : "";
  }
  const auto &sent = vboard::usart(board.machine(), 1).sent();
  std::string wire;
  for (const auto &b : sent) {
    wire.push_back(static_cast<char>(b.value));
  }
  EXPECT_EQ(wire, expected);
  ASSERT_FALSE(board.timeline().on("uart1").empty());
  EXPECT_EQ(board.timeline().on("uart1").front().data.substr(0, 13), "Led1TurnOff\r\n");

  // And the timing of the bytes agrees: a line starts after it was offered;
  // a dropped line was offered before the last sent line had left the
  // channel, a sent one only after its last byte but one had started.
  size_t next = 0;
  const vboard::SerialByte *last_first = nullptr;
  const vboard::SerialByte *last_end = nullptr;
  const vboard::SerialByte *last_second_last = nullptr;
  for (const Offer &o : offers) {
    SCOPED_TRACE(o.text);
    if (!o.port_free) {
      ASSERT_NE(last_end, nullptr);
      EXPECT_LT(o.at, last_end->end);
      continue;
    }
    ASSERT_LE(next + o.text.size(), sent.size());
    if (last_second_last != nullptr) {
      EXPECT_GT(o.at, last_second_last->start);
    }
    last_first = &sent[next];
    EXPECT_GE(last_first->start, o.at);
    next += o.text.size();
    last_end = &sent[next - 1];
    last_second_last = &sent[next - 2];
  }
}

// A trace longer than the port sends: exactly its first 200 characters go
// out, in one burst.
TEST(WagtailTrace, A300CharacterTraceSendsItsFirst200Bytes) {
  Board board(WAGTAIL_ELF, BoardKind::wagtail, quiet());
  ASSERT_NO_FATAL_FAILURE(boot(board));
  board.run_for(10ms);  // the start-up lines are out
  const size_t before = board.timeline().on("uart1").size();
  std::string text(300, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('!' + i % 90);
  }
  ASSERT_TRUE(board.call("UartPrintf", {board.place("%s"), board.place(text)}).ok());
  board.run_for(40ms);
  const auto uart1 = board.timeline().on("uart1");
  ASSERT_EQ(uart1.size(), before + 1);
  EXPECT_EQ(uart1.back().data, text.substr(0, 200));
}

// ---------------------------------------------------------------- command line

vboard_cli::Output run_cli(const std::string &args) { return vboard_cli::run("run " + args); }

TEST(UartCli, InjectedFrameIsEchoedOnTheTimeline) {
  const vboard_cli::Output r = run_cli(std::string(KESTREL_ELF) +
                           " --board kestrel --for 0.15 --uart 2@100=68656c6c6f --uart 2@120=4142");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n10[0-9]\\.[0-9]{3} uart2 \"hello\"\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n12[0-9]\\.[0-9]{3} uart2 \"AB\"\n"));
}

TEST(UartCli, MalformedValuesAreRefusedBeforeRunning) {
  for (const char *value : {"4@100=41", "2@-5=41", "2@100=414", "2@100=zz", "2@abc=41", "2100=41"}) {
    const vboard_cli::Output r = run_cli(std::string(WAGTAIL_ELF) + " --board wagtail --for 0.01 --uart " + value);
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_THAT(r.err, HasSubstr("--uart")) << value;
    EXPECT_EQ(r.out, "") << value;
  }
}

}  // namespace
}  // namespace board_test
