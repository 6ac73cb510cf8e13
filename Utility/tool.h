// Byte tools: packed-BCD conversion and a search for a byte pattern.
// Pure functions without state; safe from any context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linkage.h"

// Declared only, for ARRAY_SIZE: it takes arrays alone, so the macro does
// not compile for a pointer instead of giving a wrong count.
template <typename T, std::size_t N>
char (&ArraySizeOf(T (&)[N]))[N];

// Number of elements of an array, as a compile-time constant.
#define ARRAY_SIZE(ARRAY) (sizeof(ArraySizeOf(ARRAY)))

extern "C" {
FW_EXPORT uint8_t Char2Bcd(uint8_t Data);
FW_EXPORT int16_t MemFind(uint8_t *Src, int16_t SrcLen, const uint8_t *Dst, int16_t DstLen);
}
