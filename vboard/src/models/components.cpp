/*
 * Expands models.def twice, first to declare a component_ function per entry, then to call them in
 * that order when the table is first requested.
 */
#include "vboard/components.hpp"

namespace vboard {

#define COMPONENT(name) Component component_##name();
#include "models.def"
#undef COMPONENT

const std::vector<Component> &components() {
  static const std::vector<Component> list = {
#define COMPONENT(name) component_##name(),
#include "models.def"
#undef COMPONENT
  };
  return list;
}

const std::vector<PlannedOption> &planned_options() {
  static const std::vector<PlannedOption> list = {
  };
  return list;
}

}  // namespace vboard
