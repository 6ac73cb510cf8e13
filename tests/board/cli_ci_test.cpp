// The command line as a CI script and the lab's tools use it, on the real
// images: expectations and exit statuses, scenario files, JSON lines, the
// bench's inputs on the timeline, VCD and candump captures, images as .hex
// and .bin with and without --board.
//
// Times that depend on how long the firmware takes are not written down
// here: they are read from the run's own timeline and the captures are
// checked against them.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "vboard/models/can_bits.hpp"
#include "vboard/models/can_bus.hpp"
#include "vboard_cli.hpp"

namespace board_test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vboard_cli::Output;

const std::string kKestrel = KESTREL_ELF;
const std::string kWagtail = WAGTAIL_ELF;

Output run(const std::string &args) { return vboard_cli::run("run " + args); }

// A folder of its own for each test process (ctest runs them in parallel).
std::filesystem::path scratch() {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("vboard-cli-ci-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The time stamp of a timeline line, in microseconds ("1130.429 rtt ..."
// -> 1130429).
uint64_t stamp_us(const std::string &line) {
  const size_t dot = line.find('.');
  return std::stoull(line.substr(0, dot)) * 1000 + std::stoull(line.substr(dot + 1, 3));
}

// The first line of a run's timeline containing `text`, from `after_us` on.
std::string line_with(const Output &out, const std::string &text, uint64_t after_us = 0) {
  for (const std::string &line : out.lines) {
    if (line.find(text) != std::string::npos && stamp_us(line) >= after_us) {
      return line;
    }
  }
  ADD_FAILURE() << "no line with " << text << " in\n" << out.out;
  return "0.000 none";
}

// ---------------------------------------------------------------- expectations

TEST(CliExpectations, ExitStatusSaysWhetherTheTimelineMetThem) {
  struct Case {
    std::string args;
    int status;
    std::string reason;  // on stderr, when the run failed
  } cases[] = {
      // In order: the start-up line, then LED 2's first change of the super-loop.
      {"--expect 'rtt \"Init finished' --expect '500\\.[0-9]+ led2 off'", 0, ""},
      // The same lines in the other order: the second is looked for after
      // the first, and never comes.
      {"--expect '500\\.[0-9]+ led2 off' --expect 'rtt \"Init finished'", 5,
       "vboard: --expect 'rtt \"Init finished' (2 of 2) was not met after the line '"},
      {"--expect 'can board'", 5, "vboard: --expect 'can board' (1 of 1) was not met by the end of the run\n"},
      // A fail-on line ends the run there.
      {"--fail-on 'led1 off'", 5, "vboard: a line matched --fail-on 'led1 off': "},
      // The --until line itself may meet an expectation.
      {"--expect 'Init' --until 'Init'", 0, ""},
      {"--expect 'can board' --until 'Init'", 5, "before the --until line '"},
      // An --until that never matches fails nothing by itself.
      {"--until 'can board'", 0, "vboard: note: no line matched --until\n"},
  };
  for (const Case &c : cases) {
    const Output out = run(kKestrel + " --for 0.6 " + c.args);
    EXPECT_EQ(out.status, c.status) << c.args << "\n" << out.err;
    EXPECT_THAT(out.err, HasSubstr(c.reason)) << c.args;
  }
}

TEST(CliExpectations, AFailOnLineAndAnUntilLineAreTheLastPrinted) {
  const Output failed = run(kKestrel + " --for 2 --fail-on 'led1 off'");
  EXPECT_EQ(failed.status, 5);
  ASSERT_FALSE(failed.lines.empty()) << failed.err;
  EXPECT_THAT(failed.lines.back(), HasSubstr(" led1 off"));
  EXPECT_THAT(failed.err, HasSubstr("vboard: a line matched --fail-on 'led1 off': " + failed.lines.back()));

  // --until ends the run at once: the first LED 2 line is printed, and the
  // virtual clock stops right there.
  const Output until = run(kKestrel + " --for 100 --stats --until 'led2 off'");
  EXPECT_EQ(until.status, 0) << until.err;
  ASSERT_FALSE(until.lines.empty());
  EXPECT_THAT(until.lines.back(), HasSubstr(" led2 off"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(until.err, m, std::regex("virtual_s=([0-9.]+)"))) << until.err;
  EXPECT_LT(std::stod(m[1]) * 1e6, static_cast<double>(stamp_us(until.lines.back()) + 1000));
}

// kestrel echoes console input on RTT: a typed "assert_failed" report comes
// back as a timeline line holding it, which fails the run unless allowed.
TEST(CliExpectations, AnAssertionLineFailsTheRunUnlessAllowed) {
  const std::string typed = " --for 0.5 --rtt-in '300=assert_failed,file:User/demo.cpp,line:87\\r\\n'";
  const Output failed = run(kKestrel + typed);
  EXPECT_EQ(failed.status, 5);
  ASSERT_FALSE(failed.lines.empty());
  EXPECT_THAT(failed.lines.back(), HasSubstr(",data:assert_failed,file:User/demo.cpp,line:87"));
  EXPECT_THAT(failed.err, HasSubstr("vboard: a parameter check failed (--allow-assert lets the run go on): "));

  const Output allowed = run(kKestrel + typed + " --allow-assert");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(allowed.out, HasSubstr("assert_failed"));
}

TEST(CliExpectations, APatternThatIsNoRegularExpressionIsAUsageError) {
  for (const std::string option : {"--expect", "--fail-on", "--until"}) {
    const Output out = run(kKestrel + " " + option + " 'led[1'");
    EXPECT_EQ(out.status, 2) << option;
    EXPECT_THAT(out.err, HasSubstr(option + ": 'led[1' is not a valid regular expression")) << option;
    EXPECT_THAT(out.lines, IsEmpty()) << "refused before the run";
  }
}

// ---------------------------------------------------------------- scenario files

class CliScenario : public ::testing::Test {
 protected:
  std::string write(const std::string &name, const std::string &text) {
    const auto path = scratch() / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(CliScenario, EveryOptionCanComeFromTheFileAndTheCommandLineWins) {
  const std::string file = write("key1.toml",
                                 "# key 1 sends a frame # (a comment)\n"
                                 "image = \"" + kKestrel + "\"\n"
                                 "board = \"kestrel\"\n"
                                 "for = 3\n"
                                 "press = [\"1@2000+100\"]\n"
                                 "stats = true\n"
                                 "expect = ['rtt \"Init', 'can board 123#0102030405060708']\n"
                                 "until = ['can board']\n");
  const Output out = vboard_cli::run("run --config " + file);
  EXPECT_EQ(out.status, 0) << out.err;
  ASSERT_FALSE(out.lines.empty()) << out.err;
  EXPECT_THAT(out.lines.back(), HasSubstr("can board 123#0102030405060708"));
  EXPECT_THAT(out.err, HasSubstr("stats virtual_s="));

  // The command line's --for replaces the file's: the frame is never sent.
  const Output shorter = vboard_cli::run("run --config " + file + " --for 1");
  EXPECT_EQ(shorter.status, 5);
  EXPECT_THAT(shorter.err, HasSubstr("--expect 'can board 123#0102030405060708' (2 of 2) was not met"));
  // So does its image, and a [run] table is the same as none.
  const Output table = vboard_cli::run("run " + kWagtail + " --config " +
                                       write("table.toml", "[run]\nfor = \"20ms\"\nexpect = ['led1 on']\n"));
  EXPECT_EQ(table.status, 0) << table.err;
}

TEST_F(CliScenario, AFileThatCannotBeTakenIsAUsageError) {
  struct Case {
    std::string file;  // empty: a path that does not exist
    std::string said;
  } cases[] = {
      {"", "is not a readable file"},
      {"fly = 3\n", "'fly' is not an option of vboard run"},
      {"[walk]\nfor = 3\n", "line 1: [walk] is not a table of vboard's"},
      {"for = [1, 2]\n", "line 1: for takes one value, not an array"},
      {"stats = 1\n", "line 1: stats is true or false"},
      {"\nexpect = ['a' 'b']\n", "line 2: expected ',' or ']' in the array of expect"},
      {"config = \"other.toml\"\n", "'config' is not an option of vboard run"},
      {"for = \"3 days\"\n", "--for: '3 days' is not a time"},
      {"board = \"owl\"\n", "board"},
      {"press = [\"3@1+1\"]\n", "--press: key '3' does not exist"},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path =
        c.file.empty() ? (scratch() / "missing.toml").string() : write("bad" + std::to_string(n++) + ".toml", c.file);
    const Output out = vboard_cli::run("run " + kKestrel + " --config " + path);
    EXPECT_EQ(out.status, 2) << c.file;
    EXPECT_THAT(out.err, HasSubstr(c.said)) << c.file;
  }
  const Output no_image = vboard_cli::run("run --config " + write("noimage.toml", "for = 1\n"));
  EXPECT_EQ(no_image.status, 2);
  EXPECT_THAT(no_image.err, HasSubstr("an IMAGE is required"));
}

// ---------------------------------------------------------------- formats and inputs

TEST(CliFormat, JsonLinesCarryWhatTheTextLinesSay) {
  const std::string args = kKestrel + " --for 0.6 --rtt-in '300=hi\\r\\n'";
  const Output text = run(args);
  const Output json = run(args + " --format jsonl");
  ASSERT_EQ(text.status, 0);
  ASSERT_EQ(json.status, 0);
  ASSERT_EQ(json.lines.size(), text.lines.size());
  const std::regex object(R"re(\{"time_ns":([0-9]+),"channel":"([a-z0-9-]+)",.*"payload":.*\})re");
  for (size_t i = 0; i < json.lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(json.lines[i], m, object)) << json.lines[i];
    // The same time, to the microsecond the text shows, and channel.
    EXPECT_EQ(std::stoull(m[1]) / 1000, stamp_us(text.lines[i])) << json.lines[i];
    EXPECT_THAT(text.lines[i], HasSubstr(" " + m[2].str() + " ")) << json.lines[i];
  }
  EXPECT_THAT(json.out, HasSubstr(R"("channel":"rtt","text":"Init finished,go to while loop ")"));
  EXPECT_THAT(json.out, HasSubstr(R"("channel":"led2","state":"off","payload":"off"})"));
}

TEST(CliFormat, AnUnknownFormatIsAUsageError) {
  const Output out = run(kKestrel + " --format xml");
  EXPECT_EQ(out.status, 2);
  EXPECT_THAT(out.err, HasSubstr("--format"));
}

TEST(CliInputs, ShownAtTheirTimesAndNeverMatched) {
  const std::string args =
      kKestrel + " --for 2.2 --press 1@2000+100 --uart 1@300=414243 --rtt-in '1500=ab\\r\\n'";
  const Output plain = run(args);
  const Output shown = run(args + " --show-inputs");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> inputs, rest;
  for (const std::string &line : shown.lines) {
    const bool input = line.find(" key1 ") != std::string::npos || line.find("-in ") != std::string::npos;
    (input ? inputs : rest).push_back(line);
  }
  EXPECT_THAT(inputs, ElementsAre("300.000 uart1-in \"ABC\"", "1500.000 rtt-in \"ab\\r\\n\"", "2000.000 key1 pressed",
                                  "2100.000 key1 released"));
  EXPECT_EQ(rest, plain.lines) << "showing the inputs changes nothing else";

  // The bytes the bench sent are not the board's echo.
  const Output unmet = run(args + " --show-inputs --expect 'uart1-in'");
  EXPECT_EQ(unmet.status, 5);
  EXPECT_THAT(unmet.out, HasSubstr("uart1-in \"ABC\""));
}

// ---------------------------------------------------------------- VCD

struct Vcd {
  std::string timescale;
  std::map<std::string, std::vector<std::pair<uint64_t, char>>> wires;  // "scope.name" -> (ns, value)

  char at(const std::string &wire, uint64_t ns) const {
    char v = 'x';
    for (const auto &[t, value] : wires.at(wire)) {
      if (t > ns) {
        break;
      }
      v = value;
    }
    return v;
  }
  // The first change to `value` at or after `from`.
  uint64_t next(const std::string &wire, char value, uint64_t from = 0) const {
    for (const auto &[t, v] : wires.at(wire)) {
      if (t >= from && v == value) {
        return t;
      }
    }
    ADD_FAILURE() << wire << " never goes to " << value << " after " << from;
    return ~uint64_t{0};
  }
};

Vcd parse_vcd(const std::string &text) {
  Vcd vcd;
  std::istringstream in(text);
  std::map<std::string, std::string> names;
  std::string scope, word;
  uint64_t now = 0;
  while (in >> word) {
    if (word == "$timescale") {
      in >> vcd.timescale;
    } else if (word == "$scope") {
      in >> word >> scope;
    } else if (word == "$var") {
      std::string type, size, code, name;
      in >> type >> size >> code >> name;
      names[code] = scope + "." + name;
      vcd.wires[scope + "." + name];
    } else if (word[0] == '#') {
      now = std::stoull(word.substr(1));
    } else if (word[0] == '0' || word[0] == '1' || word[0] == 'z' || word[0] == 'x') {
      const auto it = names.find(word.substr(1));
      if (it != names.end()) {
        vcd.wires[it->second].emplace_back(now, word[0]);
      }
    }
  }
  return vcd;
}

// One byte on a serial line from its start bit, sampled mid-bit.
int serial_byte(const Vcd &vcd, const std::string &wire, uint64_t start, double bit_ns) {
  int value = 0;
  for (int k = 0; k < 8; ++k) {
    value |= (vcd.at(wire, start + static_cast<uint64_t>((1.5 + k) * bit_ns)) == '1' ? 1 : 0) << k;
  }
  return vcd.at(wire, start + static_cast<uint64_t>(9.5 * bit_ns)) == '1' ? value : -1;  // stop bit
}

TEST(CliCaptures, VcdShowsTheLinesAtTheTimesOfTheTimeline) {
  const auto path = scratch() / "kestrel.vcd";
  const Output out = run(kKestrel + " --for 1.6 --uart 1@300=41 --can 1500=7FF#0102 --vcd " + path.string());
  ASSERT_EQ(out.status, 0) << out.err;
  const Vcd vcd = parse_vcd(read_file(path));
  EXPECT_EQ(vcd.timescale, "1ns");
  for (const char *wire : {"led1", "led2", "key1", "key2", "uart1_tx", "uart1_rx", "uart2_tx", "uart2_rx",
                           "uart3_tx", "uart3_rx", "can_tx", "can_rx"}) {
    EXPECT_EQ(vcd.wires.count(std::string("kestrel.") + wire), 1u) << wire;
  }

  // The byte the bench sent: its start bit falls exactly when asked, then
  // the byte at 115200 baud.
  const double bit_ns = 1e9 / 115200;
  const uint64_t rx_start = vcd.next("kestrel.uart1_rx", '0');
  EXPECT_EQ(rx_start, 300'000'000u);
  EXPECT_EQ(serial_byte(vcd, "kestrel.uart1_rx", rx_start, bit_ns), 'A');
  // Its echo on TX: the burst the timeline reports ends one character time
  // (of idle line) after the last stop bit.
  const uint64_t tx_start = vcd.next("kestrel.uart1_tx", '0');
  EXPECT_GT(tx_start, rx_start);
  EXPECT_EQ(serial_byte(vcd, "kestrel.uart1_tx", tx_start, bit_ns), 'A');
  const double burst_end_us = (static_cast<double>(tx_start) + 20 * bit_ns) / 1000;
  EXPECT_NEAR(burst_end_us, static_cast<double>(stamp_us(line_with(out, "uart1 \"A\""))), 1.0);

  // The LEDs' pins follow the timeline: lit while low. (Past start-up,
  // where a pin's set-up makes an LED flash within a microsecond.)
  const uint64_t led2_off = stamp_us(line_with(out, " led2 off", 100'000));
  EXPECT_EQ(vcd.at("kestrel.led2", led2_off * 1000 + 1000), '1');
  EXPECT_EQ(vcd.at("kestrel.led2", led2_off * 1000 - 1), '0');
  EXPECT_EQ(vcd.next("kestrel.led2", '1', 100'000'000) / 1000, led2_off);

  // The peer's frame: start of frame at the first bit boundary after the
  // peer was given it (the bus is idle), its bits as the wire carries them,
  // the board's acknowledgement on its TX pin and on the bus, and the end
  // of frame when the timeline reports the frame.
  const vboard::CanFrame frame = *vboard::parse_candump("7FF#0102");
  constexpr uint64_t kBitNs = 2000;
  const uint64_t sof = vcd.next("kestrel.can_rx", '0');
  EXPECT_EQ(sof % kBitNs, 0u);
  EXPECT_GE(sof, 1'500'000'000u);
  EXPECT_LE(sof, 1'500'000'000u + kBitNs);
  const auto bits = vboard::can_frame_bits(frame);
  for (size_t k = 0; k < bits.size(); ++k) {
    const bool ack = bits[k].field == vboard::CanField::ack_slot;
    const char expected = ack || !bits[k].recessive ? '0' : '1';
    EXPECT_EQ(vcd.at("kestrel.can_rx", sof + k * kBitNs + kBitNs / 2), expected) << "bit " << k;
    EXPECT_EQ(vcd.at("kestrel.can_tx", sof + k * kBitNs + kBitNs / 2), ack ? '0' : '1') << "bit " << k;
  }
  EXPECT_EQ((sof + bits.size() * kBitNs) / 1000, stamp_us(line_with(out, "can peer 7FF#0102")));
}

// ---------------------------------------------------------------- candump

TEST(CliCaptures, CandumpLogRoundTrip) {
  const auto log = scratch() / "kestrel.log";
  const Output out = run(kKestrel + " --for 2.3 --press 1@2000+100 --can 1500=7FF#0102 --can 1600=12345678#R2 --candump " +
                         log.string());
  ASSERT_EQ(out.status, 0) << out.err;
  // One line per frame, stamped when the timeline reports it.
  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << read_file(log);
  const char *frames[] = {"7FF#0102", "12345678#R2", "123#0102030405060708"};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(R"(\(([0-9]{10})\.([0-9]{6})\) vcan0 (\S+))"))) << lines[i];
    EXPECT_EQ(m[3], frames[i]);
    const std::string sender = i < 2 ? "peer " : "board ";
    EXPECT_EQ(std::stoull(m[1]) * 1'000'000 + std::stoull(m[2]), stamp_us(line_with(out, "can " + sender + frames[i])));
  }

  // Played back, the peer sends the same frames, each at its stamp; the
  // firmware traces each it receives.
  const Output replay = run(kKestrel + " --for 2.3 --can-replay " + log.string());
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_THAT(replay.on("can"), ElementsAre("peer 7FF#0102", "peer 12345678#R2", "peer 123#0102030405060708"));
  EXPECT_THAT(replay.out, AllOf(HasSubstr("Can Recv! ID:7FF"), HasSubstr("ID:123")));

  if (std::system("command -v log2asc >/dev/null 2>&1") == 0) {
    std::string asc;
    if (FILE *pipe = popen(("log2asc -I " + log.string() + " vcan0").c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, pipe) != nullptr) asc += buf;
      EXPECT_EQ(pclose(pipe), 0);
    }
    EXPECT_THAT(asc, AllOf(HasSubstr(" 7FF             Rx   d 2 01 02"), HasSubstr(" 12345678x       Rx   r 2"),
                           HasSubstr(" 123             Rx   d 8 01 02 03 04 05 06 07 08")));
  }
}

TEST(CliCaptures, UnacknowledgedFramesAreNotLogged) {
  const auto log = scratch() / "noack.log";
  const Output out = run(kKestrel + " --for 2.3 --press 1@2000+100 --no-can-peer --candump " + log.string());
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.on("can"), ::testing::Contains(HasSubstr("noack")));
  EXPECT_EQ(read_file(log), "");
}

TEST(CliCaptures, ALogThatCannotBePlayedIsAUsageError) {
  const auto dir = scratch();
  struct Case {
    std::string log;
    std::string said;
  } cases[] = {
      {"(0000000001.000000) vcan0 123#01\n(0000000000.500000) vcan0 123#02\n", "line 2: time 0.500000 comes before"},
      {"(0000000001.000000) vcan0 123#01\nnonsense\n", "line 2: expected a time stamp"},
      {"(0000000001.000000) vcan0 123##1\n", "CAN FD"},
      {"(0000000001.000000) can0 123#01\n(0000000002.000000) can1 123#02\n", "line 2: interface can1"},
      {"(1700000000.000000) can0 123#01\n", "--can-replay-from"},
  };
  int n = 0;
  for (const Case &c : cases) {
    const auto path = dir / ("bad" + std::to_string(n++) + ".log");
    std::ofstream(path) << c.log;
    const Output out = run(kKestrel + " --can-replay " + path.string());
    EXPECT_EQ(out.status, 2) << c.log;
    EXPECT_THAT(out.err, AllOf(HasSubstr("--can-replay"), HasSubstr(c.said))) << c.log;
  }
  EXPECT_EQ(run(kKestrel + " --can-replay " + (dir / "none.log").string()).status, 2);
  EXPECT_EQ(run(kWagtail + " --can-replay " + (dir / "bad0.log").string()).status, 2) << "no CAN transceiver";
  EXPECT_EQ(run(kWagtail + " --candump " + (dir / "w.log").string()).status, 2) << "no CAN transceiver";
  EXPECT_EQ(run(kKestrel + " --vcd " + (dir / "no/such/folder/x.vcd").string()).status, 2);
}

// A capture from a real bus, stamped with wall-clock time, is played from
// its first frame with its gaps.
TEST(CliCaptures, AWallClockLogPlaysFromItsFirstFrame) {
  const auto path = scratch() / "wall.log";
  std::ofstream(path) << "(1700000000.100000) can0 7FF#01\n(1700000000.350000) can0 321#AABB\n";
  const Output out = run(kKestrel + " --for 0.5 --can-replay " + path.string() + " --can-replay-from 100");
  ASSERT_EQ(out.status, 0) << out.err;
  const std::string first = line_with(out, "can peer 7FF#01");
  const std::string second = line_with(out, "can peer 321#AABB");
  // Each ends a frame's length after its start: 100 ms, then 250 ms later.
  EXPECT_NEAR(static_cast<double>(stamp_us(first)), 100'000.0, 300.0);
  EXPECT_NEAR(static_cast<double>(stamp_us(second)), 350'000.0, 300.0);
}

// ---------------------------------------------------------------- images as users have them

TEST(CliImages, HexAndBinRunLikeTheElfAndSayOnceWhatTheyLack) {
  const std::string base = kKestrel.substr(0, kKestrel.size() - 4);
  const Output elf = run(kKestrel + " --for 0.6");
  ASSERT_EQ(elf.status, 0) << elf.err;
  EXPECT_EQ(elf.err, "");
  for (const std::string ext : {".hex", ".bin"}) {
    // No --board: the image's initial stack pointer names kestrel.
    const Output out = run(base + ext + " --for 0.6");
    EXPECT_EQ(out.status, 0) << ext << out.err;
    EXPECT_EQ(out.out, elf.out) << ext;
    // What the image lacks, said once, then what the bench takes instead.
    EXPECT_THAT(out.err, ::testing::MatchesRegex("vboard: note: [^\n]*" + ext + ": [^\n]*no symbols[^\n]*\n"
                                                 "vboard: fault handlers: [^\n]*vector table[^\n]*\n"
                                                 "vboard: main stack region: [^\n]*no _sstack symbol[^\n]*\n"))
        << "said once, and nothing else";
  }
  const Output wagtail = run(kWagtail.substr(0, kWagtail.size() - 4) + ".bin --for 0.02 --expect 'led1 on'");
  EXPECT_EQ(wagtail.status, 0) << wagtail.err;
}

}  // namespace
}  // namespace board_test
