/*
 * Runs callbacks in order of CPU cycle and converts between cycles and virtual time. Both
 * conversions count from the start of the current clock segment, which set_clocks() moves whenever
 * hclk changes. Callbacks live in reusable slots, while a heap of small entries gives their order;
 * cancelling frees the slot and leaves its heap entry for top() to discard. Timer keeps at most
 * one pending event on top of this.
 */
#include "vboard/events/event_queue.hpp"

#include <algorithm>

namespace vboard {

Picos EventQueue::time_of(uint64_t cycle) const {
  if (cycle <= segment_cycle_) {
    return segment_time_;
  }
  // 128 bits, because the product with picoseconds per second soon exceeds 64.
  const unsigned __int128 delta = cycle - segment_cycle_;
  return segment_time_ + static_cast<Picos>(delta * kPicosPerSecond / clocks_.hclk);
}

uint64_t EventQueue::cycle_at(Picos t) const {
  if (t <= segment_time_) {
    return segment_cycle_;
  }
  const unsigned __int128 delta = t - segment_time_;
  const unsigned __int128 scaled = delta * clocks_.hclk;
  // Rounds up so that the cycle is not before t: at 8 MHz a cycle lasts 125000 ps, and 125001 ps
  // gives 2 cycles.
  return segment_cycle_ + static_cast<uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

// std heap functions build a max-heap: "less" is "later".
bool EventQueue::later(const Entry &a, const Entry &b) {
  // Equal cycles fall back to the sequence number, so events due together run in the order they
  // were added.
  return a.cycle != b.cycle ? a.cycle > b.cycle : a.sequence > b.sequence;
}

void EventQueue::set_clocks(const Clocks &clocks) {
  if (clocks.hclk != clocks_.hclk) {
    segment_time_ = now();
    segment_cycle_ = cycles_;
    clocks_ = clocks;
    // Events anchored to virtual time keep their time under the new clock.
    heap_.clear();
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      Slot &slot = slots_[i];
      if (!slot.live) {
        continue;
      }
      if (slot.time) {
        // cycle_at() needs the new segment and clock set above. An event 1 us ahead moves from 8
        // cycles at 8 MHz to 16 at 16 MHz; one scheduled by cycle keeps its cycle.
        slot.cycle = std::max(cycles_, cycle_at(*slot.time));
      }
      heap_.push_back(Entry{slot.cycle, slot.sequence, i, slot.generation});
    }
    std::make_heap(heap_.begin(), heap_.end(), later);
    if (const Entry *next = top()) {
      deadline_ = std::min(deadline_, next->cycle);
    }
  } else {
    clocks_ = clocks;
  }
  for (auto &listener : clock_listeners_) {
    listener();
  }
}

EventId EventQueue::add(uint64_t cycle, std::optional<Picos> time, std::function<void()> fn) {
  uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot &slot = slots_[index];
  slot.cycle = cycle;
  slot.sequence = sequence_++;
  slot.time = time;
  slot.fn = std::move(fn);
  slot.live = true;
  heap_.push_back(Entry{cycle, slot.sequence, index, slot.generation});
  std::push_heap(heap_.begin(), heap_.end(), later);
  deadline_ = std::min(deadline_, cycle);
  // Generation 2 in slot 5 gives 0x200000005; the upper half tells a reused slot from its earlier
  // use.
  return (static_cast<EventId>(slot.generation) << 32) | index;
}

EventId EventQueue::schedule_at(uint64_t cycle, std::function<void()> fn) {
  return add(std::max(cycle, cycles_), std::nullopt, std::move(fn));
}

EventId EventQueue::schedule_at_time(Picos t, std::function<void()> fn) {
  return add(std::max(cycles_, cycle_at(t)), t, std::move(fn));
}

void EventQueue::release(uint32_t index) {
  Slot &slot = slots_[index];
  slot.live = false;
  slot.fn = nullptr;
  // Makes old ids and leftover heap entries for this slot stale.
  ++slot.generation;
  free_slots_.push_back(index);
}

bool EventQueue::cancel(EventId id) {
  const auto index = static_cast<uint32_t>(id & 0xFFFFFFFFu);
  const auto generation = static_cast<uint32_t>(id >> 32);
  if (index >= slots_.size()) {
    return false;
  }
  const Slot &slot = slots_[index];
  if (!slot.live || slot.generation != generation) {
    return false;
  }
  release(index);
  return true;
}

// The pointer leads into the heap and holds until the heap next changes.
const EventQueue::Entry *EventQueue::top() {
  while (!heap_.empty()) {
    const Entry &entry = heap_.front();
    const Slot &slot = slots_[entry.slot];
    if (slot.live && slot.generation == entry.generation) {
      return &entry;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
  }
  return nullptr;
}

std::optional<uint64_t> EventQueue::next_due() {
  if (const Entry *next = top()) {
    return next->cycle;
  }
  return std::nullopt;
}

void EventQueue::run_due() {
  for (const Entry *next = top(); next != nullptr && next->cycle <= cycles_; next = top()) {
    const uint32_t index = next->slot;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    // The callback may schedule events, which can grow slots_ or reuse this slot, so it is moved
    // out and the slot released before the call.
    std::function<void()> fn = std::move(slots_[index].fn);
    release(index);
    ++ran_;
    fn();
  }
}

void Timer::start_at(uint64_t cycle) {
  cancel();
  due_ = std::max(cycle, events_.cycles());
  id_ = events_.schedule_at(due_, [this] {
    // Cleared before fire_(), which may start the timer again; clearing afterwards would lose the
    // new id.
    id_ = kNoEvent;
    fire_();
  });
}

void Timer::start_in(uint64_t cycles) { start_at(events_.cycles() + cycles); }

void Timer::cancel() {
  if (id_ != kNoEvent) {
    events_.cancel(id_);
    id_ = kNoEvent;
  }
}

}  // namespace vboard
