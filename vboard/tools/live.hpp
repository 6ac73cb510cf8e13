// A live run: the board held to wall time, its serial ports and its RTT
// channel on host endpoints, a GDB server, until the end of --for, a stop
// signal (SIGINT, SIGTERM), GDB's kill, or a fault with no debugger to take
// it.
//
// Every turn of the loop polls the endpoints (never blocking), then either
// waits (the debugger has the core halted: virtual time stands still; or
// the board is ahead of wall time) or runs one slice of virtual time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "debug/gdb_server.hpp"
#include "debug/machine_target.hpp"
#include "hostio/byte_stream.hpp"
#include "hostio/pacer.hpp"
#include "hostio/tcp_endpoint.hpp"
#include "options.hpp"
#include "vboard/board.hpp"

namespace vboard {

class LiveRun {
 public:
  // Opens every endpoint the options ask for and says on stderr where each
  // one is. Throws std::system_error when one cannot be had (a TCP port in
  // use, no pseudo-terminals).
  LiveRun(const RunOptions &options, Board &board);
  ~LiveRun();
  LiveRun(const LiveRun &) = delete;
  LiveRun &operator=(const LiveRun &) = delete;

  void run();
  // After the probe's last read: hands what is still queued to the clients.
  void flush();

  // What RTT channel 0 holds for a client that has not come yet; the bytes
  // past it are dropped, as a channel nobody reads drops them.
  static constexpr size_t kRttBacklog = 64 * 1024;

 private:
  struct Serial {
    unsigned port;
    std::unique_ptr<hostio::ByteStream> end;
    hostio::TcpEndpoint *tcp = nullptr;  // `end`, when it is a TCP port
    Picos line_free = 0;                 // the adapter's line is booked until then
  };

  void poll_endpoints();
  void rtt_output(std::string_view bytes);
  std::vector<hostio::ByteStream *> streams();

  const RunOptions &options_;
  Board &board_;
  debug::MachineTarget target_;
  std::unique_ptr<debug::GdbServer> gdb_;
  std::vector<Serial> serials_;
  std::unique_ptr<hostio::TcpEndpoint> rtt_;
  std::uint64_t rtt_peer_ = 0;
  std::string rtt_backlog_;
  hostio::SteadyWallClock clock_;
  hostio::RealTimePacer pacer_;
  // The listeners given to the board check it: the board outlives this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vboard
