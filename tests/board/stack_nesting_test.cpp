// How deep the main stack really goes, against what the stack analysis
// (scripts/stack-report.sh) proves for the same image. kestrel's three
// contexts that print nest: the super-loop echoing a 63-character console
// line, serial port 1's idle interrupt tracing a 200-byte frame, the CAN
// receive interrupt dumping a frame, all within some tens of microseconds.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "board_support.hpp"
#include "vboard/models/board_io.hpp"
#include "vboard/models/bxcan.hpp"
#include "vboard/models/can_bus.hpp"
#include "vboard/models/usart.hpp"

namespace board_test {
namespace {

using vboard::Picos;

constexpr Picos kUs = 1'000'000;
constexpr uint32_t kIpsrUsart1 = 16 + 37;
// Every data byte below 0x10: the dump pads each with a zero, the deepest
// way through the RTT formatter.
constexpr const char *kCanFrame = "321#0A0B0C0D0E0F0102";

// ---------------------------------------------------------------- the analysis

struct Analysis {
  int status = -1;
  std::string out;
};

Analysis analyse(const char *image, const std::string &args) {
  Analysis a;
  const std::string command = std::string(STACK_REPORT) + " " + image + " " + args + " 2>&1";
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, pipe) != nullptr) {
      a.out += buf;
    }
    const int raw = pclose(pipe);
    a.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return a;
}

// The figure of a line "<what>: <N> B" or "worst-case <N> B of ...".
uint32_t figure(const Analysis &a, const std::string &pattern) {
  std::smatch m;
  if (a.status != 0 || !std::regex_search(a.out, m, std::regex(pattern + "([0-9]+) B"))) {
    ADD_FAILURE() << "stack analysis: " << a.out;
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(m[1]));
}

// Worst case of the normal paths: the largest total of the first table.
uint32_t normal_bound(const char *image) {
  const Analysis a = analyse(image, "");
  const std::string normal = a.out.substr(0, a.out.find("with a failed parameter check"));
  uint32_t worst = 0;
  const std::regex row("\n  \\S+ .*?\\s([0-9]+)  \\S");
  for (auto it = std::sregex_iterator(normal.begin(), normal.end(), row); it != std::sregex_iterator(); ++it) {
    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::stoul((*it)[1])));
  }
  EXPECT_GT(worst, 0u) << a.out;
  return worst;
}

// ---------------------------------------------------------------- the scenario

std::string console_line() {
  std::string s(63, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<char>('A' + i % 26);
  }
  return s;
}

std::string serial_frame() {
  std::string s(200, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

// Inputs at absolute virtual times: the console line, the start of the
// serial frame on port 1, the CAN frame handed to the peer.
struct Inputs {
  Picos console = 30'000 * kUs;
  std::optional<Picos> serial;
  std::optional<Picos> can;
};

std::unique_ptr<Board> start(const Inputs &in, bool console = true) {
  auto board = std::make_unique<Board>(KESTREL_ELF, BoardKind::kestrel, quiet());
  if (console) {
    board->rtt_input_at(vboard::to_duration(in.console), console_line());
  }
  if (in.serial) {
    vboard::usart(board->machine(), 1).peer_send(*in.serial, serial_frame());
  }
  if (in.can) {
    board->machine().find_model<vboard::BxCan>()->bus()->peer().send_at(vboard::to_duration(*in.can),
                                                                        *vboard::parse_candump(kCanFrame));
  }
  return board;
}

uint32_t ipsr(const Board &board) { return board.reg(vboard::Reg::xpsr) & 0x1FFu; }

void run_to(Board &board, Picos t) {
  const auto r = board.run_until([&] { return board.now() >= t; }, 100ms, std::chrono::microseconds(100));
  ASSERT_TRUE(r.ok()) << (board.halted() ? describe(*board.fault()) : "");
}

// Runs until `function` is entered in the given exception (0: thread mode).
Picos reach(Board &board, const char *function, uint32_t exception) {
  for (int tries = 0; tries < 1000; ++tries) {
    const auto r = board.run_until_reached(function, 50ms);
    if (r.status != vboard::RunResult::Status::condition) {
      ADD_FAILURE() << function << " not reached" << (board.halted() ? ": " + describe(*board.fault()) : "");
      return 0;
    }
    if (ipsr(board) == exception) {
      return board.now();
    }
    board.run_for(std::chrono::nanoseconds(50));  // off the entry
  }
  ADD_FAILURE() << function << " never entered in exception " << exception;
  return 0;
}

// Time from an input to its handler's entry, with nothing else going on.
struct Latencies {
  Picos serial = 0;  // start of the 200-byte frame to USART1_IRQHandler
  Picos can = 0;     // frame handed to the peer to USB_LP_CAN1_RX0_IRQHandler
};

Latencies measure_latencies() {
  Latencies l;
  Inputs in;
  in.serial = 10'000 * kUs;
  auto board = start(in, false);
  l.serial = reach(*board, "USART1_IRQHandler", kIpsrUsart1) - *in.serial;
  in = Inputs{};
  in.can = 10'000 * kUs;
  board = start(in, false);
  l.can = reach(*board, "USB_LP_CAN1_RX0_IRQHandler", 16 + 20) - *in.can;
  return l;
}

// The three contexts ran: the echo, the frame's trace and the dump. The
// trace goes out in pieces of at most 128 bytes, and the CAN interrupt's
// lines may come between them.
void expect_all_three_traced(Board &board) {
  board.poll_probe(true);
  std::string text;
  for (const std::string &line : board.rtt_lines()) {
    text += line + "\n";
  }
  for (const std::string can : {"Can Recv! ID:321\n", "0A 0B 0C 0D 0E 0F 01 02 \n"}) {
    const size_t at = text.find(can);
    ASSERT_NE(at, std::string::npos) << can << " in " << text;
    text.erase(at, can.size());
  }
  EXPECT_THAT(text, ::testing::HasSubstr("recv Len:63,data:" + console_line() + "\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("uart1Recv len = 200,data:" + serial_frame() + "\n"));
}

// ---------------------------------------------------------------- tests

// An interrupt that becomes pending while the code below it holds the RTT
// lock enters the moment the lock is released, inside the RTT write, with
// its frame still stacked: the deepest point of a trace that an interrupt
// can reach. The serial frame is timed so that its interrupt comes during
// the lock of the echo's write; then the CAN frame, on its 2 us bit grid,
// over a grid of times around each of the two writes of the serial trace
// (one when the 128-byte staging buffer fills, one at the end). The deepest
// run must reach the analysis's figure for these paths within two words:
// the analysis counts the alignment word at each nesting, the core stacks it
// only when SP is not 8-byte aligned.
TEST(StackNesting, ThreeTracingContextsReachTheAnalysisFigureAndNoFurther) {
  const uint32_t paths = figure(analyse(KESTREL_ELF,
                                        "--chain 'DebugRecvTask>SEGGER_RTT_printf>SEGGER_RTT_Write' "
                                        "--chain 'USART1_IRQHandler>OnLineIdle>Usart1RecvFinishCallback>"
                                        "SEGGER_RTT_printf>PutPadded>Put>SEGGER_RTT_Write' "
                                        "--chain 'USB_LP_CAN1_RX0_IRQHandler>HexPrint>SEGGER_RTT_printf>"
                                        "PutNumber>Repeat>Put'"),
                                "chain .*: ");
  const uint32_t levels = figure(analyse(KESTREL_ELF,
                                         "--chain DebugRecvTask --chain USART1_IRQHandler "
                                         "--chain USB_LP_CAN1_RX0_IRQHandler"),
                                 "chain .*: ");
  ASSERT_GT(paths, 0u);
  ASSERT_LE(paths, levels);
  const Latencies latency = measure_latencies();

  // When the echo's write starts, and when the serial trace's writes do
  // once its interrupt came during the echo's lock.
  Inputs in;
  Picos echo_write = 0;
  {
    auto board = start(in);
    run_to(*board, in.console);
    echo_write = reach(*board, "SEGGER_RTT_Write", 0);
  }
  uint32_t deepest_entry = 0;
  for (const Picos after : {400'000ull, 800'000ull, 1'200'000ull}) {  // into the lock, which lasts ~1.7 us
    Inputs trial = in;
    trial.serial = echo_write + after - latency.serial;
    auto board = start(trial);
    reach(*board, "USART1_IRQHandler", kIpsrUsart1);
    const uint32_t depth = board->stack_max();
    if (depth > deepest_entry) {
      deepest_entry = depth;
      in.serial = trial.serial;
    }
  }
  Picos trace_writes[2] = {0, 0};
  {
    auto board = start(in);
    reach(*board, "USART1_IRQHandler", kIpsrUsart1);
    trace_writes[0] = reach(*board, "SEGGER_RTT_Write", kIpsrUsart1);
    board->run_for(std::chrono::microseconds(3));
    trace_writes[1] = reach(*board, "SEGGER_RTT_Write", kIpsrUsart1);
  }

  uint32_t deepest = 0;
  for (const Picos write : trace_writes) {
    for (int step = 0; step < 8; ++step) {
      Inputs trial = in;
      trial.can = write - kUs + step * kUs / 2 - latency.can;
      auto board = start(trial);
      board->run_until([&] { return board->now() > write + 500 * kUs; }, 100ms);
      ASSERT_FALSE(board->halted()) << describe(*board->fault());
      EXPECT_LE(board->stack_max(), levels);
      if (board->stack_max() > deepest) {
        deepest = board->stack_max();
        expect_all_three_traced(*board);
      }
    }
  }
  EXPECT_GE(deepest, paths - 8) << "the nesting was not hit at its deepest";
  EXPECT_LE(deepest, paths);
}

// Over a coarse grid of timings, the serial interrupt anywhere in the echo
// and the CAN interrupt anywhere in the serial trace: the board never
// faults and the stack never goes deeper than the analysis allows.
TEST(StackNesting, OverAGridOfTimingsTheStackStaysWithinTheBound) {
  const uint32_t bound = normal_bound(KESTREL_ELF);
  const Latencies latency = measure_latencies();
  Inputs in;
  Picos echo_start = 0, echo_write = 0;
  {
    auto board = start(in);
    run_to(*board, in.console);
    echo_start = reach(*board, "SEGGER_RTT_printf", 0);
    echo_write = reach(*board, "SEGGER_RTT_Write", 0);
  }
  uint32_t deepest = 0;
  for (Picos at = echo_start - 4 * kUs; at < echo_write + 6 * kUs; at += 3'300'000) {
    for (const Picos can_after : {15 * kUs, 45 * kUs, 75 * kUs}) {
      Inputs trial = in;
      trial.serial = at - latency.serial;
      trial.can = at + can_after - latency.can;
      auto board = start(trial);
      board->run_until([&] { return board->now() > at + 500 * kUs; }, 100ms);
      ASSERT_FALSE(board->halted()) << describe(*board->fault());
      EXPECT_LE(board->stack_max(), bound);
      deepest = std::max(deepest, board->stack_max());
    }
  }
  EXPECT_GT(deepest, 600u) << "three contexts nested in some run";
}

// What the analysis counts as levels is what the images set up: after
// start-up, exactly these lines are enabled in the NVIC, each with its
// pre-emption priority, and SysTick runs at the lowest.
class StackLevels : public ::testing::TestWithParam<BoardKind> {};

TEST_P(StackLevels, EnabledInterruptsAndPrioritiesAreTheOnesTheAnalysisCounts) {
  const Analysis a = analyse(elf(GetParam()), "--interrupts");
  ASSERT_EQ(a.status, 0) << a.out;
  std::set<int> expected;
  std::map<int, unsigned> priority;
  const std::regex line("irq (-?[0-9]+) priority ([0-9]+) handler (\\S+)");
  for (auto it = std::sregex_iterator(a.out.begin(), a.out.end(), line); it != std::sregex_iterator(); ++it) {
    const int irq = std::stoi((*it)[1]);
    expected.insert(irq);
    priority[irq] = static_cast<unsigned>(std::stoul((*it)[2]));
  }
  ASSERT_TRUE(expected.count(-1)) << "SysTick is a level";

  Board board(elf(GetParam()), GetParam(), quiet());
  ASSERT_NO_FATAL_FAILURE(boot(board));
  board.run_for(10ms);
  std::set<int> enabled = {-1};
  EXPECT_EQ(board.read32(0xE000E010) & 3u, 3u) << "SysTick counting with its interrupt";
  for (int irq = 0; irq < 64; ++irq) {
    if (board.read32(0xE000E100 + 4 * (irq / 32)) & (1u << (irq % 32))) {
      enabled.insert(irq);
      EXPECT_EQ(board.read8(0xE000E400 + irq) >> 4, priority[irq]) << "IRQ " << irq;
    }
  }
  EXPECT_EQ(enabled, expected);
  EXPECT_EQ(board.read8(0xE000ED23) >> 4, priority[-1]) << "SysTick";
}

// A busy run with every input the image takes: never deeper than the bound.
TEST_P(StackLevels, ABusyRunStaysWithinTheBound) {
  const BoardKind kind = GetParam();
  const uint32_t bound = normal_bound(elf(kind));
  Board board(elf(kind), kind, quiet());
  ASSERT_NO_FATAL_FAILURE(boot(board));
  auto &port1 = vboard::usart(board.machine(), 1);
  auto &port2 = vboard::usart(board.machine(), 2);
  // Every 40 ms: a key pressed for 60 ms, the two keys in turn (on release
  // a trace, a LED, on kestrel a CAN frame sent), a frame on each port, and
  // on kestrel a console line and a CAN frame as port 1's frame ends.
  for (int i = 0; i < 6; ++i) {
    const Picos at = board.now() + static_cast<Picos>(i) * 40'000 * kUs;
    vboard::press_key_at(board.machine(), 1 + i % 2, vboard::to_duration(at), 60ms);
    port1.peer_send(at + 1'000 * kUs, serial_frame());
    port2.peer_send(at + 8'000 * kUs, serial_frame().substr(0, 120));
    if (kind == BoardKind::kestrel) {
      board.rtt_input_at(vboard::to_duration(at + 18'400 * kUs), console_line());
      board.machine().find_model<vboard::BxCan>()->bus()->peer().send_at(vboard::to_duration(at + 18'410 * kUs),
                                                                         *vboard::parse_candump(kCanFrame));
    }
  }
  board.run_for(400ms);
  ASSERT_FALSE(board.halted()) << describe(*board.fault());
  EXPECT_LE(board.stack_max(), bound);
  EXPECT_GT(board.stack_max(), 200u);
  // The key engine reported the releases (on wagtail's port 1 the lines that
  // follow it are offered back to back and dropped).
  std::string trace;
  board.poll_probe(true);
  for (const std::string &line : board.rtt_lines()) {
    trace += line;
  }
  for (const auto &burst : board.timeline().on("uart1")) {
    trace += burst.data;
  }
  EXPECT_THAT(trace, ::testing::HasSubstr("pfnShortRelease"));
}

INSTANTIATE_TEST_SUITE_P(Images, StackLevels, ::testing::Values(BoardKind::kestrel, BoardKind::wagtail),
                         board_name);

}  // namespace
}  // namespace board_test
