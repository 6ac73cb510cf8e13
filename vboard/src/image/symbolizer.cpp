/*
 * Turns code addresses into text such as "0x00000104 <main+0x4> main.c:12". locate finds the
 * function and source line, names writes down whichever of them is known, and the describe methods
 * put the address in front. The return variants are for return addresses, where the call just
 * before is what matters.
 */
#include "vboard/symbolizer.hpp"

#include <cstdio>

namespace vboard {

Symbolizer::Place Symbolizer::locate(uint32_t address) const {
  // Bit 0 marks Thumb state and is no part of the location: 0x105 is looked up as 0x104.
  const uint32_t at = address & ~1u;
  Place place;
  place.function = image_.function_at(at);
  if (place.function != nullptr) {
    place.offset = at - place.function->address();
  }
  place.source = image_.lines().find(at);
  return place;
}

std::string Symbolizer::names(const Place &place) {
  std::string text;
  if (place.function != nullptr) {
    char buf[32];
    text += "<" + place.function->demangled;
    if (place.offset != 0) {
      std::snprintf(buf, sizeof buf, "+0x%x", place.offset);
      text += buf;
    }
    text += ">";
  }
  if (place.source) {
    text += (text.empty() ? "" : " ") + std::string(place.source->file) + ":" + std::to_string(place.source->line);
  }
  return text;
}

namespace {

std::string with_address(uint32_t shown, const std::string &names) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", shown);
  return names.empty() ? std::string(buf) : std::string(buf) + " " + names;
}

}  // namespace

Symbolizer::Place Symbolizer::locate_return(uint32_t address) const {
  // The call is the instruction before the return address; a call that ends
  // a function returns to the next one.
  const uint32_t at = address & ~1u;
  // There is nothing before address 0, and at - 1 would wrap to 0xffffffff.
  if (at == 0) {
    return locate(at);
  }
  Place place = locate(at - 1);
  if (place.function != nullptr) {
    // The offset still counts to the return address: a call ending a function at 0x100..0x108
    // shows as +0x8.
    place.offset = at - place.function->address();
  }
  return place;
}

std::string Symbolizer::where(uint32_t address) const { return names(locate(address)); }
std::string Symbolizer::where_return(uint32_t address) const { return names(locate_return(address)); }
std::string Symbolizer::describe(uint32_t address) const { return with_address(address, where(address)); }
std::string Symbolizer::describe_return(uint32_t address) const {
  return with_address(address & ~1u, where_return(address));
}

}  // namespace vboard
