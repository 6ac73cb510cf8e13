// Skipping ahead over steady passes of a loop: see machine_fast_forward.hpp.
#include "machine_fast_forward.hpp"

#include <algorithm>
#include <cstring>

#include "machine_debug.hpp"

namespace vboard {

namespace {

// Compares SRAM with the copy taken at the last arrival and brings the
// copy up to date, in one sweep. Runs at every arrival at a head: 16-byte
// vector loads, no library call (a sanitizer's memcpy and memcmp would cost
// more than the passes skipped). SRAM sizes are multiples of 1 KiB.
using Vector = uint64_t __attribute__((vector_size(16), may_alias, aligned(1)));
__attribute__((no_sanitize("address", "undefined"))) bool compare_and_copy(const uint8_t *now, uint8_t *saved,
                                                                            size_t bytes) {
  const auto *from = reinterpret_cast<const Vector *>(now);
  auto *to = reinterpret_cast<Vector *>(saved);
  Vector differ = {0, 0};
  const size_t vectors = bytes / sizeof(Vector);
  size_t i = 0;
  for (; i + 4 <= vectors; i += 4) {
    const Vector a = from[i], b = from[i + 1], c = from[i + 2], d = from[i + 3];
    differ |= (a ^ to[i]) | (b ^ to[i + 1]) | (c ^ to[i + 2]) | (d ^ to[i + 3]);
    to[i] = a;
    to[i + 1] = b;
    to[i + 2] = c;
    to[i + 3] = d;
  }
  for (; i < vectors; ++i) {
    differ |= from[i] ^ to[i];
    to[i] = from[i];
  }
  bool same = (differ[0] | differ[1]) == 0;
  for (size_t b = vectors * sizeof(Vector); b < bytes; ++b) {
    same = same && now[b] == saved[b];
    saved[b] = now[b];
  }
  return same;
}

bool same_meter(const CycleMeter &a, const CycleMeter &b) {
  return a.exact == b.exact && a.mode == b.mode && a.after_exception == b.after_exception &&
         a.fall_through == b.fall_through && a.refill == b.refill && a.last_line == b.last_line;
}

}  // namespace

void Machine::FastForward::rearm() {
  resumable_ = false;
  const DebugHooks &d = *m.debug_;
  const bool allowed = enabled && d.breakpoints.empty() && d.watches.empty() && !d.tracing && !d.stepping;
  m.ff_mode_ = allowed ? kSeek : kOff;
  m.ff_head_ = allowed ? good_head : kNoHead;
  m.ff_blocks_ = 0;
  misses_ = 0;
}

bool Machine::FastForward::resume() {
  rearm();
  if (m.ff_mode_ == kOff || good_head == kNoHead) {
    return false;
  }
  resumable_ = true;
  m.ff_mode_ = kWatch;
  m.ff_head_ = good_head;
  return true;
}

bool Machine::FastForward::rejected(uint32_t pc) const {
  const uint64_t now = m.events_.cycles();
  return std::any_of(rejected_.begin(), rejected_.end(),
                     [&](const Rejected &r) { return r.pc == pc && now < r.until; });
}

void Machine::FastForward::block(uint32_t pc, uint32_t previous, const BlockInfo &info) {
  if (pc == m.ff_head_) {
    if (info.unsteady) {
      reject();  // never steady
      return;
    }
    if (m.ff_mode_ == kSeek) {
      snapshot(pc);
    } else if (same_state()) {
      skip();
    } else {
      miss();
    }
    return;
  }
  if (m.ff_mode_ == kWatch) {
    if (info.unsteady || ++m.ff_blocks_ > kMaxPassBlocks) {
      rearm();  // this pass is not steady, or not a pass of this head
    }
    return;
  }
  // Seeking: the target of a backward branch is a loop head, unless the
  // last good head is still expected.
  const bool waiting_for_good = good_head != kNoHead && ++m.ff_blocks_ <= kMaxPassBlocks;
  if (pc < previous && !waiting_for_good && !rejected(pc)) {
    snapshot(pc);
  }
}

// Takes the state at the head, SRAM included.
void Machine::FastForward::snapshot(uint32_t pc) {
  const std::span<const uint8_t> ram = m.bus_->ram_view();
  ram_.resize(ram.size());
  compare_and_copy(ram.data(), ram_.data(), ram.size());
  take(pc);
}

// The same, SRAM's copy being up to date.
void Machine::FastForward::take(uint32_t pc) {
  m.ff_mode_ = kWatch;
  m.ff_head_ = pc;
  m.ff_blocks_ = 0;
  m.cpu_->read_registers(registers_);
  meter_ = m.core_->meter();
  check_sp_ = m.check_sp_next_;
  cycles_ = m.events_.cycles();
  instructions_ = m.instructions_;
  m.bus_->watch_accesses();
}

// At the next arrival: the state is the snapshot's. SRAM's copy is brought
// up to date whatever the answer (a miss takes a new snapshot here).
bool Machine::FastForward::same_state() {
  const std::span<const uint8_t> ram = m.bus_->ram_view();
  const bool same_ram = ram.size() == ram_.size() && compare_and_copy(ram.data(), ram_.data(), ram.size());
  if (!same_ram || m.bus_->unsteady() || m.check_sp_next_ != check_sp_ || !same_meter(m.core_->meter(), meter_) ||
      m.events_.cycles() == cycles_) {
    return false;
  }
  uint32_t now[Cpu::kRegs];
  m.cpu_->read_registers(now);
  now[static_cast<size_t>(Reg::pc)] = registers_[static_cast<size_t>(Reg::pc)];  // the head's, in a block hook
  return std::memcmp(now, registers_, sizeof now) == 0;
}

void Machine::FastForward::skip() {
  const uint64_t now = m.events_.cycles();
  if (!resumable_) {
    pass_cycles_ = now - cycles_;
    pass_instructions_ = m.instructions_ - instructions_;
  }
  const uint64_t pass = pass_cycles_;
  const uint64_t deadline = m.events_.deadline();
  // The head is reached at now + k * pass; every block boundary before the
  // last skipped arrival lies below it, and that arrival below the
  // deadline, where the next block would leave the fast path.
  const uint64_t n = deadline > now ? (deadline - now - 1) / pass : 0;
  if (n != 0) {
    m.events_.advance(n * pass);
    m.instructions_ += n * pass_instructions_;
    passes += n;
  }
  good_head = m.ff_head_;
  // Nothing changes before the deadline: look again after it, with this
  // snapshot if only observers act there (resume()).
  m.ff_mode_ = kOff;
  m.ff_head_ = kNoHead;
  resumable_ = true;
}

void Machine::FastForward::miss() {
  resumable_ = false;
  if (++misses_ < kMaxMisses) {
    take(m.ff_head_);  // SRAM's copy is this arrival's
  } else {
    reject();
  }
}

void Machine::FastForward::reject() {
  const uint32_t head = m.ff_head_;
  if (rejected_.size() >= kMaxRejected) {
    rejected_.erase(rejected_.begin());
  }
  rejected_.push_back(Rejected{head, m.events_.cycles() + kRetryCycles});
  if (head == good_head) {
    good_head = kNoHead;
  }
  rearm();
}

}  // namespace vboard
