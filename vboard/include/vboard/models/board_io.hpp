// The two keys and two LEDs both boards carry, on the pins their board row
// names (key 1 on PB1, key 2 on PB15, LED 1 on PB13, LED 2 on PB14).
//
// A key connects its pin to ground while held; released, it leaves the pin
// to the chip (the firmware's pull-up makes it read high). An LED hangs from
// the supply through a resistor: it is lit while the pin is an output
// (general-purpose or alternate-function) driving low. An input pin sinks
// no current worth seeing, so an unconfigured, floating or pulled pin
// leaves the LED dark. Each change of a light is reported on the timeline
// as `led1 on` / `led2 off`.
#pragma once

#include "vboard/models/gpio.hpp"
#include "vboard/time.hpp"

namespace vboard {

class Machine;

// Keys and LEDs are numbered 1 and 2; other numbers throw std::out_of_range.
PinId key_pin(const Machine &machine, unsigned key);
PinId led_pin(const Machine &machine, unsigned led);

// Presses nest: a key stays down until each press has been released.
void press_key(Machine &machine, unsigned key);
void release_key(Machine &machine, unsigned key);
// Holds the key down from `at` for `hold` of virtual time.
void press_key_at(Machine &machine, unsigned key, Duration at, Duration hold);
bool key_down(const Machine &machine, unsigned key);
// What the pin of a key reads (its IDR bit): true for high.
bool key_pin_high(Machine &machine, unsigned key);

bool led_lit(Machine &machine, unsigned led);

}  // namespace vboard
