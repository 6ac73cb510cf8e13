// Interrupt table of the stack analysis's test image, in the form of
// BSP/board.h: each test case is an "image" that enables one handler.
#pragma once

enum Images : uint8_t {
  kNoImage = 0,
  kRecursion = 1,
  kDynamic = 2,
};

inline constexpr IrqLine kRecursionIrq{EXTI0_IRQn, 3, kRecursion};
inline constexpr IrqLine kDynamicIrq{EXTI1_IRQn, 4, kDynamic};
