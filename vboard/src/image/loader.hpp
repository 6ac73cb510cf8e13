// Inside the image room: the file every loader reads from and the loaders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vboard/image.hpp"

struct Elf;    // libelf
struct Dwarf;  // libdw

namespace vboard {

// An image file open for reading. Only regular files: a FIFO would block the
// loader until someone writes to it, a device has no end.
class ImageFile {
 public:
  explicit ImageFile(const std::filesystem::path &path);
  ~ImageFile();
  ImageFile(const ImageFile &) = delete;
  ImageFile &operator=(const ImageFile &) = delete;

  const std::filesystem::path &path() const { return path_; }
  uint64_t size() const { return size_; }
  // Reads up to `n` bytes at `offset`; returns how many were read (fewer
  // only at the end of the file).
  size_t read_at(uint64_t offset, void *out, size_t n) const;
  // The whole file, as long as it was when opened.
  std::vector<char> read_all() const;

  [[noreturn]] void fail(const std::string &why) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct ImageLoader {
  static void load_elf(Image &image, const ImageFile &file);
  static void load_ihex(Image &image, const ImageFile &file);
  static void load_bin(Image &image, const ImageFile &file);
  // Checks the segments (in windows, not overlapping) and sorts them.
  static void settle_segments(Image &image, const ImageFile &file);
  static void read_line_table(Image &image, Elf *elf);
  static void read_frame_table(Image &image, Dwarf *dwarf);
};

std::string hex32(uint32_t value);

}  // namespace vboard
