// Clock frequencies as the RCC produces them. The core runs at hclk and the
// bench counts time in its cycles.
#pragma once

#include <cstdint>

namespace vboard {

inline constexpr uint32_t kHsiHz = 8'000'000u;

struct Clocks {
  uint32_t sysclk = kHsiHz;
  uint32_t hclk = kHsiHz;
  uint32_t pclk1 = kHsiHz;
  uint32_t pclk2 = kHsiHz;
  uint32_t tim1clk = kHsiHz;  // timers on APB1 (x2 when APB1 is divided)
  uint32_t tim2clk = kHsiHz;  // timers on APB2
  uint32_t adcclk = kHsiHz / 2;

  bool operator==(const Clocks &) const = default;
};

}  // namespace vboard
