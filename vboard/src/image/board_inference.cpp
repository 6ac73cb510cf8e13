// Which board an image was built for, from the image alone.
#include <cstdio>

#include "image/loader.hpp"

namespace vboard {

namespace {

std::string kib(uint32_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

}  // namespace

// The linker scripts put the initial stack pointer at the top of RAM, and
// RAM size is what tells the two chips apart. Flash and RAM extents only
// confirm: an image that the stack pointer's board cannot hold is not
// guessed at.
BoardGuess infer_board(const Image &image) {
  constexpr BoardKind kKinds[] = {BoardKind::kestrel, BoardKind::wagtail};
  const std::optional<uint32_t> sp = image.initial_sp();
  if (!sp) {
    return {std::nullopt, "the image has no vector table at " + hex32(kFlashBase)};
  }
  std::vector<BoardKind> matches;
  std::string tops;
  for (BoardKind kind : kKinds) {
    const BoardInfo &info = board_info(kind);
    if (uint64_t{kRamBase} + info.ram_size == *sp) {
      matches.push_back(kind);
    }
    tops += (tops.empty() ? "" : ", ") + info.name + " " + hex32(kRamBase + info.ram_size);
  }
  if (matches.empty()) {
    return {std::nullopt, "its initial stack pointer " + hex32(*sp) + " is not the top of any board's RAM (" + tops + ")"};
  }
  if (matches.size() > 1) {
    return {std::nullopt, "its initial stack pointer " + hex32(*sp) + " is the top of RAM of more than one board"};
  }
  const BoardInfo &info = board_info(matches.front());
  const std::string said = "its initial stack pointer " + hex32(*sp) + " is the top of " + info.name + "'s " +
                           kib(info.ram_size) + " RAM";
  if (image.flash_end() > kFlashBase + info.flash_size) {
    return {std::nullopt, said + ", but its flash bytes reach " + hex32(image.flash_end()) + ", beyond the " +
                              info.chip + "'s " + kib(info.flash_size)};
  }
  if (image.ram_end() > *sp) {
    return {std::nullopt, said + ", but it loads RAM up to " + hex32(image.ram_end())};
  }
  return {matches.front(), said + " (" + info.chip + ")"};
}

}  // namespace vboard
