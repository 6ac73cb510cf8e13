// A control block with the documented RTT layout, written from the layout
// alone: 16-byte ID, up and down counts, then 24-byte descriptors. Nothing
// is set up until the bench calls rtt_init(); main() then echoes console
// input back as "got:<text>\n".
#include <cstdint>

#include "stm32f10x.h"

namespace {

struct Ring {
  const char *name;
  char *buffer;
  uint32_t size;
  volatile uint32_t wr;
  volatile uint32_t rd;
  uint32_t flags;
};
static_assert(sizeof(Ring) == 24);

struct ControlBlock {
  char id[16];
  int32_t up_count;
  int32_t down_count;
  Ring up[2];
  Ring down[1];
};

alignas(16) ControlBlock cb;
char up_buffer[64];
char down_buffer[16];
alignas(16) char decoy[16];
volatile bool ready;

uint32_t ring_write(Ring &r, const char *data, uint32_t length) {
  const uint32_t rd = r.rd;
  uint32_t wr = r.wr;
  const uint32_t space = (rd + r.size - wr - 1) % r.size;
  if (length > space) {
    return 0;  // skip mode: all or nothing
  }
  for (uint32_t i = 0; i < length; ++i) {
    r.buffer[wr] = data[i];
    wr = (wr + 1) % r.size;
  }
  __DMB();
  r.wr = wr;
  return length;
}

uint32_t ring_read(Ring &r, char *out, uint32_t capacity) {
  uint32_t rd = r.rd;
  const uint32_t wr = r.wr;
  uint32_t n = 0;
  while (rd != wr && n < capacity) {
    out[n++] = r.buffer[rd];
    rd = (rd + 1) % r.size;
  }
  __DMB();
  r.rd = rd;
  return n;
}

void write_id(char *to) {
  static const char kId[] = "SEGGER RTT";
  for (int i = 15; i >= 0; --i) {  // last to first, ID last of all
    to[i] = i < 10 ? kId[i] : '\0';
  }
}

}  // namespace

extern "C" {

void rtt_init() {
  cb.up_count = 2;
  cb.down_count = 1;
  cb.up[0] = Ring{"Terminal", up_buffer, sizeof up_buffer, 0, 0, 0};
  cb.up[1] = Ring{nullptr, nullptr, 0, 0, 0, 0};
  cb.down[0] = Ring{"Terminal", down_buffer, sizeof down_buffer, 0, 0, 0};
  __DMB();
  write_id(cb.id);
  ready = true;
}

uint32_t rtt_write(const char *text) {
  uint32_t n = 0;
  while (text[n] != '\0') {
    ++n;
  }
  return ring_write(cb.up[0], text, n);
}

// A second ID elsewhere in RAM, as a probe must refuse.
void rtt_decoy(uint32_t on) {
  if (on != 0) {
    write_id(decoy);
  } else {
    decoy[0] = 0;
  }
}

void rtt_break_up_size() { cb.up[0].size = 0; }

}  // extern "C"

extern "C" __attribute__((used)) void *const bench_entry_points[] = {
    reinterpret_cast<void *>(rtt_init), reinterpret_cast<void *>(rtt_write), reinterpret_cast<void *>(rtt_decoy),
    reinterpret_cast<void *>(rtt_break_up_size)};

volatile uint32_t echo_paused;

int main() {
  __ASM volatile("" ::"r"(bench_entry_points) : "memory");
  for (;;) {
    if (!ready || echo_paused != 0) {
      continue;
    }
    char text[24] = "got:";
    const uint32_t n = ring_read(cb.down[0], text + 4, 16);
    if (n != 0) {
      text[4 + n] = '\n';
      while (ring_write(cb.up[0], text, 5 + n) == 0) {
      }
    }
  }
}
