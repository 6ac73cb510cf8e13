// GPIO ports A..E and AFIO, RM0008 section 9.
#include "vboard/models/gpio.hpp"

#include <memory>
#include <stdexcept>

#include "vboard/machine.hpp"

namespace vboard {

namespace {

constexpr uint32_t kCrReset = 0x44444444u;  // every pin a floating input
// Bit 16 does two jobs: in a value written to LCKR it is the key of the lock sequence, and in
// lckr_ it marks the lock as held, which write_config() checks.
constexpr uint32_t kLckk = 1u << 16;
// Ports are numbered 0 (A) to 4 (E), the range parse_pin() accepts. Widening the parser alone
// would make gpio_port() throw for names that parse.
constexpr unsigned kPorts = 5;

namespace mapr {
constexpr uint32_t kRemaps = 0x001FFFFFu;  // SPI1 .. ADC2_ETRGREG
constexpr uint32_t kSwj = 7u << 24;        // write-only
}  // namespace mapr
constexpr uint32_t kMapr2Mask = 0x7E0u;    // TIM9..TIM14 remaps, FSMC_NADV

// The debug port's pins by SWJ_CFG (RM0008 "Debug port mapping"): full
// SWJ, without NJTRST, SW-DP alone, nothing.
constexpr unsigned PA13 = 13, PA14 = 14, PA15 = 15, PB3 = 3, PB4 = 4;
constexpr uint16_t kJtms = 1u << PA13, kJtck = 1u << PA14, kJtdi = 1u << PA15, kJtdo = 1u << PB3,
                   kNjtrst = 1u << PB4;
struct DebugPins {
  uint16_t a, b;
};
constexpr DebugPins kFullSwj{kJtms | kJtck | kJtdi, kJtdo | kNjtrst};
// Indexed by the raw three-bit SWJ_CFG, so all eight codes need an entry. Reserved codes count as
// full SWJ here; set_mapr() is where they draw a warning.
constexpr DebugPins kDebugPins[8] = {
    kFullSwj,                                // 000
    {kJtms | kJtck | kJtdi, kJtdo},          // 001: without NJTRST
    {kJtms | kJtck, 0},                      // 010: SW-DP alone
    kFullSwj,                                // reserved
    {0, 0},                                  // 100: all released
    kFullSwj, kFullSwj, kFullSwj,            // reserved
};
// The debug port's pulls on its input pins; JTDO (PB3) floats between shifts.
PinLevel debug_pull(unsigned port, unsigned pin) {
  // resolve() asks for pins the debug port owns, so on port A this means PA14 low and PA13 and
  // PA15 high. The result for a pin outside the debug port has no meaning.
  if (port == 0) {
    return pin == PA14 ? PinLevel::low : PinLevel::high;
  }
  return pin == PB4 ? PinLevel::high : PinLevel::floating;
}

}  // namespace

// Accepts an upper-case port letter and a decimal pin without a leading zero: "PA0" and "PB12"
// parse, while "PA05", "PC16" and "pa1" give nullopt. A caller that wants an exception goes
// through need_pin().
std::optional<PinId> parse_pin(std::string_view name) {
  if (name.size() < 3 || name.size() > 4 || name[0] != 'P' || name[1] < 'A' || name[1] > 'E') {
    return std::nullopt;
  }
  unsigned pin = 0;
  for (size_t i = 2; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || (i == 2 && name[i] == '0' && name.size() == 4)) {
      return std::nullopt;
    }
    pin = pin * 10 + static_cast<unsigned>(name[i] - '0');
  }
  if (pin > 15) {
    return std::nullopt;
  }
  return PinId{static_cast<unsigned>(name[1] - 'A'), pin};
}

// The inverse of parse_pin() for ports 0..4 and pins 0..15, so {1, 12} gives "PB12"; the ranges
// are not checked here.
std::string pin_name(PinId id) { return std::string("P") + static_cast<char>('A' + id.port) + std::to_string(id.pin); }

const char *to_string(PinLevel level) {
  switch (level) {
    case PinLevel::low: return "low";
    case PinLevel::high: return "high";
    default: return "floating";
  }
}

// ---------------------------------------------------------------- GPIO

GpioPort::GpioPort(ModelContext &context)
    : Peripheral(context.machine, std::string(context.def.name)),
      index_(static_cast<unsigned>(context.def.name.back() - 'A')) {
  // update() reports differences from levels_, so this makes the first one announce the pins that
  // do not resolve to floating, such as the pulled debug pins.
  levels_.fill(PinLevel::floating);
}

// The map is built on the first call and shared by all ports. It holds member pointers rather than
// port state, which is why read(), write() and reset() pass *this.
const RegisterMap<GpioPort> &GpioPort::registers() {
  using G = GpioPort;
  static const RegisterMap<GpioPort> map(0x400, {
      {.name = "CRL", .offset = 0x00, .reset = kCrReset, .hook = 0xFFFFFFFFu, .field = &G::crl_,
       .on_write = &G::write_crl},
      {.name = "CRH", .offset = 0x04, .reset = kCrReset, .hook = 0xFFFFFFFFu, .field = &G::crh_,
       .on_write = &G::write_crh},
      {.name = "IDR", .offset = 0x08, .ro = 0xFFFFu, .on_read = &G::read_idr, .on_write = &G::ignore},
      {.name = "ODR", .offset = 0x0C, .hook = 0xFFFFu, .field = &G::odr_, .on_write = &G::write_odr},
      // Write-only: they read as 0.
      {.name = "BSRR", .offset = 0x10, .hook = 0xFFFFFFFFu, .field = &G::bsrr_, .on_write = &G::write_bsrr},
      {.name = "BRR", .offset = 0x14, .hook = 0xFFFFu, .field = &G::brr_, .on_write = &G::write_brr},
      {.name = "LCKR", .offset = 0x18, .hook = 0x1FFFFu, .field = &G::lckr_, .on_read = &G::read_lckr,
       .on_write = &G::write_lckr},
  });
  return map;
}

uint32_t GpioPort::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void GpioPort::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

void GpioPort::connect(Wiring &wiring) {
  Afio &afio = wiring.device<Afio>("AFIO");
  afio_ = &afio;
  // The callback keeps a bare this, so the port must live as long as AFIO may announce a remap.
  afio.on_remap([this] { debug_pins_changed(); });
}

void GpioPort::reset() {
  registers().reset(*this);
  // The sequence state is not a register and the map does not know it, so it is cleared by hand.
  // External drives and peripheral outputs are left as they are: they belong to the outside and to
  // other models, and update() resolves the pins against them.
  lock_step_ = 0;
  lock_value_ = 0;
  // Without a connected AFIO no pin is debug-owned. If this port resets before AFIO does, it may
  // pick up the old SWJ_CFG; Afio::reset() then announces the change and debug_pins_changed()
  // corrects it.
  debug_owned_ = afio_ != nullptr ? afio_->debug_pins(index_) : 0;
  update();
}

void GpioPort::debug_pins_changed() {
  const uint16_t owned = afio_->debug_pins(index_);
  // AFIO announces every change of MAPR or MAPR2, and most of those bits do not concern this
  // port's debug pins, so the levels are resolved again just when ownership moved.
  if (owned != debug_owned_) {
    debug_owned_ = owned;
    update();
  }
}

void GpioPort::ignore(const RegWrite &) {}
void GpioPort::write_crl(const RegWrite &w) { write_config(0, w.merged(crl_)); }
void GpioPort::write_crh(const RegWrite &w) { write_config(1, w.merged(crh_)); }
uint32_t GpioPort::read_idr(const RegRead &) { return input_data(); }

void GpioPort::write_odr(const RegWrite &w) {
  // ODR also picks the pull direction of a pulled input, so this write can change input pins as
  // well as outputs.
  odr_ = w.merged(odr_) & 0xFFFFu;
  update();
}

void GpioPort::write_bsrr(const RegWrite &w) {
  // Set bits win over reset bits of the same pin.
  const uint32_t v = w.value & w.mask;
  // The set half is ORed in after the reset half is cleared, which gives set its priority. With v
  // = 0x00030001, pins 0 and 1 are cleared, then pin 0 is set again; the final mask drops the
  // upper half of v.
  odr_ = ((odr_ & ~(v >> 16)) | v) & 0xFFFFu;
  update();
}

void GpioPort::write_brr(const RegWrite &w) {
  odr_ &= ~(w.value & w.mask & 0xFFFFu);
  update();
}

// Decodes the configuration registers alone; debug ownership is not considered, so callers that
// care must check debug_owned() first.
PinMode GpioPort::mode(unsigned pin) const {
  if (pin > 15) {
    return PinMode::floating;
  }
  // Four bits per pin, eight pins per register: pin 10 is in CRH at shift 8. The low two bits are
  // MODE and the high two CNF.
  const uint32_t nibble = ((pin < 8 ? crl_ : crh_) >> ((pin & 7u) * 4)) & 0xFu;
  const uint32_t cnf = nibble >> 2;
  if ((nibble & 3u) == 0) {
    static constexpr PinMode kInputs[4] = {PinMode::analog, PinMode::floating, PinMode::pull_down, PinMode::reserved};
    // Both pull directions share CNF = 2, and the pin's ODR bit tells them apart.
    if (cnf == 2 && (odr_ & (1u << pin)) != 0) {
      return PinMode::pull_up;
    }
    return kInputs[cnf];
  }
  static constexpr PinMode kOutputs[4] = {PinMode::output_pp, PinMode::output_od, PinMode::af_pp, PinMode::af_od};
  return kOutputs[cnf];
}

// Finds one pin's level by priority: debug port ownership, a hard drive from the chip, an outside
// drive, the configured pull, then floating. It changes no state, so update() can compare the
// result with the stored level.
PinLevel GpioPort::resolve(unsigned pin) const {
  if (debug_owned(pin)) {
    // While the debug port owns the pin, CRL/CRH, ODR and the peripheral output have no say; an
    // outside drive beats the debug pull.
    const PinDrive ext = external_[pin];
    return ext == PinDrive::none ? debug_pull(index_, pin) : ext == PinDrive::high ? PinLevel::high : PinLevel::low;
  }
  const PinMode m = mode(pin);
  const bool odr = (odr_ & (1u << pin)) != 0;
  const bool af = (af_ & (1u << pin)) != 0;
  std::optional<bool> chip;  // a hard drive from the chip
  // Push-pull drives both ways. Open-drain drives only a 0 and leaves chip empty for a 1, so an
  // outside drive can then set the level. Inputs leave it empty too.
  switch (m) {
    case PinMode::output_pp: chip = odr; break;
    case PinMode::output_od: if (!odr) chip = false; break;
    case PinMode::af_pp: chip = af; break;
    case PinMode::af_od: if (!af) chip = false; break;
    default: break;
  }
  const PinDrive ext = external_[pin];
  if (chip) {
    return *chip ? PinLevel::high : PinLevel::low;
  }
  if (ext != PinDrive::none) {
    return ext == PinDrive::high ? PinLevel::high : PinLevel::low;
  }
  if (m == PinMode::pull_up) {
    return PinLevel::high;
  }
  if (m == PinMode::pull_down) {
    return PinLevel::low;
  }
  return PinLevel::floating;
}

// Every change that can move a level ends here: configuration, ODR, outside drive, peripheral
// output or debug ownership. All 16 levels are stored before the first listener runs, so a
// listener that looks at another pin of the port sees the new state.
void GpioPort::update() {
  std::array<bool, 16> changed{};
  bool any = false;
  for (unsigned pin = 0; pin < 16; ++pin) {
    const PinLevel next = resolve(pin);
    changed[pin] = next != levels_[pin];
    levels_[pin] = next;
    any = any || changed[pin];
    // The chip and the outside both drive hard, in opposite directions.
    const PinDrive ext = external_[pin];
    const PinMode m = mode(pin);
    // An open-drain pin counts as driving when it is low. That includes a released pin pulled low
    // from outside, but there both sides agree and the check below stays quiet.
    const bool chip_drives = !debug_owned(pin) && (m == PinMode::output_pp || m == PinMode::af_pp ||
                                                   ((m == PinMode::output_od || m == PinMode::af_od) &&
                                                    next == PinLevel::low));
    if (chip_drives && ext != PinDrive::none && (ext == PinDrive::high) != (next == PinLevel::high) &&
        (contention_warned_ & (1u << pin)) == 0) {
      // One warning per pin is enough. The bit is set before warning and reset() does not clear
      // it.
      contention_warned_ |= static_cast<uint16_t>(1u << pin);
      machine().warn(name() + "-contention-" + std::to_string(pin),
                     pin_name({index_, pin}) + " is driven by the chip and, the other way, from outside");
    }
  }
  if (!any) {
    return;
  }
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (changed[pin]) {
      for (auto &listener : listeners_[pin]) {
        // The level is read at the moment of the call. If an earlier listener drove a pin and so
        // re-entered update(), this one gets the newest level, not the one that set changed[pin].
        listener(levels_[pin]);
      }
    }
  }
}

uint16_t GpioPort::input_data() const {
  uint16_t idr = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    // Analog inputs have their Schmitt trigger off and read 0.
    if (levels_[pin] == PinLevel::high && mode(pin) != PinMode::analog) {
      idr |= static_cast<uint16_t>(1u << pin);
    }
  }
  return idr;
}

void GpioPort::drive(unsigned pin, PinDrive drive) {
  if (pin > 15) {
    return;
  }
  // PinDrive::none releases the pin, which then falls back to its pull or floats unless the chip
  // drives it.
  external_[pin] = drive;
  update();
}

void GpioPort::set_af_output(unsigned pin, bool high) {
  if (pin > 15) {
    return;
  }
  const uint16_t bit = static_cast<uint16_t>(1u << pin);
  const uint16_t next = high ? static_cast<uint16_t>(af_ | bit) : static_cast<uint16_t>(af_ & ~bit);
  // The output is remembered in any pin mode but affects the level just in the alternate-function
  // modes. A peripheral may set it before firmware configures the pin; the later CRL/CRH write
  // makes it appear.
  if (next != af_) {
    af_ = next;
    update();
  }
}

void GpioPort::on_level_change(unsigned pin, std::function<void(PinLevel)> listener) {
  // The listener is not called with the present level, so a caller that needs a starting value
  // must read it. A pin above 15 is dropped silently.
  if (pin < 16) {
    listeners_[pin].push_back(std::move(listener));
  }
}

// half 0 is CRL with pins 0..7, half 1 is CRH with pins 8..15. The lock works per pin: LCK9 with
// half 1 gives i = 1 and keeps bits 0xF0, while the other nibbles take the new value.
void GpioPort::write_config(unsigned half, uint32_t value) {
  uint32_t &reg = half == 0 ? crl_ : crh_;
  uint32_t keep = 0;
  if ((lckr_ & kLckk) != 0) {
    for (unsigned i = 0; i < 8; ++i) {
      if ((lckr_ & (1u << (half * 8 + i))) != 0) {
        keep |= 0xFu << (i * 4);
      }
    }
  }
  const uint32_t next = (reg & keep) | (value & ~keep);
  // value already has the unwritten lanes filled from the register, so they cannot differ. The
  // warning means that a locked pin's nibble would really have changed.
  if (next != value) {
    machine().warn(name() + "-locked", name() + ": configuration write to a locked pin ignored (LCKR)");
  }
  reg = next;
  update();
}

// The lock key sequence (RM0008 9.2.1, GPIOx_LCKR): write LCKK=1, write
// LCKK=0, write LCKK=1, read (0), read (1), with LCK[15:0] unchanged
// throughout. The lock takes hold on the first read; any other access to
// LCKR in between aborts the sequence.
void GpioPort::write_lckr(const RegWrite &w) {
  const uint32_t value = w.merged(lckr_);
  if ((lckr_ & kLckk) != 0) {
    return;  // locked until reset
  }
  const uint32_t lck = value & 0xFFFFu;
  const bool key = (value & kLckk) != 0;
  lckr_ = lck;  // LCK bits are plain read/write while unlocked
  // For LCK bits 0x0003, writes of 0x10003, 0x00003 and 0x10003 take lock_step_ through 1, 2 and
  // 3. The first read then returns 0x00003 and the second 0x10003.
  const bool next_in_sequence = lck == lock_value_ && ((lock_step_ == 1 && !key) || (lock_step_ == 2 && key));
  if (next_in_sequence) {
    ++lock_step_;  // 3: waiting for the read that locks
  } else {
    // A write that breaks the sequence may itself open a new one: with the key set it counts as
    // step 1, and its LCK bits become the ones the following writes must repeat.
    lock_step_ = key ? 1 : 0;
    lock_value_ = lck;
  }
}

uint32_t GpioPort::read_lckr(const RegRead &r) {
  const uint32_t value = lckr_;
  // A debugger looking at LCKR must neither complete the lock nor abort a sequence the firmware is
  // in the middle of.
  if (r.access == Access::debug) {
    return value;
  }
  if (lock_step_ == 3) {
    lckr_ |= kLckk;  // this read still gives 0, the next 1
  }
  lock_step_ = 0;
  return value;
}

// ---------------------------------------------------------------- AFIO

Afio::Afio(ModelContext &context) : Peripheral(context.machine, "AFIO") {}

const RegisterMap<Afio> &Afio::registers() {
  using A = Afio;
  static const RegisterMap<Afio> map(0x400, {
      {.name = "EVCR", .offset = 0x00, .rw = 0xFFu, .field = &A::evcr_},
      // SWJ_CFG is write-only and reads as 0.
      {.name = "MAPR", .offset = 0x04, .hook = mapr::kRemaps | mapr::kSwj, .on_read = &A::read_mapr,
       .on_write = &A::write_mapr},
      {.name = "EXTICR", .offset = 0x08, .hook = 0xFFFFu, .on_read = &A::read_exticr, .on_write = &A::write_exticr,
       .count = 4},
      {.name = "MAPR2", .offset = 0x1C, .hook = kMapr2Mask, .field = &A::mapr2_, .on_write = &A::write_mapr2},
  });
  return map;
}

uint32_t Afio::read(uint32_t offset, Access access) { return registers().read(*this, offset, access); }
void Afio::write(uint32_t offset, const BusWrite &w) { registers().write(*this, offset, w); }

void Afio::reset() {
  // Must be taken before the registers are cleared. The ports cache their debug pins, so they need
  // to hear that SWJ_CFG went back to full SWJ.
  const bool changed = mapr_ != 0 || mapr2_ != 0;
  registers().reset(*this);
  // MAPR and EXTICR have no field in the map, so they are cleared here.
  mapr_ = 0;
  exticr_ = {};
  if (changed) {
    remapped();
  }
}

void Afio::remapped() {
  for (auto &listener : listeners_) {
    listener();
  }
}

// mapr_ keeps the real SWJ_CFG for debug_pins(), hidden from reads. Firmware that reads MAPR and
// writes the value back therefore returns the field to 000, full SWJ.
uint32_t Afio::read_mapr(const RegRead &) { return mapr_ & ~mapr::kSwj; }

void Afio::write_mapr(const RegWrite &w) {
  const uint32_t old = mapr_;
  // Unwritten lanes of SWJ_CFG are not kept: the field reads as 0.
  set_mapr(w.merged(mapr_ & ~mapr::kSwj));
  if (old != mapr_) {
    remapped();
  }
}

uint32_t Afio::read_exticr(const RegRead &r) { return exticr_[r.index]; }

// No listener is told: exti_port() looks the routing up whenever it is asked.
void Afio::write_exticr(const RegWrite &w) { exticr_[w.index] = w.merged(exticr_[w.index]) & 0xFFFFu; }

void Afio::write_mapr2(const RegWrite &w) {
  const uint32_t old = w.old;
  mapr2_ = w.merged(old) & kMapr2Mask;
  if (old != mapr2_) {
    remapped();
  }
}

uint16_t Afio::debug_pins(unsigned port) const {
  // With SWJ_CFG = 010, port 0 gets 0x6000 (PA13 and PA14) and port 1 gets 0. Ports C to E have no
  // debug pins.
  const DebugPins &pins = kDebugPins[swj_cfg()];
  return port == 0 ? pins.a : port == 1 ? pins.b : 0;
}

unsigned Afio::exti_port(unsigned line) const {
  return line < 16 ? (exticr_[line / 4] >> ((line % 4) * 4)) & 0xFu : 0;
}

void Afio::set_mapr(uint32_t value) {
  // The warnings do not stop the value from taking effect. Telling the listeners is left to
  // write_mapr(), which can compare the old and new values.
  const uint32_t swj = (value >> 24) & 7u;
  if (swj == 4) {
    machine().warn("afio-swj-off", "AFIO_MAPR: SWJ_CFG=100 turns serial-wire debug off; a probe can no longer attach");
  } else if (swj == 3 || swj > 4) {
    machine().warn("afio-swj-reserved", "AFIO_MAPR: reserved SWJ_CFG value " + std::to_string(swj));
  }
  mapr_ = value & (mapr::kRemaps | mapr::kSwj);
}

// ---------------------------------------------------------------- lookup

GpioPort &gpio_port(Machine &machine, unsigned index) {
  // The index is capped at 25 so that the name in the error stays a letter; any index from kPorts
  // up throws.
  const std::string name = std::string("GPIO") + static_cast<char>('A' + (index < 26 ? index : 25));
  auto *port = index < kPorts ? dynamic_cast<GpioPort *>(machine.find_model(name)) : nullptr;
  if (port == nullptr) {
    throw std::out_of_range("no GPIO port model " + name);
  }
  return *port;
}

GpioPort &gpio_port(Machine &machine, char port) {
  // A character outside A..Z becomes 26, which the overload above rejects with out_of_range.
  return gpio_port(machine, static_cast<unsigned>(port >= 'A' && port <= 'Z' ? port - 'A' : 26));
}

Afio &afio(Machine &machine) {
  auto *a = machine.find_model<Afio>();
  if (a == nullptr) {
    throw std::out_of_range("no AFIO model");
  }
  return *a;
}

namespace {
PinId need_pin(std::string_view name) {
  const auto id = parse_pin(name);
  if (!id) {
    throw std::invalid_argument("not a pin of ports A..E: '" + std::string(name) + "'");
  }
  return *id;
}
}  // namespace

void drive_pin(Machine &machine, std::string_view pin, PinDrive drive) {
  const PinId id = need_pin(pin);
  gpio_port(machine, id.port).drive(id.pin, drive);
}

PinLevel pin_level(Machine &machine, std::string_view pin) {
  const PinId id = need_pin(pin);
  return gpio_port(machine, id.port).level(id.pin);
}

void on_pin_change(Machine &machine, std::string_view pin, std::function<void(PinLevel)> listener) {
  // A malformed name throws invalid_argument here, while a well-formed one whose port has no model
  // throws out_of_range from gpio_port().
  const PinId id = need_pin(pin);
  gpio_port(machine, id.port).on_level_change(id.pin, std::move(listener));
}

VBOARD_PERIPHERAL_MODEL(gpio, [](ModelContext &ctx) { return std::make_unique<GpioPort>(ctx); });
VBOARD_PERIPHERAL_MODEL(afio, [](ModelContext &ctx) { return std::make_unique<Afio>(ctx); });

}  // namespace vboard
