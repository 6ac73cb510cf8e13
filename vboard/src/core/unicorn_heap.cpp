// Unicorn's own heap, kept out of AddressSanitizer's allocator.
//
// Unicorn 2.0.1 allocates and frees a page collection on every guest store
// to RAM; under ASan's allocator that makes the bench several times slower.
// The build links a copy of libunicorn.a whose malloc family is renamed to
// these functions, which take memory from glibc directly. ASan still checks
// all of the bench's own memory; Unicorn's internals are not ours to check.
//
// ASan intercepts __libc_memalign (the dynamic loader's), so aligned blocks
// are carved out of __libc_malloc here: every block carries a small header
// with glibc's pointer and the size. Small blocks are recycled through free
// lists, since Unicorn frees and allocates the same few sizes per store.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *ptr);
}

namespace {

struct Header {
  void *raw;
  uint32_t size;
  uint32_t size_class;  // 0: not pooled
};
static_assert(sizeof(Header) == 16);

constexpr size_t kGranule = 16;
constexpr size_t kPooled = 256;
struct FreeBlock {
  FreeBlock *next;
};
thread_local FreeBlock *free_lists[kPooled / kGranule + 1];

void *allocate(size_t size, size_t alignment) {
  if (alignment <= kGranule && size <= kPooled) {
    const size_t size_class = size == 0 ? 1 : (size + kGranule - 1) / kGranule;
    FreeBlock *block = free_lists[size_class];
    if (block != nullptr) {
      free_lists[size_class] = block->next;
    } else {
      auto *raw = static_cast<char *>(__libc_malloc(sizeof(Header) + size_class * kGranule));
      if (raw == nullptr) {
        return nullptr;
      }
      block = reinterpret_cast<FreeBlock *>(raw + sizeof(Header));
      reinterpret_cast<Header *>(raw)->raw = raw;
      reinterpret_cast<Header *>(raw)->size_class = static_cast<uint32_t>(size_class);
    }
    reinterpret_cast<Header *>(block)[-1].size = static_cast<uint32_t>(size);
    return block;
  }
  if (alignment < alignof(std::max_align_t)) {
    alignment = alignof(std::max_align_t);
  }
  if (size > UINT32_MAX / 2 || alignment > SIZE_MAX / 4) {
    return nullptr;
  }
  void *raw = __libc_malloc(size + alignment + sizeof(Header));
  if (raw == nullptr) {
    return nullptr;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(Header);
  const uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  auto *header = reinterpret_cast<Header *>(aligned - sizeof(Header));
  header->raw = raw;
  header->size = static_cast<uint32_t>(size);
  header->size_class = 0;
  return reinterpret_cast<void *>(aligned);
}

Header *header_of(void *ptr) { return reinterpret_cast<Header *>(static_cast<char *>(ptr) - sizeof(Header)); }

}  // namespace

extern "C" {

void *vboard_uc_malloc(size_t size) { return allocate(size, 0); }

void vboard_uc_free(void *ptr) {
  if (ptr == nullptr) {
    return;
  }
  Header *header = header_of(ptr);
  if (header->size_class != 0) {
    auto *block = static_cast<FreeBlock *>(ptr);
    block->next = free_lists[header->size_class];
    free_lists[header->size_class] = block;
    return;
  }
  __libc_free(header->raw);
}

void *vboard_uc_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    return nullptr;
  }
  void *ptr = allocate(count * size, 0);
  if (ptr != nullptr) {
    std::memset(ptr, 0, count * size);
  }
  return ptr;
}

void *vboard_uc_realloc(void *ptr, size_t size) {
  if (ptr == nullptr) {
    return allocate(size, 0);
  }
  void *fresh = allocate(size, 0);
  if (fresh == nullptr) {
    return nullptr;
  }
  const size_t old = header_of(ptr)->size;
  std::memcpy(fresh, ptr, old < size ? old : size);
  vboard_uc_free(ptr);
  return fresh;
}

int vboard_uc_posix_memalign(void **out, size_t alignment, size_t size) {
  void *ptr = allocate(size, alignment);
  if (ptr == nullptr) {
    return ENOMEM;
  }
  *out = ptr;
  return 0;
}

char *vboard_uc_strdup(const char *text) {
  const size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(allocate(size, 0));
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
  }
  return copy;
}

// g_strdup_printf formats with vasprintf and frees with g_free.
int vboard_uc___vasprintf_chk(char **out, int, const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  char *text = length < 0 ? nullptr : static_cast<char *>(allocate(static_cast<size_t>(length) + 1, 0));
  if (text != nullptr) {
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  }
  va_end(again);
  if (text == nullptr) {
    return -1;
  }
  *out = text;
  return length;
}
}
