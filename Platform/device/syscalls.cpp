// Run-time library hooks. There is no heap: any allocation fails.
//
// The C library's formatter (wagtail's trace binding) refers to its
// allocator for growable strings, which vsnprintf never asks for. These
// hooks stand in for that allocator, failing like it would with no heap,
// so that none of it (its code, its free list, its errno) is linked.
#include <reent.h>

#include <cerrno>
#include <cstddef>

extern "C" {

void *_malloc_r(struct _reent *r, size_t) {
  r->_errno = ENOMEM;
  return nullptr;
}

// Nothing was ever allocated: the block, if any, is left as it is.
void *_realloc_r(struct _reent *r, void *, size_t) {
  r->_errno = ENOMEM;
  return nullptr;
}

void _free_r(struct _reent *, void *) {}

}  // extern "C"
