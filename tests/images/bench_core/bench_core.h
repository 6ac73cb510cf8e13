// Shared between the bench_core image and the bench tests that read its log.
#pragma once

#include <cstdint>

namespace bench {

// A log entry: what happened, and three words of detail.
struct Note {
  uint32_t tag;
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
inline constexpr int kNotes = 64;

// Tags; handler tags carry the handler's number in the low byte.
inline constexpr uint32_t kEnter = 0x100;   // a = EXC_RETURN, b = SP at entry, c = IPSR
inline constexpr uint32_t kLeave = 0x200;   // a = BASEPRI, b = PRIMASK
inline constexpr uint32_t kMarker = 0x300;  // thread-mode progress marker; low byte = marker number
inline constexpr uint32_t kSvc = 0x400;     // a = SVC number, b = stacked r0
inline constexpr uint32_t kFrame = 0x500;   // a = frame address, b = stacked xPSR, c = stacked PC

// Handler numbers (low byte of kEnter/kLeave tags).
inline constexpr uint32_t kExti0 = 0, kExti1 = 1, kExti2 = 2, kExti3 = 3, kExti4 = 4, kNmi = 5, kPendSv = 6,
                          kDebugMon = 7, kRamVector = 10;

}  // namespace bench
