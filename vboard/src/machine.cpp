// The machine: the rooms put together, the devices installed, and the run
// loop that drives Unicorn between events.
#include "vboard/machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/block_cache.hpp"
#include "core/code_pages.hpp"
#include "core/cycle_meter.hpp"
#include "core/scs.hpp"
#include "core/strict.hpp"
#include "core/thumb.hpp"
#include "machine_debug.hpp"
#include "machine_fast_forward.hpp"
#include "vboard/image.hpp"

namespace vboard {

namespace {

// Never an address code reaches: ends uc_emu_start only when we say so.
constexpr uint64_t kNoUntil = 0xFFFFFFFFFFFFFFFEull;

void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- set-up

Machine::Machine(const BoardInfo &info, bool quiet)
    : info_(info), cpu_(std::make_unique<Cpu>()), blocks_(std::make_unique<BlockCache>()) {
  reporter_.set_quiet(quiet);
  bus_ = std::make_unique<Bus>(cpu_->uc(), info_, events_, reporter_);
  bus_->set_pc_source(cpu_->block_address());
  core_ = std::make_unique<Core>(info_, *cpu_, *bus_, events_, timeline_, reporter_);
  bus_->set_fault_sink([this](std::string cause, uint32_t bfar, bool precise) {
    core_->defer_bus_fault(std::move(cause), bfar, precise);
  });
  core_->on_system_reset_request([this] { system_reset_request(); });
  cpu_->code_pages().on_written(&Machine::code_written, this);

  uc_struct *uc = cpu_->uc();
  uc_hook hook;
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(hook_block), this, 1, 0), "block hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(hook_intr), this, 1, 0), "intr hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(hook_unmapped),
                    this, 1, 0),
        "memory hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(hook_invalid_insn), this, 1, 0),
        "invalid instruction hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(hook_ram_code), this, kRamBase,
                    uint64_t{kRamBase} + info_.ram_size - 1),
        "SRAM code hook");

  install();
  debug_ = std::make_unique<DebugHooks>(*this);
  ff_ = std::make_unique<FastForward>(*this);
}

Machine::~Machine() {
  // Devices may hold timers into the queue and hooks into the bus.
  devices_.clear();
}

// Every window of the part gets the model its table row names, then the
// board's parts; then each connects to the others, and all reset.
void Machine::install() {
  for (const auto &slot : bus_->slots()) {
    for (const auto &route : slot->def->dma) {
      if (route) {
        dma_requests_.emplace_back(*slot->def, *route);
      }
    }
  }
  for (const auto &slot : bus_->slots()) {
    const PeripheralDef &def = *slot->def;
    std::unique_ptr<Peripheral> model;
    if (def.name == "SCS") {
      model = std::make_unique<Scs>(*this, *core_, events_, reporter_);  // the core's own registers
    } else if (!def.model.empty()) {
      const PeripheralFactory *factory = peripheral_model(def.model);
      if (factory == nullptr) {
        throw std::logic_error("the chip table names model '" + std::string(def.model) + "' for " +
                               std::string(def.name) + ", and no such model is registered");
      }
      ModelContext context{*this, def, *core_};
      model = (*factory)(context);
    }
    if (model) {
      bus_->attach(*slot, *model);
      devices_.push_back(std::move(model));
    }
  }
  for (auto &[name, factory] : board_parts()) {
    if (auto part = factory(*this, info_)) {
      devices_.push_back(std::move(part));
    }
  }
  Wiring wiring(*this, devices_, dma_requests_);
  for (auto &device : devices_) {
    device->connect(wiring);
  }
  for (auto &device : devices_) {
    device->reset();
  }
}

void Machine::load(const Image &image) {
  for (const Segment &seg : image.segments()) {
    if (!bus_->load(seg.address, seg.bytes)) {
      char msg[160];
      std::snprintf(msg, sizeof msg, "%s: segment 0x%08llx..0x%08llx lies outside the %s's flash and RAM",
                    image.path().string().c_str(), static_cast<unsigned long long>(seg.address),
                    static_cast<unsigned long long>(uint64_t{seg.address} + seg.bytes.size()), info_.chip.c_str());
      throw std::runtime_error(msg);
    }
  }
}

void Machine::reset(ResetCause cause) {
  reset_cause_ = cause;
  core_->reset();
  bus_->reset();
  for (auto &device : devices_) {
    device->reset();
  }
  core_->start();
}

Device *Machine::find_model(std::string_view name) const {
  for (const auto &d : devices_) {
    if (d->name() == name) {
      return d.get();
    }
  }
  return nullptr;
}

std::optional<uint32_t> Machine::slot_base(std::string_view name) const {
  if (const Slot *slot = bus_->slot(name)) {
    return slot->def->base;
  }
  return std::nullopt;
}

void Machine::system_reset_request() {
  events_.schedule_in(0, [this] {
    reporter_.note("system reset requested (AIRCR.SYSRESETREQ) at " + format_ms(now()) + " ms");
    reset(ResetCause::software);
    restart_ = true;
  });
}

// ---------------------------------------------------------------- stops

void Machine::request_stop() {
  stop_requested_ = true;
  events_.attention();
}

void Machine::set_timing(TimingModel model) { core_->set_timing(model); }

void Machine::set_fast_forward(bool on) {
  ff_->enabled = on;
  ff_->rearm();
}
bool Machine::fast_forward() const { return ff_->enabled; }
uint64_t Machine::passes_skipped() const { return ff_->passes; }

void Machine::update_deadline() {
  if (core_->exception_check_requested() || stop_requested_ || core_->bus_fault_deferred() || core_->halted() ||
      core_->retranslate_requested() || !core_->flash_unreliable().empty() || core_->strict().acting() ||
      !written_pages_.empty()) {
    events_.set_deadline(0);
    return;
  }
  uint64_t deadline = end_cycle_;
  if (const auto next = events_.next_due()) {
    deadline = std::min(deadline, *next);
  }
  events_.set_deadline(deadline);
}

// ---------------------------------------------------------------- run loop

// Runs before every translated block: the hottest code of the bench, kept
// small and out of the sanitizers' instrumentation (it only touches the
// machine's own fields and the block cache).
__attribute__((no_sanitize("address", "undefined"))) void Machine::hook_block(uc_struct *, uint64_t address,
                                                                              uint32_t size, void *user) {
  auto &m = *static_cast<Machine *>(user);
  const auto pc = static_cast<uint32_t>(address);
  if (m.check_sp_next_) {
    m.check_sp_next_ = false;
    if (m.core_->check_stack()) {
      m.cpu_->stop_at(pc);
      return;
    }
  }
  // No library calls in here: they would not inline across the attribute.
  BlockInfo &info = m.blocks_->at(pc);
  if (info.key != BlockCache::key_of(pc, size) && m.decode_block(info, pc, size)) {
    return;
  }
  const uint32_t previous = m.cpu_->block();
  m.cpu_->enter_block(pc, size);
  if (m.events_.cycles() >= m.events_.deadline() && !m.slow_path(pc)) {
    return;
  }
  if (m.ff_mode_ != 0) {
    m.ff_->block(pc, previous, info);
  }
  m.events_.advance(m.core_->meter().charge(info, pc));
  m.instructions_ += info.count;
  m.check_sp_next_ = info.writes_sp;
}

// A block Unicorn translated and runs for the first time (or again after
// the cache entry was taken): its costs, and the checks it needs. When
// that adds a code hook, the block is translated again so that the hook is
// in it: it starts over, and this hook will run for it once more.
bool Machine::decode_block(BlockInfo &info, uint32_t pc, uint32_t size) {
  ff_->rearm();  // new code: not a pass seen before
  BlockCache::decode(*bus_, info, pc, size, halfwords_);
  if (!core_->strict().scan(pc, halfwords_)) {
    return false;
  }
  set_reg(Reg::pc, pc | 1u);
  return true;
}

// Stops the CPU before the instruction at `pc`, inside the running block
// or at its start; the run goes on there.
void Machine::stop_inside_block(uint32_t pc) {
  const uint32_t block = cpu_->block();
  const uint32_t end = block + cpu_->block_size();
  if (cpu_->running() && pc >= block && pc < end) {
    // The block was charged whole when it was entered. What is taken back
    // is what the rest of it, run as a block of its own, costs: that is
    // what going on at `pc` charges again (with no taken branch into it).
    BlockInfo tail;
    BlockCache::decode(*bus_, tail, pc, end - pc, halfwords_);
    const CycleMeter &meter = core_->meter();
    events_.take_back(meter.exact ? tail.cost[meter.mode] : tail.count);
    instructions_ -= std::min<uint64_t>(tail.count, instructions_);
    core_->meter().restart();
  }
  cpu_->stop_at(pc);
}

// Before each instruction run from SRAM. A store in this block reached a
// page that holds code: Unicorn dropped the blocks it overwrote, but goes
// on with the running one as translated (it restarts a block only for
// targets that need it, and Arm is not one). When this instruction lies in
// a written page, it may have changed: the run stops before it and goes on
// from a fresh translation. (The rest of the block is counted as it reads
// now.)
void Machine::hook_ram_code(uc_struct *, uint64_t address, uint32_t, void *user) {
  auto &m = *static_cast<Machine *>(user);
  if (m.written_pages_.empty()) {
    return;
  }
  const auto pc = static_cast<uint32_t>(address);
  const uint32_t page = pc & ~(m.cpu_->code_pages().page_size() - 1);
  if (std::find(m.written_pages_.begin(), m.written_pages_.end(), page) != m.written_pages_.end()) {
    m.stop_inside_block(pc);
  }
}

void Machine::hook_intr(uc_struct *, uint32_t intno, void *user) {
  auto &m = *static_cast<Machine *>(user);
  m.ff_->rearm();
  m.core_->cpu_exception(intno);
}

bool Machine::hook_unmapped(uc_struct *, int type, uint64_t address, int size, int64_t, void *user) {
  static_cast<Machine *>(user)->core_->bad_access(static_cast<uint32_t>(address), static_cast<uint32_t>(size), type);
  return false;
}

bool Machine::hook_invalid_insn(uc_struct *, void *) { return false; }

// A store reached a page that holds translated code: Unicorn drops the
// blocks it overwrote; what the run loop decoded of them goes before the
// next block runs (slow_path()).
void Machine::code_written(void *user, uint32_t page) {
  auto &m = *static_cast<Machine *>(user);
  if (std::find(m.written_pages_.begin(), m.written_pages_.end(), page) == m.written_pages_.end()) {
    m.written_pages_.push_back(page);
  }
  m.events_.attention();
}

bool Machine::slow_path(uint32_t block_address) {
  // Whether only observers act here: the last skip's snapshot then stays.
  const bool resumable = ff_->resumable() && !core_->exception_check_requested();
  const uint64_t events_before = events_.ran(), observers_before = observer_events_;
  ff_->rearm();
  if (!written_pages_.empty()) {
    // A block reaches at most into the page after the one it starts in.
    const uint32_t page_size = cpu_->code_pages().page_size();
    for (const uint32_t page : written_pages_) {
      blocks_->drop(page >= page_size ? page - page_size : 0u, page + page_size);
    }
    written_pages_.clear();
    BlockInfo &info = blocks_->at(block_address);
    if (info.key != BlockCache::key_of(block_address, cpu_->block_size()) &&
        decode_block(info, block_address, cpu_->block_size())) {
      update_deadline();
      return false;
    }
  }
  events_.run_due();
  if (core_->strict().acting() && core_->strict().act() == Strict::Acted::moved) {
    if (core_->halted()) {
      cpu_->stop();
    }
    update_deadline();
    return false;  // a check inside the last IT block raised a fault
  }
  if (restart_) {
    restart_ = false;
    cpu_->stop();
    return false;
  }
  if (core_->retranslate_requested() && !core_->halted()) {
    // Every block is scanned again (a CCR trap bit was set): this one too.
    core_->retranslated();
    retranslate_all();
    set_reg(Reg::pc, block_address | 1u);
    update_deadline();
    return false;
  }
  if (!core_->flash_unreliable().empty() && timing::in_flash(block_address) && !core_->halted()) {
    core_->break_rule("instruction fetch from flash at " + hex(block_address) + ": " + core_->flash_unreliable());
    cpu_->stop_at(block_address);
    return false;
  }
  if (core_->bus_fault_deferred() && !core_->halted()) {
    core_->raise_deferred_bus_fault(block_address);
    if (core_->halted()) {
      cpu_->stop();
    }
    update_deadline();
    return false;
  }
  if (core_->halted() || stop_requested_ || events_.cycles() >= end_cycle_) {
    cpu_->stop_at(block_address);
    return false;
  }
  if (core_->exception_check_requested() && core_->try_take_exception(block_address)) {
    if (core_->halted()) {
      cpu_->stop();
    }
    update_deadline();
    return false;
  }
  if (resumable && written_pages_.empty() && !core_->exception_check_requested() &&
      events_.ran() - events_before == observer_events_ - observers_before) {
    ff_->resume();
  }
  update_deadline();
  return true;
}

Stop Machine::run_until_cycle(uint64_t end) {
  if (!leave_breakpoint(end)) {
    return core_->halted() ? Stop::halted : Stop::requested;
  }
  end_cycle_ = end;
  for (;;) {
    events_.run_due();
    restart_ = false;
    if (core_->halted()) {
      return Stop::halted;
    }
    if (stop_requested_) {
      stop_requested_ = false;
      return Stop::requested;
    }
    if (events_.cycles() >= end_cycle_) {
      return Stop::elapsed;
    }
    uint32_t pc = reg(Reg::pc);
    if (core_->bus_fault_deferred()) {
      core_->raise_deferred_bus_fault(pc);
      continue;
    }
    if (core_->sleeping()) {
      // WFI and WFE wake on an exception that would pre-empt were PRIMASK clear.
      if (!core_->wake_pending()) {
        sleep_until_event(end_cycle_);
        continue;
      }
      core_->set_sleeping(false);
    }
    if (core_->try_take_exception(pc)) {
      continue;
    }
    update_deadline();
    check_sp_next_ = false;
    ff_->rearm();
    const int err = cpu_->run(pc | ((reg(Reg::xpsr) >> 24) & 1u), call_active_ ? kCallReturn : kNoUntil);
    if (check_sp_next_) {
      check_sp_next_ = false;
      core_->check_stack();
    }
    if (err != UC_ERR_OK) {
      core_->cpu_error(err);
      continue;
    }
    if (core_->strict().act() != Strict::Acted::nothing) {
      continue;  // a check stopped the run before its instruction
    }
    if (cpu_->stopped()) {
      continue;
    }
    pc = reg(Reg::pc);
    if (call_active_ && pc == kCallReturn) {
      return Stop::call_returned;
    }
    // Unicorn ended by itself: a WFI, or something we do not know.
    if (thumb::hint_before(*bus_, pc) == thumb::Hint::wfi) {
      core_->set_sleeping(true);
    } else {
      core_->lockup("emulation ended unexpectedly", pc);
    }
  }
}

// Drops every translated block of flash (both addresses) and RAM, and what
// the run loop decoded of them.
void Machine::retranslate_all() {
  uc_struct *uc = cpu_->uc();
  uc_ctl_remove_cache(uc, 0, info_.flash_size);
  uc_ctl_remove_cache(uc, kFlashBase, uint64_t{kFlashBase} + info_.flash_size);
  uc_ctl_remove_cache(uc, kRamBase, uint64_t{kRamBase} + info_.ram_size);
  blocks_->clear();
}

void Machine::sleep_until_event(uint64_t end) {
  uint64_t wake = end;
  if (const auto next = events_.next_due()) {
    wake = std::min(wake, *next);
  }
  events_.advance_to(wake);
}

// ---------------------------------------------------------------- calls

Machine::CallOutcome Machine::call(uint32_t function, std::span<const uint32_t> args, uint64_t timeout_cycles) {
  if (halted()) {
    return {CallOutcome::Status::halted, 0};
  }
  constexpr int kRegs = static_cast<int>(Reg::control) + 1;
  std::array<uint32_t, kRegs> saved{};
  for (int r = 0; r < kRegs; ++r) {
    saved[static_cast<size_t>(r)] = reg(static_cast<Reg>(r));
  }
  const auto saved_reg = [&](Reg r) { return saved[static_cast<size_t>(r)]; };
  const bool was_sleeping = core_->sleeping();
  const bool was_waiting_for_event = core_->waiting_for_event();
  for (size_t i = 0; i < 4; ++i) {
    set_reg(static_cast<Reg>(i), i < args.size() ? args[i] : 0u);
  }
  // AAPCS: an 8-byte aligned stack; the interrupted code's frame stays intact.
  set_reg(Reg::sp, reg(Reg::sp) & ~7u);
  set_reg(Reg::lr, kCallReturn | 1u);
  // No IT block carries over into the function; Thumb state.
  set_reg(Reg::xpsr, (saved_reg(Reg::xpsr) & ~0x0600FC00u) | (1u << 24));
  cpu_->refresh_mode_flags();
  set_reg(Reg::pc, function | 1u);
  core_->set_sleeping(false);
  core_->meter().restart();
  call_active_ = true;
  Stop stop = Stop::requested;
  const uint64_t end = cycles() + timeout_cycles;
  while (stop == Stop::requested && cycles() < end) {
    stop = run_until_cycle(end);
  }
  call_active_ = false;
  // A halt in the function's last block still counts, though it returned.
  if (stop == Stop::halted || halted()) {
    return {CallOutcome::Status::halted, 0};
  }
  const uint32_t r0 = reg(Reg::r0);
  const bool same_mode = (reg(Reg::xpsr) & 0x1FFu) == (saved_reg(Reg::xpsr) & 0x1FFu);
  if (same_mode) {
    for (int r = 0; r <= 12; ++r) {
      set_reg(static_cast<Reg>(r), saved[static_cast<size_t>(r)]);
    }
    for (Reg r : {Reg::control, Reg::msp, Reg::psp, Reg::primask, Reg::basepri, Reg::faultmask, Reg::xpsr}) {
      set_reg(r, saved_reg(r));
    }
    cpu_->refresh_mode_flags();
    set_reg(Reg::lr, saved_reg(Reg::lr));
    set_reg(Reg::pc, saved_reg(Reg::pc) | ((saved_reg(Reg::xpsr) >> 24) & 1u));
    core_->set_sleeping(was_sleeping, was_waiting_for_event);
    core_->request_exception_check();
  }
  if (stop == Stop::call_returned) {
    return {CallOutcome::Status::returned, r0};
  }
  return {CallOutcome::Status::timeout, 0};
}

}  // namespace vboard
