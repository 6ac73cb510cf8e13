// The image type the board is built from. It reads ELF, Intel hex and .bin
// files alike (see image.hpp); the name stays for the code that knows it.
#pragma once

#include "vboard/image.hpp"

namespace vboard {

// The name older code knows the image type by.
using ElfImage = Image;

}  // namespace vboard
