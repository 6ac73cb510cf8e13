/*
 * Runs the probe as a repeating machine event: start queues the first poll, and each event queues
 * the next. A poll checks that the target answers, makes sure block_ points at a live control
 * block, then moves bytes both ways. read_up and write_down dereference block_ unchecked, so they
 * may run only after that step. Output collects in partial_ until a newline sends it through emit,
 * and typed text waits in pending_input_ until the ring has room.
 */
#include "probe/rtt_probe.hpp"

#include <cstring>
#include <span>

namespace vboard {

namespace {

constexpr char kId[16] = {'S', 'E', 'G', 'G', 'E', 'R', ' ', 'R', 'T', 'T', 0, 0, 0, 0, 0, 0};
constexpr uint32_t kDescriptorSize = 24;  // name, buffer, size, WrOff, RdOff, Flags
constexpr uint32_t kFirstDescriptor = 24;  // after the ID and the two counts
constexpr uint32_t kMaxBuffers = 256;      // more is not a control block

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

RttProbe::RttProbe(Machine &machine, Picos poll, Picos scan)
    : machine_(machine), poll_(poll), scan_(scan), afio_(machine.find_model<Afio>()) {}

// The serial-wire port answers unless SWJ_CFG has turned it off.
bool RttProbe::reaches_target() {
  // A machine without an Afio model counts as reachable.
  const bool reaches = afio_ == nullptr || afio_->sw_dp_enabled();
  // target_lost_ is the opposite of reaches while nothing has changed, so equality marks a change
  // and each one is reported once.
  if (reaches == target_lost_) {
    target_lost_ = !reaches;
    machine_.observe("probe", reaches ? "target back: the serial-wire debug port answers again"
                                      : "lost the target: AFIO_MAPR SWJ_CFG=100 turned serial-wire debug off");
  }
  return reaches;
}

void RttProbe::type(const std::string &text) {
  const bool reaches = reaches_target();
  if (!reaches || !block_) {
    if (!input_lost_said_) {
      // Nothing sets this back, so later losses stay silent.
      input_lost_said_ = true;
      machine_.observe("lost", std::string("rtt console input: ") +
                                   (reaches ? "no RTT control block found" : "the probe has lost the target"));
    }
    return;
  }
  pending_input_ += text;
}

void RttProbe::start() { schedule(); }

void RttProbe::schedule() {
  // The event captures this, so the probe must outlive the events queued in the machine. Each call
  // to schedule starts its own chain, so a second start would double the polling.
  machine_.schedule_at_time(machine_.now() + poll_, [this] {
    machine_.observer_event();  // reads RAM, moves offsets in RAM: no model changes
    poll();
    schedule();
  });
}

bool RttProbe::in_ram(uint32_t address, uint32_t size) const {
  // The sum is made in 64 bits, because a corrupt descriptor such as address 0xFFFFFFF0 with size
  // 0x20 would wrap in 32 bits and seem to end low.
  const uint64_t end = uint64_t{address} + size;
  return address >= kRamBase && end <= uint64_t{kRamBase} + machine_.info().ram_size;
}

bool RttProbe::read_u32(uint32_t address, uint32_t &value) const {
  return machine_.read_memory(address, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&value), 4));
}

// Scans RAM for the ID as probes do, a word at a time (the block is word
// aligned, as the kit places it: its first word is compared at each word,
// the rest only where that matches); one match only. Runs until a block is
// found, then again only once its ID is gone (poll()).
bool RttProbe::find() {
  const std::span<const uint8_t> ram = machine_.ram_view();
  uint32_t first = 0;
  std::memcpy(&first, kId, 4);
  std::vector<uint32_t> matches;
  // The bound leaves room for the whole ID, so the 16-byte compare cannot run past the end of RAM.
  for (size_t at = 0; at + sizeof kId <= ram.size(); at += 4) {
    uint32_t word = 0;
    std::memcpy(&word, ram.data() + at, 4);
    if (word == first && std::memcmp(ram.data() + at, kId, sizeof kId) == 0) {
      matches.push_back(kRamBase + static_cast<uint32_t>(at));
    }
  }
  if (matches.size() > 1) {
    machine_.warn("rtt-two-blocks", "probe: RTT control block ID found at " + hex(matches[0]) + " and " +
                                        hex(matches[1]) + "; a probe refuses to pick one");
    // block_ stays empty, so the search is repeated after the next scan interval.
    return false;
  }
  if (matches.empty()) {
    return false;
  }
  if ((matches[0] & 15u) != 0) {
    machine_.warn("rtt-align16", "probe: RTT control block at " + hex(matches[0]) +
                                     " is not 16-byte aligned; some probes miss such a block");
  }
  block_ = matches[0];
  return true;
}

void RttProbe::poll() {
  if (!reaches_target()) {
    // The poll listener is still called while the target is lost, though nothing is read or
    // written.
    if (listener_) {
      listener_();
    }
    return;
  }
  if (block_) {
    char id[16];
    if (!machine_.read_memory(*block_, std::span<uint8_t>(reinterpret_cast<uint8_t *>(id), 16)) ||
        std::memcmp(id, kId, 16) != 0) {
      block_.reset();  // re-initialised or overwritten: look again
    }
  }
  if (!block_) {
    // Searching all of RAM is costly, so scans are at least scan_ apart even when polls come more
    // often. next_scan_ starts at 0, which lets the first poll scan at once.
    if (machine_.now() < next_scan_) {
      return;
    }
    next_scan_ = machine_.now() + scan_;
    if (!find()) {
      return;
    }
  }
  read_up();
  write_down();
  if (listener_) {
    listener_();
  }
}

void RttProbe::read_up() {
  const uint32_t cb = *block_;
  uint32_t up_count = 0;
  const uint32_t desc = cb + kFirstDescriptor;
  uint32_t buffer = 0, size = 0, wr = 0, rd = 0;
  // Up channel 0 is the first descriptor after the header; its buffer, size, WrOff and RdOff lie
  // at offsets 4, 8, 12 and 16. A count of zero or above the limit ends the read without a
  // warning.
  if (!read_u32(cb + 16, up_count) || up_count == 0 || up_count > kMaxBuffers || !read_u32(desc + 4, buffer) ||
      !read_u32(desc + 8, size) || !read_u32(desc + 12, wr) || !read_u32(desc + 16, rd)) {
    return;
  }
  // The lengths below rely on this: with both offsets under size, no read leaves the buffer.
  if (size == 0 || !in_ram(buffer, size) || wr >= size || rd >= size) {
    machine_.warn("rtt-up-invalid", "probe: up channel 0 descriptor is not valid (buffer " + hex(buffer) + ", size " +
                                        std::to_string(size) + ", WrOff " + std::to_string(wr) + ", RdOff " +
                                        std::to_string(rd) + ")");
    return;
  }
  if (wr == rd) {
    return;
  }
  std::string bytes;
  // With size 16, RdOff 12 and WrOff 3 the data wraps: 4 bytes come from the end, then 3 from the
  // start. When WrOff is 0 there is no second part.
  const uint32_t first = wr > rd ? wr - rd : size - rd;
  bytes.resize(first);
  machine_.read_memory(buffer + rd, std::span<uint8_t>(reinterpret_cast<uint8_t *>(bytes.data()), first));
  if (wr < rd && wr > 0) {
    std::string tail(wr, '\0');
    machine_.read_memory(buffer, std::span<uint8_t>(reinterpret_cast<uint8_t *>(tail.data()), wr));
    bytes += tail;
  }
  // RdOff moves only after the bytes are copied, since moving it gives the firmware that space to
  // overwrite.
  machine_.write_memory(desc + 16, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&wr), 4));
  if (output_listener_) {
    output_listener_(bytes);
  }
  for (const char c : bytes) {
    if (c == '\n') {
      std::string line = std::move(partial_);
      // A moved-from string has no guaranteed content, so it is cleared before the next line
      // starts.
      partial_.clear();
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      emit(std::move(line));
    } else {
      partial_ += c;
    }
  }
}

void RttProbe::write_down() {
  if (pending_input_.empty()) {
    return;
  }
  const uint32_t cb = *block_;
  uint32_t up_count = 0, down_count = 0;
  if (!read_u32(cb + 16, up_count) || !read_u32(cb + 20, down_count) || down_count == 0 || up_count > kMaxBuffers ||
      down_count > kMaxBuffers) {
    return;
  }
  // Down descriptors follow all the up ones, so with three up channels the first is at 24 + 3 * 24
  // = 96 bytes into the block.
  const uint32_t desc = cb + kFirstDescriptor + up_count * kDescriptorSize;
  uint32_t buffer = 0, size = 0, wr = 0, rd = 0;
  if (!read_u32(desc + 4, buffer) || !read_u32(desc + 8, size) || !read_u32(desc + 12, wr) ||
      !read_u32(desc + 16, rd)) {
    return;
  }
  // A one-byte ring could never take data, because one byte has to stay free.
  if (size < 2 || !in_ram(buffer, size) || wr >= size || rd >= size) {
    machine_.warn("rtt-down-invalid", "probe: down channel 0 descriptor is not valid (buffer " + hex(buffer) +
                                          ", size " + std::to_string(size) + ")");
    return;
  }
  // One byte always stays free; what does not fit waits for the next poll.
  const uint32_t space = (rd + size - wr - 1) % size;
  // With size 16 and both offsets at 5 the ring is empty and space is 15; with RdOff at 6 and
  // WrOff at 5 it is full and space is 0.
  const uint32_t count = std::min<uint32_t>(space, static_cast<uint32_t>(pending_input_.size()));
  for (uint32_t i = 0; i < count; ++i) {
    machine_.write_memory(buffer + wr, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&pending_input_[i]), 1));
    wr = (wr + 1) % size;
  }
  pending_input_.erase(0, count);
  // The data first, then the offset that publishes it.
  machine_.write_memory(desc + 12, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&wr), 4));
}

// Writes out a last line that had no newline. It reads nothing from the target, so bytes still in
// the ring need a poll first.
void RttProbe::flush() {
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    emit(std::move(line));
  }
}

void RttProbe::emit(std::string line) {
  // The timeline gets the line both quoted and raw. This has to come before the move below empties
  // it.
  machine_.observe("rtt", c_quote(line), line);
  lines_.push_back(std::move(line));
}

}  // namespace vboard
