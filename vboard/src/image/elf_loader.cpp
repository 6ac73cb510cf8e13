// ELF images: checked against the file's size before anything is allocated,
// then read with libelf (symbols) and libdw (line tables) from memory.
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "image/loader.hpp"

namespace vboard {

// The headers are read in place; ARM images are little-endian and so are the
// hosts the bench runs on.
static_assert(std::endian::native == std::endian::little);

namespace {

// Longer mangled names stay mangled: the demangler's stack use grows with
// the name's length, and no function of ours has such a name.
constexpr size_t kMaxDemangledLength = 1024;

std::string demangle(const std::string &name) {
  if (name.rfind("_Z", 0) != 0 || name.size() > kMaxDemangledLength) {
    return name;
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !out) {
    return name;
  }
  std::string text = out.get();
  // Drop the parameter list of functions: "f(int)" -> "f".
  if (!text.empty() && text.back() == ')') {
    int depth = 0;
    for (size_t i = text.size(); i-- > 0;) {
      if (text[i] == ')') {
        ++depth;
      } else if (text[i] == '(' && --depth == 0) {
        text.resize(i);
        break;
      }
    }
  }
  return text;
}

struct ElfCloser {
  void operator()(Elf *e) const { elf_end(e); }
};
struct DwarfCloser {
  void operator()(Dwarf *d) const { dwarf_end(d); }
};

// Whether [offset, offset + count * size) lies inside a file of `file_size`.
bool inside(uint64_t file_size, uint64_t offset, uint64_t count, uint64_t size) {
  return offset <= file_size && count <= (file_size - offset) / size;
}

// The section header table as the file states it, if it lies wholly inside
// the file. Extended numbering (e_shnum 0, count in section 0) included.
bool section_headers_inside(const std::vector<char> &file, const Elf32_Ehdr &eh) {
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf32_Shdr)) {
    return false;
  }
  uint64_t count = eh.e_shnum;
  if (count == 0) {
    if (!inside(file.size(), eh.e_shoff, 1, sizeof(Elf32_Shdr))) {
      return false;
    }
    Elf32_Shdr first;
    std::memcpy(&first, file.data() + eh.e_shoff, sizeof first);
    count = first.sh_size;
  }
  return count > 0 && inside(file.size(), eh.e_shoff, count, sizeof(Elf32_Shdr));
}

struct PendingSegment {
  size_t index;  // in the program header table, for messages
  uint32_t address;
  uint32_t size;
  uint32_t offset;
};

}  // namespace

void ImageLoader::load_elf(Image &image, const ImageFile &file) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    file.fail("libelf is too old");
  }
  // Read whole (the file is bounded in size), so that every offset below can
  // be checked against what is really there.
  std::vector<char> bytes = file.read_all();
  Elf32_Ehdr eh;
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    file.fail("not an ELF file");
  }
  if (bytes.size() < sizeof eh) {
    file.fail("cut short inside its ELF header");
  }
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM) {
    file.fail("not a 32-bit little-endian ARM ELF file");
  }
  if (eh.e_type != ET_EXEC) {
    file.fail("not a linked executable");
  }
  image.entry_ = eh.e_entry;

  // Program headers: what gets loaded. They must be whole.
  if (eh.e_phnum == 0 || eh.e_phoff == 0) {
    file.fail("no program headers: nothing to load");
  }
  if (eh.e_phnum == PN_XNUM) {
    file.fail("more program headers than an image has (extended numbering)");
  }
  if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
    file.fail("program header entries of " + std::to_string(eh.e_phentsize) + " bytes, not " +
              std::to_string(sizeof(Elf32_Phdr)));
  }
  if (!inside(bytes.size(), eh.e_phoff, eh.e_phnum, sizeof(Elf32_Phdr))) {
    file.fail("program headers lie beyond the end of the file (cut short?)");
  }
  std::vector<PendingSegment> pending;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    const std::string which = "segment " + std::to_string(i) + " at " + hex32(ph.p_paddr);
    if (ph.p_filesz > ph.p_memsz) {
      file.fail(which + ": more bytes in the file than in memory");
    }
    if (!inside(bytes.size(), ph.p_offset, ph.p_filesz, 1)) {
      file.fail(which + ": its " + std::to_string(ph.p_filesz) + " bytes lie beyond the end of the file (cut short?)");
    }
    if (!std::any_of(load_windows().begin(), load_windows().end(),
                     [&](const MemoryWindow &w) { return w.holds(ph.p_paddr, ph.p_filesz); })) {
      file.fail(which + ": its " + std::to_string(ph.p_filesz) + " bytes lie outside every board's flash and RAM");
    }
    pending.push_back({i, ph.p_paddr, ph.p_filesz, ph.p_offset});
  }
  // Overlaps are refused before copying: the copies then add up to no more
  // than the boards' memory.
  std::sort(pending.begin(), pending.end(), [](const auto &a, const auto &b) { return a.address < b.address; });
  for (size_t i = 1; i < pending.size(); ++i) {
    if (uint64_t{pending[i - 1].address} + pending[i - 1].size > pending[i].address) {
      file.fail("segments " + std::to_string(pending[i - 1].index) + " and " + std::to_string(pending[i].index) +
                " overlap at " + hex32(pending[i].address));
    }
  }
  for (const PendingSegment &p : pending) {
    const auto *from = reinterpret_cast<const uint8_t *>(bytes.data()) + p.offset;
    image.segments_.push_back({p.address, std::vector<uint8_t>(from, from + p.size)});
  }

  // Sections: symbols and line tables, optional. libelf only sees a section
  // header table that lies wholly inside the file.
  if (!section_headers_inside(bytes, eh)) {
    image.missing_.section_headers = true;
    return;
  }
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(bytes.data(), bytes.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    image.missing_.section_headers = true;
    return;
  }

  Elf_Scn *scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    // The first symbol table is the one; an odd entry size means it is not one.
    if (sh.sh_entsize != sizeof(Elf32_Sym)) {
      break;
    }
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (data == nullptr) {
      break;
    }
    const size_t count = data->d_size / sizeof(Elf32_Sym);
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        break;
      }
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) {
        continue;
      }
      // elf_strptr checks the offset and the terminating NUL against the
      // string table's bounds.
      const char *raw = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (raw == nullptr || *raw == '\0' || sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      std::string name = raw;
      // Mapping symbols ($t, $d) and local labels are not names anyone asks for.
      if (name[0] == '$') {
        continue;
      }
      Symbol s;
      s.demangled = demangle(name);
      s.name = std::move(name);
      s.value = static_cast<uint32_t>(sym.st_value);
      s.size = static_cast<uint32_t>(sym.st_size);
      s.function = type == STT_FUNC;
      s.local = GELF_ST_BIND(sym.st_info) == STB_LOCAL;
      s.weak = GELF_ST_BIND(sym.st_info) == STB_WEAK;
      image.symbols_.push_back(std::move(s));
    }
    break;
  }

  read_line_table(image, elf.get());
}

namespace {

// Compressed debug sections are inflated by libdw into buffers of the size
// they declare; libelf refuses only what zlib could never produce (1032
// times the input). DWARF compresses three to ten times: a section that
// claims more than 64 times its compressed size is not believed, and the
// image then has no line table.
constexpr uint64_t kMaxInflation = 64;

bool plausible_inflation(uint64_t declared, uint64_t compressed) {
  return declared <= kMaxImageFileSize && declared / kMaxInflation <= compressed;
}

bool compressed_sections_plausible(Elf *elf) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) {
    names = SHN_UNDEF;
  }
  Elf_Scn *scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) {
      continue;
    }
    // Only the sections libdw reads, found by name as libdw finds them.
    const char *name = names != SHN_UNDEF ? elf_strptr(elf, names, sh.sh_name) : nullptr;
    if (name == nullptr || (std::strncmp(name, ".debug", 6) != 0 && std::strncmp(name, ".zdebug", 7) != 0)) {
      continue;
    }
    if ((sh.sh_flags & SHF_COMPRESSED) != 0) {
      GElf_Chdr ch;
      if (gelf_getchdr(scn, &ch) == nullptr || !plausible_inflation(ch.ch_size, sh.sh_size)) {
        return false;
      }
      continue;
    }
    if (name[1] != 'z') {
      continue;
    }
    // GNU style: "ZLIB" and the size as a big-endian 64-bit number.
    Elf_Data *raw = elf_rawdata(scn, nullptr);
    if (raw == nullptr || raw->d_size < 12 || std::memcmp(raw->d_buf, "ZLIB", 4) != 0) {
      return false;
    }
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) {
      size = size << 8 | static_cast<const uint8_t *>(raw->d_buf)[4 + i];
    }
    if (!plausible_inflation(size, raw->d_size)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ImageLoader::read_line_table(Image &image, Elf *elf) {
  if (!compressed_sections_plausible(elf)) {
    return;
  }
  std::unique_ptr<Dwarf, DwarfCloser> dwarf(dwarf_begin_elf(elf, DWARF_C_READ, nullptr));
  if (!dwarf) {
    return;  // no DWARF at all
  }
  LineTable &table = image.lines_;
  std::unordered_map<std::string, uint32_t> files;
  Dwarf_CU *cu = nullptr;
  Dwarf_Half version = 0;
  uint8_t unit_type = 0;
  Dwarf_Die cudie;
  while (dwarf_get_units(dwarf.get(), cu, &cu, &version, &unit_type, &cudie, nullptr) == 0) {
    Dwarf_Lines *lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&cudie, &lines, &count) != 0) {
      continue;
    }
    // Rows come in sequences, each in address order and closed by an end
    // row; a row covers the addresses up to the next. Sequences at address 0
    // describe code the linker dropped (--gc-sections).
    bool in_sequence = false;
    bool dropped = false;
    Dwarf_Addr from = 0;
    uint32_t file = 0;
    int line = 0;
    for (size_t i = 0; i < count; ++i) {
      Dwarf_Line *row = dwarf_onesrcline(lines, i);
      Dwarf_Addr address = 0;
      int lineno = 0;
      bool end = false;
      if (row == nullptr || dwarf_lineaddr(row, &address) != 0 || dwarf_lineno(row, &lineno) != 0 ||
          dwarf_lineendsequence(row, &end) != 0) {
        in_sequence = false;
        continue;
      }
      if (!in_sequence) {
        dropped = address == 0;
      }
      if (in_sequence && !dropped && line > 0 && address > from && address <= UINT32_MAX) {
        table.add(static_cast<uint32_t>(from), static_cast<uint32_t>(address), file, static_cast<uint32_t>(line));
      }
      in_sequence = !end;
      if (end) {
        continue;
      }
      const char *src = dwarf_linesrc(row, nullptr, nullptr);
      const std::string name = src != nullptr ? src : "?";
      auto [it, fresh] = files.try_emplace(name, 0);
      if (fresh) {
        it->second = table.add_file(name);
      }
      from = address;
      file = it->second;
      line = lineno;
    }
  }
  table.finish();
  read_frame_table(image, dwarf.get());
}

namespace {

// One register's rule as libdw describes it: unchanged, not recoverable,
// the word at CFA + offset, CFA + offset itself, or another register. False
// for any other form.
bool saved_rule(Dwarf_Frame *frame, int regno, FrameTable::Saved &out) {
  using Kind = FrameTable::Saved::Kind;
  Dwarf_Op mem[3];
  Dwarf_Op *ops = nullptr;
  size_t nops = 0;
  if (dwarf_frame_register(frame, regno, mem, &ops, &nops) != 0) {
    return false;
  }
  if (nops == 0) {
    out = {ops == nullptr ? Kind::same : Kind::undefined, 0};
    return true;
  }
  if (nops == 1 && (ops[0].atom == DW_OP_regx || (ops[0].atom >= DW_OP_reg0 && ops[0].atom <= DW_OP_reg31))) {
    const uint64_t reg = ops[0].atom == DW_OP_regx ? ops[0].number : ops[0].atom - DW_OP_reg0;
    if (reg >= 16) {
      return false;
    }
    out = {Kind::in_register, static_cast<int32_t>(reg)};
    return true;
  }
  if (ops[0].atom != DW_OP_call_frame_cfa) {
    return false;
  }
  // A trailing DW_OP_stack_value makes the address a value: CFA + offset.
  const bool value = ops[nops - 1].atom == DW_OP_stack_value;
  const size_t n = value ? nops - 1 : nops;
  int64_t offset = 0;
  if (n == 2 && ops[1].atom == DW_OP_plus_uconst) {
    offset = static_cast<int64_t>(ops[1].number);  // libdw wraps negative offsets
  } else if (n == 3 && ops[1].atom == DW_OP_consts && ops[2].atom == DW_OP_plus) {
    offset = static_cast<int64_t>(ops[1].number);
  } else if (n != 1) {
    return false;
  }
  if (offset < INT32_MIN || offset > INT32_MAX) {
    return false;
  }
  out = {value ? Kind::cfa_plus : Kind::at_cfa, static_cast<int32_t>(offset)};
  return true;
}

// The CFA as a register plus an offset; false for a DWARF expression.
bool cfa_rule(Dwarf_Frame *frame, FrameTable::Row &row) {
  Dwarf_Op *ops = nullptr;
  size_t nops = 0;
  if (dwarf_frame_cfa(frame, &ops, &nops) != 0 || nops != 1) {
    return false;
  }
  uint64_t reg = 0;
  int64_t offset = 0;
  if (ops[0].atom == DW_OP_bregx) {
    reg = ops[0].number;
    offset = static_cast<int64_t>(ops[0].number2);
  } else if (ops[0].atom >= DW_OP_breg0 && ops[0].atom <= DW_OP_breg31) {
    reg = ops[0].atom - DW_OP_breg0;
    offset = static_cast<int64_t>(ops[0].number);
  } else {
    return false;
  }
  if (reg >= 16 || offset < INT32_MIN || offset > INT32_MAX) {
    return false;
  }
  row.cfa_register = static_cast<uint8_t>(reg);
  row.cfa_offset = static_cast<int32_t>(offset);
  return true;
}

}  // namespace

// Rows are asked of libdw function by function (the symbol table gives their
// ranges), each row giving the address where the next one starts.
void ImageLoader::read_frame_table(Image &image, Dwarf *dwarf) {
  Dwarf_CFI *cfi = dwarf_getcfi(dwarf);
  if (cfi == nullptr) {
    return;
  }
  std::vector<std::pair<uint32_t, uint32_t>> functions;
  for (const Symbol &s : image.symbols_) {
    if (s.function && s.size > 0 && s.address() <= UINT32_MAX - s.size) {
      functions.emplace_back(s.address(), s.address() + s.size);
    }
  }
  std::sort(functions.begin(), functions.end());
  functions.erase(std::unique(functions.begin(), functions.end(),
                              [](const auto &a, const auto &b) { return a.first == b.first; }),
                  functions.end());
  FrameTable &table = image.frames_;
  for (const auto &[begin, end] : functions) {
    uint32_t at = begin;
    while (at < end) {
      Dwarf_Frame *frame = nullptr;
      if (dwarf_cfi_addrframe(cfi, at, &frame) != 0 || frame == nullptr) {
        break;
      }
      Dwarf_Addr row_begin = 0, row_end = 0;
      bool signal = false;
      const int return_register = dwarf_frame_info(frame, &row_begin, &row_end, &signal);
      FrameTable::Row row;
      bool plain = return_register >= 0 && return_register < 16 && cfa_rule(frame, row);
      for (int r = 0; plain && r < 16; ++r) {
        plain = saved_rule(frame, r, row.saved[static_cast<size_t>(r)]);
      }
      std::free(frame);
      if (row_end <= at) {
        break;  // no progress: a broken table
      }
      const uint32_t next = row_end < end ? static_cast<uint32_t>(row_end) : end;
      if (plain) {
        row.begin = at;
        row.end = next;
        row.return_register = static_cast<uint8_t>(return_register);
        table.add(row);
      }
      at = next;
    }
  }
  table.finish();
}

}  // namespace vboard
