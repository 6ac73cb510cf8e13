// Test stand-in for a debug probe: reads and writes the RTT control block
// as raw bytes at the documented offsets (ID, two int32 counts, then the up
// and down descriptors of two pointers and four 32-bit words each), and
// moves only the probe's own offsets: RdOff of up rings, WrOff of down rings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "SEGGER_RTT.h"

namespace rtt_probe {

inline constexpr size_t kIdSize = 16;
inline constexpr size_t kPointer = sizeof(void *);
inline constexpr size_t kDescriptor = 2 * kPointer + 16;
inline constexpr size_t kFirstDescriptor = kIdSize + 8;

struct Descriptor {
  const char *name;
  char *buffer;
  uint32_t size;
  uint32_t wrOff;
  uint32_t rdOff;
  uint32_t flags;
};

enum class Dir { kUp, kDown };

inline unsigned char *Block() { return reinterpret_cast<unsigned char *>(&_SEGGER_RTT); }

inline uint32_t Word(size_t offset) {
  uint32_t value;
  std::memcpy(&value, Block() + offset, sizeof(value));
  return value;
}
inline void SetWord(size_t offset, uint32_t value) { std::memcpy(Block() + offset, &value, sizeof(value)); }

inline int32_t NumUp() { return static_cast<int32_t>(Word(kIdSize)); }
inline int32_t NumDown() { return static_cast<int32_t>(Word(kIdSize + 4)); }

inline size_t DescriptorOffset(Dir dir, unsigned index) {
  const size_t first = dir == Dir::kUp ? kFirstDescriptor : kFirstDescriptor + NumUp() * kDescriptor;
  return first + index * kDescriptor;
}

inline Descriptor Read(Dir dir, unsigned index) {
  const size_t at = DescriptorOffset(dir, index);
  Descriptor d;
  std::memcpy(&d.name, Block() + at, kPointer);
  std::memcpy(&d.buffer, Block() + at + kPointer, kPointer);
  d.size = Word(at + 2 * kPointer);
  d.wrOff = Word(at + 2 * kPointer + 4);
  d.rdOff = Word(at + 2 * kPointer + 8);
  d.flags = Word(at + 2 * kPointer + 12);
  return d;
}
inline Descriptor Up(unsigned index = 0) { return Read(Dir::kUp, index); }
inline Descriptor Down(unsigned index = 0) { return Read(Dir::kDown, index); }

inline void SetWrOff(Dir dir, unsigned index, uint32_t value) {
  SetWord(DescriptorOffset(dir, index) + 2 * kPointer + 4, value);
}
inline void SetRdOff(Dir dir, unsigned index, uint32_t value) {
  SetWord(DescriptorOffset(dir, index) + 2 * kPointer + 8, value);
}
inline void SetFlags(Dir dir, unsigned index, uint32_t value) {
  SetWord(DescriptorOffset(dir, index) + 2 * kPointer + 12, value);
}

// The trace pending in an up ring, oldest first, left in place.
inline std::string Peek(unsigned index = 0) {
  const Descriptor d = Up(index);
  std::string text;
  for (uint32_t at = d.rdOff; at != d.wrOff; at = (at + 1) % d.size) {
    text.push_back(d.buffer[at]);
  }
  return text;
}

// Takes the pending trace of an up ring, as a probe's read does.
inline std::string Take(unsigned index = 0) {
  const std::string text = Peek(index);
  SetRdOff(Dir::kUp, index, Up(index).wrOff);
  return text;
}

// Types console input into a down ring; returns how much fitted.
inline size_t Type(std::string_view input, unsigned index = 0) {
  const Descriptor d = Down(index);
  uint32_t wr = d.wrOff;
  size_t stored = 0;
  for (const char c : input) {
    const uint32_t next = (wr + 1) % d.size;
    if (next == d.rdOff) {
      break;
    }
    d.buffer[wr] = c;
    wr = next;
    ++stored;
  }
  SetWrOff(Dir::kDown, index, wr);
  return stored;
}

}  // namespace rtt_probe
