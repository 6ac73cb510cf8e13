// RTT kit: control block, ring buffers, the lock, write and read.
#include "SEGGER_RTT.h"

#include <cstddef>
#include <cstring>

#if defined(__arm__)
#include "stm32f10x.h"
#else
#include <atomic>
#endif

static_assert(SEGGER_RTT_MEMCPY_USE_BYTELOOP == 0, "the kit copies with memcpy");
static_assert(BUFFER_SIZE_UP >= 2 && BUFFER_SIZE_DOWN >= 2, "a ring of N bytes holds N - 1");

// The probe's view of the block: ID, two counts, then 6-word descriptors.
static_assert(offsetof(SEGGER_RTT_CB, MaxNumUpBuffers) == 16);
static_assert(offsetof(SEGGER_RTT_CB, MaxNumDownBuffers) == 20);
static_assert(offsetof(SEGGER_RTT_CB, aUp) == 24);
static_assert(sizeof(SEGGER_RTT_BUFFER_UP) == 2 * sizeof(void *) + 4 * sizeof(unsigned));
static_assert(sizeof(SEGGER_RTT_BUFFER_DOWN) == sizeof(SEGGER_RTT_BUFFER_UP));
static_assert(offsetof(SEGGER_RTT_CB, aDown) ==
              24 + SEGGER_RTT_MAX_NUM_UP_BUFFERS * sizeof(SEGGER_RTT_BUFFER_UP));
static_assert(offsetof(SEGGER_RTT_BUFFER_UP, SizeOfBuffer) == 2 * sizeof(void *));
static_assert(offsetof(SEGGER_RTT_BUFFER_UP, Flags) == 2 * sizeof(void *) + 12);
#if defined(__arm__)
static_assert(sizeof(SEGGER_RTT_BUFFER_UP) == 24);
#endif

// Zero-initialised (.bss): no ID until SEGGER_RTT_Init or a first use writes it.
// 16-byte alignment keeps the ID inside any aligned read window of a probe.
extern "C" {
alignas(16) SEGGER_RTT_CB _SEGGER_RTT;
}

#if !defined(__arm__)
namespace rtt_host {
uint32_t basepri = 0;
void (*onLocked)(void) = nullptr;
}  // namespace rtt_host
#endif

namespace {

char acUpBuffer[BUFFER_SIZE_UP];
char acDownBuffer[BUFFER_SIZE_DOWN];

constexpr char kTerminal[] = "Terminal";
// The ID without its first byte, kept in flash. The first byte is stored
// on its own and last, so the whole ID never exists anywhere but in the
// block, and a probe sees it appear in one store.
constexpr char kIdTail[15] = {'E', 'G', 'G', 'E', 'R', ' ', 'R', 'T', 'T'};
constexpr char kIdFirst = 'S';

#if defined(__arm__)
inline uint32_t MaskGet() { return __get_BASEPRI(); }
inline void MaskRaise(uint32_t value) { __set_BASEPRI_MAX(value); }
inline void MaskSet(uint32_t value) { __set_BASEPRI(value); }
// Orders the bytes of a ring against the offset that hands them over.
inline void Barrier() { __DMB(); }
inline void LockTaken() {}
#else
inline uint32_t MaskGet() { return rtt_host::basepri; }
// BASEPRI_MAX semantics: 0 masks nothing; only a stricter mask is taken.
inline void MaskRaise(uint32_t value) {
  if (value != 0 && (rtt_host::basepri == 0 || value < rtt_host::basepri)) {
    rtt_host::basepri = value;
  }
}
inline void MaskSet(uint32_t value) { rtt_host::basepri = value; }
inline void Barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void LockTaken() {
  if (rtt_host::onLocked != nullptr) {
    rtt_host::onLocked();
  }
}
#endif

// Holds off every interrupt that may print while a ring is being changed.
class Lock {
 public:
  Lock() : saved_(MaskGet()) {
    MaskRaise(SEGGER_RTT_MAX_INTERRUPT_PRIORITY);
    LockTaken();
  }
  ~Lock() { MaskSet(saved_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  uint32_t saved_;
};

template <typename Ring>
void RingSetUp(Ring &ring, const char *name, char *buffer, unsigned size, unsigned flags) {
  ring.sName = name;
  ring.pBuffer = buffer;
  ring.SizeOfBuffer = size;
  ring.WrOff = 0;
  ring.RdOff = 0;
  ring.Flags = flags;
}

// Caller holds the lock.
void InitLocked() {
  SEGGER_RTT_CB &cb = _SEGGER_RTT;
  // Hide the block from scanning probes while it is rebuilt.
  *static_cast<volatile char *>(&cb.acID[0]) = '\0';
  Barrier();
  cb.MaxNumUpBuffers = SEGGER_RTT_MAX_NUM_UP_BUFFERS;
  cb.MaxNumDownBuffers = SEGGER_RTT_MAX_NUM_DOWN_BUFFERS;
  // Every ring unused (no buffer, size 0, skip mode) but the two set up
  // below; the probe skips the block while its ID is hidden.
  static_assert(SEGGER_RTT_MODE_NO_BLOCK_SKIP == 0 && offsetof(SEGGER_RTT_CB, aDown) + sizeof(cb.aDown) == sizeof(cb));
  std::memset(static_cast<void *>(&cb.aUp[0]), 0, sizeof(cb.aUp) + sizeof(cb.aDown));
  RingSetUp(cb.aUp[0], kTerminal, acUpBuffer, sizeof(acUpBuffer), SEGGER_RTT_MODE_DEFAULT);
  RingSetUp(cb.aDown[0], kTerminal, acDownBuffer, sizeof(acDownBuffer), SEGGER_RTT_MODE_NO_BLOCK_SKIP);
  std::memcpy(&cb.acID[1], kIdTail, sizeof(kIdTail));
  Barrier();
  *static_cast<volatile char *>(&cb.acID[0]) = kIdFirst;
}

// A first write or read before SEGGER_RTT_Init sets the block up itself.
void EnsureInitLocked() {
  if (*static_cast<volatile char *>(&_SEGGER_RTT.acID[0]) != kIdFirst) {
    InitLocked();
  }
}

// Offsets come from RAM the probe can write: only in-range ones are used.
bool RingUsable(const char *buffer, unsigned size, unsigned wrOff, unsigned rdOff) {
  return buffer != nullptr && size >= 2 && wrOff < size && rdOff < size;
}

unsigned WriteLocked(SEGGER_RTT_BUFFER_UP &ring, const char *data, unsigned numBytes) {
  const unsigned size = ring.SizeOfBuffer;
  const unsigned wrOff = ring.WrOff;
  const unsigned rdOff = ring.RdOff;
  Barrier();  // no store into the ring before the probe's offset is read
  if (!RingUsable(ring.pBuffer, size, wrOff, rdOff)) {
    return 0;
  }
  const unsigned space = rdOff > wrOff ? rdOff - wrOff - 1 : size - 1 - (wrOff - rdOff);
  unsigned count = numBytes;
  if (count > space) {
    if ((ring.Flags & SEGGER_RTT_MODE_MASK) != SEGGER_RTT_MODE_NO_BLOCK_TRIM) {
      return 0;  // skip, and block, which would wait: dropped whole
    }
    count = space;
  }
  if (count == 0) {
    return 0;
  }
  const unsigned first = count < size - wrOff ? count : size - wrOff;
  std::memcpy(ring.pBuffer + wrOff, data, first);
  if (count > first) {
    std::memcpy(ring.pBuffer, data + first, count - first);
  }
  unsigned next = wrOff + count;
  if (next >= size) {
    next -= size;
  }
  Barrier();  // the bytes are stored before the probe may take them
  ring.WrOff = next;
  return count;
}

unsigned ReadLocked(SEGGER_RTT_BUFFER_DOWN &ring, char *data, unsigned bufferSize) {
  const unsigned size = ring.SizeOfBuffer;
  const unsigned wrOff = ring.WrOff;
  const unsigned rdOff = ring.RdOff;
  Barrier();  // the bytes are read only after the probe's offset
  if (!RingUsable(ring.pBuffer, size, wrOff, rdOff)) {
    return 0;
  }
  const unsigned pending = wrOff >= rdOff ? wrOff - rdOff : size - rdOff + wrOff;
  const unsigned count = pending < bufferSize ? pending : bufferSize;
  if (count == 0) {
    return 0;
  }
  const unsigned first = count < size - rdOff ? count : size - rdOff;
  std::memcpy(data, ring.pBuffer + rdOff, first);
  if (count > first) {
    std::memcpy(data + first, ring.pBuffer, count - first);
  }
  unsigned next = rdOff + count;
  if (next >= size) {
    next -= size;
  }
  Barrier();  // the bytes are copied out before the probe may overwrite them
  ring.RdOff = next;
  return count;
}

}  // namespace

extern "C" void SEGGER_RTT_Init(void) {
  const Lock lock;
  InitLocked();
}

extern "C" unsigned SEGGER_RTT_Write(unsigned BufferIndex, const void *pBuffer, unsigned NumBytes) {
  if (BufferIndex >= SEGGER_RTT_MAX_NUM_UP_BUFFERS || (pBuffer == nullptr && NumBytes != 0)) {
    return 0;
  }
  const Lock lock;
  EnsureInitLocked();
  return WriteLocked(_SEGGER_RTT.aUp[BufferIndex], static_cast<const char *>(pBuffer), NumBytes);
}

extern "C" unsigned SEGGER_RTT_Read(unsigned BufferIndex, void *pBuffer, unsigned BufferSize) {
  if (BufferIndex >= SEGGER_RTT_MAX_NUM_DOWN_BUFFERS || (pBuffer == nullptr && BufferSize != 0)) {
    return 0;
  }
  const Lock lock;
  EnsureInitLocked();
  return ReadLocked(_SEGGER_RTT.aDown[BufferIndex], static_cast<char *>(pBuffer), BufferSize);
}
