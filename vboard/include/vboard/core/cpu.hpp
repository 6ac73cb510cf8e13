// Unicorn's CPU as the bench uses it: a Cortex-M3 model, its registers as a
// debugger names them, the block it is running, and a way to stop it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct uc_struct;

namespace vboard {

class CodePages;

enum class Reg : uint8_t {
  r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12,
  sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control,
};

class Cpu {
 public:
  Cpu();
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  uc_struct *uc() const { return uc_; }
  // The pages that hold translated code (core/code_pages.hpp).
  CodePages &code_pages() { return *code_pages_; }
  uint32_t reg(Reg r) const;
  static constexpr size_t kRegs = static_cast<size_t>(Reg::control) + 1;
  // Every register at once, in Reg order.
  void read_registers(uint32_t (&out)[kRegs]) const;
  // Writing PC sets the Thumb state from bit 0, as BX does.
  void set_reg(Reg r, uint32_t value);
  // Unicorn caches the CPU mode in its translation flags and does not
  // recompute them when IPSR is written; this makes it.
  void refresh_mode_flags();

  // Runs from `pc` (bit 0: Thumb) until `until` or a stop; Unicorn's error.
  int run(uint32_t pc, uint64_t until);
  bool running() const { return running_; }
  // Ends the run at the next block boundary; stopped() says so afterwards.
  // PC is then the block's start, or what a hook wrote to it meanwhile.
  void stop();
  // Ends the run before the instruction at `pc`, inside the block (a code
  // hook's stop).
  void stop_at(uint32_t pc);
  bool stopped() const { return stopped_; }

  // The translated block being run: its address and size in bytes.
  uint32_t block() const { return block_; }
  uint32_t block_size() const { return block_size_; }
  const uint32_t *block_address() const { return &block_; }
  void enter_block(uint32_t address, uint32_t size) {
    block_ = address;
    block_size_ = size;
    resume_ = address | 1u;
  }

 private:
  uc_struct *uc_ = nullptr;
  std::unique_ptr<CodePages> code_pages_;
  bool running_ = false;
  bool stopped_ = false;
  // Where the core goes on after a stop. Unicorn 2.0.1, while any code hook
  // is set, leaves PC at the last hooked instruction (or the previous
  // block) when a block hook stops it; the run puts this back.
  uint32_t resume_ = 0;
  uint32_t block_ = 0;
  uint32_t block_size_ = 0;
};

}  // namespace vboard
