// The C library's memory functions, written for size. The library's are
// written for speed on any core (memcpy alone is 236 bytes of unrolled
// copies); the firmware copies at most a few hundred bytes at a time. These
// copy a word at a time once the destination is word-aligned: the Cortex-M3
// loads a word from any address (CCR.UNALIGN_TRP stays clear), so the source
// may lie anywhere. The linker takes these before the library's.
//
// Built with -fno-tree-loop-distribute-patterns (Platform/CMakeLists.txt):
// the compiler must not turn these loops back into calls to themselves. The
// firmware images link them; the test images keep the C library's.
#include <cstddef>
#include <cstdint>

#include "linkage.h"

namespace {

// A word at any address: single loads only (the core splits an unaligned
// LDR itself; LDRD and LDM fault there), which a packed member guarantees.
struct __attribute__((packed, may_alias)) AnyWord {
  uint32_t value;
};
typedef uint32_t __attribute__((may_alias)) Word;

bool WordAligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0u; }

}  // namespace

extern "C" {

// The loops test at their end (do-while): one compare and branch a turn.
FW_EXPORT void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  uint8_t *const end = d + n;
  if (n >= 4u) {
    while (!WordAligned(d)) {  // at most three bytes
      *d++ = *s++;
    }
    const size_t left = static_cast<size_t>(end - d);
    // Four words a turn: a 200-byte frame in 12 turns of a few instructions.
    if (uint8_t *const stop = d + (left & ~15u); d != stop) {
      do {
        const auto *from = reinterpret_cast<const AnyWord *>(s);
        auto *to = reinterpret_cast<Word *>(d);
        const uint32_t w0 = from[0].value, w1 = from[1].value, w2 = from[2].value, w3 = from[3].value;
        to[0] = w0;
        to[1] = w1;
        to[2] = w2;
        to[3] = w3;
        d += 16;
        s += 16;
      } while (d != stop);
    }
    if (uint8_t *const stop = d + (left & 12u); d != stop) {
      do {
        *reinterpret_cast<Word *>(d) = reinterpret_cast<const AnyWord *>(s)->value;
        d += 4;
        s += 4;
      } while (d != stop);
    }
  }
  if (d != end) {
    do {
      *d++ = *s++;
    } while (d != end);
  }
  return dst;
}

// Overlapping ranges: forwards when the destination lies below the source
// (memcpy above copies forwards and loads each turn before storing it),
// backwards a byte at a time otherwise (only the formatter's rare moves).
FW_EXPORT void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  if (d <= s || d >= s + n) {
    return memcpy(dst, src, n);
  }
  while (n-- != 0u) {
    d[n] = s[n];
  }
  return dst;
}

// Start-up clears .bss with it, still on the 8 MHz oscillator: four words a
// turn there too.
FW_EXPORT void *memset(void *dst, int value, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  uint8_t *const end = d + n;
  const auto byte = static_cast<uint8_t>(value);
  if (n >= 4u) {
    while (!WordAligned(d)) {  // at most three bytes
      *d++ = byte;
    }
    const uint32_t word = byte * 0x01010101u;
    const size_t left = static_cast<size_t>(end - d);
    if (uint8_t *const stop = d + (left & ~15u); d != stop) {
      do {
        auto *to = reinterpret_cast<Word *>(d);
        to[0] = word;
        to[1] = word;
        to[2] = word;
        to[3] = word;
        d += 16;
      } while (d != stop);
    }
    if (uint8_t *const stop = d + (left & 12u); d != stop) {
      do {
        *reinterpret_cast<Word *>(d) = word;
        d += 4;
      } while (d != stop);
    }
  }
  if (d != end) {
    do {
      *d++ = byte;
    } while (d != end);
  }
  return dst;
}

FW_EXPORT void *memchr(const void *src, int value, size_t n) {
  auto *s = static_cast<const uint8_t *>(src);
  const auto byte = static_cast<uint8_t>(value);
  for (; n != 0u; --n, ++s) {
    if (*s == byte) {
      return const_cast<uint8_t *>(s);
    }
  }
  return nullptr;
}

}  // extern "C"
