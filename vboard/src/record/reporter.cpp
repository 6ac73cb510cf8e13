/*
 * Prints prefixed messages to stderr; a warning is kept and printed only the first time its key
 * appears, and quiet mode still records it.
 */
#include "vboard/record/reporter.hpp"

#include <cstdio>

namespace vboard {

void Reporter::warn(const std::string &key, const std::string &message) {
  if (!warned_.emplace(key, true).second) {
    return;
  }
  warnings_.push_back(message);
  if (!quiet_) {
    std::fprintf(stderr, "vboard: warning: %s\n", message.c_str());
  }
}

void Reporter::note(const std::string &message) const {
  if (!quiet_) {
    std::fprintf(stderr, "vboard: %s\n", message.c_str());
  }
}

}  // namespace vboard
