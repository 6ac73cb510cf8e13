// The formats on the board: the same bytes boot the same way, whether they
// come from the ELF file, its hex or bin copy, or a stripped ELF file.
#include <gmock/gmock.h>

#include <chrono>

#include "image_test_support.hpp"
#include "vboard/board.hpp"

namespace image_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> first_steps(const std::string &path, vboard::BoardKind kind) {
  vboard::BootOptions options;
  options.quiet = true;
  vboard::Board board(path, kind, options);
  board.run_for(20ms);
  EXPECT_FALSE(board.halted()) << path;
  std::vector<std::string> lines;
  for (const vboard::Observation &o : board.timeline().all()) {
    lines.push_back(vboard::Timeline::format(o));
  }
  return lines;
}

std::string with_extension(std::string path, const char *ext) { return path.replace(path.size() - 4, 4, ext); }

TEST(ImagesOnTheBoard, EveryFormatBootsAlike) {
  for (const auto &[elf, kind] : {std::pair{KESTREL_ELF, vboard::BoardKind::kestrel},
                                  std::pair{WAGTAIL_ELF, vboard::BoardKind::wagtail}}) {
    const auto expected = first_steps(elf, kind);
    ASSERT_THAT(expected, ::testing::Contains(::testing::HasSubstr("led1 on"))) << elf;
    EXPECT_EQ(first_steps(with_extension(elf, ".hex"), kind), expected) << elf;
    EXPECT_EQ(first_steps(with_extension(elf, ".bin"), kind), expected) << elf;
  }
  EXPECT_EQ(first_steps(file("kestrel-stripped.elf"), vboard::BoardKind::kestrel),
            first_steps(KESTREL_ELF, vboard::BoardKind::kestrel));
}

}  // namespace
}  // namespace image_test
