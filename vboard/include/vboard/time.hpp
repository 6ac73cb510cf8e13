// Virtual time. The bench counts core cycles; wall-clock-like durations in the
// API are std::chrono durations, and timestamps are picoseconds since reset so
// that a cycle of any core clock maps to an exact integer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vboard {

using Duration = std::chrono::nanoseconds;
using Picos = std::uint64_t;

inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ull;

constexpr Picos to_picos(Duration d) { return static_cast<Picos>(d.count()) * 1000u; }
constexpr Duration to_duration(Picos t) { return Duration(static_cast<Duration::rep>(t / 1000u)); }

// "<ms>.<3 decimals>", truncated to the microsecond: 1234567890 ps -> "1.234".
std::string format_ms(Picos t);

}  // namespace vboard
