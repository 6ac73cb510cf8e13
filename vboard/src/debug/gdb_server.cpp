/*
 * Serves one GDB connection at a time on behalf of a DebugTarget. poll moves bytes from the
 * transport through the PacketReader into queue_, and process_queue hands the packets one by one
 * to handle, whose helpers act on the target and send the reply. state_ ties it together:
 * run_request derives from it whether the target should run, and process_queue holds packets back
 * while the target runs for the debugger or has yet to halt. A halt that was asked for is complete
 * only when report_stop is called, which also releases the held packets.
 */
#include "debug/gdb_server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "hostio/tcp_endpoint.hpp"

namespace vboard::debug {
namespace {

using Event = rsp::PacketReader::Event;

constexpr std::string_view kOk = "OK";
constexpr std::string_view kError = "E01";
// The one thread of a bare-metal core.
constexpr std::string_view kThread = "thread:1;";

// Indexed by Reg, so the order must match that enum. The same index is the register number GDB
// uses in p and P and its place in g and G.
constexpr std::array<std::string_view, kRegCount> kRegNames = {
    "r0", "r1", "r2",  "r3",  "r4",  "r5",   "r6",   "r7",      "r8",      "r9",        "r10",    "r11",
    "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control",
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "addr,len" (both hex); len may end the string or be followed by `end`.
struct AddressLength {
  std::uint32_t address;
  std::uint32_t length;
  std::string_view rest;  // after the length, separator included
};

// With ':' as end, "20000000,4:deadbeef" gives address 0x20000000, length 4 and rest ":deadbeef".
// An empty rest means the separator was not there; callers that expect nothing after the length
// pass '\0' and insist on an empty rest.
std::optional<AddressLength> parse_address_length(std::string_view args, char end) {
  const auto comma = args.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  auto stop = args.find(end, comma + 1);
  if (stop == std::string_view::npos) {
    stop = args.size();
  }
  const auto address = rsp::parse_hex_u32(args.substr(0, comma));
  const auto length = rsp::parse_hex_u32(args.substr(comma + 1, stop - comma - 1));
  if (!address || !length) {
    return std::nullopt;
  }
  return AddressLength{*address, *length, args.substr(stop)};
}

// Bytes from `address` on that stay below 4 GiB, at most `length`.
std::uint32_t clamp_to_top(std::uint32_t address, std::uint32_t length) {
  // Needs 64 bits: for address 0 the room is 4 GiB, which a 32-bit value cannot hold. For address
  // 0xfffffff0 and length 0x20 the result is 0x10.
  const std::uint64_t room = 0x1'0000'0000ull - address;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, room));
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string_view xml_type(MemoryRegion::Kind kind) {
  switch (kind) {
    case MemoryRegion::Kind::flash:
      return "flash";
    case MemoryRegion::Kind::rom:
      return "rom";
    // The memory map format knows only ram, rom and flash, so io is listed as ram, which GDB may
    // both read and write.
    case MemoryRegion::Kind::ram:
    case MemoryRegion::Kind::io:
      break;
  }
  return "ram";
}

}  // namespace

std::string target_description_xml() {
  // org.gnu.gdb.arm.m-profile makes GDB treat the core as M-profile (xPSR,
  // exception frames); msp and psp in org.gnu.gdb.arm.m-system let it
  // unwind through exception frames on either stack. The masks and CONTROL
  // go with them: GDB keeps registers it has no role for and shows them.
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  // This loop and the one from msp on must together cover each register once, in Reg order,
  // because g and G carry the values in that order. The explicit regnum pins the numbers across
  // the two features.
  for (unsigned i = 0; i <= static_cast<unsigned>(Reg::xpsr); ++i) {
    const auto reg = static_cast<Reg>(i);
    const char *type = reg == Reg::sp ? "data_ptr" : reg == Reg::pc ? "code_ptr" : "int";
    xml += "    <reg name=\"" + std::string(kRegNames[i]) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) +
           "\" type=\"" + type + "\" group=\"general\"/>\n";
  }
  xml +=
      "  </feature>\n"
      "  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
  for (unsigned i = static_cast<unsigned>(Reg::msp); i < kRegCount; ++i) {
    const auto reg = static_cast<Reg>(i);
    const char *type = reg == Reg::msp || reg == Reg::psp ? "data_ptr" : "int";
    xml += "    <reg name=\"" + std::string(kRegNames[i]) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) +
           "\" type=\"" + type + "\" group=\"general\"/>\n";
  }
  xml +=
      "  </feature>\n"
      "</target>\n";
  return xml;
}

std::string memory_map_xml(std::vector<MemoryRegion> regions) {
  // Sorting by start lets the loop below detect overlaps by comparing with the end of the last
  // listed region alone.
  std::sort(regions.begin(), regions.end(),
            [](const MemoryRegion &a, const MemoryRegion &b) { return a.start < b.start; });
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  std::uint64_t covered = 0;  // end of the last region listed
  for (const MemoryRegion &r : regions) {
    const std::uint32_t length = clamp_to_top(r.start, r.length);
    // A region that starts inside the previous one is left out whole, not trimmed: after 0x0 to
    // 0x1000, one starting at 0x800 is skipped. covered is 64 bits wide because a region may end
    // exactly at 4 GiB.
    if (length == 0 || r.start < covered) {
      continue;
    }
    covered = static_cast<std::uint64_t>(r.start) + length;
    xml += "  <memory type=\"" + std::string(xml_type(r.kind)) + "\" start=\"0x" + hex32(r.start) + "\" length=\"0x" +
           hex32(length) + "\"";
    // A block_size of 0 declares the whole region as a single erase block.
    if (r.kind == MemoryRegion::Kind::flash) {
      // GDB needs the erase block size to know the region is flash it may
      // load but must not plant software breakpoints in.
      xml += ">\n    <property name=\"blocksize\">0x" + hex32(r.block_size == 0 ? length : r.block_size) +
             "</property>\n  </memory>\n";
    } else {
      xml += "/>\n";
    }
  }
  xml += "</memory-map>\n";
  return xml;
}

// The reader's payload limit is the same packet_size that qSupported announces to GDB. With
// wait_for_client the target starts out halted, and it stays so until a debugger connects and
// resumes it or leaves.
GdbServer::GdbServer(DebugTarget &target, std::unique_ptr<hostio::ByteStream> transport, GdbServerOptions options)
    : target_(target),
      transport_(std::move(transport)),
      options_(options),
      reader_(options.packet_size),
      state_(options.wait_for_client ? State::detached_halted : State::detached_running) {}

GdbServer::GdbServer(DebugTarget &target, std::uint16_t port, GdbServerOptions options)
    : GdbServer(target, std::make_unique<hostio::TcpEndpoint>(port), options) {}

GdbServer::~GdbServer() = default;

// halting still counts as run: the target has been asked to halt, and the stop has to come in
// through report_stop before the state becomes halted.
RunRequest GdbServer::run_request() const {
  switch (state_) {
    case State::detached_halted:
    case State::halted:
      return RunRequest::halt;
    case State::ended:
      return RunRequest::end;
    case State::detached_running:
    case State::running:
    case State::free_running:
    case State::halting:
      break;
  }
  return RunRequest::run;
}

// Drops all that the previous debugger negotiated or left behind. A stale last_sent_ would be sent
// again to the new one on its first '-', and the old reader might hold half a packet.
void GdbServer::begin_session() {
  session_ = true;
  no_ack_ = false;
  gdb_swbreak_ = gdb_hwbreak_ = false;
  last_sent_.clear();
  queue_.clear();
  reader_ = rsp::PacketReader(options_.packet_size);
  // A debugger that attaches finds the target halted.
  last_stop_ = stop_reply(StopReason::step_done());
  // A running target is asked to halt without a reply, as the new debugger has not resumed
  // anything and learns the state with '?'. Its packets wait in queue_ until report_stop is
  // called.
  if (state_ == State::detached_halted) {
    state_ = State::halted;
  } else {
    halt_for(false);
  }
}

void GdbServer::end_session() {
  // As a detach: the debugger's points go, the board runs on. A debugger
  // that died must not leave a live board frozen.
  session_ = false;
  queue_.clear();
  // Points go before the resume below, so the board cannot stop at one that no debugger is left to
  // handle.
  clear_points();
  if (state_ == State::ended) {
    return;
  }
  // halting is included because request_halt has already been called. In running and free_running
  // the target was resumed earlier and needs nothing.
  if (state_ == State::halted || state_ == State::halting || state_ == State::detached_halted) {
    target_.resume();
  }
  state_ = State::detached_running;
}

void GdbServer::clear_points() {
  // One removal per address is enough: the target holds a single breakpoint there even when GDB
  // set both a software and a hardware one.
  for (const auto &[address, kinds] : breakpoints_) {
    target_.remove_breakpoint(address);
  }
  breakpoints_.clear();
  for (const auto &[address, length, kind] : watchpoints_) {
    target_.remove_watchpoint(address, length, kind);
  }
  watchpoints_.clear();
}

// Asks the target to stop; report_stop finishes the job. With reply set, the stop is sent to GDB,
// as after a Ctrl-C; without it, the stop is only kept for '?'. State and flag are set first, so a
// stop reported from within request_halt would find them in place.
void GdbServer::halt_for(bool reply) {
  state_ = State::halting;
  halt_reply_ = reply;
  target_.request_halt();
}

void GdbServer::poll() {
  transport_->poll();
  // ended is final: each later connection is closed again and no session starts.
  if (state_ == State::ended) {
    if (transport_->connected()) {
      transport_->disconnect();
    }
    return;
  }
  // Comparing ids and not just connected() catches a debugger that left and was replaced between
  // two polls. The old session is ended first, so its points are gone before the new one begins.
  if (transport_->peer_id() != peer_id_) {
    peer_id_ = transport_->peer_id();
    if (session_) {
      end_session();
    }
    if (transport_->connected()) {
      begin_session();
    }
  }
  if (session_) {
    read_input();
  }
  // Tested after the read, so a line found dead by then ends the session in this same poll.
  // Packets just read are dropped with the queue, since nobody is left to take the answers.
  if (session_ && !transport_->connected()) {
    end_session();
  }
  process_queue();
}

void GdbServer::wait(std::chrono::milliseconds timeout) {
  // Sleeps only with an empty queue; packets already read would not make the stream readable
  // again.
  if (queue_.empty()) {
    hostio::ByteStream *streams[] = {transport_.get()};
    hostio::wait_readable(streams, timeout);
  }
  poll();
}

void GdbServer::read_input() {
  // A debugger sends one packet and waits for the answer; one that floods
  // gets its excess dropped rather than held without bound, and cannot keep
  // a poll from returning.
  constexpr std::size_t max_queued = 64;
  constexpr int max_reads = 16;
  std::uint8_t buffer[4096];
  for (int reads = 0; reads < max_reads; ++reads) {
    const std::size_t n = transport_->read(buffer);
    if (n == 0) {
      break;
    }
    // feed only appends, so events left from the last read would be handled twice.
    events_.clear();
    reader_.feed(std::span(buffer, n), events_);
    for (Event &e : events_) {
      switch (e.kind) {
        case Event::Kind::packet:
          // A packet dropped here gets no '+' either, so the debugger does not take it for
          // received.
          if (queue_.size() >= max_queued) {
            break;
          }
          if (!no_ack_) {
            transport_->write_text("+");
          }
          queue_.push_back(std::move(e));
          break;
        case Event::Kind::bad_packet:
          // Without acks there is no asking again; the packet is lost.
          if (!no_ack_) {
            transport_->write_text("-");
          }
          break;
        case Event::Kind::nack:
          // Only the latest packet can be repeated. A nack before anything was sent has nothing to
          // repeat.
          if (!no_ack_ && !last_sent_.empty()) {
            transport_->write_text(last_sent_);
          }
          break;
        case Event::Kind::interrupt:
          // Always taken: it is how the user gets a runaway board back.
          queue_.push_back(std::move(e));
          break;
        case Event::Kind::ack:
          break;
      }
    }
    // A short read means the transport had no more to give; a full buffer may have more behind it,
    // up to 16 reads or 64 KiB per poll.
    if (n < sizeof buffer) {
      break;
    }
  }
}

// Runs from poll and again from report_stop. It stops when the queue is empty, when the state says
// to wait, or when a handler ended the session, which is why session_ is tested on each pass.
void GdbServer::process_queue() {
  while (session_ && !queue_.empty()) {
    if (state_ == State::running) {
      // Only a Ctrl-C means anything while the debugger waits for a stop;
      // anything else waits for the stop.
      const auto it = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Event &e) { return e.kind == Event::Kind::interrupt; });
      if (it == queue_.end()) {
        return;
      }
      // Takes the interrupt out from wherever it stands; packets ahead of it stay queued and are
      // answered after the stop.
      queue_.erase(it);
      halt_for(true);
      return;
    }
    // The halt is under way, and report_stop calls back here once it is done.
    if (state_ == State::halting) {
      return;
    }
    if (queue_.front().kind == Event::Kind::interrupt) {
      queue_.pop_front();  // nothing runs that it could stop
      continue;
    }
    // The packet stays at the front of the queue and is handled when report_stop runs this loop
    // again with the target halted.
    if (state_ == State::free_running) {
      // The debugger believes the target halted; make it so before answering.
      halt_for(false);
      return;
    }
    // Moved out before the call, because a handler such as kill clears queue_ and would destroy
    // the packet while it is being read.
    const Event e = std::move(queue_.front());
    queue_.pop_front();
    handle(e.payload);
  }
}

// Frames the payload, writes it and keeps it for a '-'. A short write ends the session, and
// callers are not told: their later sends do nothing, and process_queue stops at session_.
void GdbServer::send(std::string_view payload) {
  if (!session_) {
    return;
  }
  std::string framed = rsp::frame(payload);
  const std::size_t taken = transport_->write_text(framed);
  if (taken != framed.size()) {
    // A debugger that stopped reading: a cut packet would garble the rest.
    transport_->disconnect();
    end_session();
    return;
  }
  last_sent_ = std::move(framed);
}

// Sends text for GDB's console as O packets. Each holds at most 256 bytes, which makes 512 hex
// digits after the O.
void GdbServer::console(std::string_view text) {
  constexpr std::size_t chunk = 256;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    send("O" + rsp::to_hex(text.substr(at, chunk)));
  }
}

std::string GdbServer::stop_reply(const StopReason &reason) {
  if (reason.kind == StopReason::Kind::exited) {
    char buf[8];
    // The protocol has room for one byte of exit code, so -1 is sent as Wff and 256 as W00.
    std::snprintf(buf, sizeof buf, "W%02x", static_cast<unsigned>(reason.exit_code) & 0xffu);
    return buf;
  }
  GdbSignal signal = GdbSignal::trap;
  std::string why;
  switch (reason.kind) {
    case StopReason::Kind::breakpoint: {
      // Say which kind of ours it was; a BKPT in the code is neither and
      // shows as a plain SIGTRAP.
      const std::uint32_t pc = target_.read_register(Reg::pc) & ~1u;
      // point stores its keys with bit 0 cleared, so pc is masked the same way before the lookup.
      const auto it = breakpoints_.find(pc);
      if (it != breakpoints_.end()) {
        // Bit 1 marks a software breakpoint (Z0) and bit 2 a hardware one (Z1). If both are set,
        // swbreak wins, and neither word is sent to a GDB that did not announce it in qSupported.
        if ((it->second & 1) && gdb_swbreak_) {
          why = "swbreak:;";
        } else if ((it->second & 2) && gdb_hwbreak_) {
          why = "hwbreak:;";
        }
      }
      break;
    }
    case StopReason::Kind::watchpoint: {
      const char *name = reason.watch == WatchKind::write  ? "watch"
                         : reason.watch == WatchKind::read ? "rwatch"
                                                           : "awatch";
      why = std::string(name) + ":" + hex32(reason.address) + ";";
      break;
    }
    case StopReason::Kind::interrupted:
      signal = GdbSignal::int_;
      break;
    case StopReason::Kind::signal:
      // A signal of none becomes trap, so the reply still names a signal as the cause of the stop.
      signal = reason.signal == GdbSignal::none ? GdbSignal::trap : reason.signal;
      break;
    case StopReason::Kind::step_done:
    case StopReason::Kind::exited:
      break;
  }
  char head[4];
  std::snprintf(head, sizeof head, "T%02x", static_cast<unsigned>(signal));
  std::string reply = head + why + std::string(kThread);
  // The registers GDB wants first at every stop come along.
  for (const Reg r : {Reg::sp, Reg::lr, Reg::pc}) {
    char num[4];
    std::snprintf(num, sizeof num, "%02x", static_cast<unsigned>(r));
    reply += std::string(num) + ":" + rsp::hex_le32(target_.read_register(r)) + ";";
  }
  return reply;
}

// Takes a stop from the target. The result is true when a debugger's session took it and false
// when none was attached; in the latter case only an exit changes the state.
bool GdbServer::report_stop(const StopReason &reason) {
  const bool exited = reason.kind == StopReason::Kind::exited;
  switch (state_) {
    case State::detached_halted:
    case State::detached_running:
    case State::ended:
      if (exited) {
        state_ = State::ended;
      }
      return false;
    case State::running:
      last_stop_ = stop_reply(reason);
      // Must come before send: if the write fails, end_session resumes the target only when it
      // finds the state halted, and the board would otherwise stay frozen.
      state_ = State::halted;
      send(last_stop_);
      break;
    case State::halting: {
      const bool reply = halt_reply_;
      if (!reply && reason.kind == StopReason::Kind::interrupted) {
        // Halted for an attach or a packet, not by the user's Ctrl-C.
        last_stop_ = stop_reply(StopReason::step_done());
      } else {
        last_stop_ = stop_reply(reason);
      }
      state_ = State::halted;
      // Without the test GDB would get a stop reply it did not ask for and take it for the answer
      // to the packet that caused the halt.
      if (reply) {
        send(last_stop_);
      }
      break;
    }
    case State::free_running:
    case State::halted:
      // Nobody waits for a reply; '?' tells it.
      last_stop_ = stop_reply(reason);
      state_ = State::halted;
      break;
  }
  if (exited) {
    // Nothing is left to debug; GDB, told W, hangs up on its own.
    end_session_for_good();
    return true;
  }
  // Packets held back while the target ran or was halting are answered now, among them the one
  // that made a free-running target halt.
  process_queue();
  return true;
}

// ------------------------------------------------------------------ packets

void GdbServer::handle(const std::string &packet) {
  // An empty reply means "not supported". The test also has to come first because substr(1) throws
  // on an empty string.
  if (packet.empty()) {
    send("");
    return;
  }
  const std::string_view args = std::string_view(packet).substr(1);
  switch (packet[0]) {
    case '?':
      send(last_stop_);
      return;
    case 'g':
      read_registers();
      return;
    case 'G':
      write_registers(args);
      return;
    case 'p':
      read_register(args);
      return;
    case 'P':
      write_register(args);
      return;
    case 'm':
      read_memory(args);
      return;
    case 'M':
      write_memory(args, false);
      return;
    case 'X':
      write_memory(args, true);
      return;
    case 'Z':
    case 'z':
      point(args, packet[0] == 'Z');
      return;
    // Nothing is sent on success; GDB waits for the stop reply that report_stop sends later.
    case 'c':
      resume(args);
      return;
    case 'C': {
      // Continue with a signal: a bare-metal core has no signal to deliver.
      const auto semi = args.find(';');
      // "C05;8000100" resumes at 0x8000100: the signal number before the semicolon is ignored, and
      // the address after it is optional.
      resume(semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1));
      return;
    }
    case 's':
      step(args);
      return;
    case 'S': {
      const auto semi = args.find(';');
      step(semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1));
      return;
    }
    case 'D':
      detach();
      return;
    case 'k':
      kill();
      return;
    case 'H':
    case 'T':
      send(kOk);  // the one thread
      return;
    case 'q':
      handle_query(packet);
      return;
    case 'Q':
      if (packet == "QStartNoAckMode") {
        // The request itself was acknowledged with '+' when it was read; packets read after this
        // point get neither '+' nor '-'.
        send(kOk);
        no_ack_ = true;
      } else {
        send("");
      }
      return;
    case 'v':
      handle_v(packet);
      return;
    default:
      send("");  // not supported
      return;
  }
}

void GdbServer::handle_query(std::string_view packet) {
  if (starts_with(packet, "qSupported")) {
    // GDB lists what it understands after the colon.
    const std::string_view features = packet.size() > 11 ? packet.substr(11) : std::string_view();
    std::size_t at = 0;
    // The <= lets an empty list make one pass with an empty f. After the last item at becomes
    // size() + 1, which ends the loop before substr could throw.
    while (at <= features.size()) {
      auto end = features.find(';', at);
      if (end == std::string_view::npos) {
        end = features.size();
      }
      const std::string_view f = features.substr(at, end - at);
      if (f == "swbreak+") {
        gdb_swbreak_ = true;
      } else if (f == "hwbreak+") {
        gdb_hwbreak_ = true;
      }
      at = end + 1;
    }
    char size[24];
    std::snprintf(size, sizeof size, "%zx", options_.packet_size);
    send("PacketSize=" + std::string(size) +
         ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;swbreak+;hwbreak+");
  } else if (starts_with(packet, "qXfer:")) {
    handle_xfer(packet.substr(6));
  } else if (starts_with(packet, "qRcmd,")) {
    handle_monitor(packet.substr(6));
  } else if (starts_with(packet, "qAttached")) {
    send("1");  // quitting GDB detaches and leaves the board running
  } else if (packet == "qC") {
    send("QC1");
  } else if (packet == "qfThreadInfo") {
    send("m1");
  } else if (packet == "qsThreadInfo") {
    send("l");
  } else if (starts_with(packet, "qSymbol")) {
    send(kOk);  // no symbols wanted
  } else {
    send("");  // qOffsets (nothing is relocated), qTStatus, ...
  }
}

void GdbServer::handle_xfer(std::string_view args) {
  // object:read:annex:offset,length
  const auto last_colon = args.rfind(':');
  if (last_colon == std::string_view::npos) {
    send(kError);
    return;
  }
  // Splitting at the last colon copes with an empty annex: "memory-map:read::0,ffb" gives the head
  // "memory-map:read:" and the range 0,ffb.
  const std::string_view head = args.substr(0, last_colon);
  // GDB fetches the text in pieces, and it is built anew for each request. The offsets fit
  // together only as long as each build gives the same text.
  std::string document;
  if (head == "features:read:target.xml") {
    document = target_description_xml();
  } else if (head == "memory-map:read:") {
    document = memory_map_xml(target_.memory_map());
  } else if (starts_with(head, "features:read:") || starts_with(head, "memory-map:read:")) {
    send("E00");  // no such annex
    return;
  } else {
    send("");  // an object not served
    return;
  }
  const auto range = parse_address_length(args.substr(last_colon + 1), '\0');
  if (!range || !range->rest.empty()) {
    send(kError);
    return;
  }
  // An offset at or past the end gets an empty last piece, and must not reach substr, which throws
  // beyond the end.
  if (range->address >= document.size()) {
    send("l");
    return;
  }
  // Half the packet size, because escaping can double the data. For 1000 bytes of text, offset 900
  // and length 200 give the last 100 bytes and the prefix l, which tells GDB not to ask again.
  const std::size_t length = std::min<std::size_t>({range->length, document.size() - range->address,
                                                    options_.packet_size / 2});
  const std::string_view part = std::string_view(document).substr(range->address, length);
  const bool last = range->address + length >= document.size();
  send((last ? "l" : "m") +
       rsp::escape_binary(std::span(reinterpret_cast<const std::uint8_t *>(part.data()), part.size())));
}

void GdbServer::handle_v(std::string_view packet) {
  if (packet == "vCont?") {
    send("vCont;c;C;s;S");
    return;
  }
  if (starts_with(packet, "vCont;")) {
    // Actions apply left to right to the threads they name; the leftmost
    // that names ours (1), any (0), all (-1) or none decides.
    std::string_view rest = packet.substr(6);
    // "s:1;c" steps, as its first action names thread 1, and the c is never looked at. "s:2;c"
    // passes over the step for thread 2 and resumes.
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view action = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto colon = action.find(':');
      const std::string_view thread = colon == std::string_view::npos ? "" : action.substr(colon + 1);
      if (!(thread.empty() || thread == "1" || thread == "0" || thread == "-1")) {
        continue;
      }
      const std::string_view verb = action.substr(0, colon);
      // A signal form is three characters long, such as C05; as with the C packet, the number has
      // no effect.
      if (verb == "c" || (verb.size() == 3 && verb[0] == 'C')) {
        resume("");
      } else if (verb == "s" || (verb.size() == 3 && verb[0] == 'S')) {
        step("");
      } else {
        send(kError);
      }
      return;
    }
    send(kError);
    return;
  }
  if (starts_with(packet, "vKill")) {
    // The OK has to go first: after kill the session is over and send does nothing. A plain k gets
    // no reply at all.
    send(kOk);
    kill();
    return;
  }
  if (starts_with(packet, "vFlashErase:")) {
    flash_erase(packet.substr(12));
    return;
  }
  if (starts_with(packet, "vFlashWrite:")) {
    flash_write(packet.substr(12));
    return;
  }
  // flash_erase and flash_write act on the target at once, so nothing is left to commit.
  if (packet == "vFlashDone") {
    send(kOk);
    return;
  }
  send("");  // vMustReplyEmpty, vAttach, vRun, vCtrlC (non-stop), ...
}

void GdbServer::handle_monitor(std::string_view hex) {
  const auto bytes = rsp::from_hex(hex);
  if (!bytes) {
    send(kError);
    return;
  }
  std::string command(bytes->begin(), bytes->end());
  std::vector<std::string> words;
  std::size_t at = 0;
  // Splits on white space, so "reset   halt" gives two words. After the last word at becomes npos,
  // the next search finds nothing, and the loop ends.
  while ((at = command.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
    const auto end = command.find_first_of(" \t\r\n", at);
    words.push_back(command.substr(at, end - at));
    at = end;
  }
  char line[160];
  if (words.empty() || (words.size() == 1 && words[0] == "help")) {
    console(
        "monitor reset halt   reset the board; the core stays halted at the reset vector\n"
        "monitor reset [run]  reset the board and let it run\n"
        "monitor time         virtual time and core cycles since power-on\n"
        "monitor help         this list\n");
    // The command's output goes first in O packets; this reply is what tells GDB that the command
    // is finished.
    send(kOk);
  } else if (words[0] == "reset" && words.size() <= 2 &&
             (words.size() == 1 || words[1] == "run" || words[1] == "halt")) {
    const bool halt = words.size() == 2 && words[1] == "halt";
    target_.reset(halt);
    // A plain reset is the same as reset run; only the word halt keeps the target stopped.
    if (halt) {
      std::snprintf(line, sizeof line, "reset: halted at pc 0x%08x, msp 0x%08x\n", target_.read_register(Reg::pc),
                    target_.read_register(Reg::msp));
      // Built again after the reset, or '?' would still report the registers from before it.
      last_stop_ = stop_reply(StopReason::step_done());
      console(line);
      send(kOk);
    } else {
      console("reset: running\n");
      send(kOk);
      // GDB thinks the target halted; its next packet halts it for real.
      target_.resume();
      // Not running, since GDB waits for no stop reply here: report_stop then keeps a stop without
      // sending it, and process_queue halts the target before it answers the next packet.
      state_ = State::free_running;
    }
  } else if (words.size() == 1 && words[0] == "time") {
    const TargetTime t = target_.time();
    const auto ps_per_ms = 1'000'000'000ull;
    // The remainder is padded to nine digits to serve as the fraction: 1,500,000,000 ps prints as
    // 1.500000000 ms.
    std::snprintf(line, sizeof line, "virtual time %llu.%09llu ms, %llu cycles\n",
                  static_cast<unsigned long long>(t.picoseconds / ps_per_ms),
                  static_cast<unsigned long long>(t.picoseconds % ps_per_ms),
                  static_cast<unsigned long long>(t.cycles));
    console(line);
    send(kOk);
  } else {
    // Put together as a string and not in line, because the command can be longer than that
    // buffer.
    console("unknown monitor command '" + command + "'; 'monitor help' lists them\n");
    send(kError);
  }
}

void GdbServer::read_registers() {
  std::string reply;
  reply.reserve(kRegCount * 8);
  for (unsigned i = 0; i < kRegCount; ++i) {
    reply += rsp::hex_le32(target_.read_register(static_cast<Reg>(i)));
  }
  send(reply);
}

void GdbServer::write_registers(std::string_view hex) {
  if (hex.size() != kRegCount * 8) {
    send(kError);
    return;
  }
  // All values are parsed before the first is written, so a malformed packet changes no register.
  std::array<std::uint32_t, kRegCount> values{};
  for (unsigned i = 0; i < kRegCount; ++i) {
    const auto v = rsp::parse_hex_le32(hex.substr(i * 8, 8));
    if (!v) {
      send(kError);
      return;
    }
    values[i] = *v;
  }
  bool ok = true;
  for (unsigned i = 0; i < kRegCount; ++i) {
    // The write stands left of && so that a refused register does not keep the later ones from
    // being written; one refusal still makes the reply an error.
    ok = target_.write_register(static_cast<Reg>(i), values[i]) && ok;
  }
  send(ok ? kOk : kError);
}

// The number is hex, so p10 asks for register 16, xpsr.
void GdbServer::read_register(std::string_view args) {
  const auto n = rsp::parse_hex_u32(args);
  if (!n || *n >= kRegCount) {
    send(kError);
    return;
  }
  send(rsp::hex_le32(target_.read_register(static_cast<Reg>(*n))));
}

// "d=00010020" sets register 13, sp, to 0x20000100: the number is plain hex, while the value comes
// lowest byte first.
void GdbServer::write_register(std::string_view args) {
  const auto eq = args.find('=');
  if (eq == std::string_view::npos) {
    send(kError);
    return;
  }
  const auto n = rsp::parse_hex_u32(args.substr(0, eq));
  const auto v = rsp::parse_hex_le32(args.substr(eq + 1));
  if (!n || *n >= kRegCount || !v) {
    send(kError);
    return;
  }
  send(target_.write_register(static_cast<Reg>(*n), *v) ? kOk : kError);
}

void GdbServer::read_memory(std::string_view args) {
  const auto range = parse_address_length(args, '\0');
  if (!range || !range->rest.empty()) {
    send(kError);
    return;
  }
  // The reply must fit a packet; GDB asks again for the rest.
  const std::uint32_t length = std::min<std::uint32_t>(
      clamp_to_top(range->address, range->length), static_cast<std::uint32_t>(options_.packet_size / 2));
  if (length == 0) {
    send("");
    return;
  }
  std::vector<std::uint8_t> buffer(length);
  // The target may deliver less than was asked, and the reply then holds just that start: 16 bytes
  // out of 64 make 32 digits. Only a read that gives nothing is an error.
  const std::size_t n = std::min<std::size_t>(target_.read_memory(range->address, buffer), length);
  if (n == 0) {
    send(kError);
    return;
  }
  send(rsp::to_hex(std::span(buffer.data(), n)));
}

// Serves M with hex data and X with escaped binary data. A range running past 4 GiB is refused,
// not cut, so the target sees a write either whole or not at all.
void GdbServer::write_memory(std::string_view args, bool binary) {
  const auto range = parse_address_length(args, ':');
  if (!range || range->rest.empty() || clamp_to_top(range->address, range->length) != range->length) {
    send(kError);
    return;
  }
  // The separator is the first colon after the comma, so binary data may hold colons of its own.
  const std::string_view data = range->rest.substr(1);
  const auto bytes = binary ? rsp::unescape_binary(data) : rsp::from_hex(data);
  // The length counts decoded bytes, so it is compared after unescaping and not with the size of
  // the packet.
  if (!bytes || bytes->size() != range->length) {
    send(kError);
    return;
  }
  if (bytes->empty()) {
    send(kOk);  // GDB's probe for X
    return;
  }
  send(target_.write_memory(range->address, *bytes) ? kOk : kError);
}

void GdbServer::point(std::string_view args, bool insert) {
  // type,addr,kind
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') {
    send("");
    return;
  }
  const int type = args[0] - '0';
  // The third field is a byte count for watchpoints; for breakpoints it must parse but is not
  // used.
  const auto range = parse_address_length(args.substr(2), ';');
  if (!range || !range->rest.empty()) {
    // Conditions and commands run on the target were not offered.
    send(kError);
    return;
  }
  if (type <= 1) {
    // Thumb: bit 0 of a code address is not part of it.
    const std::uint32_t address = range->address & ~1u;
    const std::uint8_t bit = type == 0 ? 1 : 2;
    auto it = breakpoints_.find(address);
    if (insert) {
      // The target is asked only for the first kind at an address. With Z0 and Z1 both set the
      // mask is 3; z0 leaves 2 and the breakpoint stays, then z1 leaves 0 and it is removed.
      if (it == breakpoints_.end()) {
        if (!target_.add_breakpoint(address)) {
          send(kError);
          return;
        }
        // Recorded only after the target accepted it, so clear_points never removes one that was
        // not set.
        it = breakpoints_.emplace(address, 0).first;
      }
      it->second |= bit;
    } else if (it != breakpoints_.end()) {
      it->second &= static_cast<std::uint8_t>(~bit);
      if (it->second == 0) {
        target_.remove_breakpoint(address);
        breakpoints_.erase(it);
      }
    }
    // Setting a kind twice or removing one that is not there also ends here with OK and does not
    // touch the target.
    send(kOk);
    return;
  }
  const WatchKind kind = type == 2 ? WatchKind::write : type == 3 ? WatchKind::read : WatchKind::access;
  if (range->length == 0 || clamp_to_top(range->address, range->length) != range->length) {
    send(kError);
    return;
  }
  const Watch watch{range->address, range->length, kind};
  if (insert) {
    // Address, length and kind together identify a watchpoint, so the same range can be watched
    // for writes and for reads at once. A repeated Z does not add a second one.
    if (!watchpoints_.contains(watch)) {
      if (!target_.add_watchpoint(range->address, range->length, kind)) {
        send(kError);
        return;
      }
      watchpoints_.insert(watch);
    }
  } else if (watchpoints_.erase(watch) != 0) {
    target_.remove_watchpoint(range->address, range->length, kind);
  }
  send(kOk);
}

// With an address, pc is set first; if that fails, the target stays halted and GDB gets an error
// in place of a later stop reply.
void GdbServer::resume(std::string_view address) {
  if (!address.empty()) {
    const auto pc = rsp::parse_hex_u32(address);
    if (!pc || !target_.write_register(Reg::pc, *pc)) {
      send(kError);
      return;
    }
  }
  target_.resume();
  state_ = State::running;
}

void GdbServer::step(std::string_view address) {
  if (!address.empty()) {
    const auto pc = rsp::parse_hex_u32(address);
    if (!pc || !target_.write_register(Reg::pc, *pc)) {
      send(kError);
      return;
    }
  }
  // The step is over when the call returns, so the state stays halted and the reply goes out from
  // here, without report_stop.
  const StopReason reason = target_.step();
  last_stop_ = stop_reply(reason);
  send(last_stop_);
  if (reason.kind == StopReason::Kind::exited) {
    end_session_for_good();
  }
}

void GdbServer::flash_erase(std::string_view args) {
  const auto range = parse_address_length(args, '\0');
  if (!range || !range->rest.empty()) {
    send(kError);
    return;
  }
  // Only inside one flash region: the length is the debugger's word.
  bool inside = false;
  // The sums are 64 bits wide, so an address plus a length beyond 4 GiB cannot wrap round and seem
  // to lie inside. A range across two adjacent regions is refused.
  for (const MemoryRegion &r : target_.memory_map()) {
    if (r.kind == MemoryRegion::Kind::flash && range->address >= r.start &&
        static_cast<std::uint64_t>(range->address) + range->length <= static_cast<std::uint64_t>(r.start) + r.length) {
      inside = true;
    }
  }
  if (!inside) {
    send(kError);
    return;
  }
  // Erasing means writing 0xFF in pieces of at most 4096 bytes: a length of 10000 takes 4096, 4096
  // and 1808. If a write fails, the pieces before it stay erased.
  const std::vector<std::uint8_t> erased(4096, 0xFF);
  for (std::uint32_t done = 0; done < range->length;) {
    const std::uint32_t n = std::min<std::uint32_t>(range->length - done, static_cast<std::uint32_t>(erased.size()));
    if (!target_.write_memory(range->address + done, std::span(erased.data(), n))) {
      send(kError);
      return;
    }
    done += n;
  }
  send(kOk);
}

// The packet has no length field; the size follows from the unescaped data. Only the first colon
// separates, so the data may contain others.
void GdbServer::flash_write(std::string_view args) {
  const auto colon = args.find(':');
  const auto address = rsp::parse_hex_u32(args.substr(0, colon));
  if (colon == std::string_view::npos || !address) {
    send(kError);
    return;
  }
  const auto bytes = rsp::unescape_binary(args.substr(colon + 1));
  if (!bytes || clamp_to_top(*address, static_cast<std::uint32_t>(bytes->size())) != bytes->size()) {
    send(kError);
    return;
  }
  send(bytes->empty() || target_.write_memory(*address, *bytes) ? kOk : kError);
}

void GdbServer::detach() {
  send(kOk);
  transport_->poll();  // push the OK out before the line goes
  transport_->disconnect();
  // Removes the points and lets the board run on, unlike kill, after which run_request asks for
  // the end.
  end_session();
}

void GdbServer::kill() { end_session_for_good(); }

// Ends the session and the server's work with it: run_request returns end from now on, and poll
// turns away new connections. The target is not resumed. Callers must send their last reply before
// this call, because send does nothing once session_ is false.
void GdbServer::end_session_for_good() {
  clear_points();
  state_ = State::ended;
  session_ = false;
  queue_.clear();
  transport_->poll();  // what was sent last goes out first
  transport_->disconnect();
}

}  // namespace vboard::debug
