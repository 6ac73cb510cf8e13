// Run-time library hooks. There is no heap: any allocation fails.
#include <cerrno>
#include <cstddef>

#include "linkage.h"

extern "C" FW_EXPORT void *_sbrk(ptrdiff_t) {
  errno = ENOMEM;
  return reinterpret_cast<void *>(-1);
}
