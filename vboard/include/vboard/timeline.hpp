// The timeline: everything the board was seen to do, one observation a line,
// in time order. Channels are free-form names; the ones in use:
//   rtt         a line the probe read from RTT up channel 0 (quoted, C-escaped)
//   uart1..3    a burst a serial port sent as the line's adapter received it,
//               ended by an idle line (quoted) [framing-error]
//   led1, led2  on / off
//   can         board|peer <id>#<data> [noack]
//   fault       <handler> pc=0x........ lr=0x........
//   rule        the silicon rule the firmware broke
//   probe       the probe lost the target, or has it back
//   lost        an input that reached nothing, once per input
// An observation is stamped with the virtual time at which it was made, so
// emitting always happens "now" and the timeline stays ordered by itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/time.hpp"

namespace vboard {

struct Observation {
  Picos time = 0;
  std::string channel;
  std::string payload;  // as printed after the channel name
  std::string data;     // raw bytes of text channels (rtt, uart*), else empty
};

class Timeline {
 public:
  using Listener = std::function<void(const Observation &)>;

  void emit(Picos time, std::string channel, std::string payload, std::string data = {});
  // Called for every observation as it is emitted (the CLI prints from here).
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }

  const std::vector<Observation> &all() const { return entries_; }
  std::vector<Observation> on(std::string_view channel) const;
  // Payloads of one channel, or raw data for text channels when `raw` is set.
  std::vector<std::string> payloads(std::string_view channel) const;

  // "<ms> <channel> <payload>", the CLI's line format.
  static std::string format(const Observation &o);

 private:
  std::vector<Observation> entries_;
  std::vector<Listener> listeners_;
};

// Bytes as a C string literal in double quotes: \" \\ \a \b \f \n \r \t \v
// and three-digit octal escapes for every other byte outside 0x20..0x7E.
std::string c_quote(std::string_view bytes);

// The reverse of the escapes above plus \xHH, for command-line text; returns
// false on a malformed escape.
bool c_unescape(std::string_view text, std::string &out);

}  // namespace vboard
