// The object modules that neither image links define exactly their
// module's public functions, nothing else that a linker could pick up.
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Compares the global symbols that nm finds in an object file with a fixed list. Each parameter
// pairs a file name with the full set expected, and the two sets must be equal, so a missing
// function and an extra global fail alike. Names are compared as the linker sees them, not
// demangled.
struct Module {
  const char *file;
  std::set<std::string> symbols;
};

void PrintTo(const Module &m, std::ostream *os) { *os << m.file; }

std::set<std::string> defined_globals(const std::filesystem::path &object) {
  // Error output is read along with the names, so a complaint from nm shows up in the failed
  // comparison.
  const std::string command = std::string(ARM_NM) + " --defined-only --extern-only --format=posix '" +
                              object.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    output += buffer;
  }
  std::set<std::string> names;
  std::istringstream lines(output);
  // The posix format puts the name first: from "MemFind T 0 1c" only MemFind is kept.
  for (std::string name, rest; lines >> name && std::getline(lines, rest);) {
    names.insert(name);
  }
  return names;
}

class ObjectModule : public ::testing::TestWithParam<Module> {};

TEST_P(ObjectModule, DefinesExactlyItsPublicFunctions) {
  const std::filesystem::path object = std::filesystem::path(KESTREL_OBJECTS_DIR) / GetParam().file;
  ASSERT_TRUE(std::filesystem::exists(object)) << object;
  EXPECT_EQ(defined_globals(object), GetParam().symbols);
}

INSTANTIATE_TEST_SUITE_P(Kestrel, ObjectModule,
                         ::testing::Values(Module{"voltout.o", {"DACx_Init", "DACx_VolSet"}},
                                           Module{"tool.o", {"Char2Bcd", "MemFind"}}),
                         [](const auto &info) {
                           // A test name may not hold a dot, so "voltout.o" becomes "voltout".
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
