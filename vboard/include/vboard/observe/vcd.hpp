// A Value Change Dump (IEEE 1364 section 18) of one-bit wires, in
// nanoseconds, as GTKWave and PulseView read it:
//
//   $version vboard $end
//   $timescale 1ns $end
//   $scope module pins $end
//   $var wire 1 ! led1 $end
//   $upscope $end
//   $enddefinitions $end
//   #0
//   $dumpvars
//   1!
//   $end
//   #1500
//   0!
//
// Changes may be given in any order (serial bytes and CAN frames are
// reported after they happened); they are written in time order once the
// caller promises that nothing earlier will come (flush_until) or at the end
// (finish). Changes of several wires at one nanosecond share one time stamp;
// of two changes of one wire within a nanosecond the later counts, and a
// change to the level a wire already has is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/models/gpio.hpp"
#include "vboard/time.hpp"

namespace vboard {

class VcdWriter {
 public:
  using Wire = size_t;

  explicit VcdWriter(std::ostream &out) : out_(out) {}
  VcdWriter(const VcdWriter &) = delete;
  VcdWriter &operator=(const VcdWriter &) = delete;

  // Declares a wire before anything is written (std::logic_error after).
  // Characters other than letters, digits and '_' in the names become '_'.
  // Wires of one scope are grouped under it in the order first declared.
  Wire add_wire(std::string_view scope, std::string_view name, PinLevel initial);

  // Records a change; floating is written as 'z'. Refused (false) for an
  // unknown wire, after finish, or for a time before what was already
  // promised complete; refusals are counted.
  bool change(Wire wire, Picos time, PinLevel level);
  size_t refused() const { return refused_; }

  // No change before `time` will come: writes the header and everything
  // before it. Changes at time 0 given before the first call with a time
  // past 0 become the initial values.
  void flush_until(Picos time);
  // Writes everything and a last time stamp at `end` (if later), so that a
  // viewer shows the run to its end. Nothing is accepted afterwards.
  void finish(Picos end);

  // The identifier code of the n-th wire: "!", "\"", ... "~", "!!", ...
  static std::string code(size_t n);

 private:
  struct Change {
    Picos time;
    Wire wire;
    PinLevel level;
  };
  struct Decl {
    std::string scope;
    std::string name;
    PinLevel level;  // last written, or initial before the header
  };
  void write_header();
  void write_pending(Picos before);

  std::ostream &out_;
  std::vector<Decl> wires_;
  std::vector<Change> pending_;
  Picos horizon_ = 0;  // no change before this is accepted
  bool header_written_ = false;
  bool finished_ = false;
  uint64_t last_stamp_ns_ = 0;
  size_t refused_ = 0;
};

}  // namespace vboard
