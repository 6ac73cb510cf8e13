// Addresses of the real kestrel image as a fault report shows them, with and
// without debug information and symbols.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>

#include "image_test_support.hpp"
#include "vboard/symbolizer.hpp"

namespace image_test {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using vboard::Image;
using vboard::Symbolizer;

// The line in a source file of the tree where `text` first appears.
uint32_t source_line(const char *file, const std::string &text) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + file);
  std::string line;
  for (uint32_t n = 1; std::getline(in, line); ++n) {
    if (line.find(text) != std::string::npos) {
      return n;
    }
  }
  ADD_FAILURE() << text << " not in " << file;
  return 0;
}

class KestrelSymbols : public ::testing::Test {
 protected:
  uint32_t at(const char *name) { return image.find(name)->address(); }

  const Image image{KESTREL_ELF};
  const Symbolizer symbols{image};
};

TEST_F(KestrelSymbols, FunctionsMapToTheirSourceLines) {
  struct Case {
    const char *function;
    const char *file;
    const char *definition;
  };
  const Case cases[] = {
      {"main", "User/main.cpp", "int main(void)"},
      {"SysTick_Handler", "User/stm32f10x_it.cpp", "void SysTick_Handler(void)"},
  };
  for (const Case &c : cases) {
    const auto place = symbols.locate(at(c.function));
    ASSERT_TRUE(place.function) << c.function;
    EXPECT_EQ(place.function->name, c.function);
    EXPECT_EQ(place.offset, 0u);
    ASSERT_TRUE(place.source) << c.function;
    EXPECT_EQ(place.source->file, c.file);
    // The first instruction belongs to the definition's line or its first statement.
    const uint32_t line = source_line(c.file, c.definition);
    EXPECT_GE(place.source->line, line) << c.function;
    EXPECT_LE(place.source->line, line + 2) << c.function;
  }
}

TEST_F(KestrelSymbols, DescribeGivesFunctionOffsetFileAndLine) {
  const uint32_t main_at = at("main");
  char address[16];
  std::snprintf(address, sizeof address, "0x%08x", main_at + 4);
  EXPECT_THAT(symbols.describe(main_at + 4), MatchesRegex(std::string(address) + " <main\\+0x4> User/main\\.cpp:[0-9]+"));
  EXPECT_THAT(symbols.describe(main_at | 1), StartsWith("0x"));
  EXPECT_EQ(symbols.locate(main_at | 1).offset, 0u) << "Thumb bit ignored";
  // Interrupt handlers are weak aliases of Default_Handler: it is named.
  EXPECT_THAT(symbols.describe(at("Default_Handler")), MatchesRegex("0x[0-9a-f]{8} <Default_Handler> .*"));
  // The vector table is data: no function, no line.
  EXPECT_EQ(symbols.describe(0x08000000u), "0x08000000");
  EXPECT_EQ(symbols.describe(0xFFFFFFF0u), "0xfffffff0");
}

// A return address right after a function's last call lies in the next
// function; the call is in the one before.
TEST_F(KestrelSymbols, ReturnAddressesNameTheCall) {
  const uint32_t next = at("SysTick_Handler");
  const vboard::Symbol *before = image.function_at(next - 2);
  ASSERT_NE(before, nullptr);
  char expected[128];
  std::snprintf(expected, sizeof expected, "0x%08x <%s+0x%x>", next, before->demangled.c_str(),
                next - before->address());
  EXPECT_THAT(symbols.describe_return(next | 1), StartsWith(expected));
  EXPECT_THAT(symbols.describe(next), StartsWith(symbols.describe(next).substr(0, 10) + " <SysTick_Handler>"));
}

// Paths as the firmware build records them: relative to the repository, so
// that no build machine's directories show.
TEST_F(KestrelSymbols, SourcePathsAreRepositoryRelative) {
  const auto &files = image.lines().files();
  EXPECT_NE(std::find(files.begin(), files.end(), "User/main.cpp"), files.end());
  for (const std::string &f : files) {
    EXPECT_EQ(f.find(SOURCE_DIR), std::string::npos) << f;
  }
}

TEST(Symbolizer, WithoutDebugInformationOrSymbols) {
  const Image full(KESTREL_ELF);
  const uint32_t main_at = full.find("main")->address();
  char bare[16];
  std::snprintf(bare, sizeof bare, "0x%08x", main_at);
  const Image nodebug(file("kestrel-nodebug.elf"));
  EXPECT_EQ(Symbolizer(nodebug).describe(main_at), std::string(bare) + " <main>");
  const Image stripped(file("kestrel-stripped.elf"));
  EXPECT_EQ(Symbolizer(stripped).describe(main_at), bare);
  std::string hex = KESTREL_ELF;
  hex.replace(hex.size() - 4, 4, ".hex");
  EXPECT_EQ(Symbolizer(Image(hex)).describe(main_at), bare);
}

}  // namespace
}  // namespace image_test
