// The demo as a scope and a probe see it: LED edges on the led1/led2
// channels counted in blink steps, trace lines with the time they were seen,
// and a way to hold the super-loop up.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_support.hpp"
#include "vboard/models/board_io.hpp"
#include "vboard/models/usart.hpp"

namespace board_test {

using vboard::Duration;
using vboard::Picos;

// One step of the blink engine, the blink timer's period.
inline constexpr double kStepMs = 50.0;

inline double ms(Picos t) { return static_cast<double>(t) / 1e9; }
inline Duration at_ms(double t) { return Duration(static_cast<Duration::rep>(t * 1e6)); }

// Runs until virtual time `t` (ms since reset).
inline void run_to(Board &board, double t) {
  if (t > ms(board.now())) {
    board.run_for(at_ms(t) - vboard::to_duration(board.now()));
  }
}

struct Edge {
  double ms;  // since reset
  bool on;
};

// The LED's changes seen at or after `from` (ms since reset).
inline std::vector<Edge> edges(const Board &board, unsigned led, double from = 0) {
  std::vector<Edge> out;
  for (const auto &o : board.timeline().on("led" + std::to_string(led))) {
    if (ms(o.time) >= from) {
      out.push_back({ms(o.time), o.payload == "on"});
    }
  }
  return out;
}

// A time span in which the super-loop was held up (ms since reset).
struct Hold {
  double start = 0, length = 0;
};

// Whole blink steps in `d` ms, or nullopt when `d` is not close to one.
// A timer cycle ends at the first pass of the super-loop that sees its tick
// and the next one is armed from there, so a phase of n steps lasts n
// periods plus at most a tick of lateness on a few of its cycles; a phase
// that starts with the first step after BlinkDeviceSet may be short by a
// tick.
inline std::optional<int> whole_steps(double d) {
  const int n = static_cast<int>(std::lround(d / kStepMs));
  if (n > 0 && d >= n * kStepMs - 1.0 && d <= n * kStepMs + 1.0 + n * 0.1) {
    return n;
  }
  return std::nullopt;
}

// The phases between consecutive edges, as "on 4" / "off 56" in blink steps
// ("on 213.4ms" for a phase that is no whole number of steps). A hold of the
// super-loop that falls into a phase is taken off its length: the engine
// counts steps, not time.
inline std::vector<std::string> pattern(const std::vector<Edge> &e, Hold hold = {}) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    double d = e[i + 1].ms - e[i].ms;
    if (hold.length > 0 && e[i].ms <= hold.start && hold.start < e[i + 1].ms) {
      d -= hold.length;
    }
    const auto n = whole_steps(d);
    char text[32];
    if (n) {
      std::snprintf(text, sizeof text, "%s %d", e[i].on ? "on" : "off", *n);
    } else {
      std::snprintf(text, sizeof text, "%s %.1fms", e[i].on ? "on" : "off", d);
    }
    out.emplace_back(text);
  }
  return out;
}

// The phases of a blink of `on`/`off` steps, first on, that end within
// `span` ms of nominal time after it started.
inline std::vector<std::string> blinking(int on, int off, double span) {
  std::vector<std::string> out;
  double end = 0;
  for (bool is_on = true;; is_on = !is_on) {
    end += (is_on ? on : off) * kStepMs;
    if (end > span) {
      return out;
    }
    out.push_back((is_on ? "on " : "off ") + std::to_string(is_on ? on : off));
  }
}

struct Line {
  double ms;  // since reset: when the probe read it, or when its first byte started on the wire
  std::string text;
};

// Trace lines seen after `from`: the lines the RTT probe read, or the bytes
// a serial port sent, cut after each "\r\n" (kept).
inline std::vector<Line> trace(Board &board, std::string_view channel, double from = 0) {
  std::vector<Line> out;
  if (channel == "rtt") {
    for (const auto &o : board.timeline().on(channel)) {
      if (ms(o.time) > from) {
        out.push_back({ms(o.time), o.data});
      }
    }
    return out;
  }
  const unsigned port = static_cast<unsigned>(channel.back() - '0');
  Line line{0, {}};
  for (const auto &b : vboard::usart(board.machine(), port).sent()) {
    if (line.text.empty()) {
      line.ms = ms(b.start);
    }
    line.text.push_back(static_cast<char>(b.value));
    if (line.text.ends_with("\r\n")) {
      if (line.ms > from) {
        out.push_back(line);
      }
      line.text.clear();
    }
  }
  if (!line.text.empty() && line.ms > from) {
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> texts(const std::vector<Line> &lines) {
  std::vector<std::string> out;
  for (const Line &l : lines) {
    out.push_back(l.text);
  }
  return out;
}

// The trace channel of an image: RTT on kestrel, serial port 1 on wagtail.
inline std::string_view trace_channel(BoardKind kind) { return kind == BoardKind::kestrel ? "rtt" : "uart1"; }

// When each LED started its first on phase (ms since reset): the last of
// its start-up edges.
struct Started {
  double led1 = 0, led2 = 0;
};

// Boots to the super-loop, where both LEDs have just started blinking.
inline Started boot_demo(Board &board) {
  boot(board);
  Started s;
  for (const unsigned led : {1u, 2u}) {
    const auto e = edges(board, led);
    if (e.empty() || !e.back().on) {
      ADD_FAILURE() << "LED " << led << " not on after start-up";
      return s;
    }
    (led == 1 ? s.led1 : s.led2) = e.back().ms;
  }
  return s;
}

// Holds the super-loop up for `d`, as a callback that ran that long would:
// the board is stopped as the blink timer's callback is entered, and a
// spin loop placed in RAM runs in its stead until the time is up, with the
// interrupts served as usual; then the callback runs. Returns the hold.
inline Hold hold_up_blink_callback(Board &board, Duration d) {
  const auto r = board.run_until_reached("BlinCallBack", 100ms);
  if (r.status != vboard::RunResult::Status::condition) {
    ADD_FAILURE() << "blink callback not reached";
    return {};
  }
  const double start = ms(board.now());
  static const std::vector<uint8_t> kSpin = {0xFE, 0xE7};  // b .
  const uint32_t spin = board.place(kSpin, 4);
  const auto call = board.call_address(spin | 1u, {}, d);
  EXPECT_EQ(call.status, vboard::CallResult::Status::timeout) << call.error;
  return {start, ms(board.now()) - start};
}

}  // namespace board_test
