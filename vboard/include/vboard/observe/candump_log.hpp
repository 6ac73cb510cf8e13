// CAN traffic in the log format of `candump -l` (can-utils), which
// canplayer, log2asc and most CAN tools read:
//
//   (0000000001.234567) vcan0 123#0102030405060708
//
// one frame a line: the time in seconds with six decimals, the interface,
// the frame in candump notation (can_bus.hpp). The bench writes virtual time
// since reset (truncated to the microsecond), so the log lines up with the
// timeline and the VCD, on interface vcan0: replayed with canplayer it goes
// onto a Linux virtual CAN interface of that name. Only frames that ended
// without error belong in it, as a listening controller delivers no others;
// failed attempts are on the timeline. (can-utils' log2asc takes any stamp
// under one second as the start of a new log; a base of wall-clock seconds
// keeps its relative times right.)
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/models/can_bus.hpp"
#include "vboard/time.hpp"

namespace vboard {

inline constexpr std::string_view kCandumpInterface = "vcan0";

// One line, without its newline. `base_seconds` is added to the stamp (0:
// virtual time since reset).
std::string candump_log_line(Picos time, const CanFrame &frame, std::string_view interface = kCandumpInterface,
                             uint64_t base_seconds = 0);

struct CandumpRecord {
  uint64_t micros = 0;  // the stamp as written, in microseconds
  std::string interface;
  CanFrame frame;
  size_t line = 0;  // 1-based, for messages
};

// One log line (no newline; a trailing '\r' and white space are ignored).
// Empty string on success, else what is wrong. Classic CAN only: a CAN FD
// frame ("##") is refused, as the bus cannot carry it.
std::string parse_candump_log_line(std::string_view line, CandumpRecord &out);

// A whole log; empty lines are skipped. Stops at the first malformed line
// and says "line N: ...". Records of the lines before it are kept in `out`.
std::string read_candump_log(std::istream &in, std::vector<CandumpRecord> &out);

// When replayed frames are handed to the peer, which sends each at its time
// (or as soon as the bus lets it).
struct CanReplayTiming {
  // false: the stamps are virtual times since reset (a log the bench wrote).
  // true: the first frame goes at `start` and the gaps of the log are kept
  // (a capture from a real bus, stamped with wall-clock time).
  bool from_first = false;
  Picos start = 0;
};
struct CanReplayFrame {
  Picos at = 0;
  CanFrame frame;
};
// Refuses a log whose stamps go backwards, or that do not fit the virtual
// clock, naming the line.
std::string schedule_can_replay(const std::vector<CandumpRecord> &records, CanReplayTiming timing,
                                std::vector<CanReplayFrame> &out);

}  // namespace vboard
