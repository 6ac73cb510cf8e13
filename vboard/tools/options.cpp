/*
 * Turns the command line, and a scenario file if one is named, into RunOptions, then applies the
 * scripted inputs among them to a board. CLI11 gathers the values first, mostly as plain text; the
 * scenario file fills only what the command line left unset; then the small parsers here convert
 * the text and the first error ends the attempt. Parsers that return a string give an empty one
 * for success and a message otherwise, and write their out item only on success. apply_inputs runs
 * later, on a board that already exists, because some options depend on what that board has.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vboard/board.hpp"
#include "vboard/models/board_io.hpp"
#include "vboard/models/bxcan.hpp"
#include "vboard/models/rcc.hpp"
#include "vboard/models/usart.hpp"
#include "vboard/observe/expectations.hpp"
#include "scenario_file.hpp"
#include "vboard_version.hpp"
#include "vboard/hex.hpp"

namespace vboard {

namespace {

// 10^18 picoseconds, which fits in 64 bits; parse_time relies on that when it scales and adds.
constexpr Picos kMaxTime = 1'000'000ull * kPicosPerSecond;

// True for an empty string as well, so callers that need at least one digit test for that
// themselves.
bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// A unit in the text overrides the unit argument, which only says how a bare number is read.
// "1.5ms" has scale 10^9: the whole part gives 10^9, the 5 is worth 10^8 each, and the result is
// 1.5 * 10^9 picoseconds. On failure the reason goes to why, if given, with the text quoted in
// front.
std::optional<Picos> parse_time(std::string_view text, TimeUnit unit, std::string *why) {
  const auto fail = [&](const std::string &reason) -> std::optional<Picos> {
    if (why != nullptr) {
      *why = in_quotes(text) + " " + reason;
    }
    return std::nullopt;
  };
  std::string_view number = text;
  // The two-letter units are tried before "s", which both of them end with: taken as seconds,
  // "5ms" would leave "5m" and fail the digit test.
  if (number.ends_with("us")) {
    unit = TimeUnit::us;
    number.remove_suffix(2);
  } else if (number.ends_with("ms")) {
    unit = TimeUnit::ms;
    number.remove_suffix(2);
  } else if (number.ends_with("s")) {
    unit = TimeUnit::s;
    number.remove_suffix(1);
  }
  const size_t dot = number.find('.');
  // With no dot, find gives npos and substr takes the whole text.
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  // Digits are needed on both sides of a dot, so ".5" and "5." are refused. "1.2.3" is too, since
  // its second dot lands in the fraction. Signs and spaces fail the digit test.
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return fail("is not a time (digits, an optional fraction, an optional unit s, ms or us)");
  }
  const Picos scale = unit == TimeUnit::s ? kPicosPerSecond : unit == TimeUnit::ms ? 1'000'000'000ull : 1'000'000ull;
  // The longest time allowed, written in microseconds, is 1000000000000, which has 13 digits.
  // Stopping there also keeps the sum below from overflowing; leading zeros count towards the
  // limit.
  if (whole.size() > 13) {
    return fail("is too long a time");
  }
  Picos picos = 0;
  for (const char c : whole) {
    picos = picos * 10 + static_cast<Picos>(c - '0');
  }
  // Compared by division, before the multiplication, so that the product cannot overflow. For
  // milliseconds the bound is 10^18 / 10^9 = 10^9.
  if (picos > kMaxTime / scale) {
    return fail("is too long a time (at most 1000000 s)");
  }
  picos *= scale;
  // The worth of the current decimal place in picoseconds. In milliseconds the sixth place is
  // worth 1000, one nanosecond, and the seventh only 100, so "1.0000005" is refused while zeros
  // out there are harmless.
  Picos digit = scale;
  for (const char c : fraction) {
    digit /= 10;
    if (digit < 1000 && c != '0') {
      return fail("is finer than a nanosecond");
    }
    picos += static_cast<Picos>(c - '0') * digit;
  }
  // The first bound saw only the whole part: "1000000.5s" passes it and is caught here.
  if (picos > kMaxTime) {
    return fail("is too long a time (at most 1000000 s)");
  }
  return picos;
}

// Two digits make one byte, high half first, with no separators: "4142" gives "AB". Empty text, an
// odd count or one bad digit yields nullopt, not a partial result.
std::optional<std::string> parse_hex_bytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

std::optional<CanFrame> parse_can_frame(std::string_view text) { return parse_candump(text); }

// "1@250=4142" means port 1, 250 ms, bytes 0x41 0x42. The time may carry its own unit, as in
// "1@2s=4142".
std::string parse_uart_injection(std::string_view text, UartInjection &out) {
  const size_t at = text.find('@');
  const size_t eq = text.find('=');
  // The '=' has to come after the '@', or the length of the time between them, eq - at - 1, would
  // wrap around.
  if (at == std::string_view::npos || eq == std::string_view::npos || eq < at) {
    return "--uart wants P@TIME=HEX, got " + in_quotes(text);
  }
  const std::string_view port = text.substr(0, at);
  if (port.size() != 1 || port[0] < '1' || port[0] > '3') {
    return "--uart: serial port " + in_quotes(port) + " is not 1, 2 or 3";
  }
  std::string why;
  const auto time = parse_time(text.substr(at + 1, eq - at - 1), TimeUnit::ms, &why);
  if (!time) {
    return "--uart: " + why;
  }
  const auto bytes = parse_hex_bytes(text.substr(eq + 1));
  if (!bytes) {
    return "--uart: " + in_quotes(text.substr(eq + 1)) + " is not an even, non-zero number of hex digits";
  }
  out = UartInjection{static_cast<unsigned>(port[0] - '0'), *time, *bytes};
  return {};
}

std::string parse_uart_rate(std::string_view text, UartRate &out) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return "--uart-rate wants P=BAUD, got " + in_quotes(text);
  }
  const std::string_view port = text.substr(0, eq);
  if (port.size() != 1 || port[0] < '1' || port[0] > '3') {
    return "--uart-rate: serial port " + in_quotes(port) + " is not 1, 2 or 3";
  }
  const std::string_view digits = text.substr(eq + 1);
  uint64_t baud = 0;
  // Eight digits at most, so the value stays below 10^8 and still fits the uint32_t it is cast to;
  // the real limits are tested once it is a number.
  if (digits.empty() || digits.size() > 8 || !all_digits(digits)) {
    return "--uart-rate: " + in_quotes(digits) + " is not a rate in bit/s (digits only)";
  }
  for (const char c : digits) {
    baud = baud * 10 + static_cast<uint64_t>(c - '0');
  }
  if (baud < Usart::kMinBaud || baud > Usart::kMaxBaud) {
    return "--uart-rate: " + in_quotes(digits) + " is outside " + std::to_string(Usart::kMinBaud) + ".." +
           std::to_string(Usart::kMaxBaud) + " bit/s";
  }
  out = UartRate{static_cast<unsigned>(port[0] - '0'), static_cast<uint32_t>(baud)};
  return {};
}

std::string parse_key_press(std::string_view text, KeyPress &out) {
  const size_t at = text.find('@');
  // The '+' is looked for from the '@' onwards, so it can only be the one that ends the time, and
  // plus - at - 1 cannot wrap. "1@1000+100" holds key 1 from 1000 ms to 1100 ms.
  const size_t plus = text.find('+', at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || plus == std::string_view::npos) {
    return "--press: expected K@TIME+HOLD (key, then milliseconds: 1@1000+100), got " + in_quotes(text);
  }
  const std::string_view key = text.substr(0, at);
  if (key != "1" && key != "2") {
    return "--press: key " + in_quotes(key) + " does not exist; the board has keys 1 and 2";
  }
  std::string why;
  const auto when = parse_time(text.substr(at + 1, plus - at - 1), TimeUnit::ms, &why);
  // The hold is parsed only once the time is good; why then carries the message of the first part
  // that failed and not of a later one.
  const auto hold = when ? parse_time(text.substr(plus + 1), TimeUnit::ms, &why) : std::nullopt;
  if (!when || !hold) {
    return "--press: " + why;
  }
  // parse_time accepts zero, which is fine as a moment to press but not as a length.
  if (*hold == 0) {
    return "--press: a key must be held for more than no time";
  }
  out = KeyPress{static_cast<unsigned>(key[0] - '0'), *when, *hold};
  return {};
}

// Split at the first '=': "1000=321#AABB" sends identifier 0x321 with two data bytes at 1000 ms.
std::string parse_can_injection(std::string_view text, CanInjection &out) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return "--can: expected TIME=FRAME (milliseconds, then a frame such as 321#AABB), got " + in_quotes(text);
  }
  std::string why;
  const auto when = parse_time(text.substr(0, eq), TimeUnit::ms, &why);
  if (!when) {
    return "--can: " + why;
  }
  const auto frame = parse_can_frame(text.substr(eq + 1));
  if (!frame) {
    return "--can: " + in_quotes(text.substr(eq + 1)) +
           " is not a CAN frame: ID#DATA with 3 or 8 hex digits of identifier and up to 8 bytes, "
           "ID#R[LEN] for a remote frame, _X after 8 bytes for a length field of 9..F";
  }
  out = CanInjection{*when, *frame};
  return {};
}

std::string parse_console_input(std::string_view text, ConsoleInput &out) {
  const size_t eq = text.find('=');
  // Only the first '=' separates, so the typed text may contain more of them: "5=a=b" types "a=b"
  // at 5 ms. An empty text is accepted, an empty time is not.
  if (eq == std::string_view::npos || eq == 0) {
    return "--rtt-in wants TIME=TEXT, got " + in_quotes(text);
  }
  std::string why;
  const auto when = parse_time(text.substr(0, eq), TimeUnit::ms, &why);
  if (!when) {
    return "--rtt-in: " + why;
  }
  // Decoded into a local string, because c_unescape leaves partial output behind when it meets a
  // bad escape.
  std::string typed;
  if (!c_unescape(text.substr(eq + 1), typed)) {
    return "--rtt-in: bad escape in " + in_quotes(text.substr(eq + 1));
  }
  out = ConsoleInput{*when, std::move(typed)};
  return {};
}

std::optional<uint16_t> parse_tcp_port(std::string_view text) {
  // Five digits reach 99999 at most, so the sum cannot overflow before it is compared with 65535.
  // Port 0 passes: it asks for any free port.
  if (text.empty() || text.size() > 5 || !all_digits(text)) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

namespace {

// A serial port number: 1, 2 or 3.
std::optional<unsigned> parse_serial_port(std::string_view text) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '3') {
    return std::nullopt;
  }
  return static_cast<unsigned>(text[0] - '0');
}

std::string port_error(std::string_view option, std::string_view text) {
  return std::string(option) + ": " + in_quotes(text) + " is not a TCP port (0..65535; 0: any free port)";
}

}  // namespace

std::string parse_uart_tcp(std::string_view text, UartTcp &out) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return "--uart-tcp wants P=PORT (serial port 1..3, then a TCP port), got " + in_quotes(text);
  }
  const auto port = parse_serial_port(text.substr(0, eq));
  if (!port) {
    return "--uart-tcp: serial port " + in_quotes(text.substr(0, eq)) + " is not 1, 2 or 3";
  }
  const auto tcp = parse_tcp_port(text.substr(eq + 1));
  if (!tcp) {
    return port_error("--uart-tcp", text.substr(eq + 1));
  }
  out = UartTcp{*port, *tcp};
  return {};
}

// ---------------------------------------------------------------- the command line

namespace {

// Each occurrence of a repeatable option through its parser.
template <class T>
std::string parse_all(const std::vector<std::string> &values, std::vector<T> &out,
                      std::string (*parse)(std::string_view, T &)) {
  // Stops at the first bad value; the items parsed before it stay in out, which does no harm as an
  // error ends parse_command_line without options.
  for (const std::string &value : values) {
    T item;
    if (std::string error = parse(value, item); !error.empty()) {
      return error;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// The live options that are not lists of one parser's items, and what
// they imply. Runs after --uart-tcp is parsed.
std::string parse_live_options(const std::optional<std::string> &gdb_port, const std::optional<std::string> &rtt_port,
                               const std::vector<std::string> &uart_pty, bool no_duration, RunOptions &options) {
  // The text is tested for presence, the parsed port for validity: nullopt after the assignment
  // means a bad number and not an absent option. Port 0 is a value like any other here.
  if (gdb_port) {
    options.gdb_port = parse_tcp_port(*gdb_port);
    if (!options.gdb_port) {
      return port_error("--gdb", *gdb_port);
    }
  }
  if (options.gdb_wait && !options.gdb_port) {
    return "--gdb-wait: there is no --gdb to wait for";
  }
  if (rtt_port) {
    options.rtt_port = parse_tcp_port(*rtt_port);
    if (!options.rtt_port) {
      return port_error("--rtt-port", *rtt_port);
    }
  }
  for (const std::string &p : uart_pty) {
    const auto port = parse_serial_port(p);
    if (!port) {
      return "--uart-pty: serial port " + in_quotes(p) + " is not 1, 2 or 3";
    }
    options.uart_pty.push_back(*port);
  }
  // One terminal per serial port: two would each see half of what is typed.
  std::vector<unsigned> ports = options.uart_pty;
  for (const UartTcp &t : options.uart_tcp) {
    ports.push_back(t.port);
  }
  // adjacent_find compares neighbours only, so equal ports must first be brought together: pty 3
  // and 1 with tcp 3 become 1, 3, 3. The sort works on a copy and leaves uart_pty in the order
  // given.
  std::sort(ports.begin(), ports.end());
  if (const auto twice = std::adjacent_find(ports.begin(), ports.end()); twice != ports.end()) {
    return "serial port " + std::to_string(*twice) + " is given to --uart-pty or --uart-tcp more than once";
  }
  // A live run is held to wall time even without --realtime, and when --for is absent it has no
  // end of its own.
  if (options.live()) {
    options.realtime = true;
    options.until_stopped = no_duration;
  }
  return {};
}

}  // namespace

std::string read_can_replay(const std::string &path, std::optional<Picos> from, std::vector<CanReplayFrame> &out) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on some systems and fail only when read, so it is
  // told apart here with a clearer message. An error from the test itself counts as "not a folder"
  // and is left to the open below.
  if (std::filesystem::is_directory(path, ec)) {
    return "--can-replay: " + in_quotes(path) + " is a folder, not a log";
  }
  std::ifstream in(path);
  if (!in) {
    return "--can-replay: cannot read " + in_quotes(path);
  }
  std::vector<CandumpRecord> records;
  std::string error = read_candump_log(in, records);
  // Every record must name the interface of the first one. An empty log never enters the loop, so
  // front() is only called when there is a record. After a read error the loop ends at once and
  // that error stands.
  for (const CandumpRecord &r : records) {
    if (!error.empty()) {
      break;
    }
    if (r.interface != records.front().interface) {
      error = "line " + std::to_string(r.line) + ": interface " + r.interface + ", while the log began on " +
              records.front().interface + "; the board has one CAN bus";
    }
  }
  if (error.empty()) {
    // Without a start time the frames keep the log's own stamps as virtual time; with one, the log
    // is played from its first frame at that time, with its gaps kept.
    const CanReplayTiming timing{from.has_value(), from.value_or(0)};
    error = schedule_can_replay(records, timing, out);
    // Added only when no start was given, since a capture whose stamps do not suit virtual time is
    // what the option is for.
    if (!error.empty() && !from) {
      error += " (--can-replay-from TIME plays it from its first frame)";
    }
  }
  return error.empty() ? std::string() : "--can-replay: " + path + ": " + error;
}

namespace {

// The largest scenario file read: far more than any list of options.
constexpr uintmax_t kMaxScenarioBytes = 1u << 20;

// Fills the options that the command line left unset from a scenario file
// (scenario_file.hpp).
std::string read_scenario_file(CLI::App &run, const std::string &path) {
  const std::string where = "--config: " + path + ": ";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Pipes and devices are refused along with folders: the size read next, which sets the buffer,
  // has a meaning only for a regular file.
  if (ec || !std::filesystem::is_regular_file(status)) {
    return "--config: " + in_quotes(path) + " is not a readable file";
  }
  const auto size = std::filesystem::file_size(path, ec);
  // Tested before the buffer is allocated, so a huge file named by mistake costs no memory.
  if (ec || size > kMaxScenarioBytes) {
    return "--config: " + in_quotes(path) + " is larger than a scenario file can be";
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    return "--config: cannot read " + in_quotes(path);
  }
  std::vector<ScenarioItem> items;
  if (std::string error = parse_scenario(text, items); !error.empty()) {
    return where + error;
  }
  for (const ScenarioItem &item : items) {
    const std::string at = where + "line " + std::to_string(item.line) + ": ";
    // "image" is the one key that names a positional argument; other keys get dashes in front, so
    // `can` finds --can. "config" and "help" are turned away, which keeps a scenario file from
    // naming another one. The no_throw lookup gives null for an unknown name, reported below with
    // its line.
    CLI::Option *option = item.key == "image"                          ? run.get_option_no_throw("IMAGE")
                          : item.key == "config" || item.key == "help" ? nullptr
                                                                       : run.get_option_no_throw("--" + item.key);
    if (option == nullptr) {
      return at + "'" + item.key + "' is not an option of vboard run";
    }
    // CLI11 describes an option by how many values it expects: a flag can do with none, while an
    // option bound to a vector takes more than one. An array is accepted only for the latter.
    const bool flag = option->get_expected_min() == 0;
    const bool repeats = option->get_expected_max() > 1;
    if (item.array && !repeats) {
      return at + item.key + " takes one value, not an array";
    }
    if (flag && item.values.front() != "true" && item.values.front() != "false") {
      return at + item.key + " is true or false";
    }
    // Precedence goes by whole option, not by value: a single --can on the command line replaces
    // the file's entire `can` array. The checks above still apply to an item skipped here.
    if (!option->empty() || item.values.empty()) {
      continue;  // given on the command line, which takes precedence; or an empty array
    }
    try {
      // get_flag_value turns the word true or false into the value the flag stores, so `realtime =
      // false` is accepted and leaves it off.
      if (flag) {
        option->add_result(option->get_flag_value(item.key, item.values.front()));
      } else {
        option->add_result(item.values);
      }
      // Parsing is already over, so CLI11 will not process this result by itself: the callback
      // validates it, converts it and stores it in the bound variable. A value outside an IsMember
      // list throws here and is reported with its line in the file.
      option->run_callback();
    } catch (const CLI::Error &e) {
      return at + item.key + ": " + e.what();
    }
  }
  return {};
}

}  // namespace

// Returns the options, or the exit status when there is nothing to run: 0 after --help or
// --version, 2 for a usage error that has been printed to stderr.
std::variant<RunOptions, int> parse_command_line(int argc, char **argv) {
  CLI::App app{"Virtual STM32F103 board: runs a firmware image and prints its timeline"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vboard " VBOARD_VERSION);
  CLI::App *run = app.add_subcommand("run", "run IMAGE on a virtual board and print what it does");
  run->footer(
      "Exit status: 0 the run reached its end, 1 the image cannot be loaded, 2 usage error, 3 the board halted in a "
      "fault, 4 the firmware broke a silicon rule, 5 an expectation failed (3 and 4 take precedence).\n"
      "--expect, --fail-on and --until match the timeline's text lines (\"<ms> <channel> <payload>\", whatever "
      "--format prints) with ECMAScript regular expressions, anywhere in the line; the bench's own inputs shown by "
      "--show-inputs are never matched. An --until that never matches ends nothing and fails nothing: the run goes "
      "to its --for; pair it with an --expect to require the line.");

  RunOptions options;
  // These stay text until the command line and the scenario file have both been read, so values
  // from either source go through the same parsers and give the same messages.
  std::string duration, format = "text", config, can_replay, can_replay_from;
  std::vector<std::string> can, press, uart, uart_rate, rtt_in;
  run->add_option("IMAGE", options.image, "firmware image: ELF, Intel hex or raw binary (at the flash base)");
  run->add_option("--board", options.board,
                  "kestrel (STM32F103VE) or wagtail (STM32F103C8); found from the image when left out")
      ->check(CLI::IsMember({"kestrel", "wagtail"}));
  run->add_option("--for", duration, "virtual time to run, in seconds unless a unit is given (default 1)")
      ->type_name("TIME");
  std::string timing;
  run->add_option("--timing", timing,
                  "how core cycles are counted: cycles (the Cortex-M3's instruction timings and flash wait "
                  "states, the default) or simple (one cycle per instruction)")
      ->check(CLI::IsMember({"cycles", "simple"}))
      ->type_name("MODEL");
  run->add_flag("--stats", options.stats, "end with a line of run statistics on stderr");
  run->add_flag("--no-fast-forward", options.no_fast_forward,
                "run every pass of a loop that changes nothing until the next event, instead of counting "
                "them (the outcome is the same; slower)");
  run->add_flag("--hse-fail", options.hse_fail, "the crystal never starts (HSERDY stays 0)");
  run->add_flag("--no-can-peer", options.no_can_peer,
                "no other node on the CAN bus: nothing acknowledges the board's frames");
  // allow_extra_args(false) makes each occurrence take exactly one value. Otherwise a vector
  // option would go on collecting, and in `--can 5=321#AA fw.elf` it would swallow the image name.
  // The other repeatable options below need it for the same reason.
  run->add_option("--can", can, "the peer node sends FRAME (candump notation: 321#AABB) at TIME ms")
      ->type_name("TIME=FRAME")
      ->allow_extra_args(false);
  run->add_option("--press", press, "hold key K (1 or 2) down from TIME ms for HOLD ms")
      ->type_name("K@TIME+HOLD")
      ->allow_extra_args(false);
  run->add_option("--uart", uart, "send bytes (hex) to serial port P (1..3) at the line's rate from TIME ms; may repeat")
      ->type_name("P@TIME=HEX")
      ->allow_extra_args(false);
  run->add_option("--uart-rate", uart_rate,
                  "the serial adapter on port P sends and receives 8N1 at BAUD bit/s (default 115200)")
      ->type_name("P=BAUD")
      ->allow_extra_args(false);
  run->add_option("--rtt-in", rtt_in, "type TEXT (C escapes allowed) at the RTT console at TIME ms")
      ->type_name("TIME=TEXT")
      ->allow_extra_args(false);
  // Optional, so that an option given with an empty value is told apart from one not given, and is
  // reported as a bad port.
  std::optional<std::string> gdb_port, rtt_port;
  std::vector<std::string> uart_pty, uart_tcp;
  run->add_option("--gdb", gdb_port,
                  "serve GDB's remote protocol on 127.0.0.1:PORT (0: a free port; stderr says which)")
      ->type_name("PORT");
  run->add_flag("--gdb-wait", options.gdb_wait, "hold the core at the reset vector until GDB attaches");
  run->add_option("--uart-pty", uart_pty, "serial port P (1..3) on a pseudo-terminal; stderr says its path; may repeat")
      ->type_name("P")
      ->allow_extra_args(false);
  run->add_option("--uart-tcp", uart_tcp, "serial port P (1..3) on 127.0.0.1:PORT, one client at a time; may repeat")
      ->type_name("P=PORT")
      ->allow_extra_args(false);
  run->add_option("--rtt-port", rtt_port,
                  "RTT channel 0 on 127.0.0.1:PORT as a probe's RTT server: the trace to the client, its text to "
                  "the console")
      ->type_name("PORT");
  run->add_flag("--realtime", options.realtime,
                "keep virtual time from running ahead of wall time (implied by --gdb, --uart-pty, --uart-tcp, "
                "--rtt-port)");
  run->add_option("--can-replay", can_replay,
                  "the peer node sends the frames of a candump -l log at their stamps (virtual time since reset, "
                  "as --candump writes them)")
      ->type_name("FILE");
  run->add_option("--can-replay-from", can_replay_from,
                  "play the --can-replay log from its first frame at TIME ms, keeping its gaps (a capture from a "
                  "real bus)")
      ->type_name("TIME");
  run->add_option("--expect", options.expect,
                  "a timeline line must match REGEX; several must match in the order given, each after the last")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  run->add_option("--fail-on", options.fail_on, "a timeline line matching REGEX fails the run and ends it")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  run->add_option("--until", options.until, "end the run at the first timeline line matching REGEX")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  run->add_flag("--allow-assert", options.allow_assert,
                "a line with assert_failed (a failed parameter check) does not fail the run");
  run->add_option("--format", format, "the timeline on stdout as text lines or as JSON lines (one object each)")
      ->check(CLI::IsMember({"text", "jsonl"}));
  run->add_flag("--show-inputs", options.show_inputs,
                "put the bench's inputs on the timeline: key presses and releases, bytes sent to a port, console "
                "text");
  run->add_option("--vcd", options.vcd,
                  "write the LED and key pins, each serial port's TX and RX line and the CAN pins as a Value Change "
                  "Dump (1 ns)")
      ->type_name("FILE");
  run->add_option("--candump", options.candump,
                  "write every frame completed on the CAN bus in candump -l log format")
      ->type_name("FILE");
  run->add_option("--config", config,
                  "take options from a scenario file: `name = value` lines (a part of TOML), named as the long "
                  "options without dashes plus `image`; repeated options as arrays; an option on the command "
                  "line replaces the file's")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
    // Read after app.parse, because the reader asks each option whether the command line has set
    // it.
    if (!config.empty()) {
      if (std::string error = read_scenario_file(*run, config); !error.empty()) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 2;
      }
    }
  } catch (const CLI::ParseError &e) {
    // app.exit prints the help, version or error text. CLI11 has its own range of error codes;
    // they are folded into 2, the documented usage error.
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  options.timing = timing == "simple" ? TimingModel::simple : TimingModel::cycles;
  std::string error;
  // Checked here and not marked as required in CLI11, whose parse would fail before the scenario
  // file had a chance to supply the image.
  if (options.image.empty()) {
    error = "run: an IMAGE is required (on the command line, or as `image` in a --config file)";
  }
  if (error.empty() && !duration.empty()) {
    std::string why;
    const auto time = parse_time(duration, TimeUnit::s, &why);
    // A bare number is in seconds, unlike the times inside other options, which are in
    // milliseconds. Left out, the default in RunOptions stays.
    if (!time || *time == 0) {
      error = "--for: " + (time ? in_quotes(duration) + " is no time at all" : why);
    } else {
      options.duration = *time;
    }
  }
  // A braced list is evaluated from left to right, and that order matters: parse_live_options
  // comes last because it compares the ports that --uart-tcp has just put in options. All the
  // parsers run even after one fails; the loop keeps the first message, and an error from --for
  // goes before them.
  for (std::string e : {parse_all(can, options.can, parse_can_injection),
                        parse_all(press, options.presses, parse_key_press),
                        parse_all(uart, options.uart, parse_uart_injection),
                        parse_all(uart_rate, options.uart_rates, parse_uart_rate),
                        parse_all(rtt_in, options.rtt_in, parse_console_input),
                        parse_all(uart_tcp, options.uart_tcp, parse_uart_tcp),
                        parse_live_options(gdb_port, rtt_port, uart_pty, duration.empty(), options)}) {
    if (error.empty()) {
      error = std::move(e);
    }
  }
  for (size_t i = 0; i < options.uart_rates.size() && error.empty(); ++i) {
    // Each rate is compared with those before it: with 1=9600 and 1=19200, i = 1 meets j = 0 and
    // the port is refused, as neither rate could be preferred.
    for (size_t j = 0; j < i; ++j) {
      if (options.uart_rates[j].port == options.uart_rates[i].port) {
        error = "--uart-rate: port " + std::to_string(options.uart_rates[i].port) + " is given two rates";
        break;
      }
    }
  }
  options.format = format == "jsonl" ? OutputFormat::jsonl : OutputFormat::text;
  if (error.empty()) {
    Expectations check;  // the patterns compile, or the run does not start
    for (const std::string &p : options.expect) {
      // Once one pattern has failed, the rest are not compiled and its message is carried through
      // the three loops. The check object is then discarded; the options keep the pattern text.
      error = error.empty() ? check.expect(p) : error;
    }
    for (const std::string &p : options.fail_on) {
      error = error.empty() ? check.fail_on(p) : error;
    }
    for (const std::string &p : options.until) {
      error = error.empty() ? check.until(p) : error;
    }
  }
  if (error.empty() && !can_replay_from.empty() && can_replay.empty()) {
    error = "--can-replay-from: there is no --can-replay log to play";
  }
  if (error.empty() && !can_replay.empty()) {
    // Left empty without --can-replay-from, which read_can_replay takes as "use the log's stamps".
    std::optional<Picos> from;
    if (!can_replay_from.empty()) {
      std::string why;
      from = parse_time(can_replay_from, TimeUnit::ms, &why);
      if (!from) {
        error = "--can-replay-from: " + why;
      }
    }
    // The log is read last, and only if all else is in order, so a mistyped option is reported
    // without going through a long file.
    if (error.empty()) {
      error = read_can_replay(can_replay, from, options.can_replay);
    }
  }
  if (!error.empty()) {
    std::fprintf(stderr, "vboard: %s\n", error.c_str());
    return 2;
  }
  return options;
}

// Returns an empty string, or a message when the board lacks what an option needs. Inputs are
// applied as they are reached, so after an error the board may already hold some of them.
std::string apply_inputs(const RunOptions &options, Board &board) {
  Machine &machine = board.machine();
  if (options.hse_fail) {
    machine.find_model<Rcc>()->set_hse_fail(true);
  }
  BxCan *can = machine.find_model<BxCan>();
  // Null both for a machine without the CAN model and for a board that does not connect it to a
  // bus. That is an error only if an option below needs the bus.
  CanBus *bus = can != nullptr ? can->bus() : nullptr;
  if (options.no_can_peer) {
    if (bus == nullptr) {
      return "--no-can-peer: the " + board.info().name + " board has no CAN transceiver, so no peer to remove";
    }
    // Has to come before the frames are queued: the present() tests below then see that the sender
    // is gone and refuse --can and --can-replay.
    bus->peer().set_present(false);
  }
  for (const CanInjection &c : options.can) {
    // Tested inside the loop, so a board without CAN is refused only when there is a frame to
    // send.
    if (bus == nullptr) {
      return "--can: the " + board.info().name + " board has no CAN transceiver";
    }
    if (!bus->peer().present()) {
      return "--can: --no-can-peer removed the node that would send it";
    }
    bus->peer().send_at(to_duration(c.at), c.frame);
  }
  for (const KeyPress &p : options.presses) {
    press_key_at(machine, p.key, to_duration(p.at), to_duration(p.hold));
  }
  // Set before the loop that queues bytes, so each adapter has its rate by the time peer_send is
  // called. Ports not named keep the default.
  for (const UartRate &r : options.uart_rates) {
    usart(machine, r.port).set_peer_baud(r.baud);
  }
  for (const UartInjection &u : options.uart) {
    // peer_send takes the time in picoseconds as parsed; the other inputs go through to_duration.
    usart(machine, u.port).peer_send(u.at, u.bytes);
  }
  for (const CanReplayFrame &f : options.can_replay) {
    if (bus == nullptr) {
      return "--can-replay: the " + board.info().name + " board has no CAN transceiver";
    }
    if (!bus->peer().present()) {
      return "--can-replay: --no-can-peer removed the node that would send its frames";
    }
    bus->peer().send_at(to_duration(f.at), f.frame);
  }
  for (const ConsoleInput &c : options.rtt_in) {
    board.rtt_input_at(to_duration(c.at), c.text);
  }
  return {};
}

}  // namespace vboard
