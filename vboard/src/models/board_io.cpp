// Keys and LEDs on port B, the --press option and the led1/led2 channels.
#include "vboard/models/board_io.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "vboard/board.hpp"
#include "vboard/components.hpp"

namespace vboard {

namespace {

constexpr std::array<unsigned, 2> kKeyPins = {1, 15};
constexpr std::array<unsigned, 2> kLedPins = {13, 14};
constexpr unsigned kPortB = 1;

// The board's parts outside the chip: not on the bus, kept with the models
// so that each machine has its own.
class BoardIo final : public Peripheral {
 public:
  explicit BoardIo(Machine &machine) : Peripheral(machine, "board keys and LEDs") {}
  uint32_t read(uint32_t, Access) override { return 0; }
  void write(uint32_t, uint32_t, uint32_t, Access) override {}

  std::array<unsigned, 2> presses{};
  std::array<bool, 2> lit{};
};

BoardIo &board_io(Machine &machine) {
  BoardIo *io = machine.find_model<BoardIo>();
  if (io == nullptr) {
    throw std::logic_error("the board's keys and LEDs are not installed");
  }
  return *io;
}

unsigned index_of(unsigned n, const char *what) {
  if (n != 1 && n != 2) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(n) + ": the boards have " + what + "s 1 and 2");
  }
  return n - 1;
}

bool lit_now(GpioPort &port, unsigned pin) {
  return !is_input(port.mode(pin)) && port.level(pin) == PinLevel::low;
}

}  // namespace

PinId key_pin(unsigned key) { return PinId{kPortB, kKeyPins[index_of(key, "key")]}; }
PinId led_pin(unsigned led) { return PinId{kPortB, kLedPins[index_of(led, "LED")]}; }

void press_key(Machine &machine, unsigned key) {
  const unsigned i = index_of(key, "key");
  BoardIo &io = board_io(machine);
  if (io.presses[i]++ == 0) {
    gpio_port(machine, kPortB).drive(kKeyPins[i], PinDrive::low);
  }
}

void release_key(Machine &machine, unsigned key) {
  const unsigned i = index_of(key, "key");
  BoardIo &io = board_io(machine);
  if (io.presses[i] > 0 && --io.presses[i] == 0) {
    gpio_port(machine, kPortB).drive(kKeyPins[i], PinDrive::none);
  }
}

void press_key_at(Machine &machine, unsigned key, Duration at, Duration hold) {
  index_of(key, "key");
  machine.schedule_at_time(to_picos(at), [&machine, key] { press_key(machine, key); });
  machine.schedule_at_time(to_picos(at + hold), [&machine, key] { release_key(machine, key); });
}

bool key_down(const Machine &machine, unsigned key) {
  const unsigned i = index_of(key, "key");
  const BoardIo *io = machine.find_model<BoardIo>();
  return io != nullptr && io->presses[i] > 0;
}

bool key_pin_high(Machine &machine, unsigned key) {
  const PinId pin = key_pin(key);
  return (gpio_port(machine, pin.port).input_data() >> pin.pin & 1u) != 0;
}

bool led_lit(Machine &machine, unsigned led) {
  const PinId pin = led_pin(led);
  return lit_now(gpio_port(machine, pin.port), pin.pin);
}

namespace {

std::string apply_press(Board &board, const std::string &value) {
  // K@MS+HOLD, all decimal: key 1 or 2, start and length in milliseconds.
  const size_t at = value.find('@');
  const size_t plus = value.find('+', at == std::string::npos ? 0 : at);
  const auto number = [](const std::string &s, uint64_t &out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    out = std::stoull(s);
    return true;
  };
  uint64_t key = 0, ms = 0, hold = 0;
  if (at == std::string::npos || plus == std::string::npos || !number(value.substr(0, at), key) ||
      !number(value.substr(at + 1, plus - at - 1), ms) || !number(value.substr(plus + 1), hold)) {
    return "--press: expected K@MS+HOLD (key, then milliseconds: 1@1000+100), got '" + value + "'";
  }
  if (key != 1 && key != 2) {
    return "--press: key " + std::to_string(key) + " does not exist; the board has keys 1 and 2";
  }
  if (hold == 0) {
    return "--press: a key must be held for at least 1 ms";
  }
  press_key_at(board.machine(), static_cast<unsigned>(key), std::chrono::milliseconds(ms),
               std::chrono::milliseconds(hold));
  return {};
}

}  // namespace

Component component_board_io() {
  return {"board_io",
          [](Machine &m, const BootOptions &) {
            auto &io = m.add_model(std::make_unique<BoardIo>(m));
            GpioPort &port = gpio_port(m, kPortB);
            for (unsigned i = 0; i < kLedPins.size(); ++i) {
              port.on_level_change(kLedPins[i], [&m, &io, &port, i](PinLevel) {
                const bool lit = lit_now(port, kLedPins[i]);
                if (lit != io.lit[i]) {
                  io.lit[i] = lit;
                  m.observe("led" + std::to_string(i + 1), lit ? "on" : "off");
                }
              });
            }
          },
          {
              {"--press", "K@MS+HOLD", "hold key K (1 or 2) down from MS ms for HOLD ms", apply_press},
          }};
}

}  // namespace vboard
