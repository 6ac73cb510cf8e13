// The system memory's device signature and the option bytes (RM0008,
// "Device electronic signature" and "Option byte description"). The boot
// loader that fills the rest of the system memory is not modelled: reads
// there are reported and give 0. Both areas are read-only to the CPU.
#include <memory>

#include "vboard/bus/registers.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/machine.hpp"

namespace vboard {

namespace {

// F_SIZE is a half-word; the other half of its word is not described and
// reads 0.
class SystemMemory final : public Peripheral {
 public:
  explicit SystemMemory(ModelContext &ctx) : Peripheral(ctx.machine, std::string(ctx.def.name)) {}

  void reset() override {
    const BoardInfo &info = machine().info();
    flash_size_ = info.flash_size / 1024u;
    uid_ = info.unique_id;
  }
  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }
  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override { registers().write(*this, offset, w); }

 private:
  static const RegisterMap<SystemMemory> &registers() {
    using S = SystemMemory;
    static const RegisterMap<SystemMemory> map(0x800, {
        {.name = "F_SIZE", .offset = 0x7E0, .ro = 0xFFFFu, .field = &S::flash_size_},
        {.name = "U_ID", .offset = 0x7E8, .ro = 0xFFFFFFFFu, .on_read = &S::read_uid, .on_write = &S::ignore,
         .count = 3},
    });
    return map;
  }
  uint32_t read_uid(const RegRead &r) { return uid_[r.index]; }
  void ignore(const RegWrite &) {}

  uint32_t flash_size_ = 0;  // KiB
  std::array<uint32_t, 3> uid_{};
};

// As the chip leaves the factory: the user option bytes erased (0xFF, each
// with its complement 0x00 in the byte above), the read protection byte at
// its unprotected value 0xA5 (complement 0x5A). FLASH_OBR and FLASH_WRPR
// report the same: not read-protected, nothing write-protected, user
// options 0xFF.
class OptionBytes final : public Peripheral {
 public:
  explicit OptionBytes(ModelContext &ctx) : Peripheral(ctx.machine, std::string(ctx.def.name)) {}

  void reset() override { registers().reset(*this); }
  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }
  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override { registers().write(*this, offset, w); }

 private:
  static constexpr uint32_t kErasedPair = 0x00FF00FFu;
  static const RegisterMap<OptionBytes> &registers() {
    using O = OptionBytes;
    static const RegisterMap<OptionBytes> map(0x400, {
        // RDP, nRDP, USER, nUSER
        {.name = "RDP_USER", .offset = 0x0, .reset = 0x00FF5AA5u, .ro = 0xFFFFFFFFu, .field = &O::rdp_user_},
        // Data0, nData0, Data1, nData1
        {.name = "DATA", .offset = 0x4, .reset = kErasedPair, .ro = 0xFFFFFFFFu, .field = &O::data_},
        // WRP0, nWRP0, WRP1, nWRP1; WRP2, nWRP2, WRP3, nWRP3
        {.name = "WRP01", .offset = 0x8, .reset = kErasedPair, .ro = 0xFFFFFFFFu, .field = &O::wrp01_},
        {.name = "WRP23", .offset = 0xC, .reset = kErasedPair, .ro = 0xFFFFFFFFu, .field = &O::wrp23_},
    });
    return map;
  }

  uint32_t rdp_user_ = 0, data_ = 0, wrp01_ = 0, wrp23_ = 0;
};

}  // namespace

VBOARD_PERIPHERAL_MODEL(system_memory, [](ModelContext &ctx) { return std::make_unique<SystemMemory>(ctx); });
VBOARD_PERIPHERAL_MODEL(option_bytes, [](ModelContext &ctx) { return std::make_unique<OptionBytes>(ctx); });

}  // namespace vboard
