// Value Change Dumps: the writer's format, and captures of a serial byte
// and a CAN frame read back by a parser here (and by sigrok when present).
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include "vboard/models/can_bits.hpp"
#include "vboard/observe/vcd.hpp"
#include "vboard/observe/wire_signals.hpp"

namespace {

using vboard::PinLevel;
using vboard::Picos;
using vboard::VcdWriter;

constexpr Picos kNs = 1000;

TEST(VcdWriter, HeaderInitialValuesAndGroupedChanges) {
  std::ostringstream out;
  VcdWriter vcd(out);
  const auto led = vcd.add_wire("pins", "led1", PinLevel::low);
  const auto rx = vcd.add_wire("uart 1", "rx", PinLevel::high);
  const auto key = vcd.add_wire("pins", "key[1]", PinLevel::floating);
  // Out of order, a change at 0 (the initial value), a change to the same
  // level, two changes of one wire within a nanosecond.
  EXPECT_TRUE(vcd.change(rx, 3000 * kNs, PinLevel::low));
  EXPECT_TRUE(vcd.change(led, 1500 * kNs, PinLevel::high));
  EXPECT_TRUE(vcd.change(key, 0, PinLevel::high));
  EXPECT_TRUE(vcd.change(rx, 1500 * kNs + 1, PinLevel::high));
  EXPECT_TRUE(vcd.change(key, 3000 * kNs + 100, PinLevel::low));
  EXPECT_TRUE(vcd.change(key, 3000 * kNs + 900, PinLevel::floating));
  vcd.finish(5000 * kNs);
  EXPECT_EQ(out.str(),
            "$version vboard $end\n"
            "$timescale 1ns $end\n"
            "$scope module pins $end\n"
            "$var wire 1 ! led1 $end\n"
            "$var wire 1 # key_1_ $end\n"
            "$upscope $end\n"
            "$scope module uart_1 $end\n"
            "$var wire 1 \" rx $end\n"
            "$upscope $end\n"
            "$enddefinitions $end\n"
            "#0\n$dumpvars\n0!\n1\"\n1#\n$end\n"
            "#1500\n1!\n"
            "#3000\n0\"\nz#\n"
            "#5000\n");
  EXPECT_EQ(vcd.refused(), 0u);
}

TEST(VcdWriter, FlushesWhatIsCompleteAndRefusesTheLate) {
  std::ostringstream out;
  VcdWriter vcd(out);
  const auto a = vcd.add_wire("s", "a", PinLevel::low);
  vcd.change(a, 10 * kNs, PinLevel::high);
  vcd.change(a, 30 * kNs, PinLevel::low);
  vcd.flush_until(20 * kNs);
  EXPECT_THAT(out.str(), ::testing::EndsWith("$end\n#10\n1!\n"));
  EXPECT_THROW(vcd.add_wire("s", "b", PinLevel::low), std::logic_error);
  EXPECT_FALSE(vcd.change(a, 19 * kNs, PinLevel::low));  // promised complete
  EXPECT_FALSE(vcd.change(a + 1, 40 * kNs, PinLevel::low));  // no such wire
  EXPECT_TRUE(vcd.change(a, 20 * kNs, PinLevel::high));  // still open; 30 comes after it
  vcd.finish(25 * kNs);  // earlier than the last change: no extra stamp
  EXPECT_FALSE(vcd.change(a, 50 * kNs, PinLevel::high));
  EXPECT_EQ(vcd.refused(), 3u);
  EXPECT_THAT(out.str(), ::testing::EndsWith("#10\n1!\n#30\n0!\n"));
}

TEST(VcdWriter, IdentifierCodesArePrintableAndDistinct) {
  EXPECT_EQ(VcdWriter::code(0), "!");
  EXPECT_EQ(VcdWriter::code(93), "~");
  EXPECT_EQ(VcdWriter::code(94), "!!");
  std::set<std::string> seen;
  for (size_t n = 0; n < 20000; ++n) {
    const std::string c = VcdWriter::code(n);
    for (const char ch : c) {
      ASSERT_TRUE(ch >= '!' && ch <= '~');
    }
    ASSERT_TRUE(seen.insert(c).second) << n;
  }
}

// ---- a capture read back

// The changes of each wire, in nanoseconds, from a VCD text.
struct Parsed {
  std::string timescale;
  std::map<std::string, std::vector<std::pair<uint64_t, char>>> wires;  // "scope.name" -> (ns, value)
};

Parsed parse_vcd(const std::string &text) {
  Parsed p;
  std::map<std::string, std::string> names;  // code -> name
  std::istringstream in(text);
  std::string word;
  uint64_t now = 0;
  bool have_time = false;
  std::vector<std::string> scopes;
  while (in >> word) {
    if (word == "$scope") {
      std::string kind, name, end;
      in >> kind >> name >> end;
      EXPECT_EQ(end, "$end");
      scopes.push_back(name);
    } else if (word == "$upscope") {
      in >> word;
      EXPECT_FALSE(scopes.empty());
      if (!scopes.empty()) scopes.pop_back();
    } else if (word == "$timescale") {
      in >> p.timescale;
      in >> word;
      EXPECT_EQ(word, "$end");
    } else if (word == "$var") {
      std::string type, size, code, name, end;
      in >> type >> size >> code >> name >> end;
      EXPECT_EQ(type, "wire");
      EXPECT_EQ(size, "1");
      EXPECT_EQ(end, "$end");
      EXPECT_EQ(names.count(code), 0u);
      names[code] = (scopes.empty() ? "" : scopes.back() + ".") + name;
    } else if (word[0] == '#') {
      const uint64_t t = std::stoull(word.substr(1));
      EXPECT_TRUE(!have_time || t > now) << "time stamps must increase: " << word;
      now = t;
      have_time = true;
    } else if (word[0] == '0' || word[0] == '1' || word[0] == 'z' || word[0] == 'x') {
      EXPECT_TRUE(have_time) << "value before any time stamp";
      const auto it = names.find(word.substr(1));
      EXPECT_NE(it, names.end()) << word;
      if (it != names.end()) {
        p.wires[it->second].emplace_back(now, word[0]);
      }
    }
  }
  return p;
}

// The value of a wire at a nanosecond.
char value_at(const std::vector<std::pair<uint64_t, char>> &changes, uint64_t ns) {
  char v = 'x';
  for (const auto &[t, value] : changes) {
    if (t > ns) {
      break;
    }
    v = value;
  }
  return v;
}

uint64_t first_fall(const std::vector<std::pair<uint64_t, char>> &changes) {
  for (const auto &[t, value] : changes) {
    if (value == '0') {
      return t;
    }
  }
  return ~uint64_t{0};
}

struct Capture {
  std::string text;
  Picos byte_start = 1'000'000'000;     // 1 ms
  Picos frame_start = 2'000'000'000;    // 2 ms
  uint8_t byte = 'A';
  vboard::CanFrame frame = *vboard::parse_candump("123#0102");
};

// What the bench would write for one byte sent on USART1 and one frame the
// board sent and the peer acknowledged.
Capture capture() {
  Capture c;
  std::ostringstream out;
  VcdWriter vcd(out);
  const auto tx = vcd.add_wire("uart1", "uart1_tx", PinLevel::high);
  const auto can_tx = vcd.add_wire("can", "can_tx", PinLevel::high);
  const auto can_rx = vcd.add_wire("can", "can_rx", PinLevel::high);
  const auto level = [](bool high) { return high ? PinLevel::high : PinLevel::low; };
  // The CAN frame is reported first, as its end comes before the burst's.
  vboard::CanBus::Traffic t;
  t.start = c.frame_start;
  t.sender = "board";
  t.frame = c.frame;
  t.acked = true;
  const auto can = vboard::can_wire_edges(t);
  for (const auto &e : can.tx) vcd.change(can_tx, e.time, level(e.high));
  for (const auto &e : can.rx) vcd.change(can_rx, e.time, level(e.high));
  for (const auto &e : vboard::serial_edges(vboard::SerialByte{c.byte_start, 0, c.byte}, 115200)) {
    vcd.change(tx, e.time, level(e.high));
  }
  vcd.finish(3'000'000'000);
  c.text = out.str();
  return c;
}

TEST(VcdCapture, SerialByteAndCanFrameReadBack) {
  const Capture c = capture();
  const Parsed p = parse_vcd(c.text);
  EXPECT_EQ(p.timescale, "1ns");

  // Serial: the start bit falls at the byte's start; sampled mid-bit at
  // 115200 baud the data bits give the byte back.
  const auto &tx = p.wires.at("uart1.uart1_tx");
  const uint64_t start = first_fall(tx);
  EXPECT_EQ(start, c.byte_start / kNs);
  const double bit_ns = 1e9 / 115200;
  unsigned value = 0;
  for (unsigned k = 0; k < 8; ++k) {
    const char v = value_at(tx, start + static_cast<uint64_t>((1.5 + k) * bit_ns));
    value |= (v == '1' ? 1u : 0u) << k;
  }
  EXPECT_EQ(value, c.byte);
  EXPECT_EQ(value_at(tx, start + static_cast<uint64_t>(9.5 * bit_ns)), '1');  // stop bit

  // CAN: start of frame at its time, then the identifier most significant
  // bit first (stuff bits dropped), sampled at 500 kbit/s.
  const auto &rx = p.wires.at("can.can_rx");
  const uint64_t sof = first_fall(rx);
  EXPECT_EQ(sof, c.frame_start / kNs);
  constexpr uint64_t kBitNs = 2000;
  uint32_t id = 0;
  unsigned got = 0, run = 0;
  char last = '0';
  for (uint64_t k = 1; got < 11; ++k) {
    const char v = value_at(rx, sof + k * kBitNs + kBitNs / 2);
    const bool stuff = run == 5;
    run = v == last ? run + 1 : 1;
    last = v;
    if (stuff) {
      run = 1;
      continue;
    }
    id = id << 1 | (v == '1' ? 1u : 0u);
    ++got;
  }
  EXPECT_EQ(id, c.frame.id);
  // The board's TX pin carries the same start; the acknowledgement is the
  // peer's, on the bus only.
  EXPECT_EQ(first_fall(p.wires.at("can.can_tx")), sof);
  const size_t bits = vboard::frame_bits(c.frame);
  const uint64_t ack_slot = sof + (bits - 9) * kBitNs + kBitNs / 2;
  EXPECT_EQ(value_at(rx, ack_slot), '0');
  EXPECT_EQ(value_at(p.wires.at("can.can_tx"), ack_slot), '1');
}

// sigrok, the library under PulseView, imports the capture and decodes the
// byte and the frame (stuff bits, CRC field, acknowledgement) from it.
TEST(VcdCapture, SigrokDecodesTheCapture) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sigrok-cli is not installed";
  }
  const Capture c = capture();
  const std::string path = ::testing::TempDir() + "vboard_capture_" + std::to_string(getpid()) + ".vcd";
  std::ofstream(path) << c.text;
  const auto run = [](const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
      EXPECT_EQ(pclose(pipe), 0) << command;
    }
    return out;
  };
  using ::testing::HasSubstr;
  const std::string uart = run("sigrok-cli -I vcd -i '" + path + "' -P uart:rx=uart1_tx:baudrate=115200 2>&1");
  EXPECT_THAT(uart, HasSubstr("uart-1: 41\n"));
  EXPECT_THAT(uart, HasSubstr("uart-1: Stop bit"));
  const std::string can = run("sigrok-cli -I vcd -i '" + path + "' -P can:can_rx=can_rx:nominal_bitrate=500000 2>&1");
  for (const char *part : {"Start of frame", "Identifier: 291 (0x123)", "Data length code: 2", "Data byte 0: 0x01",
                           "Data byte 1: 0x02", "CRC delimiter: 1", "ACK slot: ACK", "End of frame"}) {
    EXPECT_THAT(can, HasSubstr(part));
  }
  EXPECT_THAT(can, ::testing::Not(HasSubstr("rror")));
  std::filesystem::remove(path);
}

}  // namespace
