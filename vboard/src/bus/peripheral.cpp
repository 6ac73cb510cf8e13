/*
 * Lets a peripheral model raise reports through the bus its slot belongs to, turning register
 * offsets into full addresses. Debug accesses and models without a slot report nothing.
 */
#include "vboard/peripheral.hpp"

namespace vboard {

uint32_t Peripheral::unmodelled_read(uint32_t offset, Access access) {
  if (access != Access::debug && slot_ != nullptr) {
    slot_->bus->report(BusReport::Kind::unmodelled, *slot_, slot_->def->base + offset, false);
  }
  return 0;
}

void Peripheral::unmodelled_write(uint32_t offset, Access access) {
  if (access != Access::debug && slot_ != nullptr) {
    slot_->bus->report(BusReport::Kind::unmodelled, *slot_, slot_->def->base + offset, true);
  }
}

void Peripheral::reserved_write(uint32_t offset, Access access) {
  if (access != Access::debug && slot_ != nullptr) {
    slot_->bus->report(BusReport::Kind::reserved_bits, *slot_, slot_->def->base + offset, true);
  }
}

// A model without a slot counts as clocked.
bool Peripheral::clocked() const { return slot_ == nullptr || slot_->bus->clocked(*slot_); }

}  // namespace vboard
