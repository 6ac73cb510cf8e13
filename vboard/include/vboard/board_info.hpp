// The two boards and the chip facts the bench needs about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vboard {

enum class BoardKind { kestrel, wagtail };

// Die families of RM0008 that matter here: which peripherals exist and how
// many interrupt lines the NVIC has.
enum class Density { medium, high };

struct BoardInfo {
  BoardKind kind;
  std::string name;      // "kestrel"
  std::string chip;      // "STM32F103VE"
  Density density;
  uint32_t flash_size;   // bytes, at 0x08000000 and aliased at 0
  uint32_t ram_size;     // bytes, at 0x20000000
  int irq_lines;         // NVIC interrupt lines implemented
  uint32_t hse_hz;       // crystal on the board
};

const BoardInfo &board_info(BoardKind kind);
std::optional<BoardKind> parse_board(std::string_view name);

inline constexpr uint32_t kFlashBase = 0x08000000u;
inline constexpr uint32_t kRamBase = 0x20000000u;
inline constexpr uint32_t kHsiHz = 8'000'000u;

// Clock frequencies in Hz as the RCC currently produces them. The core runs
// at hclk; one emulated instruction counts as one hclk cycle.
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
