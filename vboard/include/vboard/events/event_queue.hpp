// Time on the virtual board: core cycles at the clock the RCC programs,
// virtual time in picoseconds, and the one queue of everything scheduled on
// them (model timers, serial bits, test actions).
//
// Time runs in clock segments: each change of hclk starts a segment at the
// cycle and time it happened, so cycles map to time exactly at any clock.
// Events are due at a cycle; those scheduled at a virtual time move to the
// right cycle when the clock changes.
//
// The run loop leaves its fast path once cycles() reaches deadline(): the
// next event, the end of the run, or at once after attention() (an
// exception may now be taken, a stop was asked for). Scheduling an earlier
// event lowers the deadline by itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/events/clocks.hpp"
#include "vboard/time.hpp"

namespace vboard {

using EventId = uint64_t;
inline constexpr EventId kNoEvent = 0;

class EventQueue {
 public:
  // ---- the time base
  uint64_t cycles() const { return cycles_; }
  // The CPU ran `n` cycles; sleeping jumps ahead.
  void advance(uint64_t n) { cycles_ += n; }
  void advance_to(uint64_t cycle) { cycles_ = cycle > cycles_ ? cycle : cycles_; }
  // Cycles counted ahead for instructions that did not run after all (a
  // debugger stopped the core inside a block; nothing was due in between).
  // Never back past a clock change.
  void take_back(uint64_t n) { cycles_ = cycles_ - std::min(n, cycles_ - segment_cycle_); }
  Picos now() const { return time_of(cycles_); }
  Picos time_of(uint64_t cycle) const;
  // First cycle at or after virtual time t, at the current core clock.
  uint64_t cycle_at(Picos t) const;
  const Clocks &clocks() const { return clocks_; }
  // The clock tree changed (the RCC's call). Time-anchored events keep their time.
  void set_clocks(const Clocks &clocks);
  void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }

  // ---- events
  EventId schedule_at(uint64_t cycle, std::function<void()> fn);
  EventId schedule_in(uint64_t cycles, std::function<void()> fn) { return schedule_at(cycles_ + cycles, std::move(fn)); }
  // Anchored to virtual time: moved when the core clock changes.
  EventId schedule_at_time(Picos t, std::function<void()> fn);
  // False when the event already ran or was cancelled.
  bool cancel(EventId id);
  // Runs every event due at or before cycles(), in order of cycle, then of scheduling.
  void run_due();
  // Cycle of the next live event, if any.
  std::optional<uint64_t> next_due();
  // Events run so far.
  uint64_t ran() const { return ran_; }

  // ---- the run loop's deadline
  uint64_t deadline() const { return deadline_; }
  void set_deadline(uint64_t cycle) { deadline_ = cycle; }
  void attention() { deadline_ = 0; }

 private:
  // Slots are reused (scheduling allocates nothing once warm); a binary
  // heap of (cycle, sequence) orders them; cancelled entries are dropped
  // when they reach the top.
  struct Slot {
    uint64_t cycle = 0;
    uint64_t sequence = 0;
    std::optional<Picos> time;  // anchored to virtual time
    std::function<void()> fn;
    uint32_t generation = 1;
    bool live = false;
  };
  struct Entry {
    uint64_t cycle;
    uint64_t sequence;
    uint32_t slot;
    uint32_t generation;
  };
  static bool later(const Entry &a, const Entry &b);
  EventId add(uint64_t cycle, std::optional<Picos> time, std::function<void()> fn);
  const Entry *top();  // null when empty
  void release(uint32_t index);

  uint64_t cycles_ = 0;
  uint64_t deadline_ = 0;
  Clocks clocks_;
  uint64_t segment_cycle_ = 0;  // where hclk last changed
  Picos segment_time_ = 0;
  std::vector<std::function<void()>> clock_listeners_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::vector<Entry> heap_;
  uint64_t sequence_ = 0;
  uint64_t ran_ = 0;
};

// One pending event of a model, re-armable: the usual way to time things.
class Timer {
 public:
  Timer(EventQueue &events, std::function<void()> fire) : events_(events), fire_(std::move(fire)) {}
  ~Timer() { cancel(); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  void start_at(uint64_t cycle);
  void start_in(uint64_t cycles);
  void cancel();
  bool pending() const { return id_ != kNoEvent; }
  uint64_t due() const { return due_; }

 private:
  EventQueue &events_;
  std::function<void()> fire_;
  EventId id_ = kNoEvent;
  uint64_t due_ = 0;
};

}  // namespace vboard
