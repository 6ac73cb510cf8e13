// The parts a board is built from, and the command-line options they add.
//
// A component installs its models on a machine (creating them, attaching
// them to their slots, wiring signals) and may offer command-line options.
// To add a peripheral model: write one file under vboard/src/models/ that
// defines `Component component_<name>()`, and add the line
// `COMPONENT(<name>)` to vboard/src/models/models.def.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vboard {

class Board;
class Machine;
struct BootOptions;

struct CliOption {
  std::string flag;   // "--uart"
  std::string value;  // value syntax for the help text ("P@MS=HEX"); empty for a flag
  std::string help;
  // Applies one occurrence (flags get an empty value) to a board that is
  // loaded and reset but has not run yet. Returns an error message for a
  // malformed value, empty on success.
  std::function<std::string(Board &, const std::string &value)> apply;
};

struct Component {
  std::string name;
  std::function<void(Machine &, const BootOptions &)> install;  // may be empty
  std::vector<CliOption> options;
};

// In installation order.
const std::vector<Component> &components();

// Options of the command-line contract whose models do not exist yet: the
// CLI refuses them with a clear message until a component offers them.
struct PlannedOption {
  const char *flag;
  const char *value;
  const char *missing;  // "the keys (GPIO pins) are"
};
const std::vector<PlannedOption> &planned_options();

}  // namespace vboard
