#include "vboard/backtrace.hpp"

#include <iterator>

namespace vboard {

namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
constexpr uint32_t kFrameWords = 8;  // r0-r3, r12, lr, pc, xpsr
constexpr uint32_t kXpsrStackAligned = 1u << 9;

// The values the core loads into LR on exception entry (no floating point
// on this core): return to handler mode, to thread mode on MSP, on PSP.
bool is_exc_return(uint32_t value) { return value == 0xFFFFFFF1u || value == 0xFFFFFFF9u || value == 0xFFFFFFFDu; }

// The caller's registers at the point of the call, or nothing when the row
// says they cannot be had.
std::optional<UnwindRegisters> unwind_one(const FrameTable::Row &row, const UnwindRegisters &regs,
                                          const ReadWord &read) {
  if (!regs.known[row.cfa_register] || !regs.known[kSp]) {
    return std::nullopt;
  }
  const int64_t cfa = int64_t{regs.r[row.cfa_register]} + row.cfa_offset;
  // The stack grows down: the caller's frame lies above the callee's.
  if (cfa < int64_t{regs.r[kSp]} || cfa > int64_t{UINT32_MAX}) {
    return std::nullopt;
  }
  UnwindRegisters caller = regs;
  for (size_t r = 0; r < 16; ++r) {
    const FrameTable::Saved &saved = row.saved[r];
    const int64_t at = cfa + saved.offset;
    switch (saved.kind) {
      case FrameTable::Saved::Kind::same:
        break;
      case FrameTable::Saved::Kind::undefined:
        caller.known[r] = false;
        break;
      case FrameTable::Saved::Kind::at_cfa: {
        const auto word = at >= 0 && at <= int64_t{UINT32_MAX} - 3 ? read(static_cast<uint32_t>(at)) : std::nullopt;
        caller.known[r] = word.has_value();
        caller.r[r] = word.value_or(0);
        break;
      }
      case FrameTable::Saved::Kind::cfa_plus:
        caller.known[r] = at >= 0 && at <= int64_t{UINT32_MAX};
        caller.r[r] = static_cast<uint32_t>(at);
        break;
      case FrameTable::Saved::Kind::in_register: {
        const auto from = static_cast<size_t>(saved.offset);
        caller.known[r] = from < 16 && regs.known[from];
        caller.r[r] = from < 16 ? regs.r[from] : 0;
        break;
      }
    }
  }
  // The caller's stack pointer is the CFA, whatever the row says of r13.
  caller.r[kSp] = static_cast<uint32_t>(cfa);
  caller.known[kSp] = true;
  return caller;
}

// The registers of the code an exception interrupted, from the frame the
// core stacked at `at`.
std::optional<UnwindRegisters> unstack(const UnwindRegisters &regs, uint32_t at, const ReadWord &read) {
  if (at > UINT32_MAX - kFrameWords * 4) {
    return std::nullopt;
  }
  uint32_t words[kFrameWords];
  for (uint32_t i = 0; i < kFrameWords; ++i) {
    const auto word = read(at + 4 * i);
    if (!word) {
      return std::nullopt;
    }
    words[i] = *word;
  }
  UnwindRegisters out = regs;
  const unsigned stacked[] = {0, 1, 2, 3, 12, kLr, kPc};
  for (size_t i = 0; i < std::size(stacked); ++i) {
    out.r[stacked[i]] = words[i];
    out.known[stacked[i]] = true;
  }
  const uint32_t xpsr = words[7];
  out.r[kSp] = at + kFrameWords * 4 + ((xpsr & kXpsrStackAligned) != 0 ? 4 : 0);
  out.known[kSp] = true;
  return out;
}

}  // namespace

std::vector<BacktraceFrame> backtrace(const FrameTable &frames, const UnwindRegisters &start, const ReadWord &read,
                                      size_t max_frames) {
  std::vector<BacktraceFrame> out;
  if (!start.known[kPc]) {
    return out;
  }
  UnwindRegisters regs = start;
  BacktraceFrame current{regs.r[kPc] & ~1u, false, false};
  while (out.size() < max_frames) {
    out.push_back(current);
    // A return address's row is that of the call just before it: a call
    // that ends a function returns into the next one.
    const FrameTable::Row *row = frames.find(current.return_address ? current.pc - 1 : current.pc);
    if (row == nullptr) {
      break;
    }
    auto caller = unwind_one(*row, regs, read);
    if (!caller || row->saved[row->return_register].kind == FrameTable::Saved::Kind::undefined ||
        !caller->known[row->return_register]) {
      break;  // the outermost frame, or nothing more to be sure of
    }
    const uint32_t return_to = caller->r[row->return_register];
    if (is_exc_return(return_to)) {
      const bool process_stack = (return_to & 4u) != 0;
      if (process_stack && !regs.psp_known) {
        break;
      }
      const uint32_t frame_at = process_stack ? regs.psp : caller->r[kSp];
      caller = unstack(*caller, frame_at, read);
      if (!caller) {
        break;
      }
      if (process_stack) {
        caller->psp = caller->r[kSp];
      }
      current = {caller->r[kPc] & ~1u, false, true};
    } else {
      // The call wrote LR in the caller; what it held before is gone.
      caller->known[kLr] = false;
      current = {return_to & ~1u, true, false};
      caller->r[kPc] = return_to;
      // Without a row for the caller the return address is not to be
      // trusted either (a word from a stack the table misread).
      if (frames.find(current.pc - 1) == nullptr) {
        break;
      }
      if (caller->r[kSp] == regs.r[kSp] && current.pc == (regs.r[kPc] & ~1u)) {
        break;  // no progress
      }
    }
    regs = *caller;
  }
  return out;
}

}  // namespace vboard
