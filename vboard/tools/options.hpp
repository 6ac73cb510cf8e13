// Every option of `vboard run`, parsed in one place, and the parsers the
// options share: a time, hex bytes and a CAN frame.
//
// A time is digits with an optional fraction, exact to the nanosecond, and
// an optional unit: `s`, `ms` or `us`; without one, the option's own unit
// applies (seconds for --for, milliseconds elsewhere). "22.6925", "1.5s",
// "250us". Anything else (signs, exponents, nan, trailing junk) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vboard/core/core.hpp"
#include "vboard/models/can_bus.hpp"
#include "vboard/observe/candump_log.hpp"
#include "vboard/time.hpp"

namespace vboard {

class Board;

enum class TimeUnit { s, ms, us };

// Nullopt for anything but a time of at most 10^6 s; `why` says what is wrong.
std::optional<Picos> parse_time(std::string_view text, TimeUnit unit, std::string *why = nullptr);
// An even, non-zero number of hex digits.
std::optional<std::string> parse_hex_bytes(std::string_view text);
// candump notation (see can_bus.hpp).
std::optional<CanFrame> parse_can_frame(std::string_view text);

// --uart P@TIME=HEX
struct UartInjection {
  unsigned port = 0;
  Picos at = 0;
  std::string bytes;
};
// Empty on success, else what is wrong; `out` is left alone on error.
std::string parse_uart_injection(std::string_view text, UartInjection &out);

// --uart-rate P=BAUD: the rate of the serial line on port P.
struct UartRate {
  unsigned port = 0;
  uint32_t baud = 0;
};
std::string parse_uart_rate(std::string_view text, UartRate &out);

// --press K@TIME+HOLD
struct KeyPress {
  unsigned key = 0;
  Picos at = 0;
  Picos hold = 0;
};
std::string parse_key_press(std::string_view text, KeyPress &out);

// --can TIME=FRAME
struct CanInjection {
  Picos at = 0;
  CanFrame frame;
};
std::string parse_can_injection(std::string_view text, CanInjection &out);

// --rtt-in TIME=TEXT (C escapes)
struct ConsoleInput {
  Picos at = 0;
  std::string text;
};
std::string parse_console_input(std::string_view text, ConsoleInput &out);

// --uart-tcp P=PORT
struct UartTcp {
  unsigned port = 0;
  uint16_t tcp_port = 0;
};
std::string parse_uart_tcp(std::string_view text, UartTcp &out);
// A TCP port number: 0 (any free port) to 65535.
std::optional<uint16_t> parse_tcp_port(std::string_view text);

// --can-replay FILE: a log in `candump -l` format (candump_log.hpp), read
// whole. Its stamps are virtual times since reset, as --candump writes them;
// with `from`, the first frame goes at that time and the log's gaps are kept
// (a capture from a real bus, stamped with wall-clock time). One interface
// only: the board has one bus. Empty on success, else what is wrong.
std::string read_can_replay(const std::string &path, std::optional<Picos> from, std::vector<CanReplayFrame> &out);

enum class OutputFormat { text, jsonl };

struct RunOptions {
  std::string image;
  std::string board;
  Picos duration = kPicosPerSecond;
  // A live run without --for goes on until a stop signal (or GDB's kill).
  bool until_stopped = false;
  bool stats = false;
  TimingModel timing = TimingModel::cycles;
  // Every pass of a loop runs, also those that change nothing.
  bool no_fast_forward = false;
  bool hse_fail = false;
  bool no_can_peer = false;
  std::vector<CanInjection> can;
  std::vector<KeyPress> presses;
  std::vector<UartInjection> uart;
  std::vector<UartRate> uart_rates;
  std::vector<ConsoleInput> rtt_in;
  std::vector<CanReplayFrame> can_replay;

  // What a CI run asks of the timeline (observe/expectations.hpp); the
  // patterns are checked when parsed.
  std::vector<std::string> expect, fail_on, until;
  bool allow_assert = false;
  // How the timeline is printed; whether the bench's own inputs are on it.
  OutputFormat format = OutputFormat::text;
  bool show_inputs = false;
  // Captures: files to write, empty for none.
  std::string vcd, candump;

  // Live runs: the board as a person at a desk uses it.
  std::optional<uint16_t> gdb_port;  // GDB remote protocol
  bool gdb_wait = false;             // the core waits at the reset vector for GDB
  std::vector<unsigned> uart_pty;    // serial ports on pseudo-terminals
  std::vector<UartTcp> uart_tcp;     // serial ports on TCP ports
  std::optional<uint16_t> rtt_port;  // RTT channel 0 on a TCP port
  bool realtime = false;             // virtual time held to wall time

  // Anything a person or a tool outside talks to while the board runs.
  bool live() const { return gdb_port || !uart_pty.empty() || !uart_tcp.empty() || rtt_port; }
};

// `vboard run ...`: the options, or the exit status to end with (help, or 2
// for a usage error, said on stderr).
std::variant<RunOptions, int> parse_command_line(int argc, char **argv);

// Puts the run's inputs on a board built for it; empty on success, else why
// the board cannot take one (a usage error).
std::string apply_inputs(const RunOptions &options, Board &board);

}  // namespace vboard
