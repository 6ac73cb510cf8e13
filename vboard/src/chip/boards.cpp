#include "vboard/board_info.hpp"

namespace vboard {

const BoardInfo &board_info(BoardKind kind) {
  // RM0008: the VE is a high-density part (60 interrupt lines), the C8 a
  // medium-density part (43 lines).
  static const BoardInfo kKestrel{BoardKind::kestrel, "kestrel", "STM32F103VE", Density::high, 512u * 1024u,
                                  64u * 1024u,        60,        8'000'000u};
  static const BoardInfo kWagtail{BoardKind::wagtail, "wagtail", "STM32F103C8", Density::medium, 64u * 1024u,
                                  20u * 1024u,        43,        8'000'000u};
  return kind == BoardKind::kestrel ? kKestrel : kWagtail;
}

std::optional<BoardKind> parse_board(std::string_view name) {
  if (name == "kestrel") {
    return BoardKind::kestrel;
  }
  if (name == "wagtail") {
    return BoardKind::wagtail;
  }
  return std::nullopt;
}

}  // namespace vboard
