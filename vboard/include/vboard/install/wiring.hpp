// What a model file needs to join the board: its registration, and the
// typed handles through which it reaches the other devices.
//
// A peripheral model serves the chip table's rows that name its family:
//
//   VBOARD_PERIPHERAL_MODEL(usart, [](ModelContext &ctx) { return std::make_unique<Usart>(ctx); });
//
// builds one Usart for each row whose model is "usart" and that the part
// has (USART1..3), and attaches it to the row's window. A part of the
// board around the chip (keys, LEDs) registers with VBOARD_BOARD_PART; its
// factory may return null when the board has no such part.
//
// Once every device exists, each one's connect() takes what it needs from
// the Wiring: another device by name and type, or the DMA request lines
// the chip table routes. A handle that does not resolve is an error at
// start-up, never a silently unconnected line.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/chip/stm32f103.hpp"
#include "vboard/core/core.hpp"
#include "vboard/peripheral.hpp"

namespace vboard {

class Machine;

// A peripheral's request to a DMA channel, a level: asserted while the
// peripheral wants a transfer. The channel that serves it acknowledges
// each transfer (RM0008 13.3.1); a peripheral whose request is not taken
// away by the transfer's own access (a USART's DR read clears RXNE) drops
// it on the acknowledge.
class DmaRequest {
 public:
  DmaRequest(const PeripheralDef &peripheral, DmaRoute route) : peripheral_(&peripheral), route_(route) {}
  bool level() const { return level_; }
  void set(bool level);
  void on_change(std::function<void(bool)> listener) { listeners_.push_back(std::move(listener)); }
  // A DMA model listens: the request is served (DMA2 is not modelled).
  bool served() const { return !listeners_.empty(); }
  void acknowledge();
  void on_acknowledge(std::function<void()> listener) { ack_listeners_.push_back(std::move(listener)); }
  const PeripheralDef &peripheral() const { return *peripheral_; }
  const DmaRoute &route() const { return route_; }

 private:
  const PeripheralDef *peripheral_;
  DmaRoute route_;
  bool level_ = false;
  std::vector<std::function<void(bool)>> listeners_;
  std::vector<std::function<void()>> ack_listeners_;
};

// What a factory gets: the machine and the chip table's row it serves.
struct ModelContext {
  Machine &machine;
  const PeripheralDef &def;
  Core &core;
  // The row's interrupt line `i` (in the row's order).
  IrqSource irq(size_t i = 0) const { return IrqSource(core, def.irq(i)); }
};

class Wiring {
 public:
  Wiring(Machine &machine, std::vector<std::unique_ptr<Device>> &devices, std::deque<DmaRequest> &requests)
      : machine_(machine), devices_(devices), requests_(requests) {}

  // The device of that name and type; throws std::logic_error when absent.
  template <class T>
  T &device(std::string_view name) {
    if (T *d = find<T>(name)) {
      return *d;
    }
    throw std::logic_error("installation: no " + std::string(name) + " of the expected kind on this board");
  }
  template <class T>
  T *find(std::string_view name) {
    for (auto &d : devices_) {
      if (d->name() == name) {
        return dynamic_cast<T *>(d.get());
      }
    }
    return nullptr;
  }
  // The request line the chip table routes for `peripheral` in `role`;
  // throws std::logic_error when the table has none.
  DmaRequest &dma_request(const PeripheralDef &peripheral, DmaRole role);
  // Every request line routed to a DMA channel.
  std::vector<DmaRequest *> dma_requests_to(unsigned controller, unsigned channel);
  Machine &machine() { return machine_; }

 private:
  Machine &machine_;
  std::vector<std::unique_ptr<Device>> &devices_;
  std::deque<DmaRequest> &requests_;
};

using PeripheralFactory = std::function<std::unique_ptr<Peripheral>(ModelContext &)>;
using BoardPartFactory = std::function<std::unique_ptr<Device>(Machine &, const BoardInfo &)>;

struct PeripheralModelRegistration {
  PeripheralModelRegistration(std::string_view family, PeripheralFactory factory);
};
struct BoardPartRegistration {
  BoardPartRegistration(std::string_view name, BoardPartFactory factory);
};

// The factory for a model family, if one registered.
const PeripheralFactory *peripheral_model(std::string_view family);
// Every board part's factory, by name.
std::vector<std::pair<std::string, BoardPartFactory>> board_parts();

#define VBOARD_PERIPHERAL_MODEL(family, ...) \
  static const ::vboard::PeripheralModelRegistration vboard_model_##family(#family, __VA_ARGS__)
#define VBOARD_BOARD_PART(name, ...) \
  static const ::vboard::BoardPartRegistration vboard_part_##name(#name, __VA_ARGS__)

}  // namespace vboard
