// Peripheral library configuration: parameter checks are compiled in and a
// failed check reports through assert_failed, which the application provides.
#pragma once

#include <cstdint>

#ifndef USE_FULL_ASSERT
#define USE_FULL_ASSERT 1
#endif

#if USE_FULL_ASSERT
extern "C" void assert_failed(uint8_t *file, uint32_t line);
#define assert_param(expr) \
  ((expr) ? static_cast<void>(0) \
          : assert_failed(reinterpret_cast<uint8_t *>(const_cast<char *>(__FILE__)), __LINE__))
#else
#define assert_param(expr) static_cast<void>(0)
#endif

// Compact forms of the parameter checks: one of a set of register blocks or
// values is tested with a few instructions and a table in flash, not a chain
// of compares with a literal for each member.
namespace stdperiph_check {
// Inline with external linkage: every library module that uses them carries
// them, and the linker keeps one copy for the image.

// The checks of a register block's address. Where the compiler knows the
// address (a constant argument, after inlining), Test runs in line and the
// check folds away. Otherwise it is one call of At<Test>, out of line and
// const, whose result later checks of the same block in a function share.
inline uint32_t Address(const volatile void *block) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
}
template <bool (*Test)(uint32_t)>
[[gnu::const, gnu::noinline]] inline bool At(uint32_t address) {
  return Test(address);
}
template <bool (*Test)(uint32_t)>
[[gnu::always_inline]] inline bool Block(const volatile void *block) {
  const uint32_t address = Address(block);
  return __builtin_constant_p(address) ? Test(address) : At<Test>(address);
}

// One of `count` register blocks laid out `stride` bytes apart from `first`.
[[gnu::always_inline]] constexpr bool IsBlockIn(uint32_t address, uint32_t first, uint32_t stride, uint32_t count) {
  const uint32_t offset = address - first;
  return offset % stride == 0u && offset / stride < count;
}

// One of the values of a table. A value the compiler knows (a constant
// argument, after inlining) is looked up in full here, so that the check
// folds away; any other is searched in the table at run time.
template <typename T, unsigned N>
[[gnu::always_inline]] inline bool OneOf(uint32_t value, const T (&table)[N]) {
  if (__builtin_constant_p(value)) {
#pragma GCC unroll 64
    for (const T member : table) {
      if (member == value) {
        return true;
      }
    }
    return false;
  }
  for (const T member : table) {
    if (member == value) {
      return true;
    }
  }
  return false;
}

}  // namespace stdperiph_check

