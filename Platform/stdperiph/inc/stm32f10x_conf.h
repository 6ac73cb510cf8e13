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
