/*
 * Formats a picosecond count as milliseconds, cutting off anything below a microsecond:
 * 1'234'567'000 gives "1.234".
 */
#include "vboard/time.hpp"

#include <cstdio>

namespace vboard {

std::string format_ms(Picos t) {
  const uint64_t us = t / 1'000'000u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(us / 1000u),
                static_cast<unsigned long long>(us % 1000u));
  return buf;
}

}  // namespace vboard
