// vboard: runs a firmware image on the virtual board and prints what the
// board did, one observation a line, in time order:
//   <virtual ms, 3 decimals> <channel> <payload>
// Exit status: 0 ran to the end, 1 the image could not be loaded, 2 usage
// error, 3 the board halted in a fault, 4 the firmware broke a rule that
// silicon answers with undefined results.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "options.hpp"
#include "vboard/board.hpp"
#include "vboard/image.hpp"

int main(int argc, char **argv) {
  auto parsed = vboard::parse_command_line(argc, argv);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  const vboard::RunOptions &options = std::get<vboard::RunOptions>(parsed);

  std::optional<vboard::Image> image;
  try {
    image.emplace(options.image);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  if (const std::string note = image->missing_note(); !note.empty()) {
    std::fprintf(stderr, "vboard: note: %s\n", note.c_str());
  }
  std::optional<vboard::BoardKind> kind = vboard::parse_board(options.board);
  if (!kind) {
    const vboard::BoardGuess guess = vboard::infer_board(*image);
    if (!guess.kind) {
      std::fprintf(stderr, "vboard: cannot tell the board from the image: %s; give --board\n", guess.reason.c_str());
      return 2;
    }
    kind = guess.kind;
  }
  std::unique_ptr<vboard::Board> board;
  try {
    board = std::make_unique<vboard::Board>(std::move(*image), *kind);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }

  board->machine().timeline().listen([](const vboard::Observation &o) {
    std::printf("%s\n", vboard::Timeline::format(o).c_str());
    std::fflush(stdout);
  });
  if (const std::string error = vboard::apply_inputs(options, *board); !error.empty()) {
    std::fprintf(stderr, "vboard: %s\n", error.c_str());
    return 2;
  }

  const auto wall_start = std::chrono::steady_clock::now();
  board->run_for(vboard::to_duration(options.duration));
  board->poll_probe(true);  // what the firmware wrote last, as a probe reads it at the end
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  int status = 0;
  if (board->halted() && board->fault()->silicon_rule) {
    std::fprintf(stderr, "vboard: broke a silicon rule: %s\n", board->fault()->cause.c_str());
    status = 4;
  } else if (board->halted()) {
    std::fprintf(stderr, "vboard: halted in %s\n", vboard::describe(*board->fault()).c_str());
    status = 3;
  }
  if (options.stats) {
    std::fprintf(stderr, "stats virtual_s=%.6f wall_s=%.3f instructions=%llu stack_max=%u\n",
                 static_cast<double>(board->now()) / static_cast<double>(vboard::kPicosPerSecond), wall,
                 static_cast<unsigned long long>(board->instructions()), board->stack_max());
  }
  return status;
}
