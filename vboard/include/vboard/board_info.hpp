// The two boards and the chip facts the bench needs about them.
#pragma once

#include "vboard/chip/stm32f103.hpp"
#include "vboard/events/clocks.hpp"
