// Flash memory interface (RM0008 section 3.3 and the FLASH registers of
// PM0075): wait states, prefetch buffer, and the FPEC's lock. Programming
// and erasing are not modelled: writes to flash memory stay bus faults.
#include <memory>

#include "vboard/board.hpp"
#include "vboard/components.hpp"
#include "vboard/machine.hpp"

namespace vboard {

namespace {

constexpr uint32_t kLatency = 7u, kHlfcya = 1u << 3, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
constexpr uint32_t kCrLock = 1u << 7;

class FlashInterface final : public Peripheral {
 public:
  explicit FlashInterface(Machine &m) : Peripheral(m, "FLASH") {
    m.on_clock_change([this] { check_latency(); });
    reset();
  }

  void reset() override {
    acr_ = kPrftbe | kPrftbs;  // 0x30
    cr_ = kCrLock;
    sr_ = 0;
    keys_seen_ = 0;
    locked_for_good_ = false;
  }

  uint32_t read(uint32_t offset, Access access) override {
    switch (offset) {
      case 0x00: return acr_;
      case 0x0C: return sr_;
      case 0x10: return cr_;
      case 0x1C: return 0x03FFFFFCu;  // OBR: no read protection, user options erased
      case 0x20: return 0xFFFFFFFFu;  // WRPR: nothing write-protected
      default: return unmodelled_read(offset, access);
    }
  }

  void write(uint32_t offset, uint32_t value, uint32_t mask, Access access) override {
    switch (offset) {
      case 0x00: {
        const uint32_t next = merge(acr_, value, mask) & (kLatency | kHlfcya | kPrftbe);
        const Clocks &c = machine().clocks();
        if (((next ^ acr_) & kPrftbe) != 0 && (c.sysclk >= 24'000'000u || c.hclk != c.sysclk)) {
          machine().warn("flash-prefetch", "prefetch buffer switched while SYSCLK >= 24 MHz or with an AHB prescaler");
        }
        if ((next & kHlfcya) != 0 && c.sysclk > 8'000'000u) {
          machine().warn("flash-hlfcya", "flash half-cycle access enabled above 8 MHz");
        }
        acr_ = next | ((next & kPrftbe) != 0 ? kPrftbs : 0u);
        check_latency();
        return;
      }
      case 0x04:
        unlock(value & mask);
        return;
      case 0x0C:
        sr_ = clear_by_one(sr_, value, mask & 0x34u);
        return;
      case 0x10:
        if ((cr_ & kCrLock) != 0) {
          return;  // FLASH_CR is locked until the key sequence
        }
        cr_ = merge(cr_, value, mask) & 0x1677u;
        if ((cr_ & 0x77u) != 0) {
          machine().warn("flash-program", "flash programming and erasing are not modelled");
        }
        return;
      default:
        unmodelled_write(offset, access);
        return;
    }
  }

 private:
  void unlock(uint32_t key) {
    if (locked_for_good_) {
      return;
    }
    if ((keys_seen_ == 0 && key == kKey1)) {
      keys_seen_ = 1;
      return;
    }
    if (keys_seen_ == 1 && key == kKey2) {
      cr_ &= ~kCrLock;
      keys_seen_ = 0;
      return;
    }
    // A wrong key locks the FPEC until reset.
    locked_for_good_ = true;
    machine().warn("flash-key", "wrong FLASH_KEYR sequence: FPEC locked until reset");
  }

  void check_latency() {
    const uint32_t sysclk = machine().clocks().sysclk;
    const uint32_t needed = sysclk <= 24'000'000u ? 0u : sysclk <= 48'000'000u ? 1u : 2u;
    if ((acr_ & kLatency) < needed) {
      machine().warn("flash-latency", "SYSCLK " + std::to_string(sysclk) + " Hz with " +
                                          std::to_string(acr_ & kLatency) + " flash wait states (needs " +
                                          std::to_string(needed) + "): flash reads would fail on silicon");
    }
  }

  uint32_t acr_ = 0, cr_ = 0, sr_ = 0;
  int keys_seen_ = 0;
  bool locked_for_good_ = false;
};

}  // namespace

Component component_flash_interface() {
  return {"flash_interface",
          [](Machine &m, const BootOptions &) { m.attach("FLASH", m.add_model(std::make_unique<FlashInterface>(m))); },
          {}};
}

}  // namespace vboard
