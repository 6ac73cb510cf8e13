/*
 * Builds a simulated board around one firmware image, runs it in virtual time and gives tests
 * access to its memory, functions and fault state. Construction loads the image, works out which
 * handlers halt the run and where the stack ends, resets the machine and then starts the optional
 * probe. The run calls turn a duration into an absolute deadline and let the machine advance until
 * a halt, a stop, a condition or that deadline. The condition and its met flag are shared by the
 * probe's poll hook, the periodic check and the run loop, so one of the first two asks the machine
 * to stop and the loop then reports why.
 */
#include "vboard/board.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "probe/rtt_probe.hpp"
#include "vboard/backtrace.hpp"
#include "vboard/symbolizer.hpp"
#include "vboard/models/rcc.hpp"

namespace vboard {

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The handlers whose entry stops the run. Default_Handler comes first: the
// weak names of unhandled vectors are aliases at its address. In an image
// without symbols the same handlers are found from the vector table: the
// fault vectors 3 to 6, and the handler most vectors share (the default
// one), named as the start-up code usually names them.
constexpr const char *kHaltingHandlers[] = {"Default_Handler", "HardFault_Handler", "MemManage_Handler",
                                            "BusFault_Handler", "UsageFault_Handler"};
constexpr int kFirstFaultVector = 3;  // HardFault; MemManage, BusFault, UsageFault follow

// With symbols, a name the image lacks is simply left out of the list. Without them the addresses
// come from the vector table in flash, where zero entries are ignored.
std::vector<std::pair<uint32_t, std::string>> halting_handlers(const Image &image, const Machine &machine) {
  std::vector<std::pair<uint32_t, std::string>> halting;
  if (!image.missing().symbols) {
    for (const char *name : kHaltingHandlers) {
      if (auto s = image.find(name)) {
        halting.emplace_back(s->address(), name);
      }
    }
    return halting;
  }
  const int vectors = 16 + machine.info().irq_lines;
  std::vector<uint32_t> table;
  for (int v = 0; v < vectors; ++v) {
    uint32_t word = 0;
    // The result of the read is not checked: a word that could not be read stays 0 and is skipped
    // below like an empty vector.
    machine.read_memory(kFlashBase + 4u * static_cast<uint32_t>(v),
                        std::span<uint8_t>(reinterpret_cast<uint8_t *>(&word), 4));
    // Vector entries carry the Thumb bit in bit 0; clearing it leaves the address of the handler's
    // first instruction.
    table.push_back(word & ~1u);
  }
  // The default handler: the address most of vectors 2 onwards share, when
  // more than one does.
  std::map<uint32_t, int> shared;
  // Entry 0 is the initial stack pointer and entry 1 the reset handler, so neither may take part
  // in the count.
  for (int v = 2; v < vectors; ++v) {
    if (table[static_cast<size_t>(v)] != 0) {
      ++shared[table[static_cast<size_t>(v)]];
    }
  }
  uint32_t default_handler = 0;
  // Starting at 1 means an address used by a single vector never counts as the default. With 40
  // vectors at 0x08000400 and one at 0x08000500 the first is chosen; on a tie the lower address
  // wins, as the map is ordered and the comparison strict.
  int most = 1;
  for (const auto &[address, count] : shared) {
    if (count > most) {
      default_handler = address;
      most = count;
    }
  }
  if (default_handler != 0) {
    halting.emplace_back(default_handler, kHaltingHandlers[0]);
  }
  // Vector 3 takes name 1 (HardFault_Handler) and vector 6 takes name 4 (UsageFault_Handler), so
  // the order of kHaltingHandlers must follow the vector numbers. A fault vector that points at
  // the default handler is listed a second time under its own name.
  for (int v = kFirstFaultVector; v < kFirstFaultVector + 4; ++v) {
    if (table[static_cast<size_t>(v)] != 0) {
      halting.emplace_back(table[static_cast<size_t>(v)], kHaltingHandlers[v - kFirstFaultVector + 1]);
    }
  }
  return halting;
}

}  // namespace

Board::Board(const std::filesystem::path &image, BoardKind kind, BootOptions options)
    : Board(Image(image), kind, options) {}

// The parameter is moved from at once, so everything after the initialisers must use image_. The
// symbolizer in particular keeps a reference to the image it is given, which has to be the member
// that lives as long as the board.
Board::Board(Image image, BoardKind kind, BootOptions options)
    : image_(std::move(image)), machine_(std::make_unique<Machine>(board_info(kind), options.quiet)) {
  if (options.hse_fail) {
    machine_->find_model<Rcc>()->set_hse_fail(true);
  }
  machine_->load(image_);
  symbolizer_ = std::make_unique<Symbolizer>(image_);
  machine_->core().set_address_namer([this](uint32_t address, bool return_address) {
    // For example 0xFFFFFFF9, found in LR inside a handler: its top byte is 0xFF, so no name is
    // looked up.
    if (return_address && (address >> 24) == 0xFFu) {
      return std::string();  // EXC_RETURN: no code there
    }
    return return_address ? symbolizer_->where_return(address) : symbolizer_->where(address);
  });

  machine_->set_timing(options.timing);
  machine_->set_fast_forward(options.fast_forward);
  machine_->set_halting_handlers(halting_handlers(image_, *machine_));
  if (image_.missing().symbols) {
    machine_->reporter().note("fault handlers: the ones the vector table names");
  }
  // The main stack's region: from the initial SP down to the linker's
  // _sstack. Without it the region is unknown, and the stack may take all
  // RAM below the initial SP (only leaving RAM then faults, as on silicon).
  const auto sstack = image_.find("_sstack");
  const auto ebss = image_.find("_ebss");
  if (sstack) {
    machine_->set_stack_limit(sstack->value);
    if (ebss && ebss->value < sstack->value) {
      // Test data goes into the gap between the end of .bss and the stack limit, beginning at a
      // multiple of 8: an _ebss of 0x20000123 gives 0x20000128. When a symbol is absent or the gap
      // is empty the scratch bounds are left alone, and place() refuses to work while the end is
      // 0.
      scratch_begin_ = scratch_next_ = (ebss->value + 7u) & ~7u;
      scratch_end_ = sstack->value;
    }
  } else {
    uint32_t top = 0;
    machine_->read_memory(kFlashBase, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&top), 4));
    // The low two bits are masked because a Cortex-M stack pointer is always word aligned.
    machine_->reporter().note("main stack region: all RAM below the initial SP, " + hex(kRamBase) + " to " +
                              hex(top & ~3u) + " (no _sstack symbol)");
  }
  // Reset comes after the image, timing, halting handlers and stack limit are in place, and before
  // the probe starts polling.
  machine_->reset();

  if (options.probe) {
    probe_ = std::make_unique<RttProbe>(*machine_, to_picos(options.probe_poll), to_picos(options.probe_scan));
    // Tests the pending condition at each probe poll, in addition to the timed check of
    // schedule_check(). Once it is met it is not evaluated again.
    probe_->on_poll([this] {
      if (condition_ && !condition_met_ && condition_()) {
        condition_met_ = true;
        machine_->request_stop();
      }
    });
    probe_->start();
  }
}

Board::~Board() {
  // The probe holds a reference to the machine and must go first. The machine follows while
  // symbolizer_ and image_ still exist, since its address namer uses them.
  probe_.reset();
  machine_.reset();
}

// ---------------------------------------------------------------- running

void Board::stop() {
  // Outside a run only this flag is set. stop_requested_ belongs to the run in progress, and run()
  // clears it on entry and on exit, so a stop asked for between runs does not cut the next one
  // short.
  stop_asked_ = true;
  if (running_) {
    stop_requested_ = true;
    machine_->request_stop();
  }
}

RunResult Board::run(Picos until) {
  running_ = true;
  stop_requested_ = false;
  const RunResult result = run_loop(until);
  running_ = false;
  stop_requested_ = false;
  return result;
}

// The order of the tests decides the result when several hold at once: a halt outranks a stop, a
// stop outranks the condition, and a condition met right at the deadline still counts as met
// rather than as a timeout. Reaching the deadline is a timeout only if a condition was being
// waited for, otherwise the time has just elapsed.
RunResult Board::run_loop(Picos until) {
  for (;;) {
    if (halted()) {
      return {RunResult::Status::halted, now()};
    }
    if (stop_requested_) {
      return {RunResult::Status::stopped, now()};
    }
    if (condition_met_) {
      return {RunResult::Status::condition, now()};
    }
    if (now() >= until) {
      return {condition_ ? RunResult::Status::timeout : RunResult::Status::elapsed, now()};
    }
    // A clock change moves the cycle that `until` falls on: hence the loop.
    machine_->run_until_cycle(machine_->cycle_at(until));
  }
}

RunResult Board::run_for(Duration d) { return run(now() + to_picos(d)); }

// A one-shot event that arms itself again after each unsuccessful check. The id is cleared first
// because the event has already fired, so run_until() does not later cancel a stale id. After
// success nothing is rescheduled.
void Board::schedule_check() {
  check_event_ = machine_->schedule_at_time(now() + check_step_, [this] {
    check_event_ = kNoEvent;
    if (condition_ && !condition_met_ && condition_()) {
      condition_met_ = true;
      machine_->request_stop();
      return;
    }
    schedule_check();
  });
}

// A condition that already holds returns without advancing virtual time. Otherwise it is evaluated
// from inside the run, by the timed check and by the probe's polls, and the time reported is when
// the machine stopped after that.
RunResult Board::run_until(const std::function<bool()> &condition, Duration timeout, Duration check_every) {
  if (halted()) {
    return {RunResult::Status::halted, now()};
  }
  if (condition()) {
    return {RunResult::Status::condition, now()};
  }
  condition_ = condition;
  condition_met_ = false;
  // At least 1 ns: a step of 0 would put each new check at the current time again, and virtual
  // time would never advance.
  check_step_ = std::max<Picos>(to_picos(check_every), 1000);
  schedule_check();
  const RunResult result = run(now() + to_picos(timeout));
  machine_->cancel(check_event_);
  check_event_ = kNoEvent;
  // Without this a later plain run would still evaluate the old condition and would report a
  // timeout instead of elapsed time.
  condition_ = nullptr;
  condition_met_ = false;
  return result;
}

RunResult Board::run_until_rtt(std::string_view fragment, Duration timeout) {
  // Only lines that arrive after this call can match; those already received are skipped by
  // starting the search at this index.
  const size_t seen = probe_ ? probe_->lines().size() : 0;
  const std::string wanted(fragment);
  // The timeout doubles as the check interval, since new lines appear through the probe and its
  // poll hook already tests the condition then. Periodic checks in between would find nothing new.
  return run_until(
      [this, seen, wanted] {
        const auto &lines = probe_->lines();
        for (size_t i = seen; i < lines.size(); ++i) {
          if (lines[i].find(wanted) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      timeout, timeout);
}

// An unknown function name throws std::out_of_range from symbol() before anything runs.
RunResult Board::run_until_reached(std::string_view function, Duration timeout) {
  return run_until_address(symbol(function), timeout);
}

// Works with a machine breakpoint instead of condition_, so it has its own loop. That loop
// recomputes the target cycle each time round, because firmware that changes its clock moves the
// cycle at which the deadline falls.
RunResult Board::run_until_address(uint32_t address, Duration timeout) {
  if (halted()) {
    return {RunResult::Status::halted, now()};
  }
  machine_->set_breakpoints({address});
  const Picos until = now() + to_picos(timeout);
  RunResult result{RunResult::Status::timeout, now()};
  while (!halted() && now() < until) {
    machine_->run_until_cycle(machine_->cycle_at(until));
    if (machine_->breakpoint_hit()) {
      result = {RunResult::Status::condition, now()};
      break;
    }
  }
  // A halt overrides a breakpoint hit, so a caller never sees success on a board that can no
  // longer run.
  if (halted()) {
    result = {RunResult::Status::halted, now()};
  } else if (result.status != RunResult::Status::condition) {
    result.time = now();
  }
  // Breakpoints are removed whatever the outcome, or a later run would stop at this address.
  machine_->set_breakpoints({});
  return result;
}

// ---------------------------------------------------------------- probe

std::vector<std::string> Board::rtt_lines() const { return probe_ ? probe_->lines() : std::vector<std::string>{}; }

void Board::rtt_input(std::string_view text) {
  // Without a probe the text is dropped silently.
  if (probe_) {
    probe_->type(std::string(text));
  }
}

void Board::rtt_input_at(Duration at, std::string text) {
  // The time is absolute, counted from reset, not a delay from now. The text is moved into the
  // action because it is used long after this call has returned.
  machine_->schedule_at_time(to_picos(at), [this, text = std::move(text)] { rtt_input(text); });
}

size_t Board::rtt_input_pending() const { return probe_ ? probe_->input_pending() : 0; }

std::optional<uint32_t> Board::rtt_control_block() const { return probe_ ? probe_->control_block() : std::nullopt; }

void Board::poll_probe(bool flush) {
  if (probe_) {
    probe_->poll();
    if (flush) {
      probe_->flush();
    }
  }
}

void Board::on_rtt_output(std::function<void(std::string_view)> listener) {
  if (probe_) {
    probe_->on_output(std::move(listener));
  }
}

// ---------------------------------------------------------------- calls

CallResult Board::call(std::string_view function, std::initializer_list<uint32_t> args, Duration timeout) {
  std::string why;
  const auto s = image_.find(function, &why);
  if (!s) {
    return {CallResult::Status::no_symbol, 0, why};
  }
  // Bit 0 selects Thumb state, the only one a Cortex-M core executes in, so it is set whatever the
  // symbol's value holds.
  return call_address(s->value | 1u, std::span<const uint32_t>(args.begin(), args.size()), timeout);
}

CallResult Board::call_address(uint32_t function, std::span<const uint32_t> args, Duration timeout) {
  // The ARM calling convention passes the first four word arguments in r0 to r3; further ones
  // would have to be laid out on the stack, which is not done here.
  if (args.size() > 4) {
    return {CallResult::Status::bad_arguments, 0, "at most four arguments go in registers"};
  }
  if (halted()) {
    return {CallResult::Status::halted, 0, describe(*fault())};
  }
  // The timeout becomes a fixed number of cycles at the clock as it is now: 1 ms at 72 MHz allows
  // 72000. A function that changes the clock keeps that cycle count, unlike in run_loop(). At
  // least one cycle is granted even for a zero timeout.
  const uint64_t cycles = machine_->cycle_at(now() + to_picos(timeout)) - machine_->cycles();
  const auto outcome = machine_->call(function, args, std::max<uint64_t>(cycles, 1));
  switch (outcome.status) {
    case Machine::CallOutcome::Status::returned: return {CallResult::Status::returned, outcome.r0, {}};
    case Machine::CallOutcome::Status::halted: return {CallResult::Status::halted, 0, describe(*fault())};
    default: return {CallResult::Status::timeout, 0, "the function did not return in time"};
  }
}

// Hands out scratch RAM in ascending order, with no way to free a single block. The position
// advances only after the write succeeded, so a call that throws uses up no space.
uint32_t Board::place(std::span<const uint8_t> bytes, uint32_t align) {
  if (scratch_end_ == 0) {
    throw std::runtime_error("the image has no _ebss/_sstack symbols: no free RAM for test data");
  }
  align = std::max<uint32_t>(align, 1);
  // Rounds up by division, so the alignment need not be a power of two. From 0x20000401 with an
  // alignment of 4 the result is 0x20000404.
  const uint32_t at = (scratch_next_ + align - 1) / align * align;
  // The first test catches a round-up that wrapped past 32 bits; the second adds in 64 bits so
  // that a large size cannot wrap and seem to fit.
  if (at < scratch_next_ || uint64_t{at} + bytes.size() > scratch_end_) {
    throw std::runtime_error("no room for " + std::to_string(bytes.size()) + " bytes of test data");
  }
  if (!machine_->write_memory(at, bytes)) {
    throw std::runtime_error("cannot write test data at " + hex(at));
  }
  scratch_next_ = at + static_cast<uint32_t>(bytes.size());
  return at;
}

uint32_t Board::place(std::string_view text) {
  // Copied with a terminating zero so that firmware can read it as a C string.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return place(bytes, 4);
}

// Frees all placed data at once without clearing it. Addresses returned earlier become stale, as
// the next place() writes over them.
void Board::release_placed() { scratch_next_ = scratch_begin_; }

// ---------------------------------------------------------------- memory

std::optional<uint32_t> Board::find_symbol(std::string_view name) const {
  if (auto s = image_.find(name)) {
    return s->address();
  }
  return std::nullopt;
}

// The throwing counterpart of find_symbol(), for callers that cannot go on without the address;
// the exception carries the reason the lookup gave.
uint32_t Board::symbol(std::string_view name) const {
  std::string why;
  if (auto s = image_.find(name, &why)) {
    return s->address();
  }
  throw std::out_of_range(why);
}

namespace {
[[noreturn]] void no_memory(uint32_t address) { throw std::out_of_range("nothing answers at " + hex(address)); }
}  // namespace

// This and the other sized accessors go over the bus as debug accesses, and an address that
// nothing answers throws instead of returning a made-up value.
uint32_t Board::read32(uint32_t address) {
  uint32_t v = 0;
  if (!machine_->bus_read(address, 4, v, Access::debug)) {
    no_memory(address);
  }
  return v;
}

uint16_t Board::read16(uint32_t address) {
  uint32_t v = 0;
  if (!machine_->bus_read(address, 2, v, Access::debug)) {
    no_memory(address);
  }
  return static_cast<uint16_t>(v);
}

uint8_t Board::read8(uint32_t address) {
  uint32_t v = 0;
  if (!machine_->bus_read(address, 1, v, Access::debug)) {
    no_memory(address);
  }
  return static_cast<uint8_t>(v);
}

std::vector<uint8_t> Board::read_bytes(uint32_t address, size_t count) {
  // The limit is computed in 64 bits: from 0xFFFFFFF0 at most 16 bytes can be read. It also keeps
  // the address in the byte loop below from wrapping round to 0.
  if (count > (uint64_t{1} << 32) - address) {
    throw std::out_of_range("read of " + std::to_string(count) + " bytes at " + hex(address) + " leaves the address space");
  }
  std::vector<uint8_t> out(count);
  // The block read is tried first. If it refuses the range, each byte is read over the bus, and
  // the first one that nothing answers throws.
  if (!machine_->read_memory(address, out)) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = read8(address + static_cast<uint32_t>(i));
    }
  }
  return out;
}

void Board::write32(uint32_t address, uint32_t value) {
  if (!machine_->bus_write(address, 4, value, Access::debug)) {
    no_memory(address);
  }
}

void Board::write16(uint32_t address, uint16_t value) {
  if (!machine_->bus_write(address, 2, value, Access::debug)) {
    no_memory(address);
  }
}

void Board::write8(uint32_t address, uint8_t value) {
  if (!machine_->bus_write(address, 1, value, Access::debug)) {
    no_memory(address);
  }
}

void Board::write_bytes(uint32_t address, std::span<const uint8_t> bytes) {
  if (!machine_->write_memory(address, bytes)) {
    // The same fallback as in read_bytes(). If a byte in the middle throws, those before it have
    // already been written.
    for (size_t i = 0; i < bytes.size(); ++i) {
      write8(address + static_cast<uint32_t>(i), bytes[i]);
    }
  }
}

void Board::at(Duration at, std::function<void()> action) {
  // As with rtt_input_at(), the time counts from reset, not from now.
  machine_->schedule_at_time(to_picos(at), std::move(action));
}

// Gives an empty string when there was no fault. The backtrace starts from the machine's current
// registers, so the report describes the fault only while the machine is still where it halted.
std::string Board::fault_report() const {
  if (!fault()) {
    return {};
  }
  const Fault &f = *fault();
  const auto named = [](uint32_t value, const std::string &names) {
    return names.empty() ? hex(value) : hex(value) + " " + names;
  };
  std::string out = f.handler + ": " + f.cause + "\n";
  out += "  pc=" + named(f.pc, symbolizer_->where(f.pc)) + (f.pc_exact ? "" : " (start of the block that faulted)") + "\n";
  // An LR of 0xFFxxxxxx is an EXC_RETURN value rather than a code address, so it is printed
  // without a name.
  const bool lr_is_code = (f.lr >> 24) != 0xFFu;
  out += "  lr=" + named(f.lr, lr_is_code ? symbolizer_->where_return(f.lr) : std::string()) + "\n";
  char buf[320];
  // A frame address of 0 means no stacked frame was recorded, so the register and status lines are
  // left out.
  if (f.frame_address != 0) {
    std::snprintf(buf, sizeof buf,
                  "  frame r0=%08x r1=%08x r2=%08x r3=%08x r12=%08x lr=%08x pc=%08x xpsr=%08x at 0x%08x\n"
                  "  CFSR=%08x HFSR=%08x BFAR=%08x MMFAR=%08x EXC_RETURN=%08x\n",
                  f.frame.r0, f.frame.r1, f.frame.r2, f.frame.r3, f.frame.r12, f.frame.lr, f.frame.pc, f.frame.xpsr,
                  f.frame_address, f.cfsr, f.hfsr, f.bfar, f.mmfar, f.exc_return);
    out += buf;
  }
  // From a block start the stack pointer may already be past what the
  // table's row for that address expects: no chain is then certain.
  if (!f.pc_exact) {
    return out;
  }
  UnwindRegisters regs;
  // These live values are right as they stand when no frame was stacked. With a frame, the ones
  // that exception entry saved are replaced below, while PC and LR come from the fault record in
  // both cases.
  for (unsigned r = 0; r <= 12; ++r) {
    regs.r[r] = machine_->reg(static_cast<Reg>(r));
    regs.known[r] = true;
  }
  regs.r[13] = machine_->reg(Reg::sp);
  regs.r[14] = f.lr;
  regs.r[15] = f.pc;
  regs.psp = machine_->reg(Reg::psp);
  regs.known[13] = regs.known[14] = regs.known[15] = regs.psp_known = true;
  if (f.frame_address != 0) {
    // The interrupted code's registers: the stacked ones, r4-r11 as the
    // handler found them, and the stack pointer above the frame.
    const uint32_t stacked[] = {f.frame.r0, f.frame.r1, f.frame.r2, f.frame.r3};
    for (unsigned r = 0; r < 4; ++r) {
      regs.r[r] = stacked[r];
    }
    regs.r[12] = f.frame.r12;
    // A basic frame is eight words, 32 bytes. Bit 9 of the stacked xPSR says that the core
    // inserted four more bytes to align the stack to 8. A frame at 0x20004FC0 with that bit set
    // gives an interrupted SP of 0x20004FE4.
    regs.r[13] = f.frame_address + 32 + ((f.frame.xpsr & (1u << 9)) != 0 ? 4 : 0);
  }
  const auto read = [this](uint32_t address) -> std::optional<uint32_t> {
    uint8_t bytes[4];
    // An unreadable stack address yields no value rather than 0, so the unwinder can tell it from
    // real contents.
    if (!machine_->read_memory(address, bytes)) {
      return std::nullopt;
    }
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  };
  const auto frames = backtrace(image_.frames(), regs, read);
  if (frames.empty()) {
    return out;
  }
  out += "  backtrace:\n";
  for (size_t i = 0; i < frames.size(); ++i) {
    const BacktraceFrame &frame = frames[i];
    // A return address points behind the call and may already belong to the next source line, so
    // it is looked up through the call before it.
    const std::string where = frame.return_address ? symbolizer_->where_return(frame.pc) : symbolizer_->where(frame.pc);
    out += "    #" + std::to_string(i) + " " + named(frame.pc, where) +
           (frame.interrupted ? " (interrupted by an exception)" : "") + "\n";
  }
  return out;
}

// Needs only the fault record, so addresses appear without symbol names; call_address() uses it as
// the reason for a halted call. The frame line is printed even if the frame address is 0, and the
// text is cut at 511 characters should the cause be very long.
std::string describe(const Fault &f) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%s pc=0x%08x%s lr=0x%08x: %s\n  frame r0=%08x r1=%08x r2=%08x r3=%08x r12=%08x lr=%08x pc=%08x "
                "xpsr=%08x at 0x%08x\n  CFSR=%08x HFSR=%08x BFAR=%08x EXC_RETURN=%08x",
                f.handler.c_str(), f.pc, f.pc_exact ? "" : " (block start)", f.lr, f.cause.c_str(), f.frame.r0,
                f.frame.r1, f.frame.r2, f.frame.r3, f.frame.r12, f.frame.lr, f.frame.pc, f.frame.xpsr,
                f.frame_address, f.cfsr, f.hfsr, f.bfar, f.exc_return);
  return buf;
}

}  // namespace vboard
