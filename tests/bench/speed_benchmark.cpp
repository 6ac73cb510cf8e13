// Speed of the bench, measured (not asserted): run by hand,
//   build/host/tests/bench/vboard_benchmark
// virtual_s_per_wall_s is how many seconds of the chip one wall second emulates.
#include <benchmark/benchmark.h>

#include <chrono>

#include "vboard/board.hpp"

namespace {

using namespace std::chrono_literals;

vboard::BootOptions quiet() {
  vboard::BootOptions options;
  options.quiet = true;
  return options;
}

void idle_super_loop(benchmark::State &state, const char *elf, vboard::BoardKind kind) {
  vboard::Board board(elf, kind, quiet());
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

void BM_WagtailIdleSuperLoop(benchmark::State &state) { idle_super_loop(state, WAGTAIL_ELF, vboard::BoardKind::wagtail); }
BENCHMARK(BM_WagtailIdleSuperLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
