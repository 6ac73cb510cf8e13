/*
 * Opens a firmware file, works out its format, has the matching loader fill an Image, and answers
 * queries on the result. The Image constructor looks at the first bytes, then at the extension,
 * runs one loader, and lets settle_segments check and sort what was loaded; read32 searches by
 * halves and relies on that order. The line and frame tables have their own order of calls: add
 * the rows, call finish to sort them, and only then find. Errors in the file go through
 * ImageFile::fail, which throws an ImageError that starts with the path, so nothing after a call
 * to it runs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/loader.hpp"

namespace vboard {

// Always ten characters, with leading zeros: 0x1f gives "0x0000001f".
std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::elf:
      return "ELF";
    case ImageFormat::ihex:
      return "Intel hex";
    case ImageFormat::bin:
      return "raw binary";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// ---------------------------------------------------------------- the file

ImageFile::ImageFile(const std::filesystem::path &path) : path_(path) {
  // stat first: opening a device may already do something (a serial port
  // drops its modem lines), opening a FIFO waits for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail(std::string("cannot open: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    fail(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  }
  // The path may have changed since: open without blocking, then check the
  // file actually opened.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    fail(std::string("cannot open: ") + std::strerror(errno));
  }
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail("not a regular file");
  }
  // st was filled again by fstat, so this is the size of the file actually opened, not of what the
  // path named at the first stat.
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ == 0) {
    fail("empty file");
  }
  // read_all allocates size_ bytes at once, so this limit also bounds that buffer.
  if (size_ > kMaxImageFileSize) {
    fail("file of " + std::to_string(size_) + " bytes is larger than any image (at most " +
         std::to_string(kMaxImageFileSize >> 20) + " MiB)");
  }
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ImageFile::fail(const std::string &why) const { throw ImageError(path_.string() + ": " + why); }

// pread takes its own offset and leaves the descriptor's position alone, so calls do not depend on
// each other. It may return less than asked for, hence the loop.
size_t ImageFile::read_at(uint64_t offset, void *out, size_t n) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, static_cast<char *>(out) + done, n - done, static_cast<off_t>(offset + done));
    // A signal came before any byte was read: done is unchanged, and the same read is tried again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      fail(std::string("read error: ") + std::strerror(errno));
    }
    // End of file. The caller sees it as a count below n and must compare the two.
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

// Reads the size taken at opening: bytes appended since are left out, and a file that has become
// shorter is an error.
std::vector<char> ImageFile::read_all() const {
  std::vector<char> bytes(size_);
  if (read_at(0, bytes.data(), bytes.size()) != bytes.size()) {
    fail("file shrank while being read");
  }
  return bytes;
}

// ---------------------------------------------------------------- loading

const std::vector<MemoryWindow> &load_windows() {
  // Built once, on the first call. Flash and RAM maxima are taken separately and may come from
  // different boards, so bytes that fit here can still be too many for the board in use;
  // Machine::load checks against that one. Callers index the result: flash is 0, RAM is 1.
  static const std::vector<MemoryWindow> windows = [] {
    uint32_t flash = 0;
    uint32_t ram = 0;
    for (BoardKind kind : {BoardKind::kestrel, BoardKind::wagtail}) {
      flash = std::max(flash, board_info(kind).flash_size);
      ram = std::max(ram, board_info(kind).ram_size);
    }
    return std::vector<MemoryWindow>{{kFlashBase, flash}, {kRamBase, ram}};
  }();
  return windows;
}

namespace {

std::string lowercase_extension(const std::filesystem::path &path) {
  std::string ext = path.extension().string();
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

Image::Image(const std::filesystem::path &path) : path_(path) {
  const ImageFile file(path);
  // Zeroed, so that a file shorter than four bytes leaves no stray values to compare. The first
  // byte is always real, since ImageFile refuses empty files.
  char head[4] = {};
  // In the comparison below the literal is split because "\x7fE" would be read as one longer hex
  // escape.
  const size_t got = file.read_at(0, head, sizeof head);
  // Content first: a hex file named .bin is still a hex file.
  if (got == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
    format_ = ImageFormat::elf;
  } else if (head[0] == ':') {
    format_ = ImageFormat::ihex;
  } else {
    const std::string ext = lowercase_extension(path);
    if (ext == ".elf" || ext == ".axf" || ext == ".out") {
      format_ = ImageFormat::elf;
    } else if (ext == ".hex" || ext == ".ihex" || ext == ".ihx") {
      format_ = ImageFormat::ihex;
    } else if (ext == ".bin") {
      format_ = ImageFormat::bin;
    } else {
      file.fail("not an ELF file, an Intel hex file (':' records) or a .bin image");
    }
  }
  switch (format_) {
    case ImageFormat::elf:
      ImageLoader::load_elf(*this, file);
      break;
    case ImageFormat::ihex:
      ImageLoader::load_ihex(*this, file);
      break;
    case ImageFormat::bin:
      ImageLoader::load_bin(*this, file);
      break;
  }
  ImageLoader::settle_segments(*this, file);
  // An Intel hex file may have set entry_ with a type 05 record, and that one wins. Zero counts as
  // not given, and the reset vector is used instead.
  if (format_ != ImageFormat::elf && entry_ == 0) {
    entry_ = reset_vector().value_or(0);
  }
  if (format_ != ImageFormat::elf) {
    missing_.symbols = missing_.line_table = missing_.stack_symbols = true;
  } else {
    // These look at what load_elf has filled in, so they must come after it.
    missing_.symbols = symbols_.empty();
    missing_.line_table = lines_.empty();
    missing_.stack_symbols = !find("_sstack") || !find("_estack");
  }
}

void ImageLoader::settle_segments(Image &image, const ImageFile &file) {
  auto &segs = image.segments_;
  // An empty segment inside a filled one would be reported as an overlap below, and a file with
  // nothing but empty ones has to fail here.
  std::erase_if(segs, [](const Segment &s) { return s.bytes.empty(); });
  if (segs.empty()) {
    file.fail("nothing to load");
  }
  std::sort(segs.begin(), segs.end(), [](const Segment &a, const Segment &b) { return a.address < b.address; });
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment &s = segs[i];
    const bool placed = std::any_of(load_windows().begin(), load_windows().end(),
                                    [&](const MemoryWindow &w) { return w.holds(s.address, s.bytes.size()); });
    if (!placed) {
      file.fail("bytes at " + hex32(s.address) + "+" + std::to_string(s.bytes.size()) +
                " lie outside every board's flash and RAM");
    }
    // With the segments sorted, comparing neighbours finds every overlap. Touching is allowed:
    // after 0x100 bytes at 0x1000 the next segment may start at 0x1100, but not at 0x10ff. The sum
    // is 64 bits wide so that an end at 4 GiB does not wrap to 0.
    if (i > 0 && uint64_t{segs[i - 1].address} + segs[i - 1].bytes.size() > s.address) {
      file.fail("loadable bytes at " + hex32(segs[i - 1].address) + " and " + hex32(s.address) + " overlap");
    }
  }
}

// ---------------------------------------------------------------- queries

std::string Image::missing_note() const {
  if (!missing_.any()) {
    return {};
  }
  std::vector<std::string> items;
  if (format_ != ImageFormat::elf) {
    items.push_back(std::string(format_name(format_)) + " carries no symbols or line table");
  } else {
    if (missing_.section_headers) {
      items.emplace_back("no section headers (cut short?)");
    }
    if (missing_.symbols) {
      items.emplace_back("no symbol table");
    }
    if (missing_.line_table) {
      items.emplace_back("no line table");
    }
    // Without a symbol table these two are missing as well, and the note has already said so.
    if (missing_.stack_symbols && !missing_.symbols) {
      items.emplace_back("no _sstack/_estack symbols");
    }
  }
  std::string note = path_.string() + ":";
  for (size_t i = 0; i < items.size(); ++i) {
    note += (i == 0 ? " " : ", ") + items[i];
  }
  return note;
}

namespace {

// "Motor::start" gives "start"; a name without "::" comes back whole.
std::string last_component(const std::string &name) {
  const size_t at = name.rfind("::");
  return at == std::string::npos ? name : name.substr(at + 2);
}

}  // namespace

// Tries the raw name, then the demangled one, then the last component of the demangled one. In
// each pass, matches at one address are aliases and count as one symbol, while matches at
// different addresses give no result for that pass.
std::optional<Symbol> Image::find(std::string_view name, std::string *why) const {
  const auto pick = [&](auto matches) -> std::optional<Symbol> {
    std::optional<Symbol> found;
    for (const Symbol &s : symbols_) {
      if (!matches(s)) {
        continue;
      }
      if (found && found->address() != s.address()) {
        if (why != nullptr) {
          *why = "'" + std::string(name) + "' is ambiguous: " + found->demangled + " and " + s.demangled;
        }
        return std::nullopt;
      }
      // Prefer a global definition over a local alias at the same address.
      if (!found || (found->local && !s.local)) {
        found = s;
      }
    }
    return found;
  };
  if (auto s = pick([&](const Symbol &s) { return s.name == name; })) {
    return s;
  }
  if (auto s = pick([&](const Symbol &s) { return s.demangled == name; })) {
    return s;
  }
  // Text in why at this point is taken as an ambiguity found above, and the looser match is not
  // tried. Callers therefore have to pass in an empty string.
  if (why != nullptr && !why->empty()) {
    return std::nullopt;
  }
  if (auto s = pick([&](const Symbol &s) { return last_component(s.demangled) == name; })) {
    return s;
  }
  if (why != nullptr && why->empty()) {
    *why = "no symbol '" + std::string(name) + "' in " + path_.string();
  }
  return std::nullopt;
}

// When several functions cover the address, a global one beats a weak one, and a weak one beats a
// local one; among equals the first in the table stays. A symbol of size 0 counts as one byte
// long, so it is found at its own address only.
const Symbol *Image::function_at(uint32_t address) const {
  const auto rank = [](const Symbol &s) { return s.weak ? 1 : s.local ? 2 : 0; };
  const Symbol *best = nullptr;
  for (const Symbol &s : symbols_) {
    if (s.function && address >= s.address() && address - s.address() < std::max(s.size, 1u) &&
        (best == nullptr || rank(s) < rank(*best))) {
      best = &s;
    }
  }
  return best;
}

// Puts the word together byte by byte, lowest address in the lowest bits: 78 56 34 12 gives
// 0x12345678. Each byte looks up its own segment, so a word may run across two that touch, but one
// byte in a gap means no result.
std::optional<uint32_t> Image::read32(uint32_t address) const {
  uint32_t word = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // In 64 bits, so that a word at the top of the address space does not wrap around to address
    // 0.
    const uint64_t at = uint64_t{address} + i;
    // The last segment starting at or below `at`.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                               [](uint64_t a, const Segment &s) { return a < s.address; });
    if (it == segments_.begin()) {
      return std::nullopt;
    }
    --it;
    if (at - it->address >= it->bytes.size()) {
      return std::nullopt;
    }
    word |= uint32_t{it->bytes[at - it->address]} << (8 * i);
  }
  return word;
}

namespace {

uint32_t end_in(const std::vector<Segment> &segments, const MemoryWindow &window) {
  // The end is the address just past the last byte; 0 means that no segment lies in the window.
  uint32_t end = 0;
  for (const Segment &s : segments) {
    if (window.holds(s.address, s.bytes.size())) {
      end = std::max(end, static_cast<uint32_t>(s.address + s.bytes.size()));
    }
  }
  return end;
}

}  // namespace

uint32_t Image::flash_end() const { return end_in(segments_, load_windows()[0]); }
uint32_t Image::ram_end() const { return end_in(segments_, load_windows()[1]); }

// ---------------------------------------------------------------- lines

uint32_t LineTable::add_file(std::string name) {
  files_.push_back(std::move(name));
  // The index that add expects as its file argument.
  return static_cast<uint32_t>(files_.size() - 1);
}

void LineTable::add(uint32_t begin, uint32_t end, uint32_t file, uint32_t line) {
  // Empty or reversed ranges are dropped without a word, and so are ranges whose file is not yet
  // added. find can thus index files_ without a check.
  if (begin < end && file < files_.size()) {
    ranges_.push_back({begin, end, file, line});
  }
}

void LineTable::finish() {
  // For ranges with the same begin the longest comes last, and that is the one find looks at: of
  // 0x100..0x104 and 0x100..0x108, address 0x102 gets the second.
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range &a, const Range &b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
}

std::optional<SourceLine> LineTable::find(uint32_t address) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint32_t a, const Range &r) { return a < r.begin; });
  if (it == ranges_.begin()) {
    return std::nullopt;
  }
  --it;
  if (address >= it->end) {
    return std::nullopt;
  }
  return SourceLine{files_[it->file], it->line};
}

void FrameTable::add(const Row &row) {
  // Only register numbers 0 to 15 get into the table, along with ranges that are not empty.
  if (row.begin < row.end && row.cfa_register < 16 && row.return_register < 16) {
    rows_.push_back(row);
  }
}

void FrameTable::finish() {
  std::sort(rows_.begin(), rows_.end(),
            [](const Row &a, const Row &b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  // Two functions' information claiming one address (aliases, a broken
  // table): the first row keeps it, so that a lookup never depends on the
  // order the rows came in.
  std::vector<Row> kept;
  for (const Row &row : rows_) {
    // Rows that only touch both stay: after 0x100..0x120, a row from 0x110 is dropped whole, while
    // one from 0x120 is kept.
    if (!kept.empty() && row.begin < kept.back().end) {
      continue;
    }
    kept.push_back(row);
  }
  rows_ = std::move(kept);
}

// After finish no two rows overlap, so the last row starting at or below the address is the only
// candidate. The pointer goes into rows_ and holds until the table changes.
const FrameTable::Row *FrameTable::find(uint32_t address) const {
  auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                             [](uint32_t a, const Row &r) { return a < r.begin; });
  if (it == rows_.begin()) {
    return nullptr;
  }
  --it;
  return address < it->end ? &*it : nullptr;
}

}  // namespace vboard
