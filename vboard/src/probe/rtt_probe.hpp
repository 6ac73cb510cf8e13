// A debug probe reading SEGGER RTT: it finds the control block by its ID in
// RAM, reads up channel 0 while the firmware runs (moving RdOff as probes
// do) and writes console input into down channel 0 (moving WrOff).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vboard/machine.hpp"

namespace vboard {

class RttProbe {
 public:
  RttProbe(Machine &machine, Picos poll, Picos scan);

  void start();
  // One poll: find the block if needed, read up 0, write pending input.
  void poll();
  // Emits a partial last line, if any.
  void flush();
  void type(std::string text) { pending_input_ += text; }
  void on_poll(std::function<void()> listener) { listener_ = std::move(listener); }

  std::optional<uint32_t> control_block() const { return block_; }
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  void schedule();
  bool find();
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
};

}  // namespace vboard
