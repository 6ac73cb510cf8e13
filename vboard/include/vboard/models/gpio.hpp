// General-purpose I/O ports A..E and the alternate-function I/O block
// (RM0008 section 9): pin configuration, input and output data, bit set and
// reset, the configuration lock, remaps and the EXTI line selection.
//
// A pin's level is resolved from three things: what the chip drives (the
// output data register, or the peripheral that owns an alternate-function
// output), the pull resistor an input may have (chosen through ODR), and
// what the world outside drives. The outside world is the bench's or a
// test's: a key pulling a pin to ground, a serial adapter driving an RX line.
//
//   auto &pb = vboard::gpio_port(machine, 'B');
//   pb.drive(1, vboard::PinDrive::low);              // key 1 held down
//   pb.drive(1, vboard::PinDrive::none);             // released: the pull-up wins
//   pb.on_level_change(13, [](vboard::PinLevel l) { ... });  // LED 1
//
// or by name: vboard::drive_pin(machine, "PB1", PinDrive::low).
//
// The debug port owns PA13 (SWDIO), PA14 (SWCLK), PA15 (JTDI), PB3 (JTDO)
// and PB4 (NJTRST) from reset until AFIO_MAPR's SWJ_CFG releases them
// (RM0008 9.3.5): while owned, a pin ignores its GPIO configuration and
// output data and sits at the debug port's pull (up on PA13, PA15 and PB4,
// down on PA14, none on PB3) unless something outside drives it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/bus/registers.hpp"
#include "vboard/chip/stm32f103.hpp"
#include "vboard/install/wiring.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

// What the outside world does to a pin: nothing (high impedance), or drive
// it hard to ground or to the supply.
enum class PinDrive : uint8_t { none, low, high };

// What a scope on the pin sees. A floating pin has nothing driving or
// pulling it; its input reads 0 (IDR), as does an analog input's.
enum class PinLevel : uint8_t { low, high, floating };

// CNF/MODE of a pin decoded (RM0008 table "Port bit configuration").
enum class PinMode : uint8_t {
  analog,
  floating,    // input, no pull
  pull_up,     // input, CNF 10 with ODR 1
  pull_down,   // input, CNF 10 with ODR 0
  reserved,    // input, CNF 11: read as floating
  output_pp,   // general-purpose push-pull
  output_od,   // general-purpose open-drain
  af_pp,       // alternate-function push-pull
  af_od,       // alternate-function open-drain
};

inline bool is_input(PinMode m) { return m <= PinMode::reserved; }
inline bool is_af_output(PinMode m) { return m == PinMode::af_pp || m == PinMode::af_od; }

// "PB13" -> {1, 13}; empty for anything else (ports A..E, pins 0..15).
std::optional<PinId> parse_pin(std::string_view name);
std::string pin_name(PinId id);
const char *to_string(PinLevel level);

class Afio;

class GpioPort final : public Peripheral {
 public:
  explicit GpioPort(ModelContext &context);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;
  void connect(Wiring &wiring) override;

  unsigned index() const { return index_; }

  // ---- the outside world (kept across chip resets)
  void drive(unsigned pin, PinDrive drive);
  PinDrive external(unsigned pin) const { return pin < 16 ? external_[pin] : PinDrive::none; }

  // ---- observation
  PinLevel level(unsigned pin) const { return pin < 16 ? levels_[pin] : PinLevel::floating; }
  PinMode mode(unsigned pin) const;
  // IDR as the input stage reads it now.
  uint16_t input_data() const;
  uint16_t output_data() const { return static_cast<uint16_t>(odr_); }
  bool locked(unsigned pin) const { return (lckr_ & (1u << 16)) != 0 && (lckr_ & (1u << pin)) != 0; }
  // The debug port owns the pin now (SWJ_CFG has not released it).
  bool debug_owned(unsigned pin) const { return pin < 16 && (debug_owned_ & (1u << pin)) != 0; }
  // Called after every change of the pin's level, whatever caused it.
  void on_level_change(unsigned pin, std::function<void(PinLevel)> listener);

  // ---- peripherals
  // The level a peripheral's alternate-function output gives the pin; it
  // reaches the pin only while the pin is configured as an AF output.
  // Peripherals that drive nothing leave it low.
  void set_af_output(unsigned pin, bool high);

 private:
  static const RegisterMap<GpioPort> &registers();
  void write_crl(const RegWrite &w);
  void write_crh(const RegWrite &w);
  uint32_t read_idr(const RegRead &r);
  void write_odr(const RegWrite &w);
  void write_bsrr(const RegWrite &w);
  void write_brr(const RegWrite &w);
  uint32_t read_lckr(const RegRead &r);
  void write_lckr(const RegWrite &w);
  void ignore(const RegWrite &w);
  void write_config(unsigned half, uint32_t value);
  void update();
  void debug_pins_changed();
  PinLevel resolve(unsigned pin) const;

  unsigned index_;
  const Afio *afio_ = nullptr;
  uint16_t debug_owned_ = 0;
  uint32_t crl_ = 0, crh_ = 0, odr_ = 0, lckr_ = 0, bsrr_ = 0, brr_ = 0;
  uint16_t af_ = 0;
  int lock_step_ = 0;       // position in the lock key sequence
  uint32_t lock_value_ = 0;  // LCK[15:0] given with its first write
  std::array<PinDrive, 16> external_{};
  std::array<PinLevel, 16> levels_{};
  std::array<std::vector<std::function<void(PinLevel)>>, 16> listeners_;
  uint16_t contention_warned_ = 0;
};

// AFIO: EVCR, MAPR (SWJ_CFG is write-only and reads 0), EXTICR1..4, MAPR2.
class Afio final : public Peripheral {
 public:
  explicit Afio(ModelContext &context);

  uint32_t read(uint32_t offset, Access access) override;

  bool steady_read(uint32_t offset) const override { return registers().steady_read(offset); }
  void write(uint32_t offset, const BusWrite &w) override;
  void reset() override;

  // MAPR as written, SWJ_CFG included (which software cannot read back).
  uint32_t mapr() const { return mapr_; }
  uint32_t swj_cfg() const { return (mapr_ >> 24) & 7u; }
  // The serial-wire debug port answers a probe (SWJ_CFG is not 100).
  bool sw_dp_enabled() const { return swj_cfg() != 4; }
  // Pins of port `port` (0 = A) that the debug port owns under the current
  // SWJ_CFG; a reserved value releases nothing.
  uint16_t debug_pins(unsigned port) const;
  uint32_t mapr2() const { return mapr2_; }
  // Port (0 = A) selected for EXTI line 0..15.
  unsigned exti_port(unsigned line) const;
  // Called after every change of MAPR or MAPR2.
  void on_remap(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  static const RegisterMap<Afio> &registers();
  uint32_t read_mapr(const RegRead &r);
  void write_mapr(const RegWrite &w);
  uint32_t read_exticr(const RegRead &r);
  void write_exticr(const RegWrite &w);
  void write_mapr2(const RegWrite &w);
  void set_mapr(uint32_t value);
  void remapped();

  uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
  std::array<uint32_t, 4> exticr_{};
  std::vector<std::function<void()>> listeners_;
};

// The ports and AFIO of a machine; throw std::out_of_range when absent.
GpioPort &gpio_port(Machine &machine, char port);  // 'A'..'E'
GpioPort &gpio_port(Machine &machine, unsigned index);
Afio &afio(Machine &machine);

// By pin name ("PB1"); throw std::invalid_argument for a bad name.
void drive_pin(Machine &machine, std::string_view pin, PinDrive drive);
PinLevel pin_level(Machine &machine, std::string_view pin);
void on_pin_change(Machine &machine, std::string_view pin, std::function<void(PinLevel)> listener);

}  // namespace vboard
