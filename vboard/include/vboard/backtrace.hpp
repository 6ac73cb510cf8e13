// The calls that led to an address, as far as the image's call-frame
// information (FrameTable) and the stack allow: from one frame's registers,
// the caller's are recovered from the words the callee saved, frame by
// frame. A return into an exception handler's EXC_RETURN value continues in
// the code the exception interrupted, from the frame the core stacked.
//
// The chain ends where the table has no row for an address (code without
// call-frame information, a stripped image), where the return address is
// undefined (the reset handler, the outermost frame), where a word cannot be
// read, or where the stack would not move up: what is listed is then all
// that can be said for sure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/image.hpp"

namespace vboard {

struct UnwindRegisters {
  std::array<uint32_t, 16> r{};  // r0..r15; r13 the stack pointer in use, r15 the PC
  std::array<bool, 16> known{};
  uint32_t psp = 0;  // for frames an exception stacked on the process stack
  bool psp_known = false;
};

struct BacktraceFrame {
  uint32_t pc = 0;
  // The address is where a call returns to (the call is just before it),
  // not an instruction that was about to run.
  bool return_address = false;
  // Code an exception interrupted: pc is the stacked return address.
  bool interrupted = false;
};

// A word of target memory, or nothing where it cannot be read.
using ReadWord = std::function<std::optional<uint32_t>(uint32_t address)>;

// The first frame is `start` itself (its PC about to run). At most
// `max_frames` frames.
std::vector<BacktraceFrame> backtrace(const FrameTable &frames, const UnwindRegisters &start, const ReadWord &read,
                                      size_t max_frames = 16);

}  // namespace vboard
