// Flash memory interface (RM0008 section 3.3 and the FLASH registers of
// PM0075): wait states, prefetch buffer, and the FPEC's lock. Programming
// and erasing are not modelled: writes to flash memory stay bus faults.
//
// FLASH_ACR sets what instruction fetches cost (the core's cycle model),
// and the rules of RM0008 3.3.3 hold: a SYSCLK above 24 MHz needs one wait
// state, above 48 MHz two, and half-cycle access is for clocks of 8 MHz and
// below; otherwise fetches from flash are unreliable, and the next one
// breaks the run. The prefetch buffer may only be switched while SYSCLK is
// below 24 MHz and HCLK = SYSCLK: switching it otherwise breaks the run at
// once.
#include <cstdio>
#include <memory>
#include <string>

#include "vboard/bus/registers.hpp"
#include "vboard/machine.hpp"
#include "vboard/install/wiring.hpp"

namespace vboard {

namespace {

namespace acr {
constexpr uint32_t LATENCY = 7u, HLFCYA = 1u << 3, PRFTBE = 1u << 4, PRFTBS = 1u << 5;
}
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
constexpr uint32_t kKeyrOffset = 0x04;
namespace cr {
constexpr uint32_t LOCK = 1u << 7;
constexpr uint32_t kWritable = 0x1677u;
constexpr uint32_t kOperations = 0x77u;  // PG, PER, MER, OPTPG, OPTER, STRT
}  // namespace cr
constexpr uint32_t kSrClears = 0x34u;    // EOP, WRPRTERR, PGERR
constexpr uint32_t kObr = 0x03FFFFFCu;   // no read protection, user options erased
constexpr uint32_t kWrpr = 0xFFFFFFFFu;  // nothing write-protected

class FlashInterface final : public Peripheral {
 public:
  explicit FlashInterface(ModelContext &ctx) : Peripheral(ctx.machine, "FLASH") {
    ctx.machine.events().on_clock_change([this] { check_latency(); });
  }

  void reset() override {
    registers().reset(*this);
    keys_seen_ = 0;
    locked_for_good_ = false;
    machine().core().set_flash_acr(acr_);
    check_latency();
  }

  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override { registers().write(*this, offset, w); }

 private:
  static const RegisterMap<FlashInterface> &registers() {
    using F = FlashInterface;
    static const RegisterMap<FlashInterface> map(0x400, {
        {.name = "ACR", .offset = 0x00, .reset = acr::PRFTBE | acr::PRFTBS, .ro = acr::PRFTBS,
         .hook = acr::LATENCY | acr::HLFCYA | acr::PRFTBE, .field = &F::acr_, .on_write = &F::write_acr},
        {.name = "KEYR", .offset = kKeyrOffset, .on_write = &F::write_keyr},
        {.name = "SR", .offset = 0x0C, .ro = 1u, .w1c = kSrClears, .field = &F::sr_},
        {.name = "CR", .offset = 0x10, .reset = cr::LOCK, .hook = cr::kWritable | cr::LOCK, .field = &F::cr_,
         .on_write = &F::write_cr},
        {.name = "OBR", .offset = 0x1C, .reset = kObr, .field = &F::obr_, .on_write = &F::ignore},
        {.name = "WRPR", .offset = 0x20, .reset = kWrpr, .field = &F::wrpr_, .on_write = &F::ignore},
    });
    return map;
  }

  void ignore(const RegWrite &) {}

  void write_acr(const RegWrite &w) {
    const uint32_t next = w.merged(w.old) & (acr::LATENCY | acr::HLFCYA | acr::PRFTBE);
    const Clocks &c = machine().clocks();
    if (((next ^ w.old) & acr::PRFTBE) != 0 && (c.sysclk >= 24'000'000u || c.hclk != c.sysclk) &&
        w.access != Access::debug) {
      machine().break_rule("FLASH_ACR: prefetch buffer switched " + std::string((next & acr::PRFTBE) != 0 ? "on" : "off") +
                           " at SYSCLK " + mhz(c.sysclk) + (c.hclk != c.sysclk ? " with an AHB prescaler" : "") +
                           " (only below 24 MHz with HCLK = SYSCLK)");
    }
    acr_ = next | ((next & acr::PRFTBE) != 0 ? acr::PRFTBS : 0u);
    machine().core().set_flash_acr(acr_);
    check_latency();
  }

  // KEY1 then KEY2 unlocks FLASH_CR. A wrong key locks the FPEC and
  // FLASH_CR until reset and answers its write with a bus error (PM0075,
  // "Unlocking the Flash memory"): the first write if it is not KEY1, the
  // second if it is not KEY2; once locked, every key write is wrong.
  void write_keyr(const RegWrite &w) {
    const uint32_t key = w.value & w.mask;
    if (!locked_for_good_) {
      if (keys_seen_ == 0 && key == kKey1) {
        keys_seen_ = 1;
        return;
      }
      if (keys_seen_ == 1 && key == kKey2) {
        cr_ &= ~cr::LOCK;
        keys_seen_ = 0;
        return;
      }
      locked_for_good_ = true;
      keys_seen_ = 0;
      machine().warn("flash-key", "wrong FLASH_KEYR sequence: FPEC locked until reset");
    }
    if (w.access == Access::cpu && slot() != nullptr) {
      char cause[96];
      std::snprintf(cause, sizeof cause, "wrong key 0x%08X written to FLASH_KEYR: FPEC locked until reset", key);
      machine().core().defer_bus_fault(cause, slot()->def->base + kKeyrOffset, false);
    }
  }

  void write_cr(const RegWrite &w) {
    if ((cr_ & cr::LOCK) != 0) {
      return;  // FLASH_CR is locked until the key sequence
    }
    cr_ = w.merged(cr_) & cr::kWritable;
    if ((cr_ & cr::kOperations) != 0) {
      machine().warn("flash-program", "flash programming and erasing are not modelled");
    }
  }

  static std::string mhz(uint32_t hz) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%g MHz", static_cast<double>(hz) / 1e6);
    return buf;
  }

  // After a change of ACR or of the clocks: are fetches from flash sound?
  // LATENCY values 3-7 are reserved; they count as 2 wait states.
  void check_latency() {
    const uint32_t sysclk = machine().clocks().sysclk;
    const uint32_t needed = sysclk <= 24'000'000u ? 0u : sysclk <= 48'000'000u ? 1u : 2u;
    const uint32_t latency = acr_ & acr::LATENCY;
    std::string cause;
    if (latency < needed) {
      cause = "SYSCLK " + mhz(sysclk) + " with " + std::to_string(latency) + " flash wait state" +
              (latency == 1 ? "" : "s") + " (FLASH_ACR LATENCY=" + std::to_string(latency) + "; above " +
              (needed == 1 ? "24 MHz it needs 1" : "48 MHz it needs 2") + ")";
    } else if ((acr_ & acr::HLFCYA) != 0 && sysclk > 8'000'000u) {
      cause = "flash half-cycle access (FLASH_ACR HLFCYA) at SYSCLK " + mhz(sysclk) + " (only up to 8 MHz)";
    }
    machine().core().set_flash_unreliable(std::move(cause));
  }

  uint32_t acr_ = 0, cr_ = 0, sr_ = 0, obr_ = 0, wrpr_ = 0;
  int keys_seen_ = 0;
  bool locked_for_good_ = false;
};

}  // namespace

VBOARD_PERIPHERAL_MODEL(flash, [](ModelContext &ctx) { return std::make_unique<FlashInterface>(ctx); });

}  // namespace vboard
