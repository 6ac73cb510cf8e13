// Speed of the bench and the cycle model's figures, measured (not
// asserted): run by hand,
//   build/host/tests/bench/vboard_benchmark
// virtual_s_per_wall_s is how many seconds of the chip one wall second
// emulates; the CycleModel rows give each micro-benchmark's cycles per
// iteration as the bench counts them against the hand count.
//
// The *SuperLoop rows run every pass of every loop (--no-fast-forward):
// Unicorn's and the bench's own speed, instructions_per_s being the
// instructions emulated. The *Idle and *Traffic rows run as vboard runs by
// default, counting the passes of a loop that change nothing instead of
// running them; their instructions_per_s counts those passes too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_strict/bench_strict.h"
#include "vboard/board.hpp"
#include "vboard/models/bxcan.hpp"
#include "vboard/models/can_bus.hpp"
#include "vboard/models/usart.hpp"

namespace {

using namespace std::chrono_literals;

vboard::BootOptions quiet() {
  vboard::BootOptions options;
  options.quiet = true;
  return options;
}

vboard::BootOptions quiet(vboard::TimingModel timing, bool fast_forward = false) {
  vboard::BootOptions options = quiet();
  options.timing = timing;
  options.fast_forward = fast_forward;
  return options;
}

void idle_super_loop(benchmark::State &state, const char *elf, vboard::BoardKind kind,
                     vboard::TimingModel timing = vboard::TimingModel::cycles, bool fast_forward = false) {
  vboard::Board board(elf, kind, quiet(timing, fast_forward));
  board.run_for(50ms);  // past start-up
  const uint64_t instructions = board.instructions();
  constexpr auto kSlice = 100ms;
  for (auto _ : state) {
    board.run_for(kSlice);
  }
  const double virtual_s = std::chrono::duration<double>(kSlice).count() * static_cast<double>(state.iterations());
  state.counters["virtual_s_per_wall_s"] = benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
  state.counters["instructions_per_s"] = benchmark::Counter(
      static_cast<double>(board.instructions() - instructions), benchmark::Counter::kIsRate);
}

void BM_KestrelIdleSuperLoop(benchmark::State &state) { idle_super_loop(state, KESTREL_ELF, vboard::BoardKind::kestrel); }
BENCHMARK(BM_KestrelIdleSuperLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with one cycle per instruction: what the cycle model costs in
// speed (more instructions fit in a virtual second under it, so compare
// instructions_per_s).
void BM_KestrelIdleSuperLoopSimpleTiming(benchmark::State &state) {
  idle_super_loop(state, KESTREL_ELF, vboard::BoardKind::kestrel, vboard::TimingModel::simple);
}
BENCHMARK(BM_KestrelIdleSuperLoopSimpleTiming)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WagtailIdleSuperLoop(benchmark::State &state) { idle_super_loop(state, WAGTAIL_ELF, vboard::BoardKind::wagtail); }
BENCHMARK(BM_WagtailIdleSuperLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// As vboard runs: passes that change nothing until the next event counted.
void BM_KestrelIdle(benchmark::State &state) {
  idle_super_loop(state, KESTREL_ELF, vboard::BoardKind::kestrel, vboard::TimingModel::cycles, true);
}
BENCHMARK(BM_KestrelIdle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WagtailIdle(benchmark::State &state) {
  idle_super_loop(state, WAGTAIL_ELF, vboard::BoardKind::wagtail, vboard::TimingModel::cycles, true);
}
BENCHMARK(BM_WagtailIdle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kestrel kept busy: every 10 ms a 16-byte burst on USART1 and on USART2
// (echoed), a CAN frame from the peer (traced on RTT), and every 100 ms a
// console line.
void kestrel_traffic(benchmark::State &state, bool fast_forward) {
  vboard::Board board(KESTREL_ELF, vboard::BoardKind::kestrel, quiet(vboard::TimingModel::cycles, fast_forward));
  board.run_for(50ms);  // past start-up
  vboard::Machine &machine = board.machine();
  vboard::CanPeer &peer = machine.find_model<vboard::BxCan>()->bus()->peer();
  const vboard::CanFrame frame = *vboard::parse_candump("321#0102030405060708");
  const uint64_t instructions = board.instructions();
  constexpr auto kSlice = 100ms;
  constexpr auto kEvery = 10ms;
  for (auto _ : state) {
    const vboard::Picos start = board.now();
    for (auto at = 1ms; at < kSlice; at += kEvery) {
      const vboard::Picos t = start + vboard::to_picos(at);
      vboard::usart(machine, 1).peer_send(t, "0123456789abcdef");
      vboard::usart(machine, 2).peer_send(t + vboard::to_picos(3ms), "fedcba9876543210");
      machine.schedule_at_time(t + vboard::to_picos(5ms), [&peer, &frame] { peer.send(frame); });
    }
    board.rtt_input("hello\r\n");
    board.run_for(kSlice);
  }
  const double virtual_s = std::chrono::duration<double>(kSlice).count() * static_cast<double>(state.iterations());
  state.counters["virtual_s_per_wall_s"] = benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
  state.counters["instructions_per_s"] = benchmark::Counter(
      static_cast<double>(board.instructions() - instructions), benchmark::Counter::kIsRate);
}

void BM_KestrelTraffic(benchmark::State &state) { kestrel_traffic(state, true); }
BENCHMARK(BM_KestrelTraffic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KestrelTrafficEveryPass(benchmark::State &state) { kestrel_traffic(state, false); }
BENCHMARK(BM_KestrelTrafficEveryPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Boot to the start-up line: construction, reset and start-up code.
void BM_KestrelBoot(benchmark::State &state) {
  for (auto _ : state) {
    vboard::Board board(KESTREL_ELF, vboard::BoardKind::kestrel, quiet());
    board.run_until_rtt("Init finished", 200ms);
  }
}
BENCHMARK(BM_KestrelBoot)->Unit(benchmark::kMillisecond)->UseRealTime();

// A firmware call by symbol, interrupts running.
void BM_KestrelCall(benchmark::State &state) {
  vboard::Board board(KESTREL_ELF, vboard::BoardKind::kestrel, quiet());
  board.run_for(50ms);
  for (auto _ : state) {
    benchmark::DoNotOptimize(board.call("TickCntUpdate", {0}).value);
  }
}
BENCHMARK(BM_KestrelCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The cycle model against hand counts (bench_strict.h): each micro-benchmark
// of bench_strict returns the DWT CYCCNT difference over n iterations, under
// the cycle model and under --timing simple. deviation_pct is the model's
// figure against the hand count; the run's own overhead (at most
// strict::kBenchOverhead cycles) is spread over n.
struct MicroBenchmark {
  const char *function;
  uint32_t n;
  uint32_t hand_count;
};

double cycles_per_iteration(const MicroBenchmark &m, vboard::TimingModel timing) {
  vboard::Board board(std::string(TEST_IMAGE_DIR) + "/bench_strict.elf", vboard::BoardKind::kestrel, quiet(timing));
  board.run_for(2ms);
  const vboard::CallResult r = board.call(m.function, {m.n}, 10ms);
  return r.ok() ? static_cast<double>(r.value) / m.n : -1.0;
}

void cycle_model(benchmark::State &state, MicroBenchmark m) {
  double exact = 0, simple = 0;
  for (auto _ : state) {
    exact = cycles_per_iteration(m, vboard::TimingModel::cycles);
    simple = cycles_per_iteration(m, vboard::TimingModel::simple);
  }
  state.counters["hand_count"] = m.hand_count;
  state.counters["cycles_per_iteration"] = exact;
  state.counters["deviation_pct"] = 100.0 * (exact - m.hand_count) / m.hand_count;
  state.counters["simple_per_iteration"] = simple;
}

BENCHMARK_CAPTURE(cycle_model, TightLoop, MicroBenchmark{"bench_tight_loop", 1000, strict::kTightLoopCycles})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cycle_model, CopyWords,
                  MicroBenchmark{"bench_copy_words", strict::kCopyWords, strict::kCopyWordCycles})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cycle_model, CopyBlock,
                  MicroBenchmark{"bench_copy_block", strict::kCopyWords / 4, strict::kCopyBlockCycles})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cycle_model, IrqRoundTrip, MicroBenchmark{"bench_irq_round_trip", 200, strict::kIrqRoundTripCycles})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
