// Host endpoints of live runs: the pseudo-terminal and the TCP port as a
// terminal program and a client use them, the pacer on a fake clock, and
// the stop-signal latch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include "hostio/pacer.hpp"
#include "hostio/pty_endpoint.hpp"
#include "hostio/stop_signals.hpp"
#include "hostio/tcp_endpoint.hpp"

namespace bench_test {
namespace {

using namespace vboard::hostio;
using namespace std::chrono_literals;

// Reads from `stream` until `expected` bytes came or a second passed.
std::string read_stream(ByteStream &stream, std::size_t expected) {
  std::string got;
  // A steady clock keeps the one-second limit right even if the system time is set while the test
  // runs.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (got.size() < expected && std::chrono::steady_clock::now() < until) {
    stream.poll();
    std::uint8_t buf[256];
    const std::size_t n = stream.read(buf);
    got.append(reinterpret_cast<const char *>(buf), n);
    // Waits only when nothing was there to read. The 10 ms limit brings the loop back to its
    // deadline check even if no input comes.
    if (n == 0) {
      ByteStream *streams[] = {&stream};
      wait_readable(streams, 10ms);
    }
  }
  return got;
}

// Reads from a plain descriptor until `expected` bytes came or `patience` passed.
std::string read_fd(int fd, std::size_t expected, std::chrono::milliseconds patience = 1000ms) {
  // May return fewer bytes than expected, or up to a buffer more, so callers compare the whole
  // text and not just its length.
  std::string got;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (got.size() < expected && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // 0 is the end of the stream and a negative value an error. Both stop the loop at once, and
      // what came before is still returned.
      if (n <= 0) {
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  return got;
}

// True only for an orderly close, where recv() gives 0. Waiting data or an error gives false, as
// does a second without any event. One byte of waiting data is consumed, so call it when nothing
// more is expected.
bool fd_closed_by_peer(int fd) {
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char c;
      return ::recv(fd, &c, 1, 0) == 0;
    }
  }
  return false;
}

// The kernel completes the connection from the listening socket's backlog, so this returns before
// the endpoint has accepted anything. That lets one thread connect first and call poll()
// afterwards. The caller closes the descriptor; -1 means the connection failed and nothing is left
// open.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PtyEndpoint, RawBytesBothWaysWithATerminalOpen) {
  PtyEndpoint pty;
  EXPECT_THAT(pty.address(), ::testing::StartsWith("/dev/pts/"));
  EXPECT_FALSE(pty.connected());
  EXPECT_EQ(pty.peer_id(), 0u);
  EXPECT_EQ(pty.write_text("nobody hears this"), 0u);
  EXPECT_EQ(pty.wait_fd(), -1);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int terminal = ::open(pty.address().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  pty.poll();
  EXPECT_TRUE(pty.connected());
  EXPECT_EQ(pty.peer_id(), 1u);

  // Raw: no CR/LF translation, no echo, every byte value passes.
  const std::string to_terminal("hello\n\r\x00\x03\xff", 10);
  EXPECT_EQ(pty.write_text(to_terminal), to_terminal.size());
  EXPECT_EQ(read_fd(terminal, to_terminal.size()), to_terminal);
  // A terminal in its usual line mode would turn \r into \n, take 0x04 as end of input and 0x7f as
  // erase. The explicit length of 8 keeps the bytes from the NUL onwards.
  const std::string from_terminal("ab\r\n\x00\x04\x7f\xfe", 8);
  ASSERT_EQ(::write(terminal, from_terminal.data(), from_terminal.size()), 8);
  EXPECT_EQ(read_stream(pty, from_terminal.size()), from_terminal);
  // Silence is the pass here, so the full patience is always spent; hence 50 ms instead of the
  // default second.
  EXPECT_EQ(read_fd(terminal, 1, 50ms), "") << "nothing echoed";

  ::close(terminal);
  pty.poll();
  EXPECT_FALSE(pty.connected());
  EXPECT_EQ(pty.write_text("lost"), 0u);
  std::uint8_t buf[8];
  EXPECT_EQ(pty.read(buf), 0u);

  // The next terminal program gets a fresh line.
  const int again = ::open(pty.address().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  pty.poll();
  EXPECT_TRUE(pty.connected());
  // The address stays the same for the next terminal, so the higher number is what tells the two
  // sessions apart.
  EXPECT_EQ(pty.peer_id(), 2u);
  EXPECT_EQ(pty.write_text("again"), 5u);
  EXPECT_EQ(read_fd(again, 5), "again");
  ::close(again);
}

TEST(TcpEndpoint, ServesOneClientAtATimeAndTakesTheNext) {
  // Port 0 lets the system pick a free port, so the test cannot collide with a port already in
  // use.
  TcpEndpoint tcp(0);
  ASSERT_NE(tcp.port(), 0);
  EXPECT_EQ(tcp.address(), "127.0.0.1:" + std::to_string(tcp.port()));
  EXPECT_FALSE(tcp.connected());
  EXPECT_EQ(tcp.write_text("nobody"), 0u);

  const int first = connect_to(tcp.port());
  ASSERT_GE(first, 0);
  tcp.poll();
  EXPECT_TRUE(tcp.connected());
  EXPECT_EQ(tcp.peer_id(), 1u);
  EXPECT_EQ(tcp.write_text("to client"), 9u);
  EXPECT_EQ(read_fd(first, 9), "to client");
  ASSERT_EQ(::send(first, "from client", 11, 0), 11);
  EXPECT_EQ(read_stream(tcp, 11), "from client");

  // This connect succeeds although the endpoint is busy, because the kernel accepts on its behalf.
  // Being turned away shows only after poll(), as an end of stream.
  const int second = connect_to(tcp.port());
  ASSERT_GE(second, 0);
  tcp.poll();
  EXPECT_TRUE(fd_closed_by_peer(second)) << "turned away while the first is there";
  ::close(second);
  EXPECT_EQ(tcp.peer_id(), 1u);

  // Input sent just before leaving is still delivered.
  ASSERT_EQ(::send(first, "bye", 3, 0), 3);
  ::close(first);
  // The data and the close are both pending by now. read_stream() stops at the third byte, and the
  // poll() after it gives the endpoint a chance to notice the close.
  EXPECT_EQ(read_stream(tcp, 3), "bye");
  tcp.poll();
  EXPECT_FALSE(tcp.connected());
  EXPECT_EQ(tcp.write_text("gone"), 0u);

  const int third = connect_to(tcp.port());
  ASSERT_GE(third, 0);
  tcp.poll();
  EXPECT_TRUE(tcp.connected());
  // The second client was turned away without using up a number, so the third one is peer 2.
  EXPECT_EQ(tcp.peer_id(), 2u);
  EXPECT_EQ(tcp.write_text("hi"), 2u);
  EXPECT_EQ(read_fd(third, 2), "hi");

  tcp.disconnect();
  EXPECT_FALSE(tcp.connected());
  EXPECT_TRUE(fd_closed_by_peer(third));
  ::close(third);
}

TEST(TcpEndpoint, WritingToAClientThatLeftDoesNotKillTheProcess) {
  TcpEndpoint tcp(0);
  const int client = connect_to(tcp.port());
  tcp.poll();
  ASSERT_TRUE(tcp.connected());
  ::close(client);
  // Without MSG_NOSIGNAL the second write would raise SIGPIPE.
  const std::string block(64 * 1024, 'x');
  // The kernel can accept a write before it learns that the peer is gone, so one write proves
  // nothing. The loop goes on until the endpoint drops the client, for at most 50 blocks.
  for (int i = 0; i < 50 && tcp.connected(); ++i) {
    tcp.write_text(block);
    tcp.poll();
  }
  EXPECT_FALSE(tcp.connected());
}

TEST(TcpEndpoint, QueuesWhatTheKernelCannotTakeUpToALimit) {
  TcpEndpoint tcp(0, 4096);
  const int client = connect_to(tcp.port());
  tcp.poll();
  // 64 blocks of 1 MiB are far more than socket buffers normally hold, so the 4096-byte queue has
  // to fill and write_text() has to take less than it is offered.
  const std::string block(1 << 20, 'y');
  std::size_t taken = 0;
  for (int i = 0; i < 64; ++i) {
    taken += tcp.write_text(block);
  }
  EXPECT_LT(taken, 64u * block.size()) << "a client that does not read fills the queue";
  EXPECT_LE(tcp.queued(), 4096u);
  ::close(client);
}

TEST(TcpEndpoint, PortInUseIsAnError) {
  TcpEndpoint first(0);
  EXPECT_THROW(TcpEndpoint second(first.port()), std::system_error);
}

TEST(WaitReadable, WakesOnInputAndTimesOutOtherwise) {
  TcpEndpoint tcp(0);
  ByteStream *streams[] = {&tcp};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_readable(streams, 20ms));
  // 15 ms instead of 20 leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  const int client = connect_to(tcp.port());
  EXPECT_TRUE(wait_readable(streams, 1000ms)) << "a new client";
  tcp.poll();
  // poll() has accepted the client, so the listening socket no longer has anything pending and the
  // client has sent nothing yet.
  EXPECT_FALSE(wait_readable(streams, 0ms));
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  EXPECT_TRUE(wait_readable(streams, 1000ms));
  ::close(client);
}

// Sleeping moves the time on by exactly the amount asked and records it, so the pacer tests take
// no real time and can compare exact durations.
class FakeClock : public WallClock {
 public:
  Nanos now() override { return t; }
  void sleep_for(Nanos d) override {
    slept.push_back(d);
    t += d;
  }
  // Starts far from the virtual times used below, so a mix-up of the two clocks would show.
  Nanos t = 1000s;
  std::vector<Nanos> slept;
};

TEST(RealTimePacer, HoldsVirtualTimeToWallTime) {
  FakeClock clock;
  RealTimePacer pacer(clock, 100ms);
  EXPECT_EQ(pacer.pace(5s), 0ns) << "the first call only starts";
  // The board ran 10 ms of virtual time in 2 ms of wall time.
  clock.t += 2ms;
  // 10 ms of virtual time less 2 ms of wall time leaves 8 ms.
  EXPECT_EQ(pacer.ahead(5s + 10ms), 8ms);
  EXPECT_THAT(clock.slept, ::testing::IsEmpty()) << "ahead() only tells";
  EXPECT_EQ(pacer.pace(5s + 10ms), 8ms);
  EXPECT_EQ(clock.t, 1000s + 10ms);
  // Slower than real time: no sleep, and small lags are caught up.
  clock.t += 30ms;
  EXPECT_EQ(pacer.pace(5s + 20ms), 0ns);
  // The original start still counts: wall time is 40 ms after it and virtual time 50 ms, so 10 ms
  // remain. The call before was 20 ms behind, within the 100 ms limit.
  EXPECT_EQ(pacer.pace(5s + 50ms), 10ms);
}

TEST(RealTimePacer, ALongLagIsForgivenNotRaced) {
  FakeClock clock;
  RealTimePacer pacer(clock, 100ms);
  pacer.restart(0s);
  clock.t += 500ms;
  // Wall time is 500 ms on and virtual time 10 ms, a lag of 490 ms. That is over the 100 ms limit,
  // so this point becomes the new start.
  EXPECT_EQ(pacer.pace(10ms), 0ns);
  // From here on real speed again, not 490 ms at full speed.
  EXPECT_EQ(pacer.pace(20ms), 10ms);
}

TEST(RealTimePacer, RestartsAfterAHaltAndAfterTimeWentBack) {
  FakeClock clock;
  RealTimePacer pacer(clock, 100ms);
  pacer.restart(1s);
  clock.t += 50ms;  // halted in the debugger: virtual time stood still
  pacer.restart(1s);
  // Without the second restart the 50 ms halt would count as lag, and this call would return 0.
  EXPECT_EQ(pacer.pace(1s + 5ms), 5ms);
  // A reset took virtual time back to zero.
  EXPECT_EQ(pacer.pace(0s), 0ns);
  // The call with 0s returned no sleep and made that moment the new start, so 3 ms of virtual time
  // is 3 ms ahead.
  EXPECT_EQ(pacer.pace(3ms), 3ms);
}

TEST(StopSignals, LatchTheFirstSignalAndRestoreTheHandlers) {
  struct sigaction before {};
  // A null new action only reads the current one.
  sigaction(SIGINT, nullptr, &before);
  {
    StopSignals latch;
    EXPECT_EQ(StopSignals::raised(), 0);
    // raise() returns after the handler has run in this thread, so the checks need no waiting. The
    // later SIGINT must not replace the latched SIGTERM.
    std::raise(SIGTERM);
    std::raise(SIGINT);
    EXPECT_EQ(StopSignals::raised(), SIGTERM);
    StopSignals::clear();
    EXPECT_EQ(StopSignals::raised(), 0);
    std::raise(SIGINT);
    EXPECT_EQ(StopSignals::raised(), SIGINT);
    StopSignals::clear();
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(StopSignals, ASignalCutsABlockingWaitShort) {
  StopSignals latch;
  TcpEndpoint tcp(0);
  ByteStream *streams[] = {&tcp};
  // A timer signal stands in for the user's Ctrl-C.
  struct sigaction alarm_action {};
  // The handler raises SIGINT from inside SIGALRM, so the latch sees the same signal as from a
  // Ctrl-C.
  alarm_action.sa_handler = [](int) { std::raise(SIGINT); };
  struct sigaction previous {};
  sigaction(SIGALRM, &alarm_action, &previous);
  itimerval in_50ms{};
  // The interval stays zero, so the timer fires once.
  in_50ms.it_value.tv_usec = 50'000;
  ::setitimer(ITIMER_REAL, &in_50ms, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // No client ever connects, so only the signal can end this wait before its 10 seconds.
  wait_readable(streams, 10000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(StopSignals::raised(), SIGINT);
  StopSignals::clear();
  sigaction(SIGALRM, &previous, nullptr);
}

}  // namespace
}  // namespace bench_test
