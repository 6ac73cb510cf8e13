// Which pages of Unicorn's memory hold translated code, so that a guest
// store to any other page skips Unicorn 2.0.1's self-modifying-code check.
//
// Unicorn 2.0.1 sends every guest store to RAM through its slow path: it
// builds a locked page collection and looks for translated blocks to drop
// in the page written, 600 to 900 host instructions per stored word, even
// where no code was ever translated. The link wraps the three functions of
// that path and the one that translates a block (see vboard/CMakeLists.txt):
//   - while Unicorn translates a block, each page it looks up for the
//     block's code is marked as holding code (a block spans at most two
//     pages, and both are looked up);
//   - a store to a page never marked skips the check: no translated block
//     can lie there, so there is nothing to drop;
//   - a store to a marked page takes Unicorn's own path, which drops the
//     blocks it overwrites (the running one included), and tells the owner
//     (the run loop drops what it decoded of them).
// Marks are never taken back: a page that held code once keeps the slow,
// exact path. Pages are Unicorn's own (uc_ctl page size), keyed by its RAM
// address space, so each mapping (flash, its alias at 0, SRAM) has its own.
//
// The bench never asks Unicorn to translate outside a run (no
// uc_ctl_request_cache): translation is seen through the run's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct uc_struct;

namespace vboard {

class CodePages {
 public:
  // `written(user, guest_page)`: a store reached a page that
  // holds code (guest_page: its first address as the CPU sees it).
  using Written = void (*)(void *user, uint32_t guest_page);

  explicit CodePages(uc_struct *uc);
  ~CodePages();
  CodePages(const CodePages &) = delete;
  CodePages &operator=(const CodePages &) = delete;

  void on_written(Written written, void *user) {
    written_ = written;
    written_user_ = user;
  }
  // While a run of this instance is under way (set around uc_emu_start).
  class Running {
   public:
    explicit Running(CodePages &pages);
    ~Running();
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

   private:
    CodePages *previous_;
  };

  uc_struct *uc() const { return uc_; }
  uint32_t page_size() const { return uint32_t{1} << page_bits_; }
  // How many pages were marked as holding code.
  size_t marked() const { return marked_; }

  // The wrapped functions' side (code_pages.cpp); not for other callers.
  bool holds_code(uint64_t ram_start, uint64_t ram_end) const;
  void mark(uint64_t ram_address, uint32_t guest_address);
  void written(uint64_t ram_start, uint64_t ram_end) const;
  static CodePages *current();

 private:
  uc_struct *uc_;
  unsigned page_bits_ = 12;
  // Per page of Unicorn's RAM address space: 0 when it never held code,
  // else the guest address of the page with bit 0 set.
  std::vector<uint32_t> pages_;
  size_t marked_ = 0;
  Written written_ = nullptr;
  void *written_user_ = nullptr;
};

}  // namespace vboard
