// The rules of the architecture that Unicorn does not enforce, checked
// where they apply (ARMv7-M ARM A3.2 "Alignment support", A3.4
// "Synchronization and semaphores", B1.4 "The SP registers", the CCR):
//   - unaligned LDRD/STRD, LDM/STM/PUSH/POP, LDREX/STREX fault (UsageFault,
//     CFSR.UNALIGNED) whatever CCR.UNALIGN_TRP says; with UNALIGN_TRP set,
//     unaligned LDR/STR/LDRH/STRH and TBH fault too;
//   - with CCR.DIV_0_TRP set, SDIV/UDIV by zero fault (CFSR.DIVBYZERO);
//   - exception entry and return clear the local exclusive monitor, so a
//     STREX after one of them fails (returns 1) without storing;
//   - writing SP with bits [1:0] not zero is UNPREDICTABLE: the run ends
//     there (a broken silicon rule);
//   - SEV sets the event register (Unicorn runs it as a NOP).
//
// Ordinary code must not slow down: each translated block is scanned once
// (scan()), and only the instructions that need a check get a code hook of
// their own: exclusives always, the always-aligned forms and SP writes
// unless their address or value is aligned whatever the registers hold,
// and the trapping forms (single loads and stores, divides) only once
// firmware has set a CCR trap bit.
//
// A hook runs before its instruction, and what it finds is done once the
// emulation has stopped there (a fault raised, a failed STREX skipped), so
// that nothing after the instruction runs. Inside an IT block the
// instruction may not execute at all: its condition comes from the IT
// instruction earlier in the same block, or from xPSR for the block's first
// instruction (a block that starts inside an IT block after an exception
// return). An instruction further into a block that started inside an IT
// block is checked as if unconditional.
//
// Limits: Unicorn runs an IT block as one step and stops only after it. A
// fault or broken rule inside an IT block is raised at the start of the
// next block, with the right cause, PC and status, but the rest of its IT
// block has run (the faulting access included): the stacked registers and
// memory show it. A STREX inside an IT block that must fail is made to fail
// by itself (the word it would replace reads differently until the IT
// block ends).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "core/checks.hpp"

struct uc_struct;

namespace vboard {

class Bus;
class Core;
class Cpu;

class Strict {
 public:
  Strict(Cpu &cpu, Bus &bus, Core &core);
  ~Strict();
  Strict(const Strict &) = delete;
  Strict &operator=(const Strict &) = delete;

  // A block Unicorn translated (its half-words, at `address`): hooks the
  // instructions in it that need a check and have none yet. True when it
  // added a hook: the block must be translated again to call it (the
  // code translated so far at those addresses is dropped here).
  bool scan(uint32_t address, std::span<const uint16_t> halfwords);

  // CCR was written: the first time a trap bit is set, every block has to
  // be scanned again for the trapping forms. True then.
  bool traps_written(uint32_t ccr);
  bool trapping() const { return trapping_; }

  // Exception entry or return: the local monitor forgets its address.
  void clear_monitor() { monitor_open_ = false; }

  size_t hooked_sites() const { return sites_.size(); }

  // After the emulation stopped, or at the start of the next block: does
  // what a check found (a fault raised, a failed STREX skipped, a word put
  // back) with the emulation at rest. `moved`: PC changed (or the board
  // halted); `went_on`: the code may go on where it is.
  enum class Acted : uint8_t { nothing, went_on, moved };
  Acted act();
  bool acting() const { return action_.has_value(); }

 private:
  struct Action {
    enum class Kind : uint8_t { usage_fault, skip_store_exclusive, restore_word } kind;
    uint32_t pc = 0;
    uint32_t cfsr = 0;
    std::string cause;
    unsigned rd = 0;                   // skip_store_exclusive: the status register
    uint32_t address = 0, bytes = 0;   // restore_word: what to put back
    uint32_t value = 0;
  };
  void stop_for(Action action, bool in_it);
  struct Site {
    Strict *owner = nullptr;
    uint32_t pc = 0;
    uint16_t hw1 = 0, hw2 = 0;  // the encoding hooked; another one there means code was rewritten
    checks::Checked checked;    // rule none: no access check
    checks::SpWrite sp;         // source none: no SP check
    uint8_t itstate = 0;        // ITSTATE as the instruction executes (0: outside an IT block)
    bool it_from_xpsr = false;  // first of its block: ITSTATE is xPSR's
    bool sev = false;
    uint64_t hook = 0;
  };

  static void on_site(uc_struct *uc, uint64_t address, uint32_t size, void *user);
  void check(Site &site);
  bool needs_hook(const checks::Checked &c, const checks::SpWrite &w, uint32_t pc) const;
  void classify(Site &site) const;
  void add_site(uint32_t pc, uint16_t hw1, uint16_t hw2, uint8_t itstate, bool it_from_xpsr, bool &added);
  void fail_store_exclusive(const Site &site, uint8_t itstate, const checks::Access &a);
  uint32_t load(uint32_t address, uint32_t bytes) const;
  void store(uint32_t address, uint32_t bytes, uint32_t value);
  uint32_t reg(unsigned n) const;

  Cpu &cpu_;
  Bus &bus_;
  Core &core_;
  std::unordered_map<uint32_t, std::unique_ptr<Site>> sites_;
  std::optional<Action> action_;
  bool trapping_ = false;     // a CCR trap bit was ever set
  bool monitor_open_ = false;  // a LDREX ran and no exception came since
  uint32_t monitor_address_ = 0;  // what that LDREX read, and where
  uint32_t monitor_value_ = 0;
};

}  // namespace vboard
