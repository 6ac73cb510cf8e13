// Run-time library hooks. There is no heap: any allocation fails.
#include <cerrno>
#include <cstddef>

extern "C" void *_sbrk(ptrdiff_t) {
  errno = ENOMEM;
  return reinterpret_cast<void *>(-1);
}
