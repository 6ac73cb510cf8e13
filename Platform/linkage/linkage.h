// How the firmware's named operations are linked.
//
// The images are linked with link-time optimisation where the firmware
// calls the peripheral library (cmake/firmware.cmake); the optimiser may
// inline a function into its callers, specialise it for constant arguments
// or merge it with an identical one. The operations with C linkage that the firmware
// defines (the modules' public functions, callbacks, handlers, main,
// assert_failed, SystemInit, the RTT kit's calls) are breakpoints, watch
// points and call targets for a debugger and the board tests: FW_EXPORT keeps
// each one a global symbol of the image with its own code, which every
// caller really calls. Their callees (the peripheral library, private
// helpers) stay free for the optimiser. An operation nothing calls is still
// dropped by the linker's section collection, as without link-time
// optimisation.
#pragma once

#if defined(__arm__) && defined(__GNUC__) && !defined(__clang__)
#define FW_EXPORT __attribute__((noipa, used, externally_visible))
#else
#define FW_EXPORT  // host builds of the modules, for their unit tests
#endif

// A peripheral-library operation whose records the image's callers fill
// with constants: inlined at every call site of the link-time-optimised
// image, where the checks those constants pass fold away (the operation's
// code remains for plain objects that call it). always_inline on an
// operation that is not declared inline draws -Wattributes, which the
// definition silences around itself.
#if defined(__arm__) && defined(__GNUC__) && !defined(__clang__)
#define FW_INLINE_AT_CALLERS __attribute__((always_inline))
#else
#define FW_INLINE_AT_CALLERS
#endif
