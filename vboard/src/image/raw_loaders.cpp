// Images without sections: Intel hex records and raw flash contents.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "image/loader.hpp"
#include "vboard/hex.hpp"

namespace vboard {

namespace {

// The loadable bytes of a hex file, in the boards' memory windows: at most
// what the largest board holds, whatever the file says.
class Placement {
 public:
  Placement() : windows_(load_windows().size()) {}

  // False when the byte lies outside every window; `again` says whether an
  // earlier record gave it.
  bool put(uint32_t address, uint8_t value, bool &again) {
    for (size_t w = 0; w < windows_.size(); ++w) {
      const MemoryWindow &win = load_windows()[w];
      if (!win.holds(address, 1)) {
        continue;
      }
      Window &store = windows_[w];
      if (store.bytes.empty()) {
        store.bytes.assign(win.size, 0);
        store.given.assign(win.size, false);
      }
      const uint32_t at = address - win.base;
      again = store.given[at];
      store.bytes[at] = value;
      store.given[at] = true;
      store.low = std::min(store.low, at);
      store.high = std::max(store.high, at + 1);
      return true;
    }
    return false;
  }

  // Runs of given bytes, in address order.
  std::vector<Segment> segments() const {
    std::vector<Segment> out;
    for (size_t w = 0; w < windows_.size(); ++w) {
      const Window &store = windows_[w];
      for (size_t i = store.low; i < store.high;) {
        if (!store.given[i]) {
          ++i;
          continue;
        }
        size_t end = i;
        while (end < store.high && store.given[end]) {
          ++end;
        }
        out.push_back({static_cast<uint32_t>(load_windows()[w].base + i),
                       std::vector<uint8_t>(store.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                            store.bytes.begin() + static_cast<std::ptrdiff_t>(end))});
        i = end;
      }
    }
    return out;
  }

 private:
  struct Window {
    std::vector<uint8_t> bytes;
    std::vector<bool> given;
    uint32_t low = UINT32_MAX, high = 0;  // the given bytes lie in [low, high)
  };
  std::vector<Window> windows_;
};

// The longest record: ':' and 5 + 255 bytes as digit pairs; some room for
// trailing blanks.
constexpr size_t kMaxLineLength = 1 + 2 * (5 + 255) + 64;

// Reads the file a buffer at a time, one line per call.
class LineReader {
 public:
  explicit LineReader(const ImageFile &file) : file_(file) {}

  // False at the end of the file. Lines longer than `limit` come back cut to
  // limit + 1 characters.
  bool next(std::string &line, size_t limit) {
    line.clear();
    for (;;) {
      if (at_ == filled_) {
        if (offset_ >= file_.size()) {
          const bool last = pending_;  // a last line without a line end
          pending_ = false;
          return last;
        }
        filled_ = file_.read_at(offset_, buffer_.data(), std::min<uint64_t>(buffer_.size(), file_.size() - offset_));
        if (filled_ == 0) {
          file_.fail("file shrank while being read");
        }
        offset_ += filled_;
        at_ = 0;
      }
      pending_ = true;
      const char c = buffer_[at_++];
      if (c == '\n') {
        pending_ = false;
        return true;
      }
      if (line.size() <= limit) {
        line.push_back(c);
      }
    }
  }

 private:
  const ImageFile &file_;
  std::array<char, 64 * 1024> buffer_{};
  uint64_t offset_ = 0;
  size_t filled_ = 0;
  size_t at_ = 0;
  bool pending_ = false;
};

}  // namespace

// Intel hex (the 1988 format description): data (00), end of file (01),
// extended segment address (02), extended linear address (04) and start
// linear address (05). Start segment address (03) holds x86 CS:IP and is
// refused, as are records of any other type.
void ImageLoader::load_ihex(Image &image, const ImageFile &file) {
  Placement placement;
  LineReader reader(file);
  std::string line;
  size_t number = 0;
  bool ended = false;
  bool segmented = false;  // addressing set by the last 02 or 04 record
  uint32_t base = 0;
  std::vector<uint8_t> rec;
  while (reader.next(line, kMaxLineLength)) {
    ++number;
    const auto fail = [&](const std::string &why) { file.fail("line " + std::to_string(number) + ": " + why); };
    if (line.size() > kMaxLineLength) {
      fail("longer than any record");
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    if (ended) {
      fail("more after the end-of-file record");
    }
    if (line[0] != ':') {
      fail("not a record (does not start with ':')");
    }
    if ((line.size() - 1) % 2 != 0) {
      fail("odd number of hex digits");
    }
    rec.clear();
    for (size_t i = 1; i < line.size(); i += 2) {
      const int hi = hex_digit(line[i]);
      const int lo = hex_digit(line[i + 1]);
      if (hi < 0 || lo < 0) {
        fail("'" + line.substr(i, 2) + "' is not a hex byte");
      }
      rec.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (rec.size() < 5) {
      fail("too short for a record");
    }
    const size_t length = rec[0];
    if (rec.size() != length + 5) {
      fail("record says " + std::to_string(length) + " data bytes but has " + std::to_string(rec.size() - 5));
    }
    uint8_t sum = 0;
    for (uint8_t b : rec) {
      sum = static_cast<uint8_t>(sum + b);
    }
    if (sum != 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "checksum 0x%02x, the record needs 0x%02x", rec.back(),
                    static_cast<uint8_t>(rec.back() - sum));
      fail(buf);
    }
    const uint32_t offset = uint32_t{rec[1]} << 8 | rec[2];
    const uint8_t type = rec[3];
    const uint8_t *data = rec.data() + 4;
    const auto need_length = [&](size_t n) {
      if (length != n) {
        fail("record type 0" + std::to_string(type) + " needs " + std::to_string(n) + " data bytes, has " +
             std::to_string(length));
      }
    };
    switch (type) {
      case 0x00:
        for (size_t i = 0; i < length; ++i) {
          // Segment addresses wrap inside their 64 KiB; linear ones do not.
          const uint32_t address = segmented ? base + ((offset + i) & 0xFFFFu) : base + offset + static_cast<uint32_t>(i);
          bool again = false;
          if (!placement.put(address, data[i], again)) {
            fail(hex32(address) + " lies outside every board's flash and RAM");
          }
          if (again) {
            fail(hex32(address) + " was given by an earlier record");
          }
        }
        break;
      case 0x01:
        need_length(0);
        ended = true;
        break;
      case 0x02:
        need_length(2);
        base = (uint32_t{data[0]} << 8 | data[1]) << 4;
        segmented = true;
        break;
      case 0x04:
        need_length(2);
        base = (uint32_t{data[0]} << 8 | data[1]) << 16;
        segmented = false;
        break;
      case 0x05:
        need_length(4);
        image.entry_ = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
        break;
      case 0x03:
        fail("record type 03 (an x86 start address) is not for these chips");
        break;
      default: {
        char buf[48];
        std::snprintf(buf, sizeof buf, "unknown record type 0x%02x", type);
        fail(buf);
        break;
      }
    }
  }
  if (!ended) {
    file.fail("no end-of-file record (cut short?)");
  }
  image.segments_ = placement.segments();
}

// Raw flash contents, from the flash base on.
void ImageLoader::load_bin(Image &image, const ImageFile &file) {
  const MemoryWindow &flash = load_windows()[0];
  if (file.size() > flash.size) {
    file.fail(std::to_string(file.size()) + " bytes do not fit the largest flash (" +
              std::to_string(flash.size / 1024) + " KiB)");
  }
  Segment seg{flash.base, std::vector<uint8_t>(file.size())};
  if (file.read_at(0, seg.bytes.data(), seg.bytes.size()) != seg.bytes.size()) {
    file.fail("file shrank while being read");
  }
  image.segments_.push_back(std::move(seg));
}

}  // namespace vboard
