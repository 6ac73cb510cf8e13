// USART and DMA1 models driven straight through their registers: the flag
// clearing sequences, overrun, line timing, the TX pin, the interrupt line,
// and DMA1's load-while-disabled, flag-clear, priority and error rules.
#include <gmock/gmock.h>

#include "bench_support.hpp"
#include "vboard/models/dma.hpp"
#include "vboard/models/usart.hpp"
#include "options.hpp"

namespace bench_test {
namespace {

using vboard::Access;

constexpr uint32_t kAhbenr = 0x40021014, kApb2enr = 0x40021018;
constexpr uint32_t kGpioA = 0x40010800, kCrh = 0x04;
constexpr uint32_t kUsart1 = 0x40013800, kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr3 = 0x14;
constexpr uint32_t kDma = 0x40020000, kIsr = kDma + 0x00, kIfcr = kDma + 0x04;
constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kOre = 1u << 3, kIdle = 1u << 4, kRxne = 1u << 5, kTc = 1u << 6,
                   kTxe = 1u << 7;
constexpr uint32_t kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4, kRxneie = 1u << 5, kTcie = 1u << 6,
                   kTxeie = 1u << 7, kPce = 1u << 10, kUe = 1u << 13;
constexpr uint32_t kEie = 1u << 0, kDmar = 1u << 6, kDmat = 1u << 7;
constexpr int kUsart1Irq = 37;
constexpr uint32_t kBrr115200 = 0x271;  // at 72 MHz
constexpr vboard::Picos kFramePs = 86'805'555;  // 10 bits at 115200

constexpr uint32_t ccr(unsigned ch) { return kDma + 0x08 + 20 * (ch - 1); }
constexpr uint32_t cndtr(unsigned ch) { return ccr(ch) + 4; }
constexpr uint32_t cpar(unsigned ch) { return ccr(ch) + 8; }
constexpr uint32_t cmar(unsigned ch) { return ccr(ch) + 12; }
constexpr uint32_t kEn = 1u << 0, kTcieDma = 1u << 1, kHtie = 1u << 2, kTeie = 1u << 3, kDir = 1u << 4,
                   kCirc = 1u << 5, kMinc = 1u << 7, kPinc = 1u << 6, kM2m = 1u << 14;
constexpr uint32_t flags_of(unsigned ch, uint32_t f) { return f << (4 * (ch - 1)); }
constexpr uint32_t kGif = 1, kTcif = 2, kHtif = 4, kTeif = 8;

// bench_core at 72 MHz with USART1 (PA9 as AF push-pull, PA10 floating),
// and DMA1 clocked.
class SerialModels : public ::testing::Test {
 protected:
  SerialModels()
      : board(image("bench_core"), BoardKind::kestrel, quiet()), usart(vboard::usart(board.machine(), 1)) {
    board.run_for(2ms);
    board.write32(kApb2enr, board.read32(kApb2enr) | (1u << 14) | (1u << 2) | 1u);
    board.write32(kAhbenr, board.read32(kAhbenr) | 1u);
    board.write32(kGpioA + kCrh, (board.read32(kGpioA + kCrh) & ~0xF0u) | 0xB0u);  // PA9 AF push-pull
    board.write32(kUsart1 + kBrr, kBrr115200);
  }

  void SetUp() override { ASSERT_EQ(board.machine().clocks().pclk2, 72'000'000u); }

  // Reads as the CPU makes them: SR then DR reads clear flags.
  uint32_t cpu_read(uint32_t address) {
    uint32_t v = 0;
    EXPECT_TRUE(board.machine().bus_read(address, 4, v, Access::cpu));
    return v;
  }
  uint32_t sr() { return board.read32(kUsart1 + kSr); }  // a debugger's look: no side effect

  void send(std::string_view bytes) { usart.peer_send(board.now(), bytes); }
  void run_until(uint32_t sr_bits) {
    ASSERT_TRUE(board.run_until([&] { return (sr() & sr_bits) == sr_bits; }, 5ms, 1us)) << std::hex << sr();
  }

  Board board;
  vboard::Usart &usart;
};

TEST_F(SerialModels, ResetValues) {
  EXPECT_EQ(sr(), 0xC0u);
  EXPECT_EQ(board.read32(kUsart1 + kCr1), 0u);
  EXPECT_EQ(board.read32(ccr(4)), 0u);
  EXPECT_EQ(board.read32(kIsr), 0u);
}

TEST_F(SerialModels, IdleAndOverrunClearOnlyByStatusThenDataRead) {
  board.write32(kUsart1 + kCr1, kUe | kRe);
  send("ab");
  run_until(kIdle);
  EXPECT_EQ(sr() & (kRxne | kOre | kIdle), kRxne | kOre | kIdle) << "b completed while a was unread";

  EXPECT_EQ(cpu_read(kUsart1 + kDr), uint32_t{'a'}) << "the byte in RDR stays; the later one is lost";
  EXPECT_EQ(sr() & (kRxne | kOre | kIdle), kOre | kIdle) << "a data read alone clears only RXNE";
  cpu_read(kUsart1 + kSr);
  cpu_read(kUsart1 + kDr);
  EXPECT_EQ(sr() & (kOre | kIdle), 0u);

  board.run_for(1ms);
  EXPECT_EQ(sr() & kIdle, 0u) << "no new idle line without a new byte";

  // A flag raised after the status read survives the data read.
  send("c");
  run_until(kRxne);
  EXPECT_EQ(sr() & kIdle, 0u);
  cpu_read(kUsart1 + kSr);
  run_until(kIdle);
  EXPECT_EQ(cpu_read(kUsart1 + kDr), uint32_t{'c'});
  EXPECT_EQ(sr() & (kRxne | kIdle), kIdle);
}

TEST_F(SerialModels, StatusWritesClearOnlyTheirFlagsWithZero) {
  board.write32(kUsart1 + kCr1, kUe | kRe);
  send("ab");
  run_until(kIdle | kOre);
  board.write32(kUsart1 + kSr, 0xFFFFFFFFu);
  EXPECT_EQ(sr() & (kRxne | kOre | kIdle | kTc), kRxne | kOre | kIdle | kTc) << "ones change nothing";
  board.write32(kUsart1 + kSr, ~(kIdle | kOre));
  EXPECT_EQ(sr() & (kOre | kIdle), kOre | kIdle) << "IDLE and ORE are read-only";
  board.write32(kUsart1 + kSr, ~(kRxne | kTc | kTxe));
  EXPECT_EQ(sr() & (kRxne | kTc | kTxe), kTxe) << "RXNE and TC are rc_w0, TXE read-only";
}

// What happens to a byte on the wire for each receiver state.
struct ReceiveCase {
  const char *what;
  uint32_t cr1;
  uint32_t gpio_nibble;  // PA10 configuration
  bool clock;
  bool received;
};

TEST_F(SerialModels, ByteIsReceivedOnlyWhenTheReceiverListens) {
  const ReceiveCase cases[] = {
      {"enabled, floating input", kUe | kRe, 0x4, true, true},
      {"pull-up input", kUe | kRe, 0x8, true, true},
      {"RE off", kUe | kTe, 0x4, true, false},
      {"UE off", kRe, 0x4, true, false},
      {"analog pin", kUe | kRe, 0x0, true, false},
      {"pin is an output", kUe | kRe, 0x3, true, false},
      {"USART clock off", kUe | kRe, 0x4, false, false},
  };
  for (const ReceiveCase &c : cases) {
    SCOPED_TRACE(c.what);
    board.write32(kUsart1 + kCr1, c.cr1);
    board.write32(kGpioA + kCrh, (board.read32(kGpioA + kCrh) & ~0xF00u) | (c.gpio_nibble << 8));
    if (!c.clock) {
      board.write32(kApb2enr, board.read32(kApb2enr) & ~(1u << 14));
    }
    send("z");
    board.run_for(300us);
    board.write32(kApb2enr, board.read32(kApb2enr) | (1u << 14));
    EXPECT_EQ((sr() & kRxne) != 0, c.received);
    cpu_read(kUsart1 + kSr);
    cpu_read(kUsart1 + kDr);
    board.write32(kUsart1 + kCr1, 0);
  }
}

TEST_F(SerialModels, ParityErrorAndWrongBaudRateAreFlagged) {
  board.write32(kUsart1 + kCr1, kUe | kRe | kPce);  // 7 data bits + even parity
  send("\x03");  // bits 0000 0011: even, correct
  run_until(kRxne);
  EXPECT_EQ(sr() & (kPe | kFe), 0u);
  cpu_read(kUsart1 + kDr);
  send("\x83");  // parity bit wrong
  run_until(kRxne);
  EXPECT_EQ(sr() & kPe, kPe);
  cpu_read(kUsart1 + kSr);
  cpu_read(kUsart1 + kDr);
  board.write32(kUsart1 + kCr1, kUe | kRe);
  board.write32(kUsart1 + kBrr, kBrr115200 * 2);  // 57600 against the peer's 115200
  send("x");
  run_until(kRxne);
  EXPECT_EQ(sr() & kFe, kFe);
}

// Only a data read after the status read clears PE: a data write (which
// clears TC that way) leaves it.
TEST_F(SerialModels, ParityErrorClearsByStatusReadThenDataReadOnly) {
  board.write32(kUsart1 + kCr1, kUe | kRe | kTe | kPce);
  send("\x83");
  run_until(kRxne);
  ASSERT_EQ(sr() & kPe, kPe);
  cpu_read(kUsart1 + kSr);
  ASSERT_TRUE(board.machine().bus_write(kUsart1 + kDr, 4, 'z', Access::cpu));
  EXPECT_EQ(sr() & kPe, kPe) << "a data write does not clear PE";
  cpu_read(kUsart1 + kSr);
  cpu_read(kUsart1 + kDr);
  EXPECT_EQ(sr() & kPe, 0u);
}

// ---------------------------------------------------------------- line rates

// The receiver samples the line (115200) at its own rate: within its
// tolerance the byte comes in as sent; beyond it, what its samples saw,
// with a framing error.
struct RateCase {
  const char *what;
  uint32_t brr;  // at 72 MHz
  uint32_t rdr;
  bool fe;
};

TEST_F(SerialModels, ReceiverSamplesTheLineAtItsOwnRate) {
  const RateCase cases[] = {
      {"115200", kBrr115200, 'x', false},
      {"3 % fast: 118616", 607, 'x', false},
      {"3 % slow: 111801", 644, 'x', false},
      {"4.2 % fast: the samples land, beyond the tolerance", 600, 'x', true},
      // 'x' is 0 0001111 0 from the start bit on; every other bit sampled,
      // then idle line: 0xFE.
      {"57600", kBrr115200 * 2, 0xFE, true},
  };
  for (const RateCase &c : cases) {
    SCOPED_TRACE(c.what);
    board.write32(kUsart1 + kBrr, c.brr);
    board.write32(kUsart1 + kCr1, kUe | kRe);
    send("x");
    run_until(kRxne);
    board.run_for(2ms);  // nothing else comes out of the one frame
    EXPECT_EQ(sr() & (kFe | kOre), c.fe ? kFe : 0u);
    cpu_read(kUsart1 + kSr);
    EXPECT_EQ(cpu_read(kUsart1 + kDr), c.rdr);
    board.write32(kUsart1 + kCr1, 0);
  }
}

// The sampling itself, on a wire of 1000 ps bits: 'U' (0x55) twice, back
// to back, read by a receiver 6 % slow. Its samples drift a little more
// each bit: three of bit 7 straddle an edge (noise), its stop bit lands in
// the next start bit (framing error), and it takes the next start bit from
// the next falling edge after its stop bit.
TEST(WireSampling, AReceiverOutOfStepDriftsAcrossBitsAndFrames) {
  const std::deque<vboard::WireFrame> wire = {{0, 10'000, 1'000, 8, 0x55}, {10'000, 20'000, 1'000, 8, 0x55}};
  EXPECT_FALSE(vboard::wire_level(wire, 500)) << "start bit";
  EXPECT_TRUE(vboard::wire_level(wire, 1'500)) << "d0";
  EXPECT_TRUE(vboard::wire_level(wire, 9'500)) << "stop bit";
  EXPECT_TRUE(vboard::wire_level(wire, 25'000)) << "idle line";
  const auto c = vboard::sample_char(wire, 0, 1'060, 8);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value, 0x95u) << "d6 missed, the stop bit read as d7";
  EXPECT_TRUE(c->framing_error);
  EXPECT_TRUE(c->noise);
  EXPECT_EQ(c->end, 10'202u) << "the stop bit's last sample";
  EXPECT_EQ(vboard::next_falling_edge(wire, c->end, true), 12'000u) << "d0 to d1 of the second U";
  EXPECT_EQ(vboard::next_falling_edge(wire, 10'000, true), 10'000u);
  EXPECT_EQ(vboard::next_falling_edge(wire, 10'000, false), 12'000u);
  EXPECT_EQ(vboard::next_falling_edge(wire, 18'500, true), std::nullopt) << "d6 to d7 at 18000 was the last";
  // A receiver four times slower meets the line high again mid start bit.
  const std::deque<vboard::WireFrame> ff = {{0, 10'000, 1'000, 8, 0xFF}};
  EXPECT_EQ(vboard::sample_char(ff, 0, 4'000, 8), std::nullopt);
}

// What a port at the wrong rate sends reaches the adapter as it samples
// it, flagged on the timeline; an adapter set to the port's rate reads it.
TEST_F(SerialModels, AdapterSamplesWhatAPortAtAnotherRateSends) {
  board.write32(kUsart1 + kBrr, 7500);  // 9600 against the line's 115200
  board.write32(kUsart1 + kCr1, kUe | kTe);
  board.run_for(2ms);  // past the idle preamble
  board.write32(kUsart1 + kDr, 'A');
  board.run_for(5ms);
  ASSERT_EQ(usart.sent().size(), 1u) << "the wire carried one frame";
  EXPECT_EQ(usart.sent()[0].value, 'A');
  std::string received;
  unsigned framing_errors = 0;
  for (const auto &b : usart.bursts()) {
    received += b.bytes;
    framing_errors += b.framing_errors;
  }
  // The adapter takes the long start bit, then each low data bit, for a
  // character each: 0x41 holds three runs of low bits.
  EXPECT_EQ(received, std::string(3, '\0'));
  EXPECT_EQ(framing_errors, 3u);
  const auto uart1 = board.timeline().on("uart1");
  ASSERT_FALSE(uart1.empty());
  EXPECT_THAT(uart1[0].payload, ::testing::EndsWith("\" framing-error"));

  usart.set_peer_baud(9600);
  const size_t before = usart.bursts().size();
  board.write32(kUsart1 + kDr, 'B');
  board.run_for(5ms);
  ASSERT_EQ(usart.bursts().size(), before + 1);
  EXPECT_EQ(usart.bursts().back().bytes, "B");
  EXPECT_EQ(usart.bursts().back().framing_errors, 0u);
  EXPECT_EQ(board.timeline().on("uart1").back().payload, "\"B\"");
}

// The adapter at another rate sends at it: a port at the same rate reads
// its bytes whole.
TEST_F(SerialModels, AdapterRateSetsTheRateOfWhatItSends) {
  usart.set_peer_baud(9600);
  board.write32(kUsart1 + kBrr, 7500);
  board.write32(kUsart1 + kCr1, kUe | kRe);
  send("q");
  const vboard::Picos sent = board.now();
  run_until(kRxne);
  EXPECT_NEAR(static_cast<double>(board.now() - sent), 1'041'666'666.0, 2e6) << "ten bits at 9600";
  EXPECT_EQ(sr() & kFe, 0u);
  EXPECT_EQ(cpu_read(kUsart1 + kDr), uint32_t{'q'});
}

// Bytes on the RX wire while nobody listens are lost; the timeline says so
// once.
TEST_F(SerialModels, BytesNobodyReceivesAreSaidLostOnce) {
  send("ab");
  board.run_for(1ms);
  board.write32(kUsart1 + kCr1, kUe);  // RE still off
  send("cd");
  board.run_for(1ms);
  EXPECT_EQ(sr() & kRxne, 0u);
  const auto lost = board.timeline().on("lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, "uart1 bytes on PA10 reach no receiver: USART1's receiver is off");
  board.write32(kUsart1 + kCr1, kUe | kRe);
  send("e");
  run_until(kRxne);
  EXPECT_EQ(board.timeline().on("lost").size(), 1u);
}

// ---------------------------------------------------------------- transmitter

struct TimingCase {
  uint32_t brr;
  uint32_t cr2_stop;
  vboard::Picos frame_ps;
};

TEST_F(SerialModels, BytesArePacedByBrrAndTheBusClock) {
  const TimingCase cases[] = {
      {kBrr115200, 0, 86'805'555},        // 10 bits of 625 cycles at 72 MHz
      {kBrr115200 * 2, 0, 173'611'111},   // half the rate
      {kBrr115200, 2u << 12, 95'486'111},  // two stop bits: 11 bits
  };
  for (const TimingCase &c : cases) {
    SCOPED_TRACE(c.brr);
    const size_t before = usart.sent().size();
    board.write32(kUsart1 + kBrr, c.brr);
    board.write32(kUsart1 + 0x10, c.cr2_stop);
    board.write32(kUsart1 + kCr1, kUe | kTe);
    board.run_for(1ms);  // past the idle preamble
    board.write32(kUsart1 + kDr, 'x');
    board.write32(kUsart1 + kDr, 'y');  // waits in TDR behind x
    board.run_for(1ms);
    ASSERT_EQ(usart.sent().size(), before + 2);
    const auto &x = usart.sent()[before];
    const auto &y = usart.sent()[before + 1];
    EXPECT_NEAR(static_cast<double>(x.end - x.start), static_cast<double>(c.frame_ps), 20'000.0);
    EXPECT_EQ(y.start, x.end) << "back to back";
    board.write32(kUsart1 + kCr1, 0);
  }
}

TEST_F(SerialModels, EnablingTheTransmitterSendsAnIdleFrameFirst) {
  board.write32(kUsart1 + kCr1, kUe | kTe);
  const vboard::Picos enabled = board.now();
  board.write32(kUsart1 + kDr, 'x');
  board.run_for(1ms);
  ASSERT_EQ(usart.sent().size(), 1u);
  EXPECT_NEAR(static_cast<double>(usart.sent()[0].start - enabled), static_cast<double>(kFramePs), 50'000.0);
}

TEST_F(SerialModels, TransmitCompleteClearsByStatusReadThenDataWrite) {
  board.write32(kUsart1 + kCr1, kUe | kTe);
  board.run_for(1ms);
  EXPECT_EQ(sr() & (kTc | kTxe), kTc | kTxe) << "reset value";
  board.write32(kUsart1 + kDr, 'a');  // no status read first: TC stays
  EXPECT_EQ(sr() & (kTc | kTxe), kTc | kTxe) << "a moved to the shift register at once";
  board.run_for(200us);
  cpu_read(kUsart1 + kSr);
  board.write32(kUsart1 + kDr, 'b');
  EXPECT_EQ(sr() & kTc, 0u);
  board.run_for(50us);
  EXPECT_EQ(sr() & kTc, 0u) << "b still on the wire";
  board.run_for(100us);
  EXPECT_EQ(sr() & kTc, kTc) << "b done and TDR empty";
  board.write32(kUsart1 + kSr, ~kTc);
  EXPECT_EQ(sr() & kTc, 0u) << "or cleared by writing 0";
  ASSERT_EQ(usart.sent().size(), 2u);
  EXPECT_EQ(usart.sent()[1].value, 'b');
}

TEST_F(SerialModels, OnlyAnAlternateFunctionPinPutsBytesOnTheWire) {
  board.write32(kGpioA + kCrh, (board.read32(kGpioA + kCrh) & ~0xF0u) | 0x40u);  // PA9 floating input
  board.write32(kUsart1 + kCr1, kUe | kTe);
  board.write32(kUsart1 + kDr, 'q');
  board.run_for(1ms);
  EXPECT_TRUE(usart.sent().empty());
  EXPECT_EQ(sr() & kTc, kTc) << "the USART itself finished the frame";
  EXPECT_THAT(board.warnings(), ::testing::Contains(::testing::HasSubstr("nothing reached the wire")));
}

TEST_F(SerialModels, BurstEndsAfterOneCharacterOfIdleLine) {
  board.write32(kUsart1 + kCr1, kUe | kTe);
  board.run_for(1ms);
  board.write32(kUsart1 + kDr, 'h');
  board.run_for(150us);                 // h done at 86.8 us; the burst is still open
  board.write32(kUsart1 + kDr, 'i');    // starts 63 us after h ended: same burst
  board.run_for(300us);
  board.write32(kUsart1 + kDr, '!');    // after more than a character of idle line
  board.run_for(300us);
  ASSERT_THAT(usart.bursts(), ::testing::SizeIs(2));
  EXPECT_EQ(usart.bursts()[0].bytes, "hi");
  EXPECT_EQ(usart.bursts()[1].bytes, "!");
  const auto uart1 = board.timeline().on("uart1");
  ASSERT_EQ(uart1.size(), 2u);
  EXPECT_EQ(uart1[0].payload, "\"hi\"");
  EXPECT_NEAR(static_cast<double>(uart1[0].time), static_cast<double>(usart.bursts()[0].end + kFramePs), 1e6)
      << "stamped when the idle line is seen";
}

// Interrupt line: the OR of each enabled source.
struct IrqCase {
  const char *what;
  uint32_t cr1, cr3;
  bool line;
};

TEST_F(SerialModels, InterruptLineIsTheOrOfEnabledSources) {
  board.write32(kUsart1 + kCr1, kUe | kRe);
  send("ab");
  run_until(kIdle | kOre);
  cpu_read(kUsart1 + kDr);  // RXNE off; ORE and IDLE stay
  // Now: TXE, TC, ORE, IDLE set; RXNE clear.
  const IrqCase cases[] = {
      {"nothing enabled", kUe | kRe, 0, false},
      {"IDLEIE", kUe | kRe | kIdleie, 0, true},
      {"RXNEIE with ORE", kUe | kRe | kRxneie, 0, true},
      {"TCIE", kUe | kRe | kTcie, 0, true},
      {"TXEIE", kUe | kRe | kTxeie, 0, true},
      {"EIE without DMAR", kUe | kRe, kEie, false},
      {"EIE with DMAR and ORE", kUe | kRe, kEie | kDmar, true},
  };
  for (const IrqCase &c : cases) {
    SCOPED_TRACE(c.what);
    board.write32(kUsart1 + kCr3, c.cr3);
    board.write32(kUsart1 + kCr1, c.cr1);
    EXPECT_EQ(board.machine().irq_line(kUsart1Irq), c.line);
  }
}

// ---------------------------------------------------------------- DMA

class DmaModel : public SerialModels {
 protected:
  // A receive channel for USART1 as the serial ports set it up.
  void arm_receive(uint32_t buffer, uint32_t count) {
    board.write32(ccr(5), 0);
    board.write32(cndtr(5), count);
    board.write32(cpar(5), kUsart1 + kDr);
    board.write32(cmar(5), buffer);
    board.write32(ccr(5), 0x1080 | kEn);
  }
};

TEST_F(DmaModel, CountAndAddressesLoadOnlyWhileTheChannelIsOff) {
  board.write32(cndtr(3), 10);
  board.write32(cpar(3), 0x40013804);
  board.write32(cmar(3), 0x20001000);
  board.write32(ccr(3), kEn | kMinc);
  board.write32(cndtr(3), 99);
  board.write32(cpar(3), 0x1234);
  board.write32(cmar(3), 0x5678);
  EXPECT_EQ(board.read32(cndtr(3)), 10u) << "read-only while enabled";
  EXPECT_EQ(board.read32(cpar(3)), 0x40013804u);
  EXPECT_EQ(board.read32(cmar(3)), 0x20001000u);
  EXPECT_THAT(board.warnings(), ::testing::Contains(::testing::HasSubstr("CNDTR written while the channel is enabled")));
  board.write32(ccr(3), kMinc);
  board.write32(cndtr(3), 99);
  EXPECT_EQ(board.read32(cndtr(3)), 99u);
}

TEST_F(DmaModel, NormalModeStopsAtZeroAndTheUsartThenOverruns) {
  const uint32_t buf = board.place(std::vector<uint8_t>(8, 0));
  board.write32(kUsart1 + kCr3, kDmar);
  board.write32(kUsart1 + kCr1, kUe | kRe);
  arm_receive(buf, 2);
  send("wxyz");
  run_until(kIdle);
  EXPECT_THAT(board.read_bytes(buf, 4), ::testing::ElementsAre('w', 'x', 0, 0));
  EXPECT_EQ(board.read32(cndtr(5)), 0u);
  EXPECT_EQ(board.read32(ccr(5)) & kEn, kEn) << "stays enabled, idle";
  EXPECT_EQ(board.read32(kIsr) & flags_of(5, 0xF), flags_of(5, kGif | kTcif | kHtif));
  EXPECT_EQ(sr() & (kRxne | kOre), kRxne | kOre) << "y waits in RDR, z is lost";
  EXPECT_EQ(board.read32(kUsart1 + kDr), uint32_t{'y'});

  // Re-arming with y still unread: the channel takes it at once.
  board.write32(ccr(5), 0);
  board.write32(cndtr(5), 2);
  board.write32(ccr(5), 0x1080 | kEn);
  board.run_for(10us);
  EXPECT_EQ(board.read8(buf), 'y');
  EXPECT_EQ(board.read32(cndtr(5)), 1u);
}

TEST_F(DmaModel, FlagsClearOnlyByWritingOnesToIfcr) {
  const uint32_t buf = board.place(std::vector<uint8_t>(4, 0));
  board.write32(kUsart1 + kCr3, kDmar);
  board.write32(kUsart1 + kCr1, kUe | kRe);
  arm_receive(buf, 1);
  board.write32(ccr(5), 0x1080 | kEn | kTcieDma);
  send("k");
  board.run_for(200us);
  const uint32_t all = flags_of(5, kGif | kTcif | kHtif);
  ASSERT_EQ(board.read32(kIsr), all);
  EXPECT_TRUE(board.machine().irq_line(15)) << "DMA1_Channel5_IRQn";
  board.write32(kIsr, 0);
  board.write32(kIfcr, 0);
  board.write32(kIfcr, flags_of(4, 0xF) | flags_of(6, 0xF));
  EXPECT_EQ(board.read32(kIsr), all) << "ISR is read-only; zeros and other channels' bits clear nothing";
  board.write32(kIfcr, flags_of(5, kTcif));
  EXPECT_EQ(board.read32(kIsr), flags_of(5, kGif | kHtif)) << "CTCIF leaves GIF set";
  EXPECT_FALSE(board.machine().irq_line(15));
  board.write32(kIfcr, flags_of(5, kGif));
  EXPECT_EQ(board.read32(kIsr), 0u) << "CGIF clears all four";
  EXPECT_EQ(board.read32(kIfcr), 0u) << "write-only";
}

TEST_F(DmaModel, SendChannelFeedsTheUsartAtLineSpeed) {
  const uint32_t text = board.place("hello");
  board.write32(kUsart1 + kCr3, kDmat);
  board.write32(kUsart1 + kCr1, kUe | kTe);
  board.run_for(1ms);
  board.write32(cndtr(4), 5);
  board.write32(cpar(4), kUsart1 + kDr);
  board.write32(cmar(4), text);
  board.write32(ccr(4), 0x3090 | kEn | kTcieDma);  // as the serial ports set it
  board.run_for(250us);
  EXPECT_EQ(board.read32(cndtr(4)), 1u) << "h and e sent, l on the wire, the next l in TDR";
  board.run_for(1ms);
  EXPECT_EQ(board.read32(kIsr) & flags_of(4, kTcif), flags_of(4, kTcif));
  ASSERT_THAT(usart.bursts(), ::testing::SizeIs(1));
  EXPECT_EQ(usart.bursts()[0].bytes, "hello");
}

// Memory-to-memory copies show arbitration and data widths without a peripheral.
TEST_F(DmaModel, HigherPriorityLevelThenLowerChannelGoesFirst) {
  struct Channel {
    unsigned ch;
    uint32_t level;
  };
  const Channel channels[] = {{1, 1}, {2, 3}, {3, 1}};
  std::vector<uint32_t> dst;
  const uint32_t src = board.place(std::vector<uint8_t>(16, 0xAB));
  for (const Channel &c : channels) {
    dst.push_back(board.place(std::vector<uint8_t>(16, 0)));
    board.write32(cndtr(c.ch), 16);
    board.write32(cpar(c.ch), src);
    board.write32(cmar(c.ch), dst.back());
    board.write32(ccr(c.ch), kM2m | kMinc | kPinc | (c.level << 12));
  }
  for (const Channel &c : channels) {  // all at the same instant
    board.write32(ccr(c.ch), board.read32(ccr(c.ch)) | kEn);
  }
  const vboard::Dma &dma = vboard::dma1(board.machine());
  std::vector<unsigned> finished;
  board.run_until(
      [&] {
        for (const Channel &c : channels) {
          if (dma.cndtr(c.ch) == 0 && std::find(finished.begin(), finished.end(), c.ch) == finished.end()) {
            finished.push_back(c.ch);
          }
        }
        return finished.size() == 3;
      },
      1ms, std::chrono::nanoseconds(50));
  EXPECT_THAT(finished, ::testing::ElementsAre(2u, 1u, 3u));
  for (const uint32_t d : dst) {
    EXPECT_EQ(board.read_bytes(d, 16), std::vector<uint8_t>(16, 0xAB));
  }
}

struct WidthCase {
  uint32_t psize, msize;  // source is the "peripheral" side (DIR 0)
  std::vector<uint8_t> expected;  // destination bytes after two transfers
};

TEST_F(DmaModel, DataWidthsTruncateOrZeroExtend) {
  const WidthCase cases[] = {
      {0, 1, {0x11, 0x00, 0x22, 0x00, 0, 0, 0, 0}},  // 8 -> 16: zero-extended
      {2, 0, {0x11, 0x55, 0, 0, 0, 0, 0, 0}},        // 32 -> 8: low byte
      {1, 2, {0x11, 0x22, 0, 0, 0x33, 0x44, 0, 0}},  // 16 -> 32
  };
  const uint32_t src = board.place(std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  for (const WidthCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.psize << "->" << c.msize);
    const uint32_t dst = board.place(std::vector<uint8_t>(8, 0));
    board.write32(ccr(1), 0);
    board.write32(cndtr(1), 2);
    board.write32(cpar(1), src);
    board.write32(cmar(1), dst);
    board.write32(ccr(1), kEn | kM2m | kPinc | kMinc | (c.psize << 8) | (c.msize << 10));
    board.run_for(10us);
    EXPECT_EQ(board.read_bytes(dst, 8), c.expected);
  }
}

TEST_F(DmaModel, BusErrorSetsTeifAndDisablesTheChannel) {
  const uint32_t src = board.place(std::vector<uint8_t>(4, 1));
  board.write32(cndtr(2), 4);
  board.write32(cpar(2), src);
  board.write32(cmar(2), 0x60000000);  // nothing there
  board.write32(ccr(2), kEn | kM2m | kPinc | kMinc | kTeie);
  board.run_for(10us);
  EXPECT_EQ(board.read32(ccr(2)) & kEn, 0u);
  EXPECT_EQ(board.read32(kIsr), flags_of(2, kGif | kTeif));
  EXPECT_EQ(board.read32(cndtr(2)), 4u) << "nothing counted";
  EXPECT_TRUE(board.machine().irq_line(12)) << "DMA1_Channel2_IRQn";
}

TEST_F(DmaModel, CircularModeReloadsCountAndAddresses) {
  const uint32_t buf = board.place(std::vector<uint8_t>(4, 0));
  board.write32(kUsart1 + kCr3, kDmar);
  board.write32(kUsart1 + kCr1, kUe | kRe);
  board.write32(cndtr(5), 3);
  board.write32(cpar(5), kUsart1 + kDr);
  board.write32(cmar(5), buf);
  board.write32(ccr(5), kEn | kMinc | kCirc | kHtie);
  send("abcde");
  run_until(kIdle);
  EXPECT_THAT(board.read_bytes(buf, 4), ::testing::ElementsAre('d', 'e', 'c', 0));
  EXPECT_EQ(board.read32(cndtr(5)), 1u);
  EXPECT_EQ(sr() & kOre, 0u) << "a circular channel never stops taking bytes";
  EXPECT_TRUE(board.machine().irq_line(15)) << "half transfer";
}

TEST_F(DmaModel, NoTransfersWithoutTheDmaClock) {
  const uint32_t src = board.place(std::vector<uint8_t>(4, 7));
  const uint32_t dst = board.place(std::vector<uint8_t>(4, 0));
  board.write32(cndtr(1), 4);
  board.write32(cpar(1), src);
  board.write32(cmar(1), dst);
  board.write32(kAhbenr, board.read32(kAhbenr) & ~1u);
  board.write32(ccr(1), kEn | kM2m | kPinc | kMinc);
  board.write32(kAhbenr, board.read32(kAhbenr) | 1u);
  EXPECT_EQ(board.read32(ccr(1)), 0u) << "the write itself is lost";
  board.write32(ccr(1), kEn | kM2m | kPinc | kMinc);
  board.write32(kAhbenr, board.read32(kAhbenr) & ~1u);
  board.run_for(10us);
  EXPECT_THAT(board.read_bytes(dst, 4), ::testing::Each(0));
}

// ---------------------------------------------------------------- CLI values

struct InjectionCase {
  const char *text;
  unsigned port;
  vboard::Picos at;
  std::string bytes;
};

TEST(UartInjection, ParsesPortTimeAndHexStrictly) {
  const InjectionCase good[] = {
      {"2@100=68656c6c6f", 2, 100'000'000'000ull, "hello"},
      {"1@0=00FF", 1, 0, std::string("\0\xff", 2)},
      {"3@12.5=0a", 3, 12'500'000'000ull, "\n"},
      {"3@0.000001=41", 3, 1'000ull, "A"},
  };
  for (const InjectionCase &c : good) {
    SCOPED_TRACE(c.text);
    vboard::UartInjection out;
    EXPECT_EQ(vboard::parse_uart_injection(c.text, out), "");
    EXPECT_EQ(out.port, c.port);
    EXPECT_EQ(out.at, c.at);
    EXPECT_EQ(out.bytes, c.bytes);
  }
  for (const char *bad : {"0@1=41", "4@1=41", "12@1=41", "@1=41", "2@-1=41", "2@=41", "2@1e3=41", "2@.5=41",
                          "2@5.=41", "2@nan=41", "2@1=", "2@1=414", "2@1=4g", "2@1=0x41", "2=41@1", "2@1", "",
                          "2@9999999999=41"}) {
    vboard::UartInjection out{7, 7, "kept"};
    EXPECT_NE(vboard::parse_uart_injection(bad, out), "") << bad;
    EXPECT_EQ(out.bytes, "kept") << "nothing changed on error: " << bad;
  }
}

TEST(UartInjection, OutOfRangeRequestsChangeNothing) {
  Board board(image("bench_core"), BoardKind::kestrel, quiet());
  EXPECT_THROW(vboard::usart(board.machine(), 0), std::out_of_range);
  EXPECT_THROW(vboard::usart(board.machine(), 4), std::out_of_range);
  vboard::Usart &port3 = vboard::usart(board.machine(), 3);
  EXPECT_EQ(port3.rx_wire(), (vboard::PinId{1, 11}));
  port3.set_peer_baud(0);
  port3.set_peer_baud(100'000'000);
  EXPECT_EQ(port3.peer_baud(), 115200u);
  port3.peer_send(~vboard::Picos{0}, "never");  // would overflow: dropped, not wrapped into the past
  port3.peer_send(0, "");
  board.run_for(1ms);
  EXPECT_FALSE(board.halted());
  EXPECT_THROW(vboard::dma1(board.machine()).cndtr(8), std::out_of_range);
}

}  // namespace
}  // namespace bench_test
