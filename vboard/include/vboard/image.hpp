// A firmware image as users have it: an ELF file from the linker, an Intel
// hex file or a raw .bin for the flash base. All three give the bytes a flash
// tool would program; an ELF file may also give symbols and a line table.
//
//   vboard::Image image("build/kestrel/kestrel.elf");
//   for (const vboard::Segment &s : image.segments()) { ... }
//   if (image.missing().any()) std::fprintf(stderr, "note: %s\n", image.missing_note().c_str());
//   auto guess = vboard::infer_board(image);   // kind, or why not
//
// Loading never allocates more than the file holds or the largest board's
// memory can take, opens regular files only, and reports every refusal as an
// ImageError with one readable line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/board_info.hpp"

namespace vboard {

// An image that cannot be loaded. what() is one line: "<path>: <why>".
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ImageFormat { elf, ihex, bin };
std::string_view format_name(ImageFormat format);

struct Segment {
  uint32_t address;  // load (physical) address: where a flash tool puts it
  std::vector<uint8_t> bytes;
};

struct Symbol {
  std::string name;       // as in the file (possibly mangled)
  std::string demangled;  // without parameter list; same as name for C
  uint32_t value;         // Thumb functions keep bit 0 set
  uint32_t size;
  bool function;
  bool local;
  bool weak = false;  // a weak definition, such as a handler aliased to Default_Handler

  uint32_t address() const { return function ? value & ~1u : value; }
};

struct SourceLine {
  std::string_view file;  // as recorded in the image (repository-relative for our builds)
  uint32_t line;
};

// Address ranges to source lines, from the image's DWARF line tables.
class LineTable {
 public:
  struct Range {
    uint32_t begin, end;  // [begin, end)
    uint32_t file;        // index into files()
    uint32_t line;
  };

  std::optional<SourceLine> find(uint32_t address) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<std::string> &files() const { return files_; }
  const std::vector<Range> &ranges() const { return ranges_; }

  // Building: files first, then ranges in any order, then finish().
  uint32_t add_file(std::string name);
  void add(uint32_t begin, uint32_t end, uint32_t file, uint32_t line);
  void finish();

 private:
  std::vector<std::string> files_;
  std::vector<Range> ranges_;
};

// Where each function keeps its caller's registers, address by address, from
// the image's call-frame information (DWARF .debug_frame, which the compiler
// writes with -g): the canonical frame address (CFA, the stack pointer
// before the call) is a register plus an offset, and each register the
// function saved lies at an offset from the CFA. Only these plain rules are
// kept; a row that needs a DWARF expression is left out, and unwinding stops
// there.
class FrameTable {
 public:
  // The caller's value of a register:
  //   same         still in the register
  //   at_cfa       the word at CFA + offset
  //   cfa_plus     CFA + offset itself (the caller's stack pointer)
  //   in_register  in register number `offset` of this frame (the PC in LR)
  //   undefined    gone (a scratch register, or the end of the chain)
  struct Saved {
    enum class Kind : uint8_t { same, at_cfa, cfa_plus, in_register, undefined };
    Kind kind = Kind::same;
    int32_t offset = 0;
    bool operator==(const Saved &) const = default;
  };
  struct Row {
    uint32_t begin = 0, end = 0;  // [begin, end)
    uint8_t cfa_register = 13;
    int32_t cfa_offset = 0;
    uint8_t return_register = 14;  // the column holding the return address
    std::array<Saved, 16> saved{};  // r0..r15
  };

  const Row *find(uint32_t address) const;
  bool empty() const { return rows_.empty(); }
  const std::vector<Row> &rows() const { return rows_; }

  // Building: rows in any order (empty or overlapping ones are dropped), then finish().
  void add(const Row &row);
  void finish();

 private:
  std::vector<Row> rows_;
};

// What an image does not carry. Each item limits what the bench can say
// about a run; none stops it from running.
struct Missing {
  bool section_headers = false;  // ELF cut short or without sections: loadable bytes only
  bool symbols = false;          // no symbol table: no names for calls, handlers, addresses
  bool line_table = false;       // no DWARF line table: addresses without file:line
  bool stack_symbols = false;    // no _sstack/_estack: the main stack's region is unknown

  bool any() const { return section_headers || symbols || line_table || stack_symbols; }
  bool operator==(const Missing &) const = default;
};

class Image {
 public:
  // Reads `path`, choosing the format by content (ELF magic, ':' records),
  // then by extension (.elf, .hex, .bin). Throws ImageError.
  explicit Image(const std::filesystem::path &path);

  const std::filesystem::path &path() const { return path_; }
  ImageFormat format() const { return format_; }
  // ELF: e_entry; hex: its start address record, else the reset vector;
  // bin: the reset vector. 0 when none of these exists.
  uint32_t entry() const { return entry_; }
  // Non-empty, ordered by address, not overlapping.
  const std::vector<Segment> &segments() const { return segments_; }
  const std::vector<Symbol> &symbols() const { return symbols_; }
  const LineTable &lines() const { return lines_; }
  const FrameTable &frames() const { return frames_; }
  const Missing &missing() const { return missing_; }
  // "<path>: no symbol table, no line table"; empty when nothing is missing.
  std::string missing_note() const;

  // Finds a symbol by its exact name, else by its demangled name, else by the
  // last component of the demangled name ("tickCnt" finds a file-local
  // "(anonymous namespace)::tickCnt"). Empty when not found or when the name
  // is ambiguous (two different addresses); `why` then says which.
  std::optional<Symbol> find(std::string_view name, std::string *why = nullptr) const;
  // The function symbol whose range holds `address`, if any; of aliases, a
  // strong global definition before a weak or local one ("Default_Handler",
  // not one of the interrupt handlers aliased to it).
  const Symbol *function_at(uint32_t address) const;

  // A little-endian word of the loadable bytes; empty where the image has none.
  std::optional<uint32_t> read32(uint32_t address) const;
  // The vector table's first two words at the flash base.
  std::optional<uint32_t> initial_sp() const { return read32(kFlashBase); }
  std::optional<uint32_t> reset_vector() const { return read32(kFlashBase + 4); }
  // One past the highest loaded byte in flash, and in RAM; 0 when none.
  uint32_t flash_end() const;
  uint32_t ram_end() const;

 private:
  friend struct ImageLoader;

  std::filesystem::path path_;
  ImageFormat format_ = ImageFormat::elf;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  LineTable lines_;
  FrameTable frames_;
  Missing missing_;
};

// The largest file the loader reads: far beyond any image for these chips
// with full debug information, and small enough to read whole.
inline constexpr uint64_t kMaxImageFileSize = 256ull * 1024 * 1024;

// Where loadable bytes may lie: the flash and RAM of the largest board.
// Each board's own sizes are checked when the image is put on it.
struct MemoryWindow {
  uint32_t base;
  uint32_t size;
  bool holds(uint64_t address, uint64_t length) const {
    return address >= base && length <= size && address - base <= size - length;
  }
};
const std::vector<MemoryWindow> &load_windows();

// The board an image was built for, from its vector table's initial stack
// pointer (the top of the board's RAM) checked against what the image
// occupies. `reason` says how it was decided, or why it could not be.
struct BoardGuess {
  std::optional<BoardKind> kind;
  std::string reason;
};
BoardGuess infer_board(const Image &image);

}  // namespace vboard
