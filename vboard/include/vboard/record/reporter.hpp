// What the bench says on stderr besides the timeline: warnings about
// firmware that silicon would not forgive or that the bench cannot mimic,
// once per key, and notes. Kept for tests; silent when quiet.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vboard {

class Reporter {
 public:
  void warn(const std::string &key, const std::string &message);
  // A line on stderr (prefixed "vboard: "), unless quiet.
  void note(const std::string &message) const;
  const std::vector<std::string> &warnings() const { return warnings_; }
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }

 private:
  std::vector<std::string> warnings_;
  std::map<std::string, bool, std::less<>> warned_;
  bool quiet_ = false;
};

}  // namespace vboard
