// One hexadecimal digit's value, for every parser of hex text on the bench
// (Intel hex records, CAN frames, GDB packets, the command line's bytes).
#pragma once

namespace vboard {

// The digit's value, or -1 when `c` is no hex digit (either case).
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace vboard
