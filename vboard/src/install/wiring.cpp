/*
 * Holds the registries of peripheral models and board parts, and lets devices find the DMA request
 * lines between them. Registration objects put factories in by name, Machine::install takes them
 * out to build the devices, and each device then gets a Wiring to look up its lines.
 */
#include "vboard/install/wiring.hpp"

#include <map>

namespace vboard {

namespace {

std::map<std::string, PeripheralFactory, std::less<>> &model_registry() {
  // Created on first use, so registrations made during static initialisation work in whatever
  // order the source files are initialised.
  static std::map<std::string, PeripheralFactory, std::less<>> registry;
  return registry;
}

std::map<std::string, BoardPartFactory, std::less<>> &part_registry() {
  static std::map<std::string, BoardPartFactory, std::less<>> registry;
  return registry;
}

}  // namespace

void DmaRequest::set(bool level) {
  // Listeners hear changes only, not repeated levels.
  if (level == level_) {
    return;
  }
  level_ = level;
  for (auto &listener : listeners_) {
    listener(level);
  }
}

void DmaRequest::acknowledge() {
  for (auto &listener : ack_listeners_) {
    listener();
  }
}

PeripheralModelRegistration::PeripheralModelRegistration(std::string_view family, PeripheralFactory factory) {
  // emplace keeps an existing entry: a second factory for the same family is ignored.
  model_registry().emplace(std::string(family), std::move(factory));
}

BoardPartRegistration::BoardPartRegistration(std::string_view name, BoardPartFactory factory) {
  part_registry().emplace(std::string(name), std::move(factory));
}

const PeripheralFactory *peripheral_model(std::string_view family) {
  const auto &registry = model_registry();
  const auto it = registry.find(family);
  return it == registry.end() ? nullptr : &it->second;
}

// Copies, sorted by name.
std::vector<std::pair<std::string, BoardPartFactory>> board_parts() {
  const auto &registry = part_registry();
  return {registry.begin(), registry.end()};
}

DmaRequest &Wiring::dma_request(const PeripheralDef &peripheral, DmaRole role) {
  for (DmaRequest &r : requests_) {
    // Compares addresses, so the caller must pass the very definition the request was made with,
    // not a copy.
    if (&r.peripheral() == &peripheral && r.route().role == role) {
      return r;
    }
  }
  throw std::logic_error("installation: the chip table routes no DMA request of " + std::string(peripheral.name) +
                         " in that role");
}

// Several requests may share a channel; with none, the list is empty.
std::vector<DmaRequest *> Wiring::dma_requests_to(unsigned controller, unsigned channel) {
  std::vector<DmaRequest *> out;
  for (DmaRequest &r : requests_) {
    if (r.route().controller == controller && r.route().channel == channel) {
      out.push_back(&r);
    }
  }
  return out;
}

}  // namespace vboard
