// The firmware's footprint and hot paths, measured on the real images (not
// asserted): run by hand after a build,
//   build/host/tests/bench/firmware_benchmark [KESTREL.elf WAGTAIL.elf]
//
// Flash is what a programmer writes: the vector table, code, constants and
// the initial values of .data (the .bin file's size). RAM is static RAM
// (.data and .bss) plus the main stack.
//
// The RAM floor is what any build that keeps the fixed sizes needs:
//   - the buffers whose sizes are fixed: the serial ports' 200-byte receive
//     and send buffers and their send flags, the RTT control block with its
//     1024-byte up and 64-byte down rings and the 128-byte console buffer
//     (kestrel), the 256-byte print buffer (wagtail);
//   - the modules' own tables and counters (soft timers, blink devices, keys,
//     the tick count, the handles the demo keeps, SystemCoreClock and the
//     shadow of the debug-port remap);
//   - the worst-case main stack that scripts/stack-report.sh proves.
// Both figures count that proven stack, not the linker script's rounded-up
// reserve (printed beside them); a second floor counts the stack that the
// normal paths alone need, the smaller base against which the same excess
// is also shown. Everything else in RAM is listed as above
// the floor: frame copies, run-time library state, alignment gaps.
//
// Instruction counts are deterministic: each is measured with interrupts
// masked (PRIMASK), so no handler runs in between.
//   - trace line: SEGGER_RTT_printf of a 17-character literal (kestrel);
//   - idle pass: one super-loop pass in which no timer fires and no input
//     is pending, from one entry of SoftTimerUpdate to the next;
//   - echo: Usart2Send of a 200-byte frame from the port's receive buffer,
//     as its receive callback does;
//   - trace lock: the longest run of cycles with BASEPRI raised in the RTT
//     kit's longest writes and reads (a 128-byte piece at an odd offset and
//     a 63-byte read, both across the end of their ring) and its set-up.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vboard/board.hpp"
#include "vboard/core/cpu.hpp"
#include "vboard/image.hpp"
#include "vboard/machine.hpp"

namespace {

using namespace std::chrono_literals;
using vboard::Board;
using vboard::BoardKind;
using vboard::Reg;

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint32_t kRamBase = 0x20000000u;
constexpr uint32_t kDma1 = 0x40020000u;
constexpr uint32_t kCmar6 = kDma1 + 0x08u + 5u * 20u + 0x0Cu;  // port 2's receive channel

vboard::BootOptions quiet() {
  vboard::BootOptions options;
  options.quiet = true;
  return options;
}

struct Image {
  const char *name;
  const char *elf;
  BoardKind kind;
};

// ------------------------------------------------------------ footprint

struct ProvenStack {
  uint32_t worst = 0;   // a failed parameter check at every level
  uint32_t normal = 0;  // the normal paths only
};

std::optional<ProvenStack> proven_stack(const char *elf) {
  const std::string command = std::string(SOURCE_DIR) + "/scripts/stack-report.sh " + elf + " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string out;
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
    out.append(chunk, n);
  }
  pclose(pipe);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("worst-case (\\d+) B"))) {
    return std::nullopt;
  }
  ProvenStack stack;
  stack.worst = static_cast<uint32_t>(std::stoul(m[1]));
  // The normal paths' table comes first: its deepest level's total.
  const size_t from = out.find("normal paths:");
  const size_t to = out.find("with a failed parameter check");
  if (from == std::string::npos || to == std::string::npos || to < from) {
    return std::nullopt;
  }
  const std::string normal = out.substr(from, to - from);
  const std::regex row(R"(\n +\S+ +.*? (\d+) +(\d+) +[A-Za-z_])");
  for (auto it = std::sregex_iterator(normal.begin(), normal.end(), row); it != std::sregex_iterator(); ++it) {
    stack.normal = std::max(stack.normal, static_cast<uint32_t>(std::stoul((*it)[2])));
  }
  return stack;
}

// Base names of the RAM objects that make up the floor.
const std::set<std::string> kFloorObjects{
    "DMAReceBuf", "DMASendBuf", "SendIdleFlag",  // serial ports
    "_SEGGER_RTT", "acUpBuffer", "acDownBuffer", "Buf",  // RTT channel, console
    "PrintBuf",                                  // serial trace
    "tickCnt", "timer", "astBlinkInfo", "astKeyState",  // module tables
    "Led1Handle", "Led2Handle", "Key1Handle", "Key2Handle", "swjShadow", "SystemCoreClock",
};

// The object's own name: no namespaces, and none of the suffix that the
// link-time optimiser gives a module's private object (".lto_priv.0").
std::string base_name(const vboard::Symbol &s) {
  std::string name = s.name.substr(0, s.name.find('.'));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
  if (status == 0 && demangled) {
    name = demangled.get();
  }
  const size_t at = name.rfind("::");
  return at == std::string::npos ? name : name.substr(at + 2);
}

void footprint(const Image &image) {
  const vboard::Image elf(image.elf);
  const auto sym = [&](const char *name) { return elf.find(name)->value; };
  const uint32_t flash = sym("_sidata") - kFlashBase + (sym("_edata") - sym("_sdata"));
  const uint32_t static_ram = sym("_ebss") - kRamBase;
  const uint32_t reserve = sym("_estack") - sym("_sstack");

  uint32_t floor_static = 0;
  uint32_t objects = 0;
  std::map<std::string, uint32_t> above;
  for (const vboard::Symbol &s : elf.symbols()) {
    if (s.function || s.size == 0 || s.value < kRamBase || s.value >= kRamBase + static_ram) {
      continue;
    }
    objects += s.size;
    if (kFloorObjects.contains(base_name(s))) {
      floor_static += s.size;
    } else {
      above[s.demangled] += s.size;
    }
  }
  if (static_ram > objects) {
    above["(alignment gaps)"] = static_ram - objects;
  }
  const auto stack = proven_stack(image.elf);
  std::printf("%s: flash %u B\n", image.name, flash);
  if (!stack) {
    std::printf("%s: static RAM %u B (the stack analysis failed: no floor)\n", image.name, static_ram);
    return;
  }
  const uint32_t used = static_ram + stack->worst;
  const uint32_t floor = floor_static + stack->worst;
  std::printf("%s: RAM %u B = static %u B + proven stack %u B (linker reserve %u B)\n", image.name, used,
              static_ram, stack->worst, reserve);
  std::printf("%s: RAM floor %u B = fixed buffers and tables %u B + proven stack %u B; above it %u B (%.1f%%)\n",
              image.name, floor, floor_static, stack->worst, used - floor, 100.0 * (used - floor) / floor);
  // The same with the stack that the normal paths alone need: the excess
  // weighs more against this smaller floor.
  const uint32_t normal_floor = floor_static + stack->normal;
  std::printf("%s: RAM floor with the normal paths' stack %u B (%u B); above it %u B (%.1f%%)\n", image.name,
              normal_floor, stack->normal, used - floor, 100.0 * (used - floor) / normal_floor);
  for (const auto &[name, size] : above) {
    std::printf("%s:   above the floor: %-40s %4u B\n", image.name, name.c_str(), size);
  }
}

// ------------------------------------------------------------ hot paths

std::unique_ptr<Board> boot(const Image &image) {
  auto board = std::make_unique<Board>(image.elf, image.kind, quiet());
  board->run_for(50ms);  // past start-up, before the first key or blink event matters
  return board;
}

// Instructions of one call, interrupts masked.
uint64_t counted_call(Board &board, const char *function, std::initializer_list<uint32_t> args,
                      uint32_t *result = nullptr) {
  board.set_reg(Reg::primask, 1);
  const uint64_t before = board.instructions();
  const auto r = board.call(function, args);
  const uint64_t count = board.instructions() - before;
  board.set_reg(Reg::primask, 0);
  if (!r) {
    std::printf("  call %s failed: %s\n", function, r.error.c_str());
  }
  if (result != nullptr) {
    *result = r.value;
  }
  return count;
}

void trace_line(const Image &image) {
  auto board = boot(image);
  const uint32_t text = board->place("pfnShortRelease\r\n");  // 17 characters, as the key trace prints
  const uint64_t n = counted_call(*board, "SEGGER_RTT_printf", {0, text});
  std::printf("%s: 17-character RTT trace line %llu instructions\n", image.name, static_cast<unsigned long long>(n));
}

// From one entry of SoftTimerUpdate to the next, through DebugRecvTask; the
// least over many passes is a pass in which nothing fired.
void idle_pass(const Image &image) {
  auto board = boot(image);
  const uint32_t timers = board->symbol("SoftTimerUpdate");
  const uint32_t console = board->symbol("DebugRecvTask");
  uint64_t least = UINT64_MAX;
  board->run_until_address(timers, 10ms);
  uint64_t last = board->instructions();
  for (int i = 0; i < 400; ++i) {
    if (!board->run_until_address(console, 10ms) || !board->run_until_address(timers, 10ms)) {
      break;
    }
    least = std::min(least, board->instructions() - last);
    last = board->instructions();
  }
  std::printf("%s: idle super-loop pass %llu instructions\n", image.name, static_cast<unsigned long long>(least));
}

void echo(const Image &image) {
  auto board = boot(image);
  const uint32_t frame = board->read32(kCmar6);
  std::vector<uint8_t> bytes(200);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>('A' + i % 26);
  }
  board->write_bytes(frame, bytes);
  uint32_t started = 0;
  const uint64_t n = counted_call(*board, "Usart2Send", {frame, 200}, &started);
  std::printf("%s: 200-byte echo (Usart2Send from 0x%08X) %llu instructions, %u bytes started\n", image.name, frame,
              static_cast<unsigned long long>(n), started);
}

// Runs a call with interrupts masked and returns the cycles from the
// instruction that raises BASEPRI (msr BASEPRI_MAX) to the one that puts it
// back (msr BASEPRI), restore included; breakpoints on both, found in the
// function's code. The call returns into the fault handler's loop, where the
// run stops.
uint64_t longest_lock(Board &board, const char *function, std::initializer_list<uint32_t> args,
                      uint32_t *result = nullptr) {
  const auto symbol = board.image().find(function);
  std::vector<uint32_t> raised, restores;
  for (uint32_t at = symbol->address(); at + 4 <= symbol->address() + symbol->size; at += 2) {
    const uint16_t first = board.read16(at);
    const uint16_t second = board.read16(at + 2);
    if ((first & 0xFFF0u) == 0xF380u && second == 0x8812u) {
      raised.push_back(at + 4);  // msr BASEPRI_MAX, rN
    } else if ((first & 0xFFF0u) == 0xF380u && second == 0x8811u) {
      restores.push_back(at);  // msr BASEPRI, rN
    }
  }
  if (raised.size() != 1 || restores.empty()) {
    std::printf("  %s: %zu lock entries and %zu exits found: not measured\n", function, raised.size(), restores.size());
    return 0;
  }
  vboard::Machine &m = board.machine();
  m.set_reg(Reg::primask, 1);
  const std::vector<uint32_t> a(args);
  for (size_t i = 0; i < 4; ++i) {
    m.set_reg(static_cast<Reg>(i), i < a.size() ? a[i] : 0u);
  }
  m.set_reg(Reg::sp, (m.reg(Reg::sp) - 64u) & ~7u);
  const uint32_t back = board.symbol("HardFault_Handler");
  m.set_reg(Reg::lr, back | 1u);
  m.set_reg(Reg::pc, symbol->address() | 1u);
  const uint64_t limit = m.cycles() + 1'000'000u;
  m.set_breakpoints(raised);
  m.run_until_cycle(limit);
  const uint64_t from = m.cycles();
  m.set_breakpoints(restores);
  m.run_until_cycle(limit);
  const uint64_t to = m.cycles();
  m.set_breakpoints({back});
  m.run_until_cycle(limit);
  m.set_breakpoints({});
  if ((m.reg(Reg::pc) & ~1u) != back) {
    std::printf("  %s did not return\n", function);
  }
  if (result != nullptr) {
    *result = m.reg(Reg::r0);
  }
  return to - from + 1;  // the restoring msr: one cycle
}

void trace_lock(const Image &image) {
  uint64_t longest = 0;
  std::string where;
  const auto take = [&](uint64_t cycles, const char *what) {
    std::printf("%s:   lock held %llu cycles in %s\n", image.name, static_cast<unsigned long long>(cycles), what);
    if (cycles > longest) {
      longest = cycles;
      where = what;
    }
  };
  {
    auto board = boot(image);
    const uint32_t cb = board->symbol("_SEGGER_RTT");
    const uint32_t up = cb + 24u;  // aUp[0]
    board->write32(up + 12u, 1001u);  // WrOff: the piece wraps the 1024-byte ring, at an odd offset
    board->write32(up + 16u, 1001u);  // RdOff: the ring is empty
    const uint32_t piece = board->place(std::string(129, 'x')) + 1u;  // odd, as a staging buffer may be
    uint32_t written = 0;
    take(longest_lock(*board, "SEGGER_RTT_Write", {0, piece, 128}, &written), "SEGGER_RTT_Write of 128 bytes");
    if (written != 128) {
      std::printf("%s:   (the write stored %u bytes, not 128)\n", image.name, written);
    }
  }
  {
    auto board = boot(image);
    const uint32_t cb = board->symbol("_SEGGER_RTT");
    const uint32_t down = cb + 24u + 5u * 24u;  // aDown[0]
    board->write32(down + 12u, 62u);            // WrOff
    board->write32(down + 16u, 63u);            // RdOff: 63 bytes pending, across the end
    const uint32_t buf = board->place(std::vector<uint8_t>(128, 0));
    uint32_t read = 0;
    take(longest_lock(*board, "SEGGER_RTT_Read", {0, buf, 128}, &read), "SEGGER_RTT_Read of 63 bytes");
    if (read != 63) {
      std::printf("%s:   (the read moved %u bytes, not 63)\n", image.name, read);
    }
  }
  {
    auto board = boot(image);
    take(longest_lock(*board, "SEGGER_RTT_Init", {}), "SEGGER_RTT_Init");
  }
  std::printf("%s: longest trace-lock stretch %llu cycles (%s)\n", image.name,
              static_cast<unsigned long long>(longest), where.c_str());
}

}  // namespace

// Optional arguments: other kestrel and wagtail images to measure (an older
// build, for comparison).
int main(int argc, char **argv) {
  const Image kestrel{"kestrel", argc > 2 ? argv[1] : KESTREL_ELF, BoardKind::kestrel};
  const Image wagtail{"wagtail", argc > 2 ? argv[2] : WAGTAIL_ELF, BoardKind::wagtail};
  for (const Image &image : {kestrel, wagtail}) {
    footprint(image);
  }
  trace_line(kestrel);
  idle_pass(kestrel);
  idle_pass(wagtail);
  echo(kestrel);
  echo(wagtail);
  trace_lock(kestrel);
  return 0;
}
