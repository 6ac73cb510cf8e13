// A debug probe reading SEGGER RTT: it finds the control block by its ID in
// RAM, reads up channel 0 while the firmware runs (moving RdOff as probes
// do) and writes console input into down channel 0 (moving WrOff).
//
// It reaches the target through the serial-wire debug port: once AFIO_MAPR
// turns SW-DP off (SWJ_CFG = 100) the probe reads and writes nothing, and
// the timeline says so (`probe`), as it does when SW-DP comes back (a reset
// releases the pins to it). Console input typed while the probe has no
// control block to write it to, or no target, is lost; the timeline says so
// once (`lost`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/machine.hpp"
#include "vboard/models/gpio.hpp"

namespace vboard {

class RttProbe {
 public:
  RttProbe(Machine &machine, Picos poll, Picos scan);

  void start();
  // One poll: find the block if needed, read up 0, write pending input.
  void poll();
  // Emits a partial last line, if any.
  void flush();
  void type(const std::string &text);
  // Typed bytes not yet written into down channel 0.
  size_t input_pending() const { return pending_input_.size(); }
  void on_poll(std::function<void()> listener) { listener_ = std::move(listener); }
  // Every byte read from up channel 0, as read (before lines are cut).
  void on_output(std::function<void(std::string_view)> listener) { output_listener_ = std::move(listener); }

  std::optional<uint32_t> control_block() const { return block_; }
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  void schedule();
  bool find();
  bool reaches_target();
  bool read_u32(uint32_t address, uint32_t &value) const;
  bool in_ram(uint32_t address, uint32_t size) const;
  void read_up();
  void write_down();
  void emit(std::string line);

  Machine &machine_;
  Picos poll_;
  Picos scan_;
  Picos next_scan_ = 0;
  std::optional<uint32_t> block_;
  std::string partial_;
  std::string pending_input_;
  std::vector<std::string> lines_;
  std::function<void()> listener_;
  const Afio *afio_ = nullptr;
  bool target_lost_ = false;
  bool input_lost_said_ = false;
  std::function<void(std::string_view)> output_listener_;
};

}  // namespace vboard
