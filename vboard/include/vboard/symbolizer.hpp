// Addresses as people read them: "0x08000302 <Func+0x12> User/demo.cpp:87",
// from an image's symbol table (function and offset) and line table (file
// and line). Without a line table only the symbol is given, without symbols
// only the address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vboard/image.hpp"

namespace vboard {

class Symbolizer {
 public:
  struct Place {
    const Symbol *function = nullptr;  // the function holding the address
    uint32_t offset = 0;               // from the function's first instruction
    std::optional<SourceLine> source;
  };

  // Keeps a reference: the image must outlive the symbolizer.
  explicit Symbolizer(const Image &image) : image_(image) {}

  // The Thumb bit of `address` is ignored.
  Place locate(uint32_t address) const;
  std::string describe(uint32_t address) const;
  // For a return address (an LR or a stacked LR): the function and offset of
  // the address itself, the source line of the call before it.
  std::string describe_return(uint32_t address) const;
  // The same without the address: "<Func+0x12> User/demo.cpp:87", or empty
  // when the image says nothing about it.
  std::string where(uint32_t address) const;
  std::string where_return(uint32_t address) const;

 private:
  static std::string names(const Place &place);
  Place locate_return(uint32_t address) const;

  const Image &image_;
};

}  // namespace vboard
