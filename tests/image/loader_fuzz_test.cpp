// The loader against mutated copies of the real images and the test images:
// header fields, program headers, section headers, cuts at many offsets and
// random byte flips, all from a fixed seed. Each copy must be refused with
// an ImageError or load; a loaded copy is symbolised and run on a board for
// a few virtual milliseconds. Under the sanitizers, so that a crash, an
// out-of-bounds read or an oversized allocation fails the test.
#include <elf.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <set>
#include <span>

#include "image_test_support.hpp"
#include "vboard/board.hpp"
#include "vboard/symbolizer.hpp"

namespace image_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Case counts for a real image (a test image gets half), tuned so that
// the whole test stays well within a minute on two cores under the
// sanitizers. Board runs cost the most: a few per kind of mutation, each for
// a distinct loaded content.
constexpr size_t kHeaderCases = 64;  // per header kind: ELF, program, section
// These counts are for scale 4. The functions below multiply by scale / 4, so a scale of 2 gives
// 24 cuts and 32 flips.
constexpr size_t kCuts = 48;
constexpr size_t kFlips = 64;
constexpr size_t kTextCases = 48;
// The budget is refilled before each kind of mutation, so an early kind cannot use up the board
// runs of a later one.
constexpr size_t kBoardRunsPerKind = 4;
constexpr auto kBoardRun = 2ms;

// A place inside a header, relative to the header's start; poke adds the header's own offset in
// the file.
struct Field {
  size_t offset;
  size_t size;  // 1, 2 or 4 bytes
};

// The width comes from the member's declared type, so 16-bit and 32-bit fields are each written at
// their true size.
#define FIELD(type, member) Field{offsetof(type, member), sizeof(type::member)}
// EI_CLASS and EI_DATA are indices into e_ident, which opens the ELF header, so they serve
// directly as one-byte offsets.
const Field kEhdrFields[] = {
    Field{EI_CLASS, 1},          Field{EI_DATA, 1},           FIELD(Elf32_Ehdr, e_type),
    FIELD(Elf32_Ehdr, e_machine), FIELD(Elf32_Ehdr, e_entry),  FIELD(Elf32_Ehdr, e_phoff),
    FIELD(Elf32_Ehdr, e_shoff),  FIELD(Elf32_Ehdr, e_ehsize),  FIELD(Elf32_Ehdr, e_phentsize),
    FIELD(Elf32_Ehdr, e_phnum),  FIELD(Elf32_Ehdr, e_shentsize), FIELD(Elf32_Ehdr, e_shnum),
    FIELD(Elf32_Ehdr, e_shstrndx),
};
const Field kPhdrFields[] = {
    FIELD(Elf32_Phdr, p_type),  FIELD(Elf32_Phdr, p_offset), FIELD(Elf32_Phdr, p_vaddr),
    FIELD(Elf32_Phdr, p_paddr), FIELD(Elf32_Phdr, p_filesz), FIELD(Elf32_Phdr, p_memsz),
};
const Field kShdrFields[] = {
    FIELD(Elf32_Shdr, sh_name),   FIELD(Elf32_Shdr, sh_type),   FIELD(Elf32_Shdr, sh_flags),
    FIELD(Elf32_Shdr, sh_offset), FIELD(Elf32_Shdr, sh_size),   FIELD(Elf32_Shdr, sh_link),
    FIELD(Elf32_Shdr, sh_info),   FIELD(Elf32_Shdr, sh_entsize),
};
#undef FIELD

uint32_t read_field(const std::vector<char> &bytes, size_t at, size_t size) {
  // Starting from zero matters: a field of 1 or 2 bytes fills only the low bytes on a
  // little-endian host. The size must not exceed 4.
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, size);
  return v;
}

void write_field(std::vector<char> &bytes, size_t at, size_t size, uint32_t v) {
  // A narrower field takes the low bytes of the value, so 0xffffffff becomes 0xffff in a 16-bit
  // field.
  std::memcpy(bytes.data() + at, &v, size);
}

// Values that sit on the edges a loader gets wrong.
std::vector<uint32_t> edge_values(uint32_t original, uint32_t file_size) {
  // The arithmetic is unsigned and wraps by design: an original of 0 gives 0xffffffff for original
  // - 1.
  return {0,           1,           original + 1, original - 1, original + 0x1000, original ^ 0x80000000u,
          0x7fffffffu, 0xffffffffu, 0xffffu,      file_size,    file_size - 1,     vboard::kFlashBase,
          vboard::kRamBase + 0x10000u};
}

// The mutate functions derive damaged copies and hand them one by one to attempt, which loads them
// and passes those that load to exercise. GoogleTest builds a new fixture for each test, so each
// starts with the same seed, an empty seen_ and a zero tally.
class LoaderFuzz : public ::testing::Test {
 protected:
  struct Tally {
    size_t cases = 0, refused = 0, loaded = 0, board_runs = 0, board_refused = 0;
    double load_seconds = 0, board_seconds = 0;
    double slowest = 0;
    std::string slowest_case;
  };

  // One mutated file: refused cleanly, or loaded, symbolised and run.
  void attempt(const std::string &name, const std::vector<char> &bytes, const std::string &extension) {
    ++tally_.cases;
    // One name is reused, so a case overwrites the one before it. The file has to stay in place
    // until the case ends, because the board opens it again by path.
    const auto path = write_temp("fuzz" + extension, bytes);
    const auto start = Clock::now();
    // Declared outside the block so that the image outlives the watch, which should measure
    // loading only and not the board.
    std::optional<vboard::Image> image;
    {
      AllocationWatch watch;
      try {
        image.emplace(path);
      } catch (const vboard::ImageError &) {
        // A refusal is an accepted outcome. This handler stands before the general one because
        // handlers are tried in order and the next one reports a failure.
        ++tally_.refused;
      } catch (const std::exception &e) {
        ADD_FAILURE() << name << ": refused with a " << typeid(e).name() << ": " << e.what();
      }
      if (AllocationWatch::available()) {
        EXPECT_LE(watch.largest(), bytes.size() + (1u << 20)) << name << ": largest single allocation";
      }
    }
    tally_.load_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (image) {
      ++tally_.loaded;
      const auto board_start = Clock::now();
      exercise(name, path, *image);
      tally_.board_seconds += std::chrono::duration<double>(Clock::now() - board_start).count();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds > tally_.slowest) {
      tally_.slowest = seconds;
      tally_.slowest_case = name;
    }
  }

  void exercise(const std::string &name, const std::filesystem::path &path, const vboard::Image &image) {
    const vboard::Symbolizer symbols(image);
    // The entry address may have been mutated to any value, so the symbolizer must cope with
    // addresses that belong to no segment or symbol.
    std::string text = symbols.describe(image.entry()) + symbols.describe_return(image.entry());
    for (const vboard::Segment &s : image.segments()) {
      text += symbols.describe(s.address);
    }
    // The cap of 32 keeps a large symbol table from dominating the time of a case.
    for (size_t i = 0; i < image.symbols().size() && i < 32; ++i) {
      text += symbols.describe(image.symbols()[i].value);
    }
    EXPECT_FALSE(text.empty());
    (void)image.missing_note();
    const vboard::BoardGuess guess = vboard::infer_board(image);
    EXPECT_FALSE(guess.reason.empty()) << name;

    // A board run per distinct content: the same bytes and symbols make the
    // same run.
    if (board_budget_ == 0 || !seen_.insert(fingerprint(image)).second) {
      return;
    }
    // Spent before the board is built, so an image the board refuses uses up a run as well.
    --board_budget_;
    vboard::BootOptions options;
    options.quiet = true;
    std::unique_ptr<vboard::Board> board;
    try {
      // An image that names no board is tried on kestrel, so undecided images are executed too.
      board = std::make_unique<vboard::Board>(path, guess.kind.value_or(vboard::BoardKind::kestrel), options);
    } catch (const std::runtime_error &) {
      ++tally_.board_refused;  // does not fit the board
      return;
    }
    ++tally_.board_runs;
    board->run_for(kBoardRun);
    // Only a halted board is asked for its fault, whose pc may point anywhere.
    if (board->halted()) {
      (void)symbols.describe(board->fault()->pc);
    }
  }

  static uint64_t fingerprint(const vboard::Image &image) {
    // Each value is xored in before the multiplication, so order counts as well as content. Should
    // two contents collide, the second merely misses its board run; it has been loaded and
    // symbolised already.
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const vboard::Segment &s : image.segments()) {
      mix(s.address);
      for (uint8_t b : s.bytes) {
        mix(b);
      }
    }
    for (const vboard::Symbol &s : image.symbols()) {
      // std::hash need only be stable within one run of the program, which is as long as seen_
      // lives.
      mix(std::hash<std::string>{}(s.name));
      mix(s.value);
      mix(s.size);
    }
    return h;
  }

  struct Poke {
    std::string name;
    size_t at;
    size_t size;
    uint32_t value;
  };

  // Header fields set to edge values: a sample of `count` of them.
  void poke(const std::string &base, const std::vector<char> &original, const std::string &what,
            const std::vector<size_t> &headers, std::span<const Field> list, size_t count) {
    // The full list of header, field and value combinations is built first and then shuffled, so a
    // small count still samples across it instead of stopping at the first header.
    std::vector<Poke> pokes;
    for (size_t h = 0; h < headers.size(); ++h) {
      for (const Field &f : list) {
        const size_t at = headers[h] + f.offset;
        // An image's table may reach past its end; such fields cannot be read or written and are
        // skipped.
        if (at + f.size > original.size()) {
          continue;
        }
        for (uint32_t v : edge_values(read_field(original, at, f.size), static_cast<uint32_t>(original.size()))) {
          // The name alone is enough to repeat a case: "bench_core.elf phdr1+16=0" sets the 32-bit
          // field at offset 16 of the second program header, p_filesz, to 0.
          pokes.push_back({base + " " + what + std::to_string(h) + "+" + std::to_string(f.offset) + "=" +
                               std::to_string(v),
                           at, f.size, v});
        }
      }
    }
    std::shuffle(pokes.begin(), pokes.end(), rng_);
    board_budget_ = kBoardRunsPerKind;
    // A single copy is patched and restored around each attempt, which saves copying the whole
    // file per case. Without the restore, damage would pile up and a case would no longer match
    // its name.
    std::vector<char> copy = original;
    for (size_t i = 0; i < pokes.size() && i < count; ++i) {
      const Poke &p = pokes[i];
      const uint32_t was = read_field(copy, p.at, p.size);
      write_field(copy, p.at, p.size, p.value);
      attempt(p.name, copy, ".elf");
      write_field(copy, p.at, p.size, was);
    }
  }

  void mutate_elf(const std::string &path, size_t scale) {
    const std::vector<char> original = read_file(path);
    // The header is read without a bounds check below, so a missing or tiny file must stop here.
    // In a helper, ASSERT returns only from the helper; the calling test goes on.
    ASSERT_GT(original.size(), sizeof(Elf32_Ehdr));
    const std::string base = std::filesystem::path(path).filename().string();
    const auto eh = get<Elf32_Ehdr>(original, 0);
    std::vector<size_t> phdrs;
    for (size_t i = 0; i < eh.e_phnum; ++i) {
      phdrs.push_back(eh.e_phoff + i * sizeof(Elf32_Phdr));
    }
    std::vector<size_t> shdrs;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      shdrs.push_back(eh.e_shoff + i * sizeof(Elf32_Shdr));
    }
    // One header with 13 fields and 13 edge values gives 169 combinations, of which 64 are tried
    // at scale 4 and 32 at scale 2.
    poke(base, original, "ehdr", {0}, kEhdrFields, kHeaderCases * scale / 4);
    poke(base, original, "phdr", phdrs, kPhdrFields, kHeaderCases * scale / 4);
    poke(base, original, "shdr", shdrs, kShdrFields, kHeaderCases * scale / 4);
    cut_and_flip(base, original, ".elf", scale);
  }

  // Cuts at spread and random offsets, and a few random bytes changed.
  void cut_and_flip(const std::string &base, const std::vector<char> &original, const std::string &extension,
                    size_t scale) {
    // Both ends of the distribution are included, hence size - 1; the file must not be empty.
    std::uniform_int_distribution<size_t> offset(0, original.size() - 1);
    const size_t cuts = kCuts * scale / 4;
    board_budget_ = kBoardRunsPerKind;
    for (size_t i = 0; i < cuts; ++i) {
      // Even cases spread evenly, odd ones fall at random. For 96,000 bytes and 48 cuts, i = 2
      // cuts at 4,000; i = 0 leaves an empty file.
      const size_t at = i % 2 == 0 ? original.size() * i / cuts : offset(rng_);
      attempt(base + " cut at " + std::to_string(at), std::vector<char>(original.begin(), original.begin() + at),
              extension);
    }
    std::uniform_int_distribution<int> count(1, 8);
    std::uniform_int_distribution<int> byte(0, 255);
    // The first 512 bytes, or the whole file if it is shorter.
    std::uniform_int_distribution<size_t> head(0, std::min<size_t>(original.size(), 512) - 1);
    board_budget_ = kBoardRunsPerKind;
    for (size_t i = 0, flips = kFlips * scale / 4; i < flips; ++i) {
      std::vector<char> copy = original;
      std::string name = base + " flips";
      for (int n = count(rng_); n > 0; --n) {
        // A third of the flips in the headers, where they matter most.
        const size_t at = i % 3 == 0 ? head(rng_) : offset(rng_);
        copy[at] = static_cast<char>(byte(rng_));
        name += " " + std::to_string(at);
      }
      attempt(name, copy, extension);
    }
  }

  // Hex text: characters replaced, lines dropped, cuts.
  void mutate_text(const std::string &path) {
    const std::vector<char> original = read_file(path);
    const std::string base = std::filesystem::path(path).filename().string();
    std::uniform_int_distribution<size_t> offset(0, original.size() - 1);
    // Mixes valid hex digits in both cases, the record mark and line ends with characters that
    // cannot occur in a record, so some replacements only alter a value or checksum and others
    // break the syntax.
    const char alphabet[] = "0123456789ABCDEFaf:\r\n xG";
    // sizeof counts the terminating NUL, so the last usable index is sizeof - 2.
    std::uniform_int_distribution<size_t> letter(0, sizeof alphabet - 2);
    board_budget_ = kBoardRunsPerKind;
    for (size_t i = 0; i < kTextCases; ++i) {
      std::vector<char> copy = original;
      const size_t at = offset(rng_);
      switch (i % 3) {
        case 0:
          copy[at] = alphabet[letter(rng_)];
          break;
        case 1: {
          // Erases from the chosen position up to the newline but keeps the newline, which leaves
          // a shortened record. In a last line without a newline the search returns the end and
          // the rest of the file goes.
          const auto end = std::find(copy.begin() + static_cast<std::ptrdiff_t>(at), copy.end(), '\n');
          copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(at), end);
          break;
        }
        default:
          copy.resize(at);
          break;
      }
      attempt(base + " text " + std::to_string(i) + " at " + std::to_string(at), copy, ".hex");
    }
  }

  void report(const char *what, Clock::time_point start) {
    std::printf("%s: %zu cases, %zu refused, %zu loaded, %zu board runs (%zu did not fit); loading %.1f s, "
                "boards %.1f s, slowest case %.3f s (%s); %.1f s\n",
                what, tally_.cases, tally_.refused, tally_.loaded, tally_.board_runs, tally_.board_refused,
                tally_.load_seconds, tally_.board_seconds, tally_.slowest, tally_.slowest_case.c_str(),
                std::chrono::duration<double>(Clock::now() - start).count());
  }

  // The fixed seed makes a failure repeatable. mt19937's sequence is standardised, but shuffle and
  // the distributions may differ between standard libraries, so case names can too.
  std::mt19937 rng_{20240611u};
  std::set<uint64_t> seen_;
  size_t board_budget_ = 0;
  Tally tally_;
};

TEST_F(LoaderFuzz, RealImages) {
  const auto start = Clock::now();
  for (const char *path : {KESTREL_ELF, WAGTAIL_ELF}) {
    // Scale 4 gives up to 3 * 64 + 48 + 64 = 304 cases per image.
    mutate_elf(path, 4);
  }
  for (const char *path : {KESTREL_ELF, WAGTAIL_ELF}) {
    std::string hex = path;
    hex.replace(hex.size() - 4, 4, ".hex");
    // Works on the .hex file beside the ELF, damaging its text so that the record parser is
    // exercised instead of the ELF reader.
    mutate_text(hex);
  }
  std::string bin = KESTREL_ELF;
  bin.replace(bin.size() - 4, 4, ".bin");
  // A raw binary has no headers to poke, so it gets only the 24 cuts and 32 flips of scale 2.
  cut_and_flip("kestrel.bin", read_file(bin), ".bin", 2);
  report("real images", start);
}

TEST_F(LoaderFuzz, TestImages) {
  const auto start = Clock::now();
  for (const char *name : {"bench_core.elf", "bench_rtt.elf", "bench_boot_fault.elf", "dac.elf"}) {
    // Half the counts of the real images: up to 3 * 32 + 24 + 32 = 152 cases per file.
    mutate_elf(test_image(name), 2);
  }
  report("test images", start);
}

}  // namespace
}  // namespace image_test
