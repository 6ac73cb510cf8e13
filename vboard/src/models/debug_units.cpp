// The debug units that firmware itself reads: the DWT's cycle counter
// (ARMv7-M ARM C1.8, Cortex-M3 TRM "Data Watchpoint and Trace Unit") and
// the STM32's DBGMCU (RM0008 "MCU device ID code", "Debug MCU configuration
// register").
#include <memory>

#include "vboard/bus/registers.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/machine.hpp"

namespace vboard {

namespace {

namespace ctrl {
constexpr uint32_t CYCCNTENA = 1u << 0;
constexpr uint32_t kNumComp4 = 4u << 28;  // four comparators, every counter present
constexpr uint32_t kWritable = 0x007F1FFFu;
}  // namespace ctrl
constexpr uint32_t kTrcena = 1u << 24;  // DEMCR

// CYCCNT counts core cycles while DEMCR.TRCENA and CTRL.CYCCNTENA are both
// set; the core's clock keeps running in sleep, and so does the count. The
// profiling counters (CPICNT...FOLDCNT) keep what is written; the
// comparators hold their settings but never match (watchpoints are the
// debugger's business).
class Dwt final : public Peripheral {
 public:
  explicit Dwt(ModelContext &ctx) : Peripheral(ctx.machine, "DWT"), core_(ctx.core) {
    // Before DEMCR changes, the count so far is taken at the old setting.
    core_.on_trace_enable_change([this] { sync(); });
  }

  void reset() override {
    registers().reset(*this);
    count_ = 0;
    since_ = machine().cycles();
  }
  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }
  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override { registers().write(*this, offset, w); }

 private:
  static const RegisterMap<Dwt> &registers() {
    using D = Dwt;
    static const RegisterMap<Dwt> map(0x1000, {
        {.name = "CTRL", .offset = 0x000, .reset = ctrl::kNumComp4, .ro = 0xFF000000u, .hook = ctrl::kWritable,
         .field = &D::ctrl_, .on_write = &D::write_ctrl},
        {.name = "CYCCNT", .offset = 0x004, .on_read = &D::read_cyccnt, .on_write = &D::write_cyccnt},
        {.name = "CPICNT", .offset = 0x008, .rw = 0xFFu, .field = &D::cpicnt_},
        {.name = "EXCCNT", .offset = 0x00C, .rw = 0xFFu, .field = &D::exccnt_},
        {.name = "SLEEPCNT", .offset = 0x010, .rw = 0xFFu, .field = &D::sleepcnt_},
        {.name = "LSUCNT", .offset = 0x014, .rw = 0xFFu, .field = &D::lsucnt_},
        {.name = "FOLDCNT", .offset = 0x018, .rw = 0xFFu, .field = &D::foldcnt_},
        // COMPn, MASKn, FUNCTIONn for n = 0..3, 16 bytes apart.
        {.name = "COMP", .offset = 0x020, .on_read = &D::read_comp, .on_write = &D::write_comp, .count = 4,
         .stride = 16},
        {.name = "MASK", .offset = 0x024, .on_read = &D::read_mask, .on_write = &D::write_mask, .count = 4,
         .stride = 16},
        {.name = "FUNCTION", .offset = 0x028, .on_read = &D::read_function, .on_write = &D::write_function,
         .count = 4, .stride = 16},
    });
    return map;
  }

  bool counting() const { return (core_.demcr() & kTrcena) != 0 && (ctrl_ & ctrl::CYCCNTENA) != 0; }
  uint32_t cyccnt() const {
    return counting() ? count_ + static_cast<uint32_t>(machine().cycles() - since_) : count_;
  }
  // Takes the count up to now, before what decides counting changes.
  void sync() {
    count_ = cyccnt();
    since_ = machine().cycles();
  }

  void write_ctrl(const RegWrite &w) {
    const uint32_t next = (w.merged(w.old) & ctrl::kWritable) | ctrl::kNumComp4;
    ctrl_ = w.old;
    sync();
    ctrl_ = next;
  }
  uint32_t read_cyccnt(const RegRead &) { return cyccnt(); }
  void write_cyccnt(const RegWrite &w) {
    count_ = w.merged(cyccnt());
    since_ = machine().cycles();
  }
  uint32_t read_comp(const RegRead &r) { return comparators_[r.index].comp; }
  void write_comp(const RegWrite &w) { comparators_[w.index].comp = w.merged(comparators_[w.index].comp); }
  uint32_t read_mask(const RegRead &r) { return comparators_[r.index].mask; }
  void write_mask(const RegWrite &w) { comparators_[w.index].mask = w.merged(comparators_[w.index].mask) & 0x1Fu; }
  uint32_t read_function(const RegRead &r) { return comparators_[r.index].function; }
  void write_function(const RegWrite &w) {
    // FUNCTION, EMITRANGE, CYCMATCH, DATAVMATCH, LNK1ENA, DATAVSIZE, DATAVADDR0/1; MATCHED reads 0.
    comparators_[w.index].function = w.merged(comparators_[w.index].function) & 0x000FFFAFu;
    if ((comparators_[w.index].function & 0xFu) != 0) {
      machine().warn("dwt-comparator", "DWT: comparator functions (watchpoints, trace events) are not modelled");
    }
  }

  Core &core_;
  uint32_t ctrl_ = 0, cpicnt_ = 0, exccnt_ = 0, sleepcnt_ = 0, lsucnt_ = 0, foldcnt_ = 0;
  uint32_t count_ = 0;   // CYCCNT at cycle since_
  uint64_t since_ = 0;
  struct Comparator {
    uint32_t comp = 0, mask = 0, function = 0;
  };
  std::array<Comparator, 4> comparators_{};
};

// DBGMCU_IDCODE names the die and its revision; DBGMCU_CR keeps its
// settings (the counters it freezes only stop while a debugger halts the
// core, which never happens here).
class Dbgmcu final : public Peripheral {
 public:
  explicit Dbgmcu(ModelContext &ctx) : Peripheral(ctx.machine, "DBGMCU") {}

  void reset() override {
    registers().reset(*this);
    idcode_ = machine().info().idcode;
  }
  uint32_t read(uint32_t offset, Access access) override { return registers().read(*this, offset, access); }
  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override { registers().write(*this, offset, w); }

 private:
  static const RegisterMap<Dbgmcu> &registers() {
    using D = Dbgmcu;
    static const RegisterMap<Dbgmcu> map(0x400, {
        {.name = "IDCODE", .offset = 0x00, .ro = 0xFFFF0FFFu, .field = &D::idcode_},
        // DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_MODE, the DBG_xxx_STOP bits.
        {.name = "CR", .offset = 0x04, .rw = 0x001FFFE7u, .field = &D::cr_},
    });
    return map;
  }

  uint32_t idcode_ = 0, cr_ = 0;
};

}  // namespace

VBOARD_PERIPHERAL_MODEL(dwt, [](ModelContext &ctx) { return std::make_unique<Dwt>(ctx); });
VBOARD_PERIPHERAL_MODEL(dbgmcu, [](ModelContext &ctx) { return std::make_unique<Dbgmcu>(ctx); });

}  // namespace vboard
