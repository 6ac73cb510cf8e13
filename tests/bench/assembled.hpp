// Encodings of the enc("...") snippets in the decoder tests, produced by the
// cross assembler at build time (assemble_cases.cmake).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace bench_test {

struct Assembled {
  const char *text;
  unsigned count;  // half-words
  uint16_t hw[16];
  std::span<const uint16_t> halfwords() const { return {hw, count}; }
  uint16_t hw1() const { return hw[0]; }
  uint16_t hw2() const { return count > 1 ? hw[1] : 0; }
};

inline constexpr Assembled kAssembled[] = {
#include "assembled_cases.inc"
};

// The snippet's encoding; an empty one (text null) if the build did not
// assemble it, which the tests report.
inline const Assembled &enc(const char *text) {
  for (const Assembled &a : kAssembled) {
    if (std::strcmp(a.text, text) == 0) {
      return a;
    }
  }
  static constexpr Assembled kMissing{nullptr, 0, {}};
  return kMissing;
}

}  // namespace bench_test
