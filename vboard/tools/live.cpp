#include "live.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "hostio/pty_endpoint.hpp"
#include "hostio/stop_signals.hpp"
#include "hostio/tcp_endpoint.hpp"
#include "vboard/models/usart.hpp"

namespace vboard {

namespace {

// One turn of the loop runs this much virtual time: the latency of Ctrl-C,
// of GDB's interrupt and of typed input.
constexpr Picos kSlice = kPicosPerSecond / 1000;
// How far ahead a serial adapter may have its line booked; what a terminal
// types beyond that waits in the host's buffers until the line catches up.
constexpr Picos kSerialAhead = 10 * kSlice;
// Typed RTT input the probe has not written into down channel 0 yet; more
// waits in the host's buffers.
constexpr size_t kRttInputWaiting = 1024;

void say(const std::string &what) {
  std::fprintf(stderr, "vboard: %s\n", what.c_str());
  std::fflush(stderr);
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

}  // namespace

LiveRun::LiveRun(const RunOptions &options, Board &board)
    : options_(options), board_(board), target_(board.machine()), pacer_(clock_) {
  Machine &machine = board.machine();
  for (const unsigned port : options.uart_pty) {
    serials_.push_back(Serial{port, std::make_unique<hostio::PtyEndpoint>(), nullptr});
  }
  for (const UartTcp &t : options.uart_tcp) {
    auto end = std::make_unique<hostio::TcpEndpoint>(t.tcp_port);
    hostio::TcpEndpoint *tcp = end.get();
    serials_.push_back(Serial{t.port, std::move(end), tcp});
  }
  for (Serial &s : serials_) {
    // What the port puts on its TX wire goes to the terminal as each byte
    // ends; with nobody there it is lost, as on an unplugged line.
    usart(machine, s.port).on_sent([alive = std::weak_ptr<bool>(alive_), end = s.end.get()](const SerialByte &b) {
      if (!alive.expired()) {
        end->write(std::span(&b.value, 1));
      }
    });
    say("serial port " + std::to_string(s.port) + " on " + s.end->address());
  }
  if (options.rtt_port) {
    rtt_ = std::make_unique<hostio::TcpEndpoint>(*options.rtt_port);
    board.on_rtt_output([alive = std::weak_ptr<bool>(alive_), this](std::string_view bytes) {
      if (!alive.expired()) {
        rtt_output(bytes);
      }
    });
    say("RTT channel 0 on " + rtt_->address());
  }
  if (options.gdb_port) {
    gdb_ = std::make_unique<debug::GdbServer>(target_, *options.gdb_port,
                                              debug::GdbServerOptions{.wait_for_client = options.gdb_wait});
    say("GDB server on " + gdb_->address() + (options.gdb_wait ? ", the core waits at the reset vector" : ""));
  }
  if (!options.until_stopped) {
    target_.set_end(board.now() + options.duration);
  }
}

LiveRun::~LiveRun() { alive_.reset(); }

std::vector<hostio::ByteStream *> LiveRun::streams() {
  std::vector<hostio::ByteStream *> all;
  if (gdb_) {
    all.push_back(&gdb_->transport());
  }
  for (Serial &s : serials_) {
    all.push_back(s.end.get());
  }
  if (rtt_) {
    all.push_back(rtt_.get());
  }
  return all;
}

// A probe's RTT server hands a client what the channel held before it came:
// here what was read while nobody listened, up to kRttBacklog.
void LiveRun::rtt_output(std::string_view bytes) {
  if (rtt_->connected() && rtt_->peer_id() == rtt_peer_) {
    rtt_->write_text(bytes);
    return;
  }
  const size_t room = kRttBacklog - std::min(kRttBacklog, rtt_backlog_.size());
  rtt_backlog_.append(bytes.substr(0, room));
}

void LiveRun::poll_endpoints() {
  Machine &machine = board_.machine();
  if (gdb_) {
    gdb_->poll();
  }
  const Picos now = machine.now();
  for (Serial &s : serials_) {
    s.end->poll();
    Usart &port = usart(machine, s.port);
    s.line_free = std::max(s.line_free, now);
    if (s.line_free - now >= kSerialAhead) {
      continue;
    }
    const Picos frame = 10 * kPicosPerSecond / port.peer_baud();
    uint8_t typed[256];
    const size_t wanted = std::min<Picos>(sizeof typed, (kSerialAhead - (s.line_free - now)) / frame + 1);
    const size_t n = s.end->read(std::span(typed, wanted));
    if (n > 0) {
      // The adapter sends them back to back from now, as the line allows.
      port.peer_send(now, as_text(std::span(typed, n)));
      s.line_free += n * frame;
    }
  }
  if (rtt_) {
    rtt_->poll();
    if (rtt_->connected() && rtt_->peer_id() != rtt_peer_) {
      rtt_peer_ = rtt_->peer_id();
      rtt_->write_text(rtt_backlog_);
      rtt_backlog_.clear();
    }
    const size_t waiting = board_.rtt_input_pending();
    if (waiting < kRttInputWaiting) {
      uint8_t typed[kRttInputWaiting];
      const size_t n = rtt_->read(std::span(typed, kRttInputWaiting - waiting));
      if (n > 0) {
        board_.rtt_input(as_text(std::span(typed, n)));
      }
    }
  }
}

void LiveRun::run() {
  Machine &machine = board_.machine();
  bool restart_pacing = true;
  while (hostio::StopSignals::raised() == 0 && !board_.stop_asked()) {
    poll_endpoints();
    if (gdb_) {
      target_.set_debugger_attached(gdb_->attached());
    }
    const debug::RunRequest request = gdb_ ? gdb_->run_request() : debug::RunRequest::run;
    if (request == debug::RunRequest::end) {
      break;
    }
    if (request == debug::RunRequest::halt) {
      // Time stands still; wall time goes on without it.
      gdb_->wait(std::chrono::milliseconds(100));
      restart_pacing = true;
      continue;
    }
    if (options_.realtime) {
      const hostio::Nanos virtual_now(machine.now() / 1000);
      if (restart_pacing) {
        pacer_.restart(virtual_now);
        restart_pacing = false;
      }
      if (const hostio::Nanos ahead = pacer_.ahead(virtual_now); ahead > hostio::Nanos{0}) {
        const auto all = streams();
        hostio::wait_readable(all, std::chrono::ceil<std::chrono::milliseconds>(ahead));
        continue;
      }
    }
    const auto stop = target_.run_slice(kSlice);
    if (!stop || (gdb_ && gdb_->report_stop(*stop))) {
      continue;
    }
    if (stop->kind == debug::StopReason::Kind::exited || stop->kind == debug::StopReason::Kind::signal) {
      break;  // the end, or a fault nobody debugs: finish() tells which
    }
  }
  if (gdb_ && gdb_->attached()) {
    // The debugger learns that the run is over, with the exit status.
    const auto &fault = machine.fault();
    gdb_->report_stop(debug::StopReason::exited(!fault ? 0 : fault->silicon_rule ? 4 : 3));
  }
}

void LiveRun::flush() {
  // The probe's last read is queued for the clients: give the host a moment
  // to take it.
  for (int turn = 0; turn < 20; ++turn) {
    poll_endpoints();
    bool queued = rtt_ && rtt_->queued() > 0;
    for (const Serial &s : serials_) {
      queued = queued || (s.tcp != nullptr && s.tcp->queued() > 0);
    }
    if (!queued) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vboard
