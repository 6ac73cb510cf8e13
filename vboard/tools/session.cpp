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

// The outputs listen to the board: they go first.
Session::~Session() { outputs_.reset(); }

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
    BootOptions boot;
    boot.timing = options_.timing;
    boot.fast_forward = !options_.no_fast_forward;
    board_ = std::make_unique<Board>(std::move(*image), *kind, boot);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  return 0;
}

int Session::attach() {
  outputs_ = std::make_unique<RunOutputs>(options_, *board_);
  std::string error = outputs_->attach();
  if (error.empty()) {
    error = apply_inputs(options_, *board_);
  }
  if (!error.empty()) {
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
  // In slices through the facade, so that a listener's Board::stop() (an
  // --until or --fail-on line) ends the run.
  const Picos end = board_->now() + options_.duration;
  while (hostio::StopSignals::raised() == 0 && board_->now() < end) {
    const Duration slice = to_duration(std::min(end - board_->now(), kSignalCheck));
    if (slice.count() == 0 || board_->run_for(slice).status != RunResult::Status::elapsed) {
      break;
    }
  }
}

int Session::finish() {
  board_->poll_probe(true);  // what the firmware wrote last, as a probe reads it at the end
  if (live_) {
    live_->flush();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  const int watched = outputs_->finish();
  if (options_.stats) {
    std::fprintf(stderr, "stats virtual_s=%.6f wall_s=%.3f instructions=%llu stack_max=%u\n",
                 static_cast<double>(board_->now()) / static_cast<double>(kPicosPerSecond), wall,
                 static_cast<unsigned long long>(board_->instructions()), board_->stack_max());
  }
  if (outputs_->reader_gone()) {
    return 0;  // the reader has seen what it wanted
  }
  int status = watched;
  if (board_->halted() && board_->fault()->silicon_rule) {
    std::fprintf(stderr, "vboard: broke a silicon rule: %s\n", board_->fault()->cause.c_str());
    status = 4;
  } else if (board_->halted()) {
    std::string report = board_->fault_report();
    while (!report.empty() && report.back() == '\n') {
      report.pop_back();
    }
    std::fprintf(stderr, "vboard: halted in %s\n", report.c_str());
    status = 3;
  }
  for (const std::string &reason : outputs_->reasons()) {
    std::fprintf(stderr, "vboard: %s\n", reason.c_str());
  }
  return status;
}

}  // namespace vboard
