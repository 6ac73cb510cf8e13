// A GDB remote-protocol server for one debugger at a time, polled by the run
// loop between slices of virtual time (no threads).
//
// The run loop's side, per turn:
//   server.poll();                          // never blocks
//   switch (server.run_request()) {
//     case RunRequest::halt: server.wait(timeout); break;  // time stands still
//     case RunRequest::run:  run one slice; on a stop: server.report_stop(why);
//                            if it returns false, no debugger took the stop:
//                            handle it as without one (fault: exit 3 ...)
//     case RunRequest::end:  GDB killed the run, or saw it exit: end it
//   }
// The server calls into the DebugTarget only from poll(), wait() and
// report_stop(), so always between slices.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "debug/debug_target.hpp"
#include "debug/gdb_packets.hpp"
#include "hostio/byte_stream.hpp"

namespace vboard::debug {

struct GdbServerOptions {
  // The target stays halted (at the reset vector) until a debugger
  // attaches; without it the target runs and is halted when one does.
  bool wait_for_client = false;
  // Largest packet GDB may send us, advertised in qSupported.
  std::size_t packet_size = 0x4000;
};

enum class RunRequest : std::uint8_t {
  halt,  // keep the machine where it is (virtual time stands still)
  run,   // advance the machine, report the next stop
  end,   // the debugger killed the run, or the run exited under it
};

// The documents GDB reads with qXfer.
std::string target_description_xml();
// Regions sorted by address; empty ones and ones overlapping an earlier one
// are left out, as GDB refuses a map with overlaps.
std::string memory_map_xml(std::vector<MemoryRegion> regions);

class GdbServer {
 public:
  GdbServer(DebugTarget &target, std::unique_ptr<hostio::ByteStream> transport, GdbServerOptions options = {});
  // Serves on 127.0.0.1:port (0: any free port). Throws std::system_error
  // when the port cannot be had.
  GdbServer(DebugTarget &target, std::uint16_t port, GdbServerOptions options = {});
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  // Takes a debugger that connects, answers its packets, notices when it
  // leaves. Returns quickly.
  void poll();
  // Blocks until the debugger (or a new one) has something, a signal
  // arrives, or the timeout passes; then poll()s. For the halted state.
  void wait(std::chrono::milliseconds timeout);

  RunRequest run_request() const;
  // The run loop reports why the machine stopped. True when a debugger has
  // the stop: the target stays halted for it. False without a debugger.
  // An exit ends the debugging either way (run_request() says end).
  bool report_stop(const StopReason &reason);

  // A debugger is connected: BKPT then stops for it instead of faulting.
  bool attached() const { return session_; }
  // Where the debugger connects ("127.0.0.1:3333").
  std::string address() const { return transport_->address(); }
  hostio::ByteStream &transport() { return *transport_; }

 private:
  enum class State : std::uint8_t {
    detached_halted,   // no debugger yet, told to wait for one
    detached_running,  // no debugger: the board runs
    halted,            // the debugger has the halted target
    running,           // the debugger waits for a stop reply
    free_running,      // running after `monitor reset run`; the debugger waits for nothing
    halting,           // request_halt() sent, the stop not reported yet
    ended,             // killed by the debugger, or exited
  };
  using Watch = std::tuple<std::uint32_t, std::uint32_t, WatchKind>;

  void begin_session();
  void end_session();
  void read_input();
  void process_queue();
  void send(std::string_view payload);
  void console(std::string_view text);
  std::string stop_reply(const StopReason &reason);
  void halt_for(bool reply);

  void handle(const std::string &packet);
  void handle_query(std::string_view packet);
  void handle_v(std::string_view packet);
  void handle_xfer(std::string_view args);
  void handle_monitor(std::string_view hex);
  void read_registers();
  void write_registers(std::string_view hex);
  void read_register(std::string_view args);
  void write_register(std::string_view args);
  void read_memory(std::string_view args);
  void write_memory(std::string_view args, bool binary);
  void point(std::string_view args, bool insert);
  void resume(std::string_view address);
  void step(std::string_view address);
  void flash_erase(std::string_view args);
  void flash_write(std::string_view args);
  void detach();
  void kill();
  void end_session_for_good();
  void clear_points();

  DebugTarget &target_;
  std::unique_ptr<hostio::ByteStream> transport_;
  GdbServerOptions options_;
  rsp::PacketReader reader_;
  std::vector<rsp::PacketReader::Event> events_;
  std::deque<rsp::PacketReader::Event> queue_;
  State state_;
  bool halt_reply_ = false;  // halting: the debugger waits for the stop reply
  bool session_ = false;
  std::uint64_t peer_id_ = 0;
  bool no_ack_ = false;
  bool gdb_swbreak_ = false;
  bool gdb_hwbreak_ = false;
  std::string last_sent_;
  std::string last_stop_;
  std::map<std::uint32_t, std::uint8_t> breakpoints_;  // bit 0: Z0, bit 1: Z1
  std::set<Watch> watchpoints_;
};

}  // namespace vboard::debug
