#include "run_outputs.hpp"

#include <cerrno>
#include <cstring>

#include "vboard/models/board_io.hpp"
#include "vboard/models/bxcan.hpp"
#include "vboard/models/gpio.hpp"
#include "vboard/models/usart.hpp"
#include "vboard/observe/candump_log.hpp"
#include "vboard/observe/jsonl.hpp"
#include "vboard/observe/vcd.hpp"
#include "vboard/observe/wire_signals.hpp"

namespace vboard {

namespace {

// Serial bytes and CAN frames are reported once they have ended, so the VCD
// is written this far behind the run: longer than the slowest byte (ten bits
// at the lowest rate a port can be set to from the 8 MHz clock, 82 ms) and
// any frame on the bus.
constexpr Picos kVcdLag = kPicosPerSecond;

}  // namespace

RunOutputs::RunOutputs(const RunOptions &options, Board &board) : options_(options), board_(board) {
  // The patterns were checked when the options were parsed.
  for (const std::string &p : options_.expect) {
    expectations_.expect(p);
  }
  for (const std::string &p : options_.fail_on) {
    expectations_.fail_on(p);
  }
  for (const std::string &p : options_.until) {
    expectations_.until(p);
  }
  if (options_.allow_assert) {
    expectations_.allow_assert();
  }
}

RunOutputs::~RunOutputs() = default;

std::string RunOutputs::attach() {
  board_.machine().timeline().listen([this](const Observation &o) { observed(o); });
  if (std::string error = attach_vcd(); !error.empty()) {
    return error;
  }
  if (std::string error = attach_candump(); !error.empty()) {
    return error;
  }
  if (options_.show_inputs) {
    for (const KeyPress &p : options_.presses) {
      const std::string key = "key" + std::to_string(p.key);
      show_input(p.at, key, "pressed");
      show_input(p.at + p.hold, key, "released");
    }
    for (const UartInjection &u : options_.uart) {
      show_input(u.at, "uart" + std::to_string(u.port) + "-in", c_quote(u.bytes), u.bytes);
    }
    for (const ConsoleInput &c : options_.rtt_in) {
      show_input(c.at, "rtt-in", c_quote(c.text), c.text);
    }
  }
  return {};
}

void RunOutputs::show_input(Picos at, std::string channel, std::string payload, std::string data) {
  board_.machine().schedule_at_time(at, [this, channel = std::move(channel), payload = std::move(payload),
                                         data = std::move(data)]() mutable {
    showing_input_ = true;
    board_.machine().observe(std::move(channel), std::move(payload), std::move(data));
    showing_input_ = false;
  });
}

void RunOutputs::observed(const Observation &o) {
  // A fail-on or until line is the timeline's last: what the board did in
  // the same instant after it, or what the probe reads at the end, is not
  // printed.
  if (expectations_.stopped()) {
    return;
  }
  print(options_.format == OutputFormat::jsonl ? to_json_line(o) : Timeline::format(o));
  if (!showing_input_ && expectations_.feed(o)) {
    board_.stop();
  }
}

void RunOutputs::print(const std::string &line) {
  if (reader_gone_ || !stdout_error_.empty()) {
    return;
  }
  // One line at a time, so that a reader sees each observation as it is made.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fputc('\n', stdout) != EOF &&
      std::fflush(stdout) == 0) {
    return;
  }
  if (errno == EPIPE) {
    reader_gone_ = true;
  } else {
    stdout_error_ = std::strerror(errno != 0 ? errno : EIO);
  }
  board_.stop();
}

// ---------------------------------------------------------------- VCD

std::string RunOutputs::attach_vcd() {
  if (options_.vcd.empty()) {
    return {};
  }
  vcd_file_.open(options_.vcd, std::ios::binary | std::ios::trunc);
  if (!vcd_file_) {
    return "--vcd: cannot write '" + options_.vcd + "': " + std::strerror(errno);
  }
  vcd_ = std::make_unique<VcdWriter>(vcd_file_);
  Machine &machine = board_.machine();
  const std::string scope = board_.info().name;

  // LEDs and keys: their pins as a scope sees them (an LED is lit while
  // its pin is low; a key pulls its pin low while held).
  for (const bool led : {true, false}) {
    for (unsigned n = 1; n <= 2; ++n) {
      const PinId pin = led ? led_pin(machine, n) : key_pin(machine, n);
      GpioPort &port = gpio_port(machine, pin.port);
      const size_t wire = vcd_->add_wire(scope, (led ? "led" : "key") + std::to_string(n), port.level(pin.pin));
      port.on_level_change(pin.pin, [this, wire](PinLevel level) {
        vcd_->change(wire, board_.now(), level);
        vcd_flush();
      });
    }
  }

  // Serial lines idle high: the adapter holds RX there, the port's TX output
  // once set up. Bytes are drawn whole from the models' reports: the board's
  // at the rate its port runs at, the peer's at the adapter's.
  for (unsigned n = 1; n <= 3; ++n) {
    Usart *port = nullptr;
    try {
      port = &usart(machine, n);
    } catch (const std::out_of_range &) {
      continue;
    }
    const std::string name = "uart" + std::to_string(n);
    const size_t tx = vcd_->add_wire(scope, name + "_tx", PinLevel::high);
    const size_t rx = vcd_->add_wire(scope, name + "_rx", PinLevel::high);
    port->on_sent([this, port, tx](const SerialByte &byte) {
      for (const WireEdge &e : serial_edges(byte, port->baud())) {
        vcd_change(tx, e.time, e.high);
      }
      vcd_flush();
    });
    port->on_peer_byte([this, port, rx](const SerialByte &byte) {
      for (const WireEdge &e : serial_edges(byte, port->peer_baud())) {
        vcd_change(rx, e.time, e.high);
      }
      vcd_flush();
    });
  }

  // The CAN pins, recessive (high) while the bus is idle.
  BxCan *can = machine.find_model<BxCan>();
  if (CanBus *bus = can != nullptr ? can->bus() : nullptr) {
    const size_t tx = vcd_->add_wire(scope, "can_tx", PinLevel::high);
    const size_t rx = vcd_->add_wire(scope, "can_rx", PinLevel::high);
    bus->on_traffic([this, tx, rx](const CanBus::Traffic &traffic) {
      const CanWireEdges edges = can_wire_edges(traffic);
      for (const WireEdge &e : edges.tx) {
        vcd_change(tx, e.time, e.high);
      }
      for (const WireEdge &e : edges.rx) {
        vcd_change(rx, e.time, e.high);
      }
      vcd_flush();
    });
  }
  vcd_->flush_until(0);
  return {};
}

void RunOutputs::vcd_change(size_t wire, Picos time, bool high) {
  vcd_->change(wire, time, high ? PinLevel::high : PinLevel::low);
}

void RunOutputs::vcd_flush() {
  if (board_.now() > kVcdLag) {
    vcd_->flush_until(board_.now() - kVcdLag);
  }
}

// ---------------------------------------------------------------- candump log

std::string RunOutputs::attach_candump() {
  if (options_.candump.empty()) {
    return {};
  }
  BxCan *can = board_.machine().find_model<BxCan>();
  CanBus *bus = can != nullptr ? can->bus() : nullptr;
  if (bus == nullptr) {
    return "--candump: the " + board_.info().name + " board has no CAN transceiver";
  }
  candump_file_.open(options_.candump, std::ios::binary | std::ios::trunc);
  if (!candump_file_) {
    return "--candump: cannot write '" + options_.candump + "': " + std::strerror(errno);
  }
  // A listening controller delivers only frames that ended without error;
  // failed attempts are on the timeline.
  bus->on_traffic([this](const CanBus::Traffic &traffic) {
    if (traffic.error == CanError::none) {
      candump_file_ << candump_log_line(traffic.end, traffic.frame) << '\n';
    }
  });
  return {};
}

// ---------------------------------------------------------------- the end

int RunOutputs::finish() {
  int status = 0;
  if (vcd_) {
    vcd_->finish(board_.now());
    if (vcd_->refused() > 0) {
      reasons_.push_back("note: " + std::to_string(vcd_->refused()) + " changes came too late for the VCD file");
    }
    vcd_file_.flush();
    if (!vcd_file_) {
      reasons_.push_back("cannot write the VCD file '" + options_.vcd + "'");
      status = 2;
    }
  }
  if (candump_file_.is_open()) {
    candump_file_.flush();
    if (!candump_file_) {
      reasons_.push_back("cannot write the CAN log '" + options_.candump + "'");
      status = 2;
    }
  }
  if (!stdout_error_.empty()) {
    reasons_.push_back("cannot write the timeline: " + stdout_error_);
    status = 2;
  }
  const Expectations::Verdict verdict = expectations_.verdict();
  if (!verdict.ok) {
    reasons_.push_back(verdict.reason);
    status = 5;
  } else if (!options_.until.empty() && !expectations_.stopped()) {
    reasons_.push_back("note: no line matched --until");
  }
  return status;
}

}  // namespace vboard
