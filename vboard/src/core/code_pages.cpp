// The wrapped side of CodePages (code_pages.hpp): the link redirects
// Unicorn's own calls of these functions here (-Wl,--wrap), and __real_*
// are Unicorn's. Built with the Unicorn glue: optimised, not instrumented
// (a store to RAM passes here).
#include "core/code_pages.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>

extern "C" {
// Unicorn 2.0.1's internals, as the Arm target names them (target_ulong is
// 32 bits there; RAM and page addresses are 64).
void *__real_page_collection_lock_arm(uc_struct *uc, uint64_t start, uint64_t end);
void __real_page_collection_unlock_arm(void *set);
void __real_tb_invalidate_phys_page_fast_arm(uc_struct *uc, void *pages, uint64_t start, int len, uintptr_t retaddr);
uint64_t __real_get_page_addr_code_arm(void *env, uint32_t addr);
void *__real_tb_gen_code_arm(void *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags, int cflags);
}

namespace vboard {

namespace {

thread_local CodePages *running = nullptr;
thread_local bool translating = false;
// Every live instance: a translation outside any run (none the bench makes)
// marks its pages in all of them.
std::vector<CodePages *> &instances() {
  static std::vector<CodePages *> list;
  return list;
}

// What the wrapped lock returns for a store to a page without code: the
// check and the unlock then do nothing.
char no_code_pages;
void *const kNoCode = &no_code_pages;

constexpr uint64_t kNoPage = ~uint64_t{0};

}  // namespace

CodePages::CodePages(uc_struct *uc) : uc_(uc) {
  uint32_t size = 0;
  if (uc_ctl_get_page_size(uc, &size) == UC_ERR_OK && size != 0 && (size & (size - 1)) == 0) {
    page_bits_ = static_cast<unsigned>(__builtin_ctz(size));
  }
  instances().push_back(this);
}

CodePages::~CodePages() {
  auto &list = instances();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (running == this) {
    running = nullptr;
  }
}

// A translation that Unicorn leaves by a long jump (a fetch that faults)
// leaves `translating` set: it ends with the run at the latest (until then
// more pages may be marked, never fewer).
CodePages::Running::Running(CodePages &pages) : previous_(running) {
  running = &pages;
  translating = false;
}
CodePages::Running::~Running() {
  running = previous_;
  translating = false;
}

CodePages *CodePages::current() { return running; }

bool CodePages::holds_code(uint64_t ram_start, uint64_t ram_end) const {
  const uint64_t last = (ram_end > ram_start ? ram_end - 1 : ram_start) >> page_bits_;
  for (uint64_t page = ram_start >> page_bits_; page <= last; ++page) {
    if (page < pages_.size() && pages_[page] != 0) {
      return true;
    }
  }
  return false;
}

void CodePages::mark(uint64_t ram_address, uint32_t guest_address) {
  const uint64_t page = ram_address >> page_bits_;
  if (page >= (uint64_t{1} << 32) >> page_bits_) {
    return;  // not a RAM address (Unicorn's -1 for I/O): no code is kept there
  }
  if (page >= pages_.size()) {
    pages_.resize(page + 1, 0);
  }
  if (pages_[page] == 0) {
    pages_[page] = (guest_address & ~(page_size() - 1)) | 1u;
    ++marked_;
  }
}

void CodePages::written(uint64_t ram_start, uint64_t) const {
  const uint64_t page = ram_start >> page_bits_;
  if (written_ != nullptr && page < pages_.size() && pages_[page] != 0) {
    written_(written_user_, pages_[page] & ~1u);
  }
}

}  // namespace vboard

using vboard::CodePages;

extern "C" {

void *__wrap_page_collection_lock_arm(uc_struct *uc, uint64_t start, uint64_t end) {
  const CodePages *pages = vboard::running;
  if (pages != nullptr && pages->uc() == uc && !pages->holds_code(start, end)) {
    return vboard::kNoCode;
  }
  return __real_page_collection_lock_arm(uc, start, end);
}

void __wrap_page_collection_unlock_arm(void *set) {
  if (set != vboard::kNoCode) {
    __real_page_collection_unlock_arm(set);
  }
}

void __wrap_tb_invalidate_phys_page_fast_arm(uc_struct *uc, void *pages, uint64_t start, int len, uintptr_t retaddr) {
  if (pages == vboard::kNoCode) {
    return;
  }
  // Told before Unicorn drops the blocks: when the running block is among
  // them, Unicorn leaves this call by a long jump.
  if (const CodePages *owner = vboard::running; owner != nullptr && owner->uc() == uc) {
    owner->written(start, start + static_cast<uint64_t>(len));
  }
  __real_tb_invalidate_phys_page_fast_arm(uc, pages, start, len, retaddr);
}

uint64_t __wrap_get_page_addr_code_arm(void *env, uint32_t addr) {
  const uint64_t ram = __real_get_page_addr_code_arm(env, addr);
  if (vboard::translating && ram != vboard::kNoPage) {
    if (CodePages *pages = vboard::running) {
      pages->mark(ram, addr);
    } else {
      for (CodePages *each : vboard::instances()) {
        each->mark(ram, addr);
      }
    }
  }
  return ram;
}

void *__wrap_tb_gen_code_arm(void *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags, int cflags) {
  const bool outer = vboard::translating;
  vboard::translating = true;
  void *tb = __real_tb_gen_code_arm(cpu, pc, cs_base, flags, cflags);
  vboard::translating = outer;
  return tb;
}
}
