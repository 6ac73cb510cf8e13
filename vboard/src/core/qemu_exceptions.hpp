// The exception codes Unicorn's CPU (QEMU's ARM target) hands to the
// interrupt hook: the events the core model turns into architectural
// exceptions.
#pragma once

#include <cstdint>

namespace vboard {

enum class QemuException : uint32_t {
  undefined_instruction = 1,
  supervisor_call = 2,  // PC is past the SVC
  prefetch_abort = 3,   // a fetch from an execute-never or magic address
  data_abort = 4,
  breakpoint = 7,       // BKPT
  exception_exit = 8,   // a branch to an EXC_RETURN value; PC holds it without bit 0
  no_coprocessor = 17,
  invalid_state = 18,
  unaligned = 22,
  divide_by_zero = 23,
};

}  // namespace vboard
