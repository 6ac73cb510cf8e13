#include "session.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "hostio/stop_signals.hpp"
#include "live.hpp"
#include "vboard/image.hpp"

namespace vboard {

namespace {

// A run without a live endpoint looks at the stop signals this often (in
// virtual time); the slices change nothing in the run.
constexpr Picos kSignalCheck = kPicosPerSecond / 100;

}  // namespace

Session::Session(RunOptions options) : options_(std::move(options)) {}

Session::~Session() = default;

int Session::load() {
  std::optional<Image> image;
  try {
    image.emplace(options_.image);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  if (const std::string note = image->missing_note(); !note.empty()) {
    std::fprintf(stderr, "vboard: note: %s\n", note.c_str());
  }
  std::optional<BoardKind> kind = parse_board(options_.board);
  if (!kind) {
    const BoardGuess guess = infer_board(*image);
    if (!guess.kind) {
      std::fprintf(stderr, "vboard: cannot tell the board from the image: %s; give --board\n", guess.reason.c_str());
      return 2;
    }
    kind = guess.kind;
  }
  try {
    board_ = std::make_unique<Board>(std::move(*image), *kind);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  return 0;
}

int Session::attach() {
  board_->machine().timeline().listen([](const Observation &o) {
    std::printf("%s\n", Timeline::format(o).c_str());
    std::fflush(stdout);
  });
  if (const std::string error = apply_inputs(options_, *board_); !error.empty()) {
    std::fprintf(stderr, "vboard: %s\n", error.c_str());
    return 2;
  }
  // From here on SIGINT and SIGTERM end the run as at its end.
  signals_ = std::make_unique<hostio::StopSignals>();
  if (options_.live() || options_.realtime) {
    try {
      live_ = std::make_unique<LiveRun>(options_, *board_);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "vboard: %s\n", e.what());
      return 2;
    }
  }
  return 0;
}

void Session::run() {
  wall_start_ = std::chrono::steady_clock::now();
  if (live_) {
    live_->run();
    return;
  }
  Machine &machine = board_->machine();
  const Picos end = board_->now() + options_.duration;
  while (hostio::StopSignals::raised() == 0 && !board_->halted() && board_->now() < end) {
    machine.run_until_cycle(machine.cycle_at(std::min(end, board_->now() + kSignalCheck)));
  }
}

int Session::finish() {
  board_->poll_probe(true);  // what the firmware wrote last, as a probe reads it at the end
  if (live_) {
    live_->flush();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  int status = 0;
  if (board_->halted() && board_->fault()->silicon_rule) {
    std::fprintf(stderr, "vboard: broke a silicon rule: %s\n", board_->fault()->cause.c_str());
    status = 4;
  } else if (board_->halted()) {
    std::fprintf(stderr, "vboard: halted in %s\n", describe(*board_->fault()).c_str());
    status = 3;
  }
  if (options_.stats) {
    std::fprintf(stderr, "stats virtual_s=%.6f wall_s=%.3f instructions=%llu stack_max=%u\n",
                 static_cast<double>(board_->now()) / static_cast<double>(kPicosPerSecond), wall,
                 static_cast<unsigned long long>(board_->instructions()), board_->stack_max());
  }
  return status;
}

}  // namespace vboard
