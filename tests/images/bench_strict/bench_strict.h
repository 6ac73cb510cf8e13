// Shared between the bench_strict image and the bench tests that run it:
// what silicon does with each scenario, and the cycle figures of the
// micro-benchmarks.
#pragma once

#include <cstdint>

namespace strict {

// strict_buffer: 64 bytes, 8-byte aligned, byte i holding i at start-up.
inline constexpr uint32_t kBufferBytes = 64;

// Bits the scenarios set and clear again.
inline constexpr uint32_t kCcrUnalignTrp = 1u << 3;
inline constexpr uint32_t kCcrDiv0Trp = 1u << 4;
inline constexpr uint32_t kShcsrUsgFaultEna = 1u << 18;
inline constexpr uint32_t kScrSevOnPend = 1u << 4;

// Cycle figures of the micro-benchmarks, per iteration, hand-counted from
// the Cortex-M3 TRM's timings for the image as it runs: 72 MHz from flash
// with two wait states and the prefetch buffer on (see main.cpp for each
// count). Each benchmark returns the DWT CYCCNT difference over `n`
// iterations, which adds a constant of at most kBenchOverhead cycles.
inline constexpr uint32_t kTightLoopCycles = 3;
inline constexpr uint32_t kCopyWordCycles = 8;
inline constexpr uint32_t kCopyBlockCycles = 13;  // four words per iteration
inline constexpr uint32_t kIrqRoundTripCycles = 37;
inline constexpr uint32_t kBenchOverhead = 16;
// Copy buffers: bench_copy_words takes n <= kCopyWords, bench_copy_block
// n <= kCopyWords / 4.
inline constexpr uint32_t kCopyWords = 256;

}  // namespace strict
