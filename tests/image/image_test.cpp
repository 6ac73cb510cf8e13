// The image loader: ELF files cut, stripped and crafted; files that are not
// images; the three formats holding the same bytes; the board an image says.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>

#include "image_test_support.hpp"
#include "vboard/elf_image.hpp"

namespace image_test {
namespace {

using ::testing::HasSubstr;
using vboard::Image;
using vboard::ImageError;
using vboard::Missing;

// Offsets of the program header of the n-th loadable segment with bytes in
// the file, and of the first section of a type.
size_t load_phdr(const std::vector<char> &elf, int n) {
  // get copies the bytes with memcpy and checks no bounds, so the header table has to be intact
  // here: the crafted cases locate a header before they spoil it.
  const auto eh = get<Elf32_Ehdr>(elf, 0);
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + i * sizeof(Elf32_Phdr);
    const auto ph = get<Elf32_Phdr>(elf, at);
    // The countdown sits last in the condition, so only a matching segment uses it up: n = 1
    // passes over the first match and returns the second. A segment with memory but no file bytes,
    // such as a pure .bss one, does not count.
    if (ph.p_type == PT_LOAD && ph.p_filesz > 0 && n-- == 0) {
      return at;
    }
  }
  // The failure is recorded without ending the test. The 0 returned is the offset of the ELF
  // header, so a caller that goes on to write still writes inside the buffer.
  ADD_FAILURE() << "no such segment";
  return 0;
}

// The result is the offset of the section's header, not of its contents; callers add
// offsetof(Elf32_Shdr, ...) to it or read the header there to find the contents.
size_t section(const std::vector<char> &elf, uint32_t type) {
  const auto eh = get<Elf32_Ehdr>(elf, 0);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const size_t at = eh.e_shoff + i * sizeof(Elf32_Shdr);
    if (get<Elf32_Shdr>(elf, at).sh_type == type) {
      return at;
    }
  }
  ADD_FAILURE() << "no such section";
  return 0;
}

// One past the last loadable byte in the file.
size_t loadable_end(const std::vector<char> &elf) {
  const auto eh = get<Elf32_Ehdr>(elf, 0);
  size_t end = 0;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const auto ph = get<Elf32_Phdr>(elf, eh.e_phoff + i * sizeof(Elf32_Phdr));
    if (ph.p_type == PT_LOAD && ph.p_filesz > 0) {
      // Takes the maximum, not the last segment seen, because program headers need not follow the
      // order of the bytes in the file. Cutting here keeps the loadable bytes whole; cutting one
      // byte earlier breaks a segment.
      end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
    }
  }
  return end;
}

// T decides how many bytes are written, so callers name it. Deduced from a plain literal it would
// be int, and four bytes written over a 16-bit field such as e_phnum would spill into the field
// after it.
template <typename T>
void put_field(std::vector<char> &elf, size_t header, size_t field, T v) {
  put<T>(elf, header + field, v);
}

// One row of the table below. The name also becomes the temporary file's name and, with its
// hyphens replaced, the test's name, so it has to be unique.
struct Crafted {
  const char *name;
  std::function<void(std::vector<char> &)> mutate;
  const char *refused;  // substring of the refusal; null: loads
  Missing missing;      // when it loads
  // GoogleTest finds this by argument-dependent lookup and prints the name where it would
  // otherwise dump the struct's bytes.
  friend void PrintTo(const Crafted &c, std::ostream *os) { *os << c.name; }
};

class CraftedElf : public ::testing::TestWithParam<Crafted> {};

// Sizes and offsets that point beyond the file or the boards' memory: each is
// refused, or the part it spoils is left out, without allocating more than
// the file holds.
TEST_P(CraftedElf, RefusedOrLoadedWithoutOverAllocating) {
  const Crafted &c = GetParam();
  std::vector<char> elf = read_file(KESTREL_ELF);
  c.mutate(elf);
  const auto path = write_temp(std::string("crafted-") + c.name + ".elf", elf);
  // Started after the file is read, spoilt and written, so that the test's own buffers do not
  // count. It does cover the reference load of KESTREL_ELF in the comparison further down.
  AllocationWatch watch;
  if (c.refused != nullptr) {
    try {
      Image image(path);
      // Reached only if the constructor did not throw, so a file accepted by mistake fails here.
      ADD_FAILURE() << "loaded";
    } catch (const ImageError &e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refused));
      EXPECT_THAT(e.what(), HasSubstr(path.string() + ": "));
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
    }
  } else {
    const Image image(path);
    EXPECT_EQ(image.missing(), c.missing) << image.missing_note();
    // flatten maps address to byte, so the comparison ignores how the bytes are divided into
    // segments. Damage outside the loadable bytes must not change, move or lose one of them.
    EXPECT_EQ(flatten(image), flatten(Image(KESTREL_ELF))) << "the loadable bytes are whole";
  }
  if (AllocationWatch::available()) {
    // The bound applies to the largest single request, not to the sum. The extra 1 MiB leaves room
    // for allocations unrelated to the file's size, while a buffer sized from a crafted 0x90000000
    // (2.25 GiB) would far exceed it. A shortened file is measured by its shortened size.
    EXPECT_LE(watch.largest(), elf.size() + (1u << 20)) << "largest single allocation";
  }
}

constexpr Missing kWhole{};
// The flags are given by position, so they depend on the order of members in Missing. A spoilt
// symbol table sets two of the four and leaves the other two clear; losing the section headers
// sets all four.
constexpr Missing kNoSymbols{false, true, false, true};
constexpr Missing kNoSections{true, true, true, true};

// Apart from huge-segment, which sets two fields, a row writes a single field or shortens the
// file, so a refusal can be traced to one cause. A row with a message must be refused with that
// text; a row with nullptr must load and report exactly the given flags.
INSTANTIATE_TEST_SUITE_P(
    Kestrel, CraftedElf,
    ::testing::Values(
        Crafted{"huge-segment",
                [](auto &e) {
                  // Both sizes are raised together: p_filesz alone would exceed p_memsz, which is
                  // a different refusal with its own row. The second lookup still finds the same
                  // header, because p_filesz stays above zero.
                  put_field<uint32_t>(e, load_phdr(e, 0), offsetof(Elf32_Phdr, p_filesz), 0x90000000u);
                  put_field<uint32_t>(e, load_phdr(e, 0), offsetof(Elf32_Phdr, p_memsz), 0x90000000u);
                },
                "beyond the end of the file", {}},
        Crafted{"segment-past-end",
                [](auto &e) { put_field<uint32_t>(e, load_phdr(e, 0), offsetof(Elf32_Phdr, p_offset), 0x7ffffff0u); },
                "beyond the end of the file", {}},
        Crafted{"segment-outside-memory",
                [](auto &e) { put_field<uint32_t>(e, load_phdr(e, 0), offsetof(Elf32_Phdr, p_paddr), 0x30000000u); },
                "outside every board's flash and RAM", {}},
        Crafted{"segment-across-flash-end",
                [](auto &e) { put_field<uint32_t>(e, load_phdr(e, 0), offsetof(Elf32_Phdr, p_paddr), 0x0807f000u); },
                "outside every board's flash and RAM", {}},
        Crafted{"segments-overlap",
                [](auto &e) { put_field<uint32_t>(e, load_phdr(e, 1), offsetof(Elf32_Phdr, p_paddr), 0x08000010u); },
                "overlap", {}},
        Crafted{"filesz-above-memsz",
                [](auto &e) { put_field<uint32_t>(e, load_phdr(e, 0), offsetof(Elf32_Phdr, p_memsz), 4u); },
                "more bytes in the file than in memory", {}},
        Crafted{"phdrs-past-end", [](auto &e) { put_field<uint32_t>(e, 0, offsetof(Elf32_Ehdr, e_phoff), 0xfffffff0u); },
                "program headers lie beyond the end", {}},
        Crafted{"phdr-entry-size", [](auto &e) { put_field<uint16_t>(e, 0, offsetof(Elf32_Ehdr, e_phentsize), 64); },
                "program header entries of 64 bytes", {}},
        Crafted{"no-phdrs", [](auto &e) { put_field<uint16_t>(e, 0, offsetof(Elf32_Ehdr, e_phnum), 0); },
                "nothing to load", {}},
        Crafted{"not-arm", [](auto &e) { put_field<uint16_t>(e, 0, offsetof(Elf32_Ehdr, e_machine), EM_X86_64); },
                "not a 32-bit little-endian ARM ELF file", {}},
        Crafted{"relocatable", [](auto &e) { put_field<uint16_t>(e, 0, offsetof(Elf32_Ehdr, e_type), ET_REL); },
                "not a linked executable", {}},
        Crafted{"cut-in-header", [](auto &e) { e.resize(40); }, "cut short inside its ELF header", {}},
        Crafted{"cut-in-segment", [](auto &e) { e.resize(loadable_end(e) - 1); }, "beyond the end of the file", {}},
        // Whole loadable bytes, everything else spoilt or gone.
        Crafted{"cut-after-loadable-bytes", [](auto &e) { e.resize(loadable_end(e)); }, nullptr, kNoSections},
        Crafted{"shdrs-past-end", [](auto &e) { put_field<uint32_t>(e, 0, offsetof(Elf32_Ehdr, e_shoff), 0xfffffff0u); },
                nullptr, kNoSections},
        Crafted{"shdr-entry-size", [](auto &e) { put_field<uint16_t>(e, 0, offsetof(Elf32_Ehdr, e_shentsize), 80); },
                nullptr, kNoSections},
        Crafted{"huge-symtab",
                [](auto &e) { put_field<uint32_t>(e, section(e, SHT_SYMTAB), offsetof(Elf32_Shdr, sh_size), 0x7ffffff0u); },
                nullptr, kNoSymbols},
        Crafted{"symtab-entry-size",
                [](auto &e) { put_field<uint32_t>(e, section(e, SHT_SYMTAB), offsetof(Elf32_Shdr, sh_entsize), 1); },
                nullptr, kNoSymbols},
        Crafted{"symtab-past-end",
                [](auto &e) {
                  // In 32-bit arithmetic this offset plus a table of 0x1000 bytes or more wraps
                  // round to a small number, which would look like an end inside the file. The row
                  // expects the table to be given up regardless.
                  put_field<uint32_t>(e, section(e, SHT_SYMTAB), offsetof(Elf32_Shdr, sh_offset), 0xfffff000u);
                },
                nullptr, kNoSymbols},
        // Names from a string table that is not there: symbols without names
        // are dropped.
        Crafted{"symtab-link-out-of-range",
                [](auto &e) { put_field<uint32_t>(e, section(e, SHT_SYMTAB), offsetof(Elf32_Shdr, sh_link), 9999); },
                nullptr, kNoSymbols},
        Crafted{"strtab-huge",
                [](auto &e) {
                  // A symbol table's sh_link is the index of its string table's header. The link
                  // is followed instead of searching for SHT_STRTAB, because an ELF file may hold
                  // several string tables, for instance the one with the section names.
                  const auto sym = get<Elf32_Shdr>(e, section(e, SHT_SYMTAB));
                  const size_t strtab = get<Elf32_Ehdr>(e, 0).e_shoff + sym.sh_link * sizeof(Elf32_Shdr);
                  put_field<uint32_t>(e, strtab, offsetof(Elf32_Shdr, sh_size), 0xfffffff0u);
                },
                nullptr, kNoSymbols}),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "huge-segment"
      // becomes "huge_segment".
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Name offsets beyond the string table, and a string table whose last
// string has no end: the symbols concerned are dropped, the rest stay.
TEST(CraftedElfSymbols, NamesOutsideTheStringTableAreDropped) {
  std::vector<char> elf = read_file(KESTREL_ELF);
  const auto symtab = get<Elf32_Shdr>(elf, section(elf, SHT_SYMTAB));
  const size_t strtab_at = get<Elf32_Ehdr>(elf, 0).e_shoff + symtab.sh_link * sizeof(Elf32_Shdr);
  const auto strtab = get<Elf32_Shdr>(elf, strtab_at);
  // The undamaged image supplies main's address, since the loop below has to recognise the symbol
  // by value before its name is spoilt.
  const Image whole(KESTREL_ELF);
  const uint32_t main_at = whole.find("main")->address();
  size_t spoilt = 0;
  // Entry 0 of an ELF symbol table is the reserved null symbol, so the search starts at 1.
  for (size_t i = 1; i < symtab.sh_size / sizeof(Elf32_Sym); ++i) {
    const size_t at = symtab.sh_offset + i * sizeof(Elf32_Sym);
    auto sym = get<Elf32_Sym>(elf, at);
    // For a Thumb function the lowest bit of st_value is set and is not part of the address:
    // 0x08000101 stands for code at 0x08000100. Any symbol at main's address is spoilt, aliases
    // included.
    if ((sym.st_value & ~1u) == main_at) {
      // A hundred bytes past the end of the string table, so no name can be read there without
      // leaving the table.
      sym.st_name = strtab.sh_size + 100;
      put(elf, at, sym);
      ++spoilt;
    }
  }
  // Without this the checks below could run on a file in which no name was changed.
  ASSERT_GT(spoilt, 0u);
  // The string table's last byte no longer ends a string.
  elf[strtab.sh_offset + strtab.sh_size - 1] = 'x';
  const Image image(write_temp("crafted-names.elf", elf));
  EXPECT_FALSE(image.find("main"));
  EXPECT_TRUE(image.find("SysTick_Handler"));
  // Losing some names is not the same as having no symbol table: the flag stays clear as long as
  // usable symbols remain.
  EXPECT_FALSE(image.missing().symbols);
}

// libdw inflates compressed debug sections to the size they declare: an
// implausible one (here 1000 times the compressed size, which libelf still
// takes) costs the line table, not the memory.
TEST(CompressedDebugSections, InflatedUnlessTheirSizeIsImplausible) {
  // The uncompressed image is the yardstick: the same number of line ranges shows that the
  // compressed sections were inflated and read, not skipped.
  const Image plain(KESTREL_ELF);
  const Image compressed(file("kestrel-zdebug.elf"));
  EXPECT_EQ(compressed.lines().ranges().size(), plain.lines().ranges().size());
  EXPECT_EQ(compressed.missing(), Missing{});

  std::vector<char> elf = read_file(file("kestrel-zdebug.elf"));
  const auto eh = get<Elf32_Ehdr>(elf, 0);
  size_t patched = 0;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const auto sh = get<Elf32_Shdr>(elf, eh.e_shoff + i * sizeof(Elf32_Shdr));
    if ((sh.sh_flags & SHF_COMPRESSED) != 0) {
      // A compressed section starts with an Elf32_Chdr whose ch_size declares the inflated size. A
      // section of 10,000 bytes in the file now claims 10,000,000, while its compressed data stays
      // as it was.
      put<uint32_t>(elf, sh.sh_offset + offsetof(Elf32_Chdr, ch_size), sh.sh_size * 1000);
      ++patched;
    }
  }
  // If the file had no compressed section, nothing would be patched and the expectations below
  // would be about an ordinary image.
  ASSERT_GT(patched, 0u);
  // Started after the two loads above, whose genuine inflation may allocate as much as it needs.
  AllocationWatch watch;
  const Image image(write_temp("zdebug-huge.elf", elf));
  // Only the debug information is given up. The symbol table is read separately and must survive.
  EXPECT_TRUE(image.missing().line_table);
  EXPECT_FALSE(image.missing().symbols);
  if (AllocationWatch::available()) {
    EXPECT_LE(watch.largest(), elf.size() + (1u << 20));
  }
}

// ---------------------------------------------------------------- files

std::string refusal(const std::filesystem::path &path) {
  // Turns the outcome into text, so that a file accepted by mistake shows up as "loaded" in the
  // failed match. Only ImageError is caught; another exception type escapes and fails the test.
  try {
    Image image(path);
  } catch (const ImageError &e) {
    return e.what();
  }
  return "loaded";
}

TEST(ImageFiles, OnlyRegularFilesAreRead) {
  EXPECT_THAT(refusal("/nonexistent/kestrel.elf"), HasSubstr("cannot open: No such file or directory"));
  EXPECT_THAT(refusal("/dev/null"), HasSubstr("/dev/null: not a regular file"));
  // /dev/zero never reaches an end, so a loader that read it like a file would not return. The
  // type has to be checked before reading.
  EXPECT_THAT(refusal("/dev/zero"), HasSubstr("not a regular file"));
  // An empty name appended to the folder gives the folder itself, a directory that certainly
  // exists.
  EXPECT_THAT(refusal(temp_path("")), HasSubstr("is a directory"));
  EXPECT_THAT(refusal(write_temp("empty.elf", std::string())), HasSubstr("empty file"));
}

// A FIFO would block the open until a writer comes, and a read until it
// writes. The test holds the FIFO open for writing and never writes.
TEST(ImageFiles, FifoIsRefusedAtOnce) {
  const auto path = temp_path("image.fifo");
  // mkfifo fails when the name already exists, so a leftover from an earlier repeat in this
  // process has to go first.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR succeeds without a peer, whereas O_WRONLY with O_NONBLOCK
  // fails while there is no reader. With this descriptor open, a loader that reads waits for data
  // instead of seeing the end of the file.
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // The loader runs on its own thread so that a blocked one can be timed out instead of hanging
  // the test here.
  auto result = std::async(std::launch::async, [&] { return refusal(path); });
  // The verdict is taken before the writer closes, since closing releases a blocked loader and
  // would hide the hang. Closing must in turn come before result.get(), which waits for the thread
  // with no time limit.
  const bool done = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(writer);  // lets a blocked loader see the end of the file
  EXPECT_TRUE(done) << "the loader blocked on the FIFO";
  EXPECT_THAT(result.get(), HasSubstr("not a regular file"));
  std::filesystem::remove(path);
}

// Content first, then the extension.
TEST(ImageFiles, FormatFromContentThenExtension) {
  // Writes a copy of an image under another name and returns the format the loader chose, so
  // content and extension can be made to disagree.
  const auto as = [](const char *from, const std::string &name) {
    return Image(write_temp(name, read_file(from))).format();
  };
  // Swaps the last four characters, which only works because the path ends in ".elf".
  const std::string kestrel_hex = std::string(KESTREL_ELF).replace(std::string(KESTREL_ELF).size() - 4, 4, ".hex");
  const std::string kestrel_bin = std::string(KESTREL_ELF).replace(std::string(KESTREL_ELF).size() - 4, 4, ".bin");
  EXPECT_EQ(as(KESTREL_ELF, "elf-named.hex"), vboard::ImageFormat::elf);
  EXPECT_EQ(as(kestrel_hex.c_str(), "hex-named.bin"), vboard::ImageFormat::ihex);
  EXPECT_EQ(as(kestrel_hex.c_str(), "hex-named.txt"), vboard::ImageFormat::ihex);
  // Raw binary has no signature, so the extension alone identifies it, and its case does not
  // matter. The same bytes named raw.img below are refused.
  EXPECT_EQ(as(kestrel_bin.c_str(), "raw.BIN"), vboard::ImageFormat::bin);
  EXPECT_THAT(refusal(write_temp("raw.img", read_file(kestrel_bin))),
              HasSubstr("not an ELF file, an Intel hex file (':' records) or a .bin image"));
  // When the content decides nothing, the .hex extension sends the file to the hex parser, whose
  // message names the offending line instead of listing the known formats.
  EXPECT_THAT(refusal(write_temp("raw.hex", read_file(kestrel_bin))), HasSubstr("line 1: not a record"));
  EXPECT_THAT(refusal(write_temp("raw.elf", read_file(kestrel_bin))), HasSubstr("not an ELF file"));
}

TEST(ImageFiles, BinLargerThanTheLargestFlashIsRefused) {
  // 512 * 1024 + 1 = 524289, one byte over the limit. The second image below is exactly at the
  // limit and must load.
  const std::vector<char> big(512 * 1024 + 1, '\xff');
  EXPECT_THAT(refusal(write_temp("big.bin", big)), HasSubstr("524289 bytes do not fit the largest flash (512 KiB)"));
  const Image full(write_temp("full.bin", std::vector<char>(512 * 1024, '\xff')));
  // flash_end is one past the last byte: 0x08000000 + 0x80000 = 0x08080000.
  EXPECT_EQ(full.flash_end(), 0x08080000u);
}

// ---------------------------------------------------------------- formats

std::string with_extension(std::string path, const char *ext) { return path.replace(path.size() - 4, 4, ext); }

// The parameter is the path of an .elf file. The other two paths come from swapping its last four
// characters, so both files must lie beside it.
class Formats : public ::testing::TestWithParam<std::string> {};

// The firmware build writes .hex and .bin beside each .elf with objcopy:
// all three load the same bytes.
TEST_P(Formats, HexAndBinHoldTheElfBytes) {
  const Image elf(GetParam());
  const Image hex(with_extension(GetParam(), ".hex"));
  const Image bin(with_extension(GetParam(), ".bin"));
  EXPECT_EQ(hex.format(), vboard::ImageFormat::ihex);
  EXPECT_EQ(bin.format(), vboard::ImageFormat::bin);
  const auto bytes = flatten(elf);
  EXPECT_EQ(flatten(hex), bytes);
  // The .bin fills gaps between sections with zeros and starts at the flash base.
  const auto raw = flatten(bin);
  // An ASSERT, not an EXPECT, because the next line indexes the first segment.
  ASSERT_EQ(bin.segments().size(), 1u);
  EXPECT_EQ(bin.segments()[0].address, vboard::kFlashBase);
  EXPECT_EQ(bin.flash_end(), elf.flash_end());
  // An address the ELF does not load must hold 0 in the binary; any other must hold the ELF's
  // byte. The binary is one segment from the flash base to the same flash_end, so no flash byte of
  // the ELF escapes the loop.
  for (const auto &[address, value] : raw) {
    const auto it = bytes.find(address);
    ASSERT_EQ(value, it == bytes.end() ? 0 : it->second) << std::hex << address;
  }
  EXPECT_EQ(hex.entry(), elf.entry()) << "start address record";
  // A raw binary has no field for an entry point, so it has to come from the reset vector. The
  // next line checks that the ELF's own entry agrees with it, which ties the three formats
  // together.
  EXPECT_EQ(bin.entry(), *elf.reset_vector());
  EXPECT_EQ(elf.entry(), *elf.reset_vector());
  EXPECT_TRUE(hex.symbols().empty());
  EXPECT_TRUE(bin.missing().symbols && bin.missing().line_table);
}

INSTANTIATE_TEST_SUITE_P(Images, Formats,
                         ::testing::Values(KESTREL_ELF, WAGTAIL_ELF, test_image("bench_core.elf"),
                                           test_image("bench_rtt.elf"), test_image("bench_boot_fault.elf"),
                                           test_image("dac.elf")),
                         [](const auto &info) {
                           // The file name without folder and extension, such as bench_core. A
                           // hyphen in it would not be a valid test name.
                           return std::filesystem::path(info.param).stem().string();
                         });

// What is missing is said in one line; a whole image has nothing to say.
TEST(Missing, NoteSaysWhatTheImageLacks) {
  EXPECT_EQ(Image(KESTREL_ELF).missing(), Missing{});
  EXPECT_EQ(Image(KESTREL_ELF).missing_note(), "");
  EXPECT_EQ(Image(file("kestrel-nodebug.elf")).missing_note(), file("kestrel-nodebug.elf") + ": no line table");
  EXPECT_EQ(Image(file("kestrel-stripped.elf")).missing_note(),
            file("kestrel-stripped.elf") + ": no symbol table, no line table");
  const std::string hex = with_extension(KESTREL_ELF, ".hex");
  // A format that cannot carry symbols gets its own wording, unlike a stripped ELF file, which
  // could have had them.
  EXPECT_EQ(Image(hex).missing_note(), hex + ": Intel hex carries no symbols or line table");
  const std::string bin = with_extension(KESTREL_ELF, ".bin");
  EXPECT_EQ(Image(bin).missing_note(), bin + ": raw binary carries no symbols or line table");
  std::vector<char> elf = read_file(KESTREL_ELF);
  // Cuts off what follows the loadable bytes, section headers included. Symbols and line table are
  // found through those headers, so the note lists all three as gone.
  elf.resize(loadable_end(elf));
  const auto cut = write_temp("cut.elf", elf);
  EXPECT_EQ(Image(cut).missing_note(), cut.string() + ": no section headers (cut short?), no symbol table, no line table");
}

// The board's facade keeps the name it knows.
TEST(Missing, ElfImageIsAnImage) {
  const vboard::ElfImage image(KESTREL_ELF);
  // Binding the reference compiles only while ElfImage derives publicly from Image; the checks
  // below then go through the base.
  const Image &base = image;
  EXPECT_TRUE(base.find("main"));
  EXPECT_EQ(base.format(), vboard::ImageFormat::elf);
}

// ---------------------------------------------------------------- boards

TEST(InferBoard, RealImagesSayTheirBoard) {
  // The result is an optional, so an image without a verdict compares unequal to either board and
  // fails the expectation.
  const auto kind = [](const std::string &path) { return vboard::infer_board(Image(path)).kind; };
  EXPECT_EQ(kind(KESTREL_ELF), vboard::BoardKind::kestrel);
  EXPECT_EQ(kind(WAGTAIL_ELF), vboard::BoardKind::wagtail);
  // Neither .bin nor .hex carries symbols, so the verdict has to come from the loaded bytes alone.
  EXPECT_EQ(kind(with_extension(KESTREL_ELF, ".bin")), vboard::BoardKind::kestrel);
  EXPECT_EQ(kind(with_extension(WAGTAIL_ELF, ".hex")), vboard::BoardKind::wagtail);
  EXPECT_EQ(kind(test_image("bench_core.elf")), vboard::BoardKind::kestrel);
  const auto guess = vboard::infer_board(Image(WAGTAIL_ELF));
  // 20 KiB is 0x5000 bytes, so RAM starting at 0x20000000 ends at 0x20005000, the value a
  // full-descending stack starts from.
  EXPECT_EQ(guess.reason, "its initial stack pointer 0x20005000 is the top of wagtail's 20 KiB RAM (STM32F103C8)");
}

// Builds the start of a Cortex-M vector table: the initial stack pointer in word 0 and the reset
// vector in word 1, whose set lowest bit marks Thumb code at 0x08000100. The size must be at least
// 8 to hold both words.
std::vector<char> vector_table(uint32_t sp, size_t size) {
  std::vector<char> bin(size, '\0');
  put<uint32_t>(bin, 0, sp);
  put<uint32_t>(bin, 4, 0x08000101u);
  return bin;
}

TEST(InferBoard, UndecidedImagesSayWhy) {
  struct Case {
    const char *name;
    std::vector<char> bin;
    const char *reason;
  };
  // The second row has wagtail's stack pointer but 70 * 1024 = 0x11800 bytes, ending at
  // 0x08011800, past the 64 KiB limit at 0x08010000. The last row has two bytes, too few for even
  // the first vector.
  const Case cases[] = {
      {"odd-stack", vector_table(0x20008000u, 1024),
       "its initial stack pointer 0x20008000 is not the top of any board's RAM (kestrel 0x20010000, wagtail "
       "0x20005000)"},
      {"too-big-for-wagtail", vector_table(0x20005000u, 70 * 1024),
       "its initial stack pointer 0x20005000 is the top of wagtail's 20 KiB RAM, but its flash bytes reach "
       "0x08011800, beyond the STM32F103C8's 64 KiB"},
      {"no-vectors", std::vector<char>(2, '\0'), "the image has no vector table at 0x08000000"},
  };
  for (const Case &c : cases) {
    const auto guess = vboard::infer_board(Image(write_temp(std::string(c.name) + ".bin", c.bin)));
    EXPECT_FALSE(guess.kind) << c.name;
    EXPECT_EQ(guess.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace image_test
