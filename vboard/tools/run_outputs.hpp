// What watches a run besides the board itself: the timeline on stdout in the
// chosen format, the expectations judged on it, the bench's own inputs when
// shown, and the captures for the lab's tools (a Value Change Dump of the
// pins and lines, a candump log of the CAN bus).
//
// Expectations judge what the board did: the lines of the bench's inputs
// (--show-inputs) are printed but never matched, or `--expect hello` would
// be met by the bytes the bench itself sent. A fail-on or until line ends
// the run and is the last line printed.
//
// stdout's reader may stop reading (`vboard run ... | head`): the run then
// ends at once and quietly, and the captures are completed.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"
#include "vboard/board.hpp"
#include "vboard/observe/expectations.hpp"

namespace vboard {

class VcdWriter;

class RunOutputs {
 public:
  RunOutputs(const RunOptions &options, Board &board);
  ~RunOutputs();
  RunOutputs(const RunOutputs &) = delete;
  RunOutputs &operator=(const RunOutputs &) = delete;

  // Before the run: opens the capture files and starts listening. Empty on
  // success, else why not (a usage error).
  std::string attach();

  // After the run and the probe's last read: completes the captures and
  // judges the expectations. 0; 5 when an expectation failed; 2 when an
  // output could not be written. reasons() then says why, a line each.
  int finish();
  const std::vector<std::string> &reasons() const { return reasons_; }

  // stdout's reader went away (EPIPE): nothing more is said.
  bool reader_gone() const { return reader_gone_; }

 private:
  void observed(const Observation &o);
  void print(const std::string &line);
  void show_input(Picos at, std::string channel, std::string payload, std::string data = {});
  std::string attach_vcd();
  std::string attach_candump();
  void vcd_change(size_t wire, Picos time, bool high);
  void vcd_flush();

  const RunOptions &options_;
  Board &board_;
  Expectations expectations_;
  bool showing_input_ = false;  // the observation being emitted is the bench's input
  bool reader_gone_ = false;
  std::string stdout_error_;

  std::ofstream vcd_file_;
  std::unique_ptr<VcdWriter> vcd_;
  std::ofstream candump_file_;

  std::vector<std::string> reasons_;
};

}  // namespace vboard
