/*
 * Reads a linked 32-bit ARM executable into memory and answers symbol lookups on it. The
 * constructor checks the header, copies the loadable segments, then collects the named symbols; it
 * throws std::runtime_error for a file it cannot use, while a file without a symbol table just
 * leaves symbols_ empty. find() goes from a name to a symbol and function_at() from an address to
 * one. Both scan symbols_ in table order and no longer need the file.
 */
#include "vboard/elf_image.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vboard {

namespace {

// Names without the "_Z" prefix, and those the demangler rejects, come back unchanged.
std::string demangle(const std::string &name) {
  if (name.rfind("_Z", 0) != 0) {
    return name;
  }
  int status = 0;
  // The demangler allocates its result with malloc, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !out) {
    return name;
  }
  std::string text = out.get();
  // Drop the parameter list of functions: "f(int)" -> "f".
  if (!text.empty() && text.back() == ')') {
    // Counting brackets from the end finds the one that opens the list, even with nested ones:
    // "f(void (*)(int))" reaches depth 0 only at the first "(" and gives "f".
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

// "a::b::f" gives "f"; a name without "::" is returned whole.
std::string last_component(const std::string &name) {
  const size_t at = name.rfind("::");
  return at == std::string::npos ? name : name.substr(at + 2);
}

struct ElfCloser {
  void operator()(Elf *e) const { elf_end(e); }
};

}  // namespace

ElfImage::ElfImage(const std::filesystem::path &path) : path_(path) {
  // Throws, so the checks below need no return after it; the descriptor and the libelf handle are
  // released by their owners.
  const auto fail = [&](const std::string &why) {
    throw std::runtime_error(path.string() + ": " + why);
  };
  // libelf requires this call before its other functions.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    fail("libelf is too old");
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    fail("cannot open");
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // Declared after closer, so it is destroyed first: elf_end() runs while the descriptor is still
  // open.
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    fail("not an ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr || gelf_getclass(elf.get()) != ELFCLASS32 ||
      ehdr.e_ident[EI_DATA] != ELFDATA2LSB || ehdr.e_machine != EM_ARM) {
    fail("not a 32-bit little-endian ARM ELF file");
  }
  // Only a linked executable has final addresses; object files and shared objects are turned away.
  if (ehdr.e_type != ET_EXEC) {
    fail("not a linked executable");
  }
  entry_ = static_cast<uint32_t>(ehdr.e_entry);

  // Loadable bytes at their load addresses, as a flash tool programs them.
  size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) {
    fail("unreadable program headers");
  }
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    // A segment with no file bytes, such as one holding only .bss, has nothing to program.
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    Segment seg;
    seg.address = static_cast<uint32_t>(ph.p_paddr);
    seg.bytes.resize(ph.p_filesz);
    if (::pread(fd, seg.bytes.data(), ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(ph.p_filesz)) {
      fail("truncated segment");
    }
    segments_.push_back(std::move(seg));
  }
  if (segments_.empty()) {
    fail("nothing to load");
  }

  Elf_Scn *scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (data == nullptr || sh.sh_entsize == 0) {
      continue;
    }
    const size_t count = sh.sh_size / sh.sh_entsize;
    // Entry 0 is the reserved null symbol; the checks on name and section below drop it.
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        continue;
      }
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) {
        continue;
      }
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
      // Must come before the move on the next line, which empties name.
      s.demangled = demangle(name);
      s.name = std::move(name);
      s.value = static_cast<uint32_t>(sym.st_value);
      s.size = static_cast<uint32_t>(sym.st_size);
      s.function = type == STT_FUNC;
      s.local = GELF_ST_BIND(sym.st_info) == STB_LOCAL;
      symbols_.push_back(std::move(s));
    }
  }
}

// Tries the raw name, then the full demangled name, then its last component, and stops at the
// first step that finds a symbol. Within a step, matches at one address count as the same symbol,
// while matches at different addresses make the name ambiguous. A given why must come in empty,
// since text in it is read as ambiguity below.
std::optional<Symbol> ElfImage::find(std::string_view name, std::string *why) const {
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
  // An ambiguous exact match ends the search here, so the looser last step cannot replace its
  // message.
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

const Symbol *ElfImage::function_at(uint32_t address) const {
  for (const Symbol &s : symbols_) {
    // A symbol of size 0 still covers its own address: at 0x100 it matches 0x100 but not 0x101.
    // Where ranges overlap, the earlier table entry wins.
    if (s.function && address >= s.address() && address < s.address() + std::max(s.size, 1u)) {
      return &s;
    }
  }
  return nullptr;
}

}  // namespace vboard
