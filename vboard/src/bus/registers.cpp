/*
 * Maps each word of a register window to its register description, and works out what a register
 * holds after a write.
 */
#include "vboard/bus/registers.hpp"

#include <stdexcept>
#include <string>

namespace vboard {

RegisterIndex::RegisterIndex(uint32_t window, const std::vector<Span> &spans) : at_(window / 4, Place{-1, 0}) {
  for (size_t r = 0; r < spans.size(); ++r) {
    const Span &span = spans[r];
    if (span.count > 1 && span.has_field) {
      throw std::logic_error(std::string("register map: array ") + span.name + " needs hooks, not a field");
    }
    for (unsigned i = 0; i < span.count; ++i) {
      const uint32_t offset = span.offset + i * span.stride;
      if (offset % 4 != 0 || offset / 4 >= at_.size() || at_[offset / 4].reg >= 0) {
        throw std::logic_error(std::string("register map: ") + span.name + " does not fit or overlaps");
      }
      at_[offset / 4] = Place{static_cast<int>(r), i};
    }
  }
}

// Clearing follows the plain merge and stays within w.mask. With old 0b11, value 0b01, mask 0b11,
// w1c 0b11 and the rest 0, bit 0 clears and 0b10 remains.
uint32_t stored_after_write(uint32_t old, const BusWrite &w, uint32_t rw, uint32_t w1c, uint32_t w0c) {
  uint32_t next = (old & ~(rw & w.mask)) | (w.value & w.mask & rw);
  next &= ~(w.value & w.mask & w1c);
  next &= ~(~w.value & w.mask & w0c);
  return next;
}

}  // namespace vboard
