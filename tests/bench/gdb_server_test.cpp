// The GDB server driven through a real loopback socket by a hand-made
// client, with the fake target's run loop turning between packets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug/gdb_packets.hpp"
#include "fake_debug_target.hpp"

namespace bench_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace rsp = vboard::debug::rsp;
using Event = rsp::PacketReader::Event;

// The fixture asks for port 0, which lets the system pick a free one. The real port is what
// follows the last ':' of the address.
std::uint16_t port_of(GdbServer &server) {
  const std::string address = server.address();
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The debugger's end: raw bytes out, events in.
class Client {
 public:
  // The kernel completes a loopback connect from the listen queue, so this can block without the
  // server's loop turning. The socket becomes non-blocking only afterwards, which lets receive()
  // stop when nothing is left to read.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Client() { close(); }
  // Resetting fd_ makes a second call harmless, as when a test hangs up and the destructor
  // follows.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool connected() const { return connected_; }

  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test program. ASSERT_EQ needs a function returning void.
  void send_raw(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  void send(std::string_view payload) { send_raw(rsp::frame(payload)); }

  // Takes what has arrived; false once the server closed the connection.
  bool receive() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        closed_by_server = true;
        return false;
      }
      // On the non-blocking socket this is the normal way out: everything that had arrived has
      // been read. Only an orderly close, n == 0, counts as the server hanging up.
      if (n < 0) {
        return true;
      }
      std::vector<Event> got;
      reader_.feed(std::span(buf, static_cast<std::size_t>(n)), got);
      // Acks and nacks are counted apart so that events holds replies in order, and next() need
      // not skip over them. Damaged packets stay in the queue, where a test will notice them.
      for (Event &e : got) {
        if (e.kind == Event::Kind::ack) {
          ++acks;
        } else if (e.kind == Event::Kind::nack) {
          ++nacks;
        } else {
          events.push_back(std::move(e));
        }
      }
    }
  }

  std::vector<Event> events;
  int acks = 0, nacks = 0;
  bool closed_by_server = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
  // The limit of 1 MiB is far above the 0x4000 the server advertises, so a reply that is too long
  // reaches the test's own size check.
  rsp::PacketReader reader_{1 << 20};
};

// The server and the client share one thread here. Nothing is answered unless pump_until() or
// pump() turns the loop, so tests send first and then pump, mostly through ask().
class GdbServerTest : public ::testing::Test {
 protected:
  explicit GdbServerTest(GdbServerOptions options = {}) : server(target, 0, options) {}

  // Connects and takes the board, as GDB's first packets would.
  void attach(std::string_view features = "swbreak+;hwbreak+") {
    client = std::make_unique<Client>(port_of(server));
    ASSERT_TRUE(client->connected());
    pump_until([&] { return server.attached() && server.run_request() == RunRequest::halt; });
    ASSERT_EQ(ask(std::string("qSupported:") + std::string(features)).substr(0, 11), "PacketSize=");
  }

  // Turns the loop until `done` or two seconds have passed.
  template <class Done>
  bool pump_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      // One turn of the board, then of the client. The server is given time to wait only while the
      // board is halted; a running board goes straight to its next turn so that cycles keep
      // advancing.
      target.turn(server);
      if (server.run_request() == RunRequest::halt) {
        server.wait(1ms);
      }
      // Some tests pump before any client exists.
      if (client) {
        client->receive();
      }
    }
    return true;
  }
  // A fixed number of turns without a condition, for letting cycles pass or for showing that
  // something does not happen.
  void pump(int turns) {
    for (int i = 0; i < turns; ++i) {
      target.turn(server);
      if (client) {
        client->receive();
      }
    }
  }

  // The next packet from the server, or "<none>".
  std::string next() {
    if (!pump_until([&] { return !client->events.empty() || client->closed_by_server; }) || client->events.empty()) {
      return "<none>";
    }
    Event e = std::move(client->events.front());
    client->events.erase(client->events.begin());
    return e.kind == Event::Kind::packet ? e.payload : "<bad packet>";
  }
  // Returns the oldest queued event, so the queue must be empty before the call; a leftover packet
  // would be taken for this answer.
  std::string ask(std::string_view payload) {
    client->send(payload);
    return next();
  }
  // A monitor command: the console text it printed, and its final reply.
  std::pair<std::string, std::string> monitor(std::string_view command) {
    client->send("qRcmd," + rsp::to_hex(command));
    std::string text;
    for (;;) {
      const std::string p = next();
      // Console text comes as 'O' plus hex digits, so "O72" prints "r". "OK" begins with the same
      // letter and has to be told apart before decoding. An empty packet or an error also ends the
      // command and is returned as its reply.
      if (p.empty() || p[0] != 'O' || p == "OK") {
        return {text, p};
      }
      const auto bytes = rsp::from_hex(std::string_view(p).substr(1));
      text.append(bytes->begin(), bytes->end());
    }
  }
  // Each register takes eight hex digits at its number times eight, so r3 starts at digit 24. The
  // caller checks the length of the reply first.
  std::uint32_t reg_from_g(const std::string &g, Reg r) {
    return *rsp::parse_hex_le32(std::string_view(g).substr(static_cast<unsigned>(r) * 8, 8));
  }

  // Declaration order matters: the server is built on the target, so the target must exist first
  // and go last. The client is destroyed before both.
  FakeTarget target;
  GdbServer server;
  std::unique_ptr<Client> client;
};

// Connects by hand instead of through attach(), because the acks are counted from the first packet
// on.
TEST_F(GdbServerTest, HandshakeOffersTheFeaturesAndDropsAcksOnRequest) {
  client = std::make_unique<Client>(port_of(server));
  client->send_raw("+");  // GDB's first byte
  const std::string features = ask("qSupported:multiprocess+;swbreak+;hwbreak+;vContSupported+");
  for (const char *f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+",
                        "vContSupported+", "swbreak+", "hwbreak+"}) {
    EXPECT_THAT(features, HasSubstr(f));
  }
  EXPECT_EQ(client->acks, 1);
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  // The request that turns acks off is itself still acknowledged, hence two. The last check of
  // this test shows that the count stays there.
  EXPECT_EQ(client->acks, 2);
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("qC"), "QC1");
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
  EXPECT_EQ(ask("Hg0"), "OK");
  // An empty reply is the protocol's way of saying that a request is not supported.
  EXPECT_EQ(ask("qOffsets"), "");
  EXPECT_EQ(ask("qSymbol::"), "OK");
  EXPECT_EQ(client->acks, 2) << "no acks after QStartNoAckMode";
}

TEST_F(GdbServerTest, AttachingHaltsARunningBoardAndTellsWhere) {
  // With no client yet the board runs freely; the cycle count proves that there was something to
  // halt.
  pump(5);
  EXPECT_GT(target.cycles, 0u);
  attach();
  EXPECT_EQ(target.halt_requests, 1);
  const std::uint64_t halted_at = target.cycles;
  EXPECT_THAT(ask("?"), StartsWith("T05thread:1;"));
  pump(20);
  EXPECT_EQ(target.cycles, halted_at) << "time stands still while halted";
}

TEST_F(GdbServerTest, ReadsAndWritesRegisters) {
  attach();
  target.reg(Reg::r3) = 0x12345678;
  target.reg(Reg::primask) = 1;
  const std::string g = ask("g");
  ASSERT_EQ(g.size(), kRegCount * 8);
  EXPECT_EQ(reg_from_g(g, Reg::r3), 0x12345678u);
  EXPECT_EQ(reg_from_g(g, Reg::pc), FakeTarget::kResetPc);
  EXPECT_EQ(reg_from_g(g, Reg::msp), 0x20005000u);
  EXPECT_EQ(reg_from_g(g, Reg::primask), 1u);
  // Register numbers are hex: f is 15, the pc, and 11 is 17, the msp. The values are
  // little-endian, so 08000008 reads the same both ways but 00500020 is 0x20005000.
  EXPECT_EQ(ask("pf"), "08000008");
  EXPECT_EQ(ask("p11"), "00500020");

  EXPECT_EQ(ask("P2=efbeadde"), "OK");
  EXPECT_EQ(target.reg(Reg::r2), 0xdeadbeefu);

  // G carries the full set, so the earlier g reply is reused with two registers replaced. Control
  // is number 22 and starts at digit 176; the other registers are written back as they were read.
  std::string all = g;
  all.replace(static_cast<unsigned>(Reg::control) * 8, 8, "02000000");
  all.replace(static_cast<unsigned>(Reg::r0) * 8, 8, "01000000");
  EXPECT_EQ(ask("G" + all), "OK");
  EXPECT_EQ(target.reg(Reg::control), 2u);
  EXPECT_EQ(target.reg(Reg::r0), 1u);
}

TEST_F(GdbServerTest, ReadsAndWritesMemoryAsAProbe) {
  attach();
  EXPECT_EQ(ask("m8000000,4"), "00bf00bf");
  EXPECT_EQ(ask("m40013800,4"), "00010203");
  // Up to the end of what exists, then no further.
  EXPECT_EQ(ask("m40013bfe,4"), "feff");
  EXPECT_EQ(ask("m0,4"), "E01");
  EXPECT_EQ(ask("m8000000,0"), "");
  // A huge request gets one packet's worth.
  EXPECT_EQ(ask("m8000000,ffffffff").size(), 0x4000u);
  EXPECT_EQ(ask("mfffffffe,10"), "E01");

  EXPECT_EQ(ask("M20000000,4:11223344"), "OK");
  EXPECT_EQ(target.ram[0], 0x11);
  EXPECT_EQ(target.ram[3], 0x44);
  const std::uint8_t awkward[] = {'$', '#', '}', '*', 0x03, 0x00, 0xff};
  // The length counts decoded bytes. Four of the seven need escaping, so eleven bytes are sent for
  // a length of 7.
  EXPECT_EQ(ask("X20000010,7:" + rsp::escape_binary(awkward)), "OK");
  EXPECT_TRUE(std::equal(std::begin(awkward), std::end(awkward), target.ram.begin() + 0x10));
  // GDB uses a zero-length X to find out whether binary writes are supported, so it must succeed
  // and write nothing.
  EXPECT_EQ(ask("X20000000,0:"), "OK");
  EXPECT_EQ(ask("M0,1:00"), "E01");
}

TEST_F(GdbServerTest, BreakpointStopSaysWhichKindOfBreakpoint) {
  attach();
  EXPECT_EQ(ask("Z0,8000040,2"), "OK");
  EXPECT_THAT(target.breakpoints, ::testing::ElementsAre(0x08000040u));
  client->send("c");
  // The stop reply carries registers 13, 14 and 15 (sp, lr and pc) so that the debugger needs no
  // further request to show where it is. The pc 40000008 is 0x08000040, the address of the
  // breakpoint.
  EXPECT_EQ(next(), "T05swbreak:;thread:1;0d:00500020;0e:00000000;0f:40000008;");
  EXPECT_EQ(ask("z0,8000040,2"), "OK");
  EXPECT_THAT(target.breakpoints, IsEmpty());

  // Thumb addresses may come with bit 0 set.
  EXPECT_EQ(ask("Z1,8000061,2"), "OK");
  client->send("vCont;c");
  EXPECT_THAT(next(), StartsWith("T05hwbreak:;thread:1;"));
  EXPECT_EQ(target.reg(Reg::pc), 0x08000060u);
}

// The same stop as in the test before, but this debugger did not offer swbreak+, so the reply
// leaves the reason out and starts with the thread.
TEST_F(GdbServerTest, BreakpointKindOnlyForADebuggerThatAskedForIt) {
  attach("multiprocess+");
  EXPECT_EQ(ask("Z0,8000040,2"), "OK");
  client->send("c");
  EXPECT_EQ(next(), "T05thread:1;0d:00500020;0e:00000000;0f:40000008;");
}

// The server has to remember each kind on its own: the target's single breakpoint must survive z0
// while Z1 is still set, and go with the last of the two.
TEST_F(GdbServerTest, BothKindsOfBreakpointAtOneAddressAreOneForTheTarget) {
  attach();
  EXPECT_EQ(ask("Z0,8000040,2"), "OK");
  EXPECT_EQ(ask("Z1,8000040,2"), "OK");
  EXPECT_EQ(target.breakpoints.size(), 1u);
  EXPECT_EQ(ask("z0,8000040,2"), "OK");
  EXPECT_EQ(target.breakpoints.size(), 1u);
  EXPECT_EQ(ask("z1,8000040,2"), "OK");
  EXPECT_THAT(target.breakpoints, IsEmpty());
  EXPECT_EQ(ask("z1,8000040,2"), "OK") << "removing twice is harmless";
}

TEST_F(GdbServerTest, BreakpointTheTargetCannotTakeIsAnErrorNotUnsupported) {
  // An empty reply would make GDB write BKPT instructions into memory.
  attach();
  // With no room on the target, both kinds must fail alike.
  target.max_breakpoints = 0;
  EXPECT_EQ(ask("Z0,8000040,2"), "E01");
  EXPECT_EQ(ask("Z1,8000040,2"), "E01");
}

TEST_F(GdbServerTest, WatchpointStopsNameTheAddressAndKind) {
  struct Case {
    const char *type;
    const char *reason;
  };
  for (const Case c : {Case{"2", "watch"}, Case{"3", "rwatch"}, Case{"4", "awatch"}}) {
    SCOPED_TRACE(c.type);
    // Each round starts from a freshly powered board with no watchpoints, while the debugger's
    // session from the first round is kept.
    target.power_on();
    target.watchpoints.clear();
    if (!client) {
      attach();
    }
    EXPECT_EQ(ask(std::string("Z") + c.type + ",20000100,4"), "OK");
    client->send("c");
    EXPECT_THAT(next(), StartsWith(std::string("T05") + c.reason + ":20000100;thread:1;"));
    // The stop comes after the access, so pc is already at the next two-byte instruction. A read
    // watchpoint stops at the load; the write and the access watchpoint both stop at the store.
    EXPECT_EQ(target.reg(Reg::pc), std::string(c.type) == "3" ? FakeTarget::kLoadPc + 2 : FakeTarget::kStorePc + 2);
    EXPECT_EQ(ask(std::string("z") + c.type + ",20000100,4"), "OK");
    EXPECT_THAT(target.watchpoints, IsEmpty());
  }
}

TEST_F(GdbServerTest, StepsOneInstruction) {
  attach();
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
  // One two-byte instruction takes pc from 0x08000008 to 0x0800000a.
  EXPECT_EQ(ask("s"), "T05thread:1;0d:00500020;0e:00000000;0f:0a000008;");
  // The first action that fits a thread applies: thread 1 steps, and the trailing c, meant for the
  // other threads, must not set it running.
  EXPECT_THAT(ask("vCont;s:1;c"), StartsWith("T05thread:1;"));
  EXPECT_EQ(target.reg(Reg::pc), 0x0800000cu);
  // The address replaces pc before the step, so the board stops at 0x08000082. S05 then makes the
  // fourth step; its signal does not keep the instruction from being executed.
  EXPECT_THAT(ask("s8000080"), StartsWith("T05thread:1;"));
  EXPECT_EQ(target.reg(Reg::pc), 0x08000082u);
  EXPECT_THAT(ask("S05"), StartsWith("T05thread:1;"));
  EXPECT_EQ(target.steps, 4);
  EXPECT_EQ(server.run_request(), RunRequest::halt);
}

TEST_F(GdbServerTest, RunThatEndsDuringAStepEndsTheSession) {
  attach();
  // The end of the run is due at the current cycle, so the step itself meets it. The reply is then
  // the exit, W00, in place of a T05 stop.
  target.exit_at_cycle = target.cycles;
  EXPECT_EQ(ask("s"), "W00");
  EXPECT_EQ(server.run_request(), RunRequest::end);
  EXPECT_TRUE(pump_until([&] { return client->closed_by_server; }));
}

// The board has only thread 1. The step for thread 2 is passed over and the plain c after it
// applies, so the board runs without a single step being made.
TEST_F(GdbServerTest, ActionForAnotherThreadIsSkipped) {
  attach();
  client->send("vCont;s:2;c");
  pump(10);
  EXPECT_EQ(target.steps, 0);
  EXPECT_EQ(server.run_request(), RunRequest::run);
}

TEST_F(GdbServerTest, CtrlCHaltsARunningTarget) {
  attach();
  client->send("c");
  pump(50);
  EXPECT_THAT(client->events, IsEmpty());
  EXPECT_GT(target.cycles, 100u);
  EXPECT_EQ(server.run_request(), RunRequest::run);
  // A confused debugger's packet waits for the stop.
  client->send("g");
  // The g sent before is still held, yet the stop reply must come first: T02 is the interrupt
  // signal, and only the packet after it is the register dump.
  client->send_raw("\x03");
  EXPECT_THAT(next(), StartsWith("T02thread:1;"));
  EXPECT_EQ(target.halt_requests, 2);  // attach, Ctrl-C
  EXPECT_EQ(next().size(), kRegCount * 8);
  EXPECT_EQ(server.run_request(), RunRequest::halt);

  const std::uint64_t halted_at = target.cycles;
  // An answer here would be a stop reply that nobody asked for, and the debugger would take it for
  // the answer to its next request.
  client->send_raw("\x03");  // nothing runs: nothing to stop
  pump(20);
  EXPECT_THAT(client->events, IsEmpty());
  EXPECT_EQ(target.cycles, halted_at);
}

TEST_F(GdbServerTest, FloodWhileRunningIsBoundedAndCtrlCStillGetsThrough) {
  attach();
  client->send("c");
  std::string flood;
  // Each frame is the five bytes $g#67, so 5000 bytes arrive while the board runs. The server may
  // hold only part of them, but has to keep reading or the Ctrl-C behind them would not be seen.
  for (int i = 0; i < 1000; ++i) {
    flood += rsp::frame("g");
  }
  client->send_raw(flood);
  pump(20);
  client->send_raw("\x03");
  EXPECT_THAT(next(), StartsWith("T02thread:1;"));
  // The held packets are answered at the stop, all in one go.
  pump(20);
  std::size_t answers = 0;
  for (const Event &e : client->events) {
    // Register dumps are recognised by their length. At least one held packet must be answered,
    // and at most 64.
    answers += e.payload.size() == kRegCount * 8 ? 1 : 0;
  }
  client->events.clear();
  EXPECT_GT(answers, 0u);
  EXPECT_LE(answers, 64u);
  // Shows that requests and answers are in step again after the flood; a late dump would turn up
  // here instead of the pc.
  EXPECT_EQ(ask("pf"), rsp::hex_le32(target.reg(Reg::pc)));
}

TEST_F(GdbServerTest, ContinueFromAnAddressAndWithASignal) {
  attach();
  EXPECT_EQ(ask("Z1,8000090,2"), "OK");
  const std::uint64_t before = target.cycles;
  client->send("c8000080");
  EXPECT_THAT(next(), StartsWith("T05hwbreak:;"));
  // From 0x08000080 to 0x08000090 are eight two-byte instructions at one cycle each. The count
  // shows that the board started at the given address and not at its old pc.
  EXPECT_EQ(target.cycles, before + 8);
  EXPECT_EQ(ask("z1,8000090,2"), "OK");
  EXPECT_EQ(ask("Z1,80000a0,2"), "OK");
  // The signal is accepted and the board simply goes on from 0x08000090. The old breakpoint was
  // removed and a new one set further on so that each of these runs has its own place to stop.
  client->send("C0b");
  EXPECT_THAT(next(), StartsWith("T05hwbreak:;"));
  EXPECT_EQ(ask("z1,80000a0,2"), "OK");
  EXPECT_EQ(ask("Z1,80000b0,2"), "OK");
  client->send("vCont;C0b:1");
  EXPECT_THAT(next(), StartsWith("T05hwbreak:;"));
  EXPECT_EQ(target.reg(Reg::pc), 0x080000b0u);
}

TEST_F(GdbServerTest, FaultsAndTheEndOfTheRunAreReported) {
  attach();
  target.fault_at = {0x08000050, GdbSignal::bus};
  client->send("c");
  // The signal number is written in hex: 0a is 10, GDB's number for a bus error. Asking with ?
  // afterwards repeats the last stop.
  EXPECT_THAT(next(), StartsWith("T0athread:1;"));
  EXPECT_EQ(target.reg(Reg::pc), 0x08000050u);
  EXPECT_THAT(ask("?"), StartsWith("T0athread:1;"));
  target.fault_at.reset();
  // Clearing the fault first lets the board get past 0x08000050; three cycles later the run ends
  // and its exit code becomes the two digits after W.
  target.exit_at_cycle = target.cycles + 3;
  target.exit_code = 3;
  client->send("c");
  EXPECT_EQ(next(), "W03");
  EXPECT_EQ(server.run_request(), RunRequest::end);
  EXPECT_TRUE(pump_until([&] { return client->closed_by_server; }));
  EXPECT_EQ(server.run_request(), RunRequest::end) << "the hang-up does not restart it";
}

TEST_F(GdbServerTest, ServesTheTargetDescriptionInPieces) {
  attach();
  const std::string xml = target_description_xml();
  std::string got;
  // Each request asks for 0x64 = 100 bytes. A reply starts with m when more follows and with l on
  // the last piece; that marker is not part of the text, so the offset grows by one less than the
  // reply's size.
  for (std::size_t offset = 0;;) {
    char request[80];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,64", offset);
    const std::string part = ask(request);
    ASSERT_FALSE(part.empty());
    ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
    got += part.substr(1);
    offset += part.size() - 1;
    if (part[0] == 'l') {
      break;
    }
  }
  EXPECT_EQ(got, xml);
  EXPECT_THAT(xml, AllOf(HasSubstr("<feature name=\"org.gnu.gdb.arm.m-profile\">"),
                         HasSubstr("<feature name=\"org.gnu.gdb.arm.m-system\">"),
                         HasSubstr("<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\""),
                         HasSubstr("<reg name=\"control\" bitsize=\"32\" regnum=\"22\"")));
  // An offset past the end gives an l with no data. An unknown document is an error, while an
  // unknown object counts as not supported and gets the empty reply.
  EXPECT_EQ(ask("qXfer:features:read:target.xml:ffff,10"), "l");
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10"), "E00");
  EXPECT_EQ(ask("qXfer:threads:read::0,10"), "");

  const std::string map = ask("qXfer:memory-map:read::0,1000");
  EXPECT_THAT(map, StartsWith("l<?xml"));
  EXPECT_THAT(map, HasSubstr("<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">\n"
                             "    <property name=\"blocksize\">0x800</property>"));
  EXPECT_THAT(map, HasSubstr("<memory type=\"ram\" start=\"0x20000000\" length=\"0x5000\"/>"));
  // Peripheral space is listed as ram too. GDB treats addresses outside the map as inaccessible by
  // default, so leaving it out would hide the registers.
  EXPECT_THAT(map, HasSubstr("<memory type=\"ram\" start=\"0x40013800\" length=\"0x400\"/>"));
}

// The regions are given out of order on purpose and come out by start address. The last one ends
// exactly at 2^32, an end that no longer fits in 32 bits, and must still keep its full length.
TEST(MemoryMapXml, SortsAndLeavesOutWhatGdbWouldRefuse) {
  using K = MemoryRegion::Kind;
  const std::string xml = memory_map_xml({
      {K::ram, 0x2000'0000, 0x1000, 0},
      {K::flash, 0x0800'0000, 0x8000, 0},  // no block size: one block
      {K::io, 0x2000'0800, 0x100, 0},      // inside the RAM: left out
      {K::rom, 0x1fff'f000, 0, 0},         // empty: left out
      {K::io, 0xe000'0000, 0x2000'0000, 0},  // past 4 GiB: cut at the top
  });
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
            "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
            "<memory-map>\n"
            "  <memory type=\"flash\" start=\"0x8000000\" length=\"0x8000\">\n"
            "    <property name=\"blocksize\">0x8000</property>\n"
            "  </memory>\n"
            "  <memory type=\"ram\" start=\"0x20000000\" length=\"0x1000\"/>\n"
            "  <memory type=\"ram\" start=\"0xe0000000\" length=\"0x20000000\"/>\n"
            "</memory-map>\n");
}

TEST_F(GdbServerTest, MonitorCommands) {
  attach();
  const auto [help, help_reply] = monitor("help");
  EXPECT_EQ(help_reply, "OK");
  EXPECT_THAT(help, AllOf(HasSubstr("monitor reset halt"), HasSubstr("monitor reset [run]"), HasSubstr("monitor time")));

  ask("s");
  // One step is one cycle, and 0.000013889 ms is 1 / 72 MHz.
  EXPECT_EQ(monitor("time"), std::make_pair(std::string("virtual time 0.000013889 ms, 1 cycles\n"), std::string("OK")));

  const auto [unknown, unknown_reply] = monitor("frobnicate now");
  EXPECT_EQ(unknown_reply, "E01");
  EXPECT_THAT(unknown, HasSubstr("unknown monitor command 'frobnicate now'"));
  EXPECT_EQ(ask("qRcmd,zz"), "E01");
  // A bad argument must be refused before anything is reset, which the count below confirms.
  EXPECT_EQ(monitor("reset sideways").second, "E01");
  EXPECT_EQ(target.resets, 0);

  const auto [halted, halted_reply] = monitor("reset halt");
  EXPECT_EQ(halted_reply, "OK");
  // The step above had moved pc to 0x0800000a, so the reset value shows that the board really
  // started over.
  EXPECT_EQ(halted, "reset: halted at pc 0x08000008, msp 0x20005000\n");
  EXPECT_TRUE(target.last_reset_halt);
  EXPECT_EQ(server.run_request(), RunRequest::halt);
}

TEST_F(GdbServerTest, ResetRunLetsTheBoardRunUntilTheDebuggerSpeaksAgain) {
  attach();
  EXPECT_EQ(ask("Z1,8000040,2"), "OK");
  const int resumes = target.resumes;
  EXPECT_EQ(monitor("reset").second, "OK");
  EXPECT_EQ(target.resets, 1);
  EXPECT_FALSE(target.last_reset_halt);
  // The board has to be resumed explicitly, since it was halted when the command came. The reply
  // is OK at once and not a stop reply later.
  EXPECT_EQ(target.resumes, resumes + 1);
  EXPECT_EQ(server.run_request(), RunRequest::run);
  // The breakpoint stops it, but nobody waits for a stop reply.
  pump(100);
  // The breakpoint was hit and the board stands there. A monitor command has already had its final
  // reply, so a stop reply now would be out of turn.
  EXPECT_EQ(target.reg(Reg::pc), 0x08000040u);
  EXPECT_THAT(client->events, IsEmpty());
  EXPECT_EQ(ask("z1,8000040,2"), "OK");

  EXPECT_EQ(monitor("reset run").second, "OK");
  pump(10);
  // Taken while the board runs, so that the one extra halt can be put down to the g packet.
  const int halts = target.halt_requests;
  // The next packet halts the board first; GDB only sees the answer.
  const std::string g = ask("g");
  ASSERT_EQ(g.size(), kRegCount * 8);
  EXPECT_EQ(target.halt_requests, halts + 1);
  EXPECT_EQ(reg_from_g(g, Reg::pc), target.reg(Reg::pc));
  EXPECT_EQ(server.run_request(), RunRequest::halt);
  EXPECT_THAT(client->events, IsEmpty());
}

TEST_F(GdbServerTest, DetachLetsTheBoardRunAndTheNextDebuggerHaltsItAgain) {
  attach();
  EXPECT_EQ(ask("Z0,8000040,2"), "OK");
  EXPECT_EQ(ask("Z2,20000100,4"), "OK");
  // The OK must get out before the connection closes. Breakpoints and watchpoints are taken off
  // the target as well, otherwise the board would stop with nobody there to resume it.
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(pump_until([&] { return client->closed_by_server; }));
  EXPECT_FALSE(server.attached());
  EXPECT_THAT(target.breakpoints, IsEmpty());
  EXPECT_THAT(target.watchpoints, IsEmpty());
  EXPECT_EQ(server.run_request(), RunRequest::run);
  const std::uint64_t at = target.cycles;
  pump(10);
  EXPECT_GT(target.cycles, at);
  EXPECT_FALSE(target.last_unclaimed);

  const int halts = target.halt_requests;
  // Replaces the old client with a new connection. The board is running again, so this attach
  // needs a halt request of its own.
  attach();
  EXPECT_EQ(target.halt_requests, halts + 1);
  EXPECT_THAT(ask("?"), StartsWith("T05thread:1;"));
}

TEST_F(GdbServerTest, LostConnectionCountsAsADetach) {
  attach();
  EXPECT_EQ(ask("Z1,8000040,2"), "OK");
  // Hangs up without sending D. The server can only learn of it from the socket, which is why the
  // loop is turned until it no longer counts as attached.
  client->close();
  EXPECT_TRUE(pump_until([&] { return !server.attached(); }));
  EXPECT_THAT(target.breakpoints, IsEmpty());
  EXPECT_EQ(server.run_request(), RunRequest::run);
  // Stops now go to the run loop's own handling.
  target.fault_at = {0x08000050, GdbSignal::segv};
  EXPECT_TRUE(pump_until([&] { return target.last_unclaimed; }));
}

TEST_F(GdbServerTest, KillEndsTheRun) {
  attach();
  EXPECT_EQ(ask("Z1,8000040,2"), "OK");
  // Sent without ask(), because k is answered by the closed connection alone.
  client->send("k");
  EXPECT_TRUE(pump_until([&] { return client->closed_by_server; }));
  EXPECT_THAT(client->events, IsEmpty()) << "k has no reply";
  EXPECT_EQ(server.run_request(), RunRequest::end);
  EXPECT_THAT(target.breakpoints, IsEmpty());
  // Nobody else gets in on a run that is ending.
  client = std::make_unique<Client>(port_of(server));
  EXPECT_TRUE(pump_until([&] { return client->closed_by_server; }));
}

TEST_F(GdbServerTest, VKillAnswersThenEndsTheRun) {
  attach();
  // Unlike k, vKill has a reply, and it must reach the debugger although the run is ending.
  EXPECT_EQ(ask("vKill;1"), "OK");
  EXPECT_EQ(server.run_request(), RunRequest::end);
}

TEST_F(GdbServerTest, SecondDebuggerIsTurnedAway) {
  attach();
  Client second(port_of(server));
  pump(3);
  second.receive();
  // The fixture reads only from its own client, so the second one has to be read inside the
  // condition. Meanwhile the first session must go on undisturbed, as the pc request afterwards
  // shows.
  EXPECT_TRUE(pump_until([&] {
    second.receive();
    return second.closed_by_server;
  }));
  EXPECT_EQ(ask("pf"), "08000008");
  EXPECT_EQ(target.halt_requests, 1) << "only the first debugger halted it";
}

TEST_F(GdbServerTest, StopsWithoutADebuggerAreTheLoopsToHandle) {
  // False tells the run loop that no debugger took the stop. A fault leaves the request at run,
  // while an exit changes it to end even with nobody attached.
  EXPECT_FALSE(server.report_stop(StopReason::fault(GdbSignal::segv)));
  EXPECT_FALSE(server.attached());
  EXPECT_EQ(server.run_request(), RunRequest::run);
  EXPECT_FALSE(server.report_stop(StopReason::exited(0)));
  EXPECT_EQ(server.run_request(), RunRequest::end);
}

TEST_F(GdbServerTest, MalformedPacketsGetErrorsOrEmptyReplies) {
  attach();
  struct Case {
    const char *packet;
    const char *reply;
  };
  // The two kinds of reply mean different things to GDB: an empty one says the packet is unknown,
  // E01 that a known packet failed. Register 17 is 23 in hex, one past control; 123456789 has nine
  // digits; a two-byte write at ffffffff runs past the top of the address space.
  const Case cases[] = {
      {"m", "E01"},           {"m8000000", "E01"},         {"mzz,4", "E01"},        {"m123456789,4", "E01"},
      {"m0,4,", "E01"},       {"M20000000,4:1122", "E01"}, {"M20000000,4:zz112233", "E01"},
      {"M20000000,2", "E01"}, {"X20000000,1:}", "E01"},    {"X20000000,2:a", "E01"},
      {"Mffffffff,2:0000", "E01"},
      {"p", "E01"},           {"p17", "E01"},              {"pzz", "E01"},          {"P0=12", "E01"},
      {"P17=00000000", "E01"}, {"P0", "E01"},
      {"P10=00000000", "E01"},  // the target refuses to leave Thumb state
      {"G00", "E01"},         {"Z9,0,0", ""},              {"Zx", ""},              {"Z0", ""},
      {"Z0,8000040", "E01"},  {"Z0,8000040,2;X1,0", "E01"}, {"Z2,20000000,0", "E01"},
      {"Z2,ffffffff,4", "E01"}, {"vCont;x", "E01"},         {"vCont;", "E01"},       {"cxyz", "E01"},
      {"qXfer:features:read:target.xml:zz", "E01"},         {"qXfer:features", "E01"},
      {"qRcmd,7", "E01"},     {"vFlashErase:0,10", "E01"}, {"vFlashWrite:zz:", "E01"},
      {"\x7f", ""},           {"", ""},                    {"!", ""},               {"vMustReplyEmpty", ""},
      {"qTStatus", ""},       {"QNonStop:1", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ask(c.packet), c.reply) << '"' << c.packet << '"';
  }
  // None of the refused packets may have had a partial effect: pc, the breakpoints and the halt
  // are as they were after attaching.
  EXPECT_EQ(target.reg(Reg::pc), FakeTarget::kResetPc);
  EXPECT_THAT(target.breakpoints, IsEmpty());
  EXPECT_EQ(server.run_request(), RunRequest::halt);
}

// The session stays in ack mode because attach() does not send QStartNoAckMode.
TEST_F(GdbServerTest, DamagedPacketsAreAskedForAgainInAckMode) {
  attach();
  const int nacks = client->nacks;
  // The sum of "g" is 67, so 00 is wrong and the server has to ask again with a nack.
  client->send_raw("$g#00");
  EXPECT_TRUE(pump_until([&] { return client->nacks == nacks + 1; }));
  // Longer than the advertised packet size: refused, and the line recovers.
  client->send_raw("$m" + std::string(0x5000, '0') + "#00");
  EXPECT_TRUE(pump_until([&] { return client->nacks == nacks + 2; }));
  client->send_raw("noise");
  // The noise lies outside any packet and is skipped, so the next request is answered as usual.
  EXPECT_EQ(ask("pf"), "08000008");
  // A nack from the debugger gets the last packet again.
  client->send_raw("-");
  EXPECT_EQ(next(), "08000008");
  // Run-length encoded requests are expanded: "m8000000,4" with its last
  // five zeros as *" (34 - 29 = 5 more).
  client->send_raw(rsp::frame("m80*\",4"));
  EXPECT_EQ(next(), "00bf00bf");
}

TEST_F(GdbServerTest, LoadsFlashThroughFlashPackets) {
  attach();
  // The range is one 0x800 page, from 0x800 to 0xfff in flash. Erased bytes read 0xff, while the
  // untouched byte after it is still 0x00.
  EXPECT_EQ(ask("vFlashErase:8000800,800"), "OK");
  EXPECT_EQ(target.flash[0x800], 0xff);
  EXPECT_EQ(target.flash[0xfff], 0xff);
  EXPECT_EQ(target.flash[0x1000], 0x00) << "the next page stays";
  const std::uint8_t data[] = {'#', 0x01, '}'};
  // The '#' and '}' in the data are sent escaped, so finding them in flash shows that they were
  // decoded before being written.
  EXPECT_EQ(ask("vFlashWrite:8000800:" + rsp::escape_binary(data)), "OK");
  EXPECT_EQ(target.flash[0x800], '#');
  EXPECT_EQ(target.flash[0x802], '}');
  EXPECT_EQ(ask("vFlashDone"), "OK");
  // Only inside flash; a length running past its end is refused whole.
  EXPECT_EQ(ask("vFlashErase:20000000,100"), "E01");
  // The start is the last page, which a server that cut the length would erase. In 32 bits the end
  // would also wrap to 0x0800f7ff, below the start, and could pass a simple comparison. The page
  // must keep its 0x00.
  EXPECT_EQ(ask("vFlashErase:800f800,ffffffff"), "E01");
  EXPECT_EQ(target.flash[0xf800], 0x00);
}

class GdbServerWaiting : public GdbServerTest {
 protected:
  // The option has to reach the server's constructor, as the board must be held before the loop
  // turns for the first time.
  GdbServerWaiting() : GdbServerTest({.wait_for_client = true}) {}
};

TEST_F(GdbServerWaiting, BoardStaysHaltedUntilADebuggerAttaches) {
  EXPECT_EQ(server.run_request(), RunRequest::halt);
  pump(10);
  // Turning the loop must not advance time while no debugger is there.
  EXPECT_EQ(target.cycles, 0u);
  server.wait(1ms);
  attach();
  // Attaching finds the board halted already, so no halt is requested. The first stop reply shows
  // the reset pc, 0x08000008.
  EXPECT_EQ(target.halt_requests, 0) << "it never ran";
  EXPECT_EQ(ask("?"), "T05thread:1;0d:00500020;0e:00000000;0f:08000008;");
  EXPECT_EQ(target.cycles, 0u);
}

TEST(FaultSignals, FromTheFaultStatusRegisters) {
  struct Case {
    std::uint32_t cfsr, hfsr;
    GdbSignal signal;
  };
  // The low byte of cfsr holds the memory faults, the next byte the bus faults and the upper half
  // the usage faults; hfsr tells of vector table, forced and debug faults. The VALID bits only say
  // that an address register is filled in, so such a bit alone gives the fallback.
  const Case cases[] = {
      {0x0000'0082, 0x4000'0000, GdbSignal::segv},  // DACCVIOL with MMARVALID
      {0x0000'0001, 0, GdbSignal::segv},            // IACCVIOL
      {0x0000'8200, 0x4000'0000, GdbSignal::bus},   // PRECISERR with BFARVALID
      {0x0000'0400, 0, GdbSignal::bus},             // IMPRECISERR
      {0x0001'0000, 0x4000'0000, GdbSignal::ill},   // UNDEFINSTR
      {0x0002'0000, 0, GdbSignal::ill},             // INVSTATE
      {0x0004'0000, 0, GdbSignal::ill},             // INVPC
      {0x0100'0000, 0, GdbSignal::bus},             // UNALIGNED
      {0x0200'0000, 0, GdbSignal::fpe},             // DIVBYZERO
      {0, 0x0000'0002, GdbSignal::bus},             // VECTTBL
      {0, 0x8000'0000, GdbSignal::trap},            // DEBUGEVT
      {0x0000'0080, 0, GdbSignal::segv},            // MMARVALID alone: nothing said
      {0, 0x4000'0000, GdbSignal::segv},            // FORCED alone
  };
  for (const Case &c : cases) {
    EXPECT_EQ(signal_for_fault(c.cfsr, c.hfsr), c.signal) << std::hex << c.cfsr << ' ' << c.hfsr;
  }
  // The third argument is the fallback for registers that name no cause. The cases above leave it
  // out and get segv.
  EXPECT_EQ(signal_for_fault(0, 0, GdbSignal::abrt), GdbSignal::abrt);
}

}  // namespace
}  // namespace bench_test
