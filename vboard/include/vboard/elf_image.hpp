// A firmware image read with libelf: its loadable bytes and its symbol table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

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

  uint32_t address() const { return function ? value & ~1u : value; }
};

class ElfImage {
 public:
  // Throws std::runtime_error with a readable message for anything that is
  // not a 32-bit little-endian ARM executable.
  explicit ElfImage(const std::filesystem::path &path);

  const std::filesystem::path &path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<Segment> &segments() const { return segments_; }
  const std::vector<Symbol> &symbols() const { return symbols_; }

  // Finds a symbol by its exact name, else by its demangled name, else by the
  // last component of the demangled name ("tickCnt" finds a file-local
  // "(anonymous namespace)::tickCnt"). Empty when not found or when the name
  // is ambiguous (two different addresses); `why` then says which.
  std::optional<Symbol> find(std::string_view name, std::string *why = nullptr) const;
  // The function symbol whose range holds `address`, if any.
  const Symbol *function_at(uint32_t address) const;

 private:
  std::filesystem::path path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
};

}  // namespace vboard
