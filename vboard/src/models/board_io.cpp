// The keys and LEDs on the board, and the led1/led2 channels.
#include "vboard/models/board_io.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "vboard/machine.hpp"
#include "vboard/install/wiring.hpp"

namespace vboard {

namespace {

unsigned index_of(unsigned n, const char *what) {
  if (n != 1 && n != 2) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(n) + ": the boards have " + what + "s 1 and 2");
  }
  return n - 1;
}

bool lit_now(GpioPort &port, unsigned pin) {
  return !is_input(port.mode(pin)) && port.level(pin) == PinLevel::low;
}

// The board's parts outside the chip: not on the bus.
class BoardIo final : public Device {
 public:
  BoardIo(Machine &machine, const BoardWiring &wiring) : Device(machine, "board keys and LEDs"), wiring_(wiring) {}

  void connect(Wiring &) override {
    for (unsigned i = 0; i < wiring_.leds.size(); ++i) {
      const PinId pin = wiring_.leds[i];
      GpioPort &port = gpio_port(machine(), pin.port);
      port.on_level_change(pin.pin, [this, &port, pin, i](PinLevel) {
        const bool lit = lit_now(port, pin.pin);
        if (lit != lit_[i]) {
          lit_[i] = lit;
          machine().observe("led" + std::to_string(i + 1), lit ? "on" : "off");
        }
      });
    }
  }

  const BoardWiring &wiring() const { return wiring_; }
  std::array<unsigned, 2> presses{};

 private:
  BoardWiring wiring_;
  std::array<bool, 2> lit_{};
};

const BoardIo *find_board_io(const Machine &machine) { return machine.find_model<BoardIo>(); }

BoardIo &board_io(Machine &machine) {
  BoardIo *io = machine.find_model<BoardIo>();
  if (io == nullptr) {
    throw std::logic_error("the board's keys and LEDs are not installed");
  }
  return *io;
}

}  // namespace

PinId key_pin(const Machine &machine, unsigned key) { return machine.info().wiring.keys[index_of(key, "key")]; }
PinId led_pin(const Machine &machine, unsigned led) { return machine.info().wiring.leds[index_of(led, "LED")]; }

void press_key(Machine &machine, unsigned key) {
  const unsigned i = index_of(key, "key");
  BoardIo &io = board_io(machine);
  if (io.presses[i]++ == 0) {
    const PinId pin = io.wiring().keys[i];
    gpio_port(machine, pin.port).drive(pin.pin, PinDrive::low);
  }
}

void release_key(Machine &machine, unsigned key) {
  const unsigned i = index_of(key, "key");
  BoardIo &io = board_io(machine);
  if (io.presses[i] > 0 && --io.presses[i] == 0) {
    const PinId pin = io.wiring().keys[i];
    gpio_port(machine, pin.port).drive(pin.pin, PinDrive::none);
  }
}

void press_key_at(Machine &machine, unsigned key, Duration at, Duration hold) {
  index_of(key, "key");
  machine.schedule_at_time(to_picos(at), [&machine, key] { press_key(machine, key); });
  machine.schedule_at_time(to_picos(at + hold), [&machine, key] { release_key(machine, key); });
}

bool key_down(const Machine &machine, unsigned key) {
  const unsigned i = index_of(key, "key");
  const BoardIo *io = find_board_io(machine);
  return io != nullptr && io->presses[i] > 0;
}

bool key_pin_high(Machine &machine, unsigned key) {
  const PinId pin = key_pin(machine, key);
  return (gpio_port(machine, pin.port).input_data() >> pin.pin & 1u) != 0;
}

bool led_lit(Machine &machine, unsigned led) {
  const PinId pin = led_pin(machine, led);
  return lit_now(gpio_port(machine, pin.port), pin.pin);
}

VBOARD_BOARD_PART(keys_and_leds, [](Machine &machine, const BoardInfo &info) -> std::unique_ptr<Device> {
  return std::make_unique<BoardIo>(machine, info.wiring);
});

}  // namespace vboard
