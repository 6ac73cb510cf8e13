#include "vboard/symbolizer.hpp"

#include <cstdio>

namespace vboard {

Symbolizer::Place Symbolizer::locate(uint32_t address) const {
  const uint32_t at = address & ~1u;
  Place place;
  place.function = image_.function_at(at);
  if (place.function != nullptr) {
    place.offset = at - place.function->address();
  }
  place.source = image_.lines().find(at);
  return place;
}

std::string Symbolizer::format(uint32_t shown, const Place &place) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08x", shown);
  std::string text = buf;
  if (place.function != nullptr) {
    text += " <" + place.function->demangled;
    if (place.offset != 0) {
      std::snprintf(buf, sizeof buf, "+0x%x", place.offset);
      text += buf;
    }
    text += ">";
  }
  if (place.source) {
    text += " " + std::string(place.source->file) + ":" + std::to_string(place.source->line);
  }
  return text;
}

std::string Symbolizer::describe(uint32_t address) const { return format(address, locate(address)); }

std::string Symbolizer::describe_return(uint32_t address) const {
  // The call is the instruction before the return address; a call that ends
  // a function returns to the next one.
  const uint32_t at = address & ~1u;
  if (at == 0) {
    return format(at, locate(at));
  }
  Place place = locate(at - 1);
  if (place.function != nullptr) {
    place.offset = at - place.function->address();
  }
  return format(at, place);
}

}  // namespace vboard
