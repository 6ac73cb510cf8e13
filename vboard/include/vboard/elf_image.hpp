// The image type the board is built from. It reads ELF, Intel hex and .bin
// files alike (see image.hpp); the name stays for the code that knows it.
#pragma once

#include "vboard/image.hpp"

namespace vboard {

class ElfImage : public Image {
 public:
  using Image::Image;
};

}  // namespace vboard
