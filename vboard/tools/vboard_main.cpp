// vboard: runs a firmware image on the virtual board and prints what the
// board did, one observation a line, in time order:
//   <virtual ms, 3 decimals> <channel> <payload>
// Exit status: 0 ran to the end, 3 the board halted in a fault, 2 usage
// error, 1 the image could not be run.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "options.hpp"
#include "vboard/board.hpp"

int main(int argc, char **argv) {
  auto parsed = vboard::parse_command_line(argc, argv);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  const vboard::RunOptions &options = std::get<vboard::RunOptions>(parsed);

  const auto kind = vboard::parse_board(options.board);
  std::unique_ptr<vboard::Board> board;
  try {
    board = std::make_unique<vboard::Board>(options.image, *kind);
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
  if (board->halted()) {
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
