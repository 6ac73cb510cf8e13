// Flash memory interface (RM0008 section 3.3 and the FLASH registers of
// PM0075): wait states, prefetch buffer, and the FPEC's lock. Programming
// and erasing are not modelled: writes to flash memory stay bus faults.
#include <cstdio>
#include <memory>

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
  }

  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }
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
    const uint32_t next = w.merged(acr_) & (acr::LATENCY | acr::HLFCYA | acr::PRFTBE);
    const Clocks &c = machine().clocks();
    if (((next ^ acr_) & acr::PRFTBE) != 0 && (c.sysclk >= 24'000'000u || c.hclk != c.sysclk)) {
      machine().warn("flash-prefetch", "prefetch buffer switched while SYSCLK >= 24 MHz or with an AHB prescaler");
    }
    if ((next & acr::HLFCYA) != 0 && c.sysclk > 8'000'000u) {
      machine().warn("flash-hlfcya", "flash half-cycle access enabled above 8 MHz");
    }
    acr_ = next | ((next & acr::PRFTBE) != 0 ? acr::PRFTBS : 0u);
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

  void check_latency() {
    const uint32_t sysclk = machine().clocks().sysclk;
    const uint32_t needed = sysclk <= 24'000'000u ? 0u : sysclk <= 48'000'000u ? 1u : 2u;
    if ((acr_ & acr::LATENCY) < needed) {
      machine().warn("flash-latency", "SYSCLK " + std::to_string(sysclk) + " Hz with " +
                                          std::to_string(acr_ & acr::LATENCY) + " flash wait states (needs " +
                                          std::to_string(needed) + "): flash reads would fail on silicon");
    }
  }

  uint32_t acr_ = 0, cr_ = 0, sr_ = 0, obr_ = 0, wrpr_ = 0;
  int keys_seen_ = 0;
  bool locked_for_good_ = false;
};

}  // namespace

VBOARD_PERIPHERAL_MODEL(flash, [](ModelContext &ctx) { return std::make_unique<FlashInterface>(ctx); });

}  // namespace vboard
