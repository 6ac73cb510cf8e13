// vboard: runs a firmware image on the virtual board and prints what the
// board did, one observation a line, in time order:
//   <virtual ms, 3 decimals> <channel> <payload>
// Exit status: 0 ran to the end, 3 the board halted in a fault, 2 usage
// error, 1 the image could not be run.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vboard/board.hpp"
#include "vboard/components.hpp"

namespace {

constexpr double kDefaultSeconds = 1.0;
constexpr double kMaxSeconds = 1e6;

struct GivenOption {
  const vboard::CliOption *option = nullptr;  // null: planned, not offered yet
  const vboard::PlannedOption *planned = nullptr;
  std::vector<std::string> values;
  bool flag = false;
  CLI::Option *cli = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Virtual STM32F103 board: runs a firmware image and prints its timeline"};
  app.require_subcommand(1);
  CLI::App *run = app.add_subcommand("run", "run IMAGE on a virtual board and print what it does");

  std::string image;
  std::string board_name;
  double seconds = kDefaultSeconds;
  bool stats = false;
  run->add_option("IMAGE", image, "firmware ELF file")->required()->check(CLI::ExistingFile);
  run->add_option("--board", board_name, "kestrel (STM32F103VE) or wagtail (STM32F103C8)")
      ->required()
      ->check(CLI::IsMember({"kestrel", "wagtail"}));
  run->add_option("--for", seconds, "virtual seconds to run (default 1)")
      ->check(CLI::Range(1e-6, kMaxSeconds));
  run->add_flag("--stats", stats, "end with a line of run statistics on stderr");

  std::vector<std::unique_ptr<GivenOption>> given;
  const auto add = [&](GivenOption g, const std::string &flag, const std::string &value, const std::string &help) {
    auto &slot = given.emplace_back(std::make_unique<GivenOption>(std::move(g)));
    if (value.empty()) {
      slot->flag = true;
      slot->cli = run->add_flag(flag, help);
    } else {
      slot->cli = run->add_option(flag, slot->values, help)->type_name(value)->allow_extra_args(false);
    }
  };
  for (const vboard::Component &component : vboard::components()) {
    for (const vboard::CliOption &option : component.options) {
      add(GivenOption{&option, nullptr, {}, false, nullptr}, option.flag, option.value, option.help);
    }
  }
  for (const vboard::PlannedOption &planned : vboard::planned_options()) {
    bool offered = false;
    for (const auto &g : given) {
      offered = offered || (g->option != nullptr && g->option->flag == planned.flag);
    }
    if (!offered) {
      add(GivenOption{nullptr, &planned, {}, false, nullptr}, planned.flag, planned.value, "(not supported yet)");
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return 2;
  }

  for (const auto &g : given) {
    if (g->planned != nullptr && g->cli->count() > 0) {
      std::fprintf(stderr, "vboard: %s is not supported yet: %s not modelled\n", g->planned->flag,
                   g->planned->missing);
      return 2;
    }
  }

  const auto kind = vboard::parse_board(board_name);
  std::unique_ptr<vboard::Board> board;
  try {
    board = std::make_unique<vboard::Board>(image, *kind);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }

  board->machine().timeline().listen([](const vboard::Observation &o) {
    std::printf("%s\n", vboard::Timeline::format(o).c_str());
    std::fflush(stdout);
  });
  for (const auto &g : given) {
    if (g->option == nullptr || g->cli->count() == 0) {
      continue;
    }
    const std::vector<std::string> values = g->flag ? std::vector<std::string>{""} : g->values;
    for (const std::string &value : values) {
      const std::string error = g->option->apply(*board, value);
      if (!error.empty()) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 2;
      }
    }
  }

  const auto wall_start = std::chrono::steady_clock::now();
  board->run_for(std::chrono::duration_cast<vboard::Duration>(std::chrono::duration<double>(seconds)));
  board->poll_probe(true);  // what the firmware wrote last, as a probe reads it at the end
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  int status = 0;
  if (board->halted()) {
    std::fprintf(stderr, "vboard: halted in %s\n", vboard::describe(*board->fault()).c_str());
    status = 3;
  }
  if (stats) {
    std::fprintf(stderr, "stats virtual_s=%.6f wall_s=%.3f instructions=%llu stack_max=%u\n",
                 static_cast<double>(board->now()) / static_cast<double>(vboard::kPicosPerSecond), wall,
                 static_cast<unsigned long long>(board->instructions()), board->stack_max());
  }
  return status;
}
