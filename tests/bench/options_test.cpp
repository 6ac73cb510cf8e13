// The command line's shared parsers: one grammar for a time everywhere.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "options.hpp"
#include "scenario_file.hpp"

namespace bench_test {
namespace {

using vboard::Picos;
using vboard::TimeUnit;

// Picos counts picoseconds, so a nanosecond is 1000 and a second 10^12. The sums below are exact
// integers: 22.6925 ms is 22 * kMs + 692'500 * kNs, or 22,692,500,000.
constexpr Picos kNs = 1000, kUs = 1000 * kNs, kMs = 1000 * kUs, kS = 1000 * kMs;

TEST(Options, TimesTakeFractionsToTheNanosecondAndAUnit) {
  // The unit field is only the default for bare numbers. A suffix in the text overrides it, so
  // "1.5s" means 1.5 seconds although ms is passed, and "3ms" means 3 ms although s is passed.
  struct Case {
    const char *text;
    TimeUnit unit;
    Picos picos;
  } good[] = {
      {"22.6925", TimeUnit::ms, 22 * kMs + 692'500 * kNs},
      {"0.000001", TimeUnit::ms, kNs},
      {"1.5s", TimeUnit::ms, 1'500 * kMs},
      {"250us", TimeUnit::ms, 250 * kUs},
      {"3ms", TimeUnit::s, 3 * kMs},
      {"3", TimeUnit::s, 3 * kS},
      {"0.1", TimeUnit::s, 100 * kMs},
      {"0", TimeUnit::ms, 0},
      {"1000000s", TimeUnit::ms, 1'000'000 * kS},
      {"2.000000000", TimeUnit::s, 2 * kS},
  };
  for (const Case &c : good) {
    EXPECT_EQ(vboard::parse_time(c.text, c.unit), c.picos) << c.text;
  }
  // With ms as the default, "0.0000001" is a tenth of a nanosecond and is refused rather than
  // rounded to 0. "1000001s" is one second past the longest time accepted above. A digit is needed
  // on both sides of the point, and the suffixes m, h and ns are not taken.
  for (const char *bad : {"", "-1", "+1", "1e3", ".5", "5.", "nan", "inf", "1 ms", "1m", "1h", "0x10", "1.5.2",
                          "1000001s", "99999999999999", "0.0000001", "1.0000000001s", "s", "12ns"}) {
    // A fresh string for each text, so a message left by the previous one cannot satisfy the check
    // for a quote.
    std::string why;
    EXPECT_EQ(vboard::parse_time(bad, TimeUnit::ms, &why), std::nullopt) << bad;
    EXPECT_THAT(why, ::testing::HasSubstr("'")) << "says which text: " << bad;
  }
}

TEST(Options, EveryTimedOptionTakesTheSameForms) {
  vboard::KeyPress press;
  // The option parsers return the error text, and an empty string means success. The form here is
  // key@time+hold.
  EXPECT_EQ(vboard::parse_key_press("2@1.5s+250us", press), "");
  EXPECT_EQ(press.key, 2u);
  EXPECT_EQ(press.at, 1'500 * kMs);
  EXPECT_EQ(press.hold, 250 * kUs);
  vboard::CanInjection can;
  // A time without a suffix is in milliseconds, so 1500.25 gives 1500 ms and 250 us. 7FF is the
  // highest 11-bit CAN identifier; 800, the next one, is among the refused texts below.
  EXPECT_EQ(vboard::parse_can_injection("1500.25=7FF#01", can), "");
  EXPECT_EQ(can.at, 1500 * kMs + 250 * kUs);
  vboard::ConsoleInput typed;
  // The C++ literal passes a backslash and an r as two characters. The parser turns them into one
  // carriage return, so the text ends up two bytes long.
  EXPECT_EQ(vboard::parse_console_input("2s=a\\r", typed), "");
  EXPECT_EQ(typed.at, 2 * kS);
  EXPECT_EQ(typed.text, "a\r");
  vboard::UartInjection uart;
  EXPECT_EQ(vboard::parse_uart_injection("1@22.6925=41", uart), "");
  EXPECT_EQ(uart.at, 22 * kMs + 692'500 * kNs);

  // A key outside the board's range, a missing hold, a time that is no number, a hold of zero, a
  // negative hold and a missing key. A hold has to be longer than zero.
  for (const char *bad : {"3@1+1", "1@1", "1@x+1", "1@1+0", "1@1+-1", "@1+1"}) {
    EXPECT_NE(vboard::parse_key_press(bad, press), "") << bad;
  }
  for (const char *bad : {"1=", "x=123#", "1=123", "123#", "1=800#01"}) {
    EXPECT_NE(vboard::parse_can_injection(bad, can), "") << bad;
  }
  // A missing time, a missing '=', an escape the parser does not know and a time that is no
  // number.
  for (const char *bad : {"=a", "1", "1=\\q", "nan=a"}) {
    EXPECT_NE(vboard::parse_console_input(bad, typed), "") << bad;
  }
}

TEST(Options, UartRatesArePortAndWholeBitsPerSecond) {
  vboard::UartRate rate;
  EXPECT_EQ(vboard::parse_uart_rate("2=9600", rate), "");
  EXPECT_EQ(rate.port, 2u);
  EXPECT_EQ(rate.baud, 9600u);
  EXPECT_EQ(vboard::parse_uart_rate("3=4500000", rate), "");
  EXPECT_EQ(vboard::parse_uart_rate("1=300", rate), "");
  EXPECT_EQ(rate.baud, 300u);
  // Ports run from 1 to 3, and rates from 300 to 4500000 inclusive: 299 and 4500001 lie just
  // outside. The last rate has too many digits for 64 bits and must be refused, not wrapped into
  // the range.
  for (const char *bad : {"", "2", "2=", "=9600", "0=9600", "4=9600", "12=9600", "2=299", "2=4500001", "2=9600x",
                          "2=96.5", "2=+9600", "2=-9600", "2=1e5", "2=nan", "2=0x2580", "2= 9600",
                          "2=99999999999999999999"}) {
    // A rate of 7 is below the accepted minimum, so finding it afterwards means the parser stored
    // no rate of its own.
    vboard::UartRate kept{7, 7};
    EXPECT_NE(vboard::parse_uart_rate(bad, kept), "") << bad;
    EXPECT_EQ(kept.baud, 7u) << "nothing changed on error: " << bad;
  }
}

TEST(Options, HexBytesAreWholeBytes) {
  // The length is given because the first byte is zero: built from the pointer alone, the string
  // would be empty.
  EXPECT_EQ(vboard::parse_hex_bytes("00ff7E"), std::string("\x00\xff\x7e", 3));
  for (const char *bad : {"", "0", "0g", "0x41", "414"}) {
    EXPECT_EQ(vboard::parse_hex_bytes(bad), std::nullopt) << bad;
  }
}

// `vboard run IMAGE ...args`: the options, or the exit status.
std::variant<vboard::RunOptions, int> command_line(std::vector<std::string> args) {
  // The prefix goes in before any pointer is taken, because inserting moves the strings and would
  // leave earlier pointers dangling.
  args.insert(args.begin(), {"vboard", "run", "image.elf"});
  std::vector<char *> argv;
  // By reference, so that the pointers lead into args, which lives until the parser has returned.
  // A copy would be gone at the end of each pass.
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  return vboard::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, LiveOptionsImplyRealTimeAndRunUntilStoppedWithoutFor) {
  struct Case {
    std::vector<std::string> args;
    // A live option turns realtime on by itself, but --realtime alone does not make a run live.
    // The run goes on until stopped when it is live and no --for limits it. Port 0 still counts as
    // a given option.
    bool live, realtime, until_stopped;
  } cases[] = {
      {{}, false, false, false},
      {{"--realtime"}, false, true, false},
      {{"--gdb", "3333", "--gdb-wait"}, true, true, true},
      {{"--gdb", "0", "--for", "2"}, true, true, false},
      {{"--uart-pty", "2", "--uart-tcp", "1=4000", "--uart-tcp", "3=65535"}, true, true, true},
      {{"--rtt-port", "19021"}, true, true, true},
  };
  for (const Case &c : cases) {
    const auto parsed = command_line(c.args);
    // Stops the test here when an exit status came back, since std::get would throw on the wrong
    // alternative.
    ASSERT_TRUE(std::holds_alternative<vboard::RunOptions>(parsed)) << ::testing::PrintToString(c.args);
    const auto &o = std::get<vboard::RunOptions>(parsed);
    EXPECT_EQ(o.live(), c.live) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.realtime, c.realtime) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.until_stopped, c.until_stopped) << ::testing::PrintToString(c.args);
  }
  const auto o = std::get<vboard::RunOptions>(command_line({"--uart-pty", "2", "--uart-tcp", "1=4000", "--gdb", "0"}));
  // The braces make a vector holding the single port 2, not two zeros.
  EXPECT_EQ(o.uart_pty, std::vector<unsigned>{2});
  ASSERT_EQ(o.uart_tcp.size(), 1u);
  EXPECT_EQ(o.uart_tcp[0].port, 1u);
  EXPECT_EQ(o.uart_tcp[0].tcp_port, 4000);
  EXPECT_EQ(o.gdb_port, 0);
}

TEST(Options, FastForwardIsOnUnlessTurnedOffHereOrInAConfigFile) {
  EXPECT_FALSE(std::get<vboard::RunOptions>(command_line({})).no_fast_forward);
  EXPECT_TRUE(std::get<vboard::RunOptions>(command_line({"--no-fast-forward"})).no_fast_forward);
  const std::string config = ::testing::TempDir() + "no_fast_forward.toml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(config) << "no-fast-forward = true\n";
  EXPECT_TRUE(std::get<vboard::RunOptions>(command_line({"--config", config})).no_fast_forward);
  std::remove(config.c_str());
}

TEST(Options, BadLiveOptionsAreUsageErrors) {
  // Each list breaks one rule: --gdb-wait needs --gdb, a TCP port must fit in 16 bits, UART ports
  // are 1 to 3, and a UART may be bound only once, whether twice to a pty or to a pty and a TCP
  // port.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--gdb-wait"},
           {"--gdb", "65536"},
           {"--gdb", "-1"},
           {"--gdb", "0x10"},
           {"--rtt-port", ""},
           {"--uart-pty", "4"},
           {"--uart-pty", "0"},
           {"--uart-tcp", "2"},
           {"--uart-tcp", "2=x"},
           {"--uart-tcp", "=4000"},
           {"--uart-pty", "1", "--uart-pty", "1"},
           {"--uart-pty", "2", "--uart-tcp", "2=4000"},
       }) {
    const auto parsed = command_line(args);
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << ::testing::PrintToString(args);
    EXPECT_EQ(std::get<int>(parsed), 2) << ::testing::PrintToString(args);
  }
}

// Scenario files: the part of TOML they are written in.
TEST(ScenarioFile, KeysValuesArraysAndComments) {
  std::vector<vboard::ScenarioItem> items;
  const std::string text = R"toml(# a scenario
[run]  # the only table
image = "build/kestrel/kestrel.elf"
for = 2.5)toml" "\r\n" R"toml(show-inputs = true
expect = [
  'rtt "Init',            # single quotes: as written
  "can board 123#01\\.",  # '#' in a string is no comment; \\ is one backslash
  '\d+ led1 on',
]
rtt-in = ["500=h\u00e9\\r"]
uart = []
)toml";
  ASSERT_EQ(vboard::parse_scenario(text, items), "");
  // An ASSERT, because the indexing below needs all six items.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].key, "image");
  EXPECT_EQ(items[0].values, std::vector<std::string>{"build/kestrel/kestrel.elf"});
  EXPECT_FALSE(items[0].array);
  EXPECT_EQ(items[1].values, std::vector<std::string>{"2.5"});
  EXPECT_EQ(items[1].line, 4u);
  EXPECT_EQ(items[2].key, "show-inputs");
  EXPECT_EQ(items[2].values, std::vector<std::string>{"true"});
  EXPECT_TRUE(items[3].array);
  EXPECT_EQ(items[3].values, (std::vector<std::string>{"rtt \"Init", "can board 123#01\\.", "\\d+ led1 on"}));
  EXPECT_EQ(items[4].values, std::vector<std::string>{"500=h\xC3\xA9\\r"});
  // An empty array still yields an item; the array flag tells it from a plain value.
  EXPECT_TRUE(items[5].array);
  EXPECT_TRUE(items[5].values.empty());
}

TEST(ScenarioFile, WhatIsNotTakenSaysWhere) {
  struct Case {
    const char *text;
    const char *error;
  } cases[] = {
      {"for = 1\nfor = 2\n", "line 2: for is given twice"},
      {"[board]\n", "line 1: [board] is not a table of vboard's: the options are those of [run]"},
      {"for = 1\n[run]\n", "line 2: [run] comes before every option, once"},
      {"expect = \"open\n", "line 1: a string must end on its line"},
      {"expect = '''x'''\n", "line 1: multi-line strings are not taken"},
      {"expect = \"\\d\"\n", "line 1: unknown escape in a double-quoted string"},
      {"expect = \"\\u12\"\n", "line 1: \\u wants 4 hex digits"},
      {"expect = \"\\uD800\"\n", "line 1: \\u names no character"},
      {"board = kestrel\n", "line 1: 'kestrel' is not a value: strings go in quotes"},
      {"press = [[\"1@1+1\"]]\n", "line 1: arrays do not nest"},
      {"press = {a = 1}\n", "line 1: inline tables are not taken"},
      {"for 2\n", "line 1: expected '=' after for"},
      {"= 2\n", "line 1: expected an option name"},
      {"for = 2 3\n", "line 1: unexpected text after the value of for"},
      {"expect = ['a',\n 'b'\n", "line 3: expected ',' or ']' in the array of expect"},
  };
  for (const Case &c : cases) {
    std::vector<vboard::ScenarioItem> items;
    EXPECT_THAT(vboard::parse_scenario(c.text, items), ::testing::StartsWith(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace bench_test
