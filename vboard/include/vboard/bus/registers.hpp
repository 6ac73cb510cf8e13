// Registers declared as the reference manual's tables give them: name,
// offset, reset value and the kind of each bit, with the model's hooks for
// what a table cannot say. A model's register file then reads like the
// manual:
//
//   static const RegisterMap<Usart> map(0x400, {
//       {.name = "SR", .offset = 0x00, .reset = 0xC0, .ro = 0x3BF, .w0c = 0x360,
//        .field = &Usart::sr_, .on_read = &Usart::read_sr, .on_write = &Usart::sr_written},
//       {.name = "BRR", .offset = 0x08, .rw = 0xFFFF, .field = &Usart::brr_},
//   });
//
// Bit kinds: rw (read-write), ro (read-only: exists, writes leave it),
// w1c (rc_w1: written 1 clears), w0c (rc_w0: written 0 clears) and hook
// (exists; on_write decides what a write does). A register with a field
// stores rw, w1c and w0c writes itself, then calls on_write with the old
// value; without one, on_write does all. on_read replaces the stored
// value. Arrays of registers (count, stride) pass their element's index.
// Offsets the map does not hold are reported as unmodelled, bits written
// as 1 outside every kind as reserved, both through the bus.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vboard/peripheral.hpp"

namespace vboard {

struct RegRead {
  unsigned index;  // element of an array, else 0
  Access access;
};

struct RegWrite {
  unsigned index;
  uint32_t value;
  uint32_t mask;  // lanes written
  Access access;
  uint32_t old;   // the stored value before the write (registers with a field)
  // The written value merged into `current` over the written lanes.
  uint32_t merged(uint32_t current) const { return (current & ~mask) | (value & mask); }
};

template <class M>
struct Register {
  const char *name = "";
  uint32_t offset = 0;
  uint32_t reset = 0;
  uint32_t rw = 0;
  uint32_t ro = 0;
  uint32_t w1c = 0;
  uint32_t w0c = 0;
  uint32_t hook = 0;
  uint32_t M::*field = nullptr;
  uint32_t (M::*on_read)(const RegRead &) = nullptr;
  void (M::*on_write)(const RegWrite &) = nullptr;
  unsigned count = 1;
  uint32_t stride = 4;
  // on_read changes nothing and gives what the model's state holds, which
  // only a write or an event changes (not the time): reading it again
  // between two events gives the same value, and skipping a read changes
  // nothing. A register without on_read always reads so.
  bool steady = false;
  // No bit kinds given: every bit is the hooks' business, none is reserved.
  uint32_t defined() const { return rw | ro | w1c | w0c | hook; }
  bool reserved_checked() const { return defined() != 0; }
};

// Where each word of a register window belongs: which register, which
// element of an array.
class RegisterIndex {
 public:
  struct Place {
    int reg;
    unsigned index;
  };
  struct Span {
    const char *name;
    uint32_t offset;
    unsigned count;
    uint32_t stride;
    bool has_field;
  };
  // Throws std::logic_error for a register outside the window, overlapping
  // another, or an array with a field.
  RegisterIndex(uint32_t window, const std::vector<Span> &spans);
  const Place *find(uint32_t offset) const {
    const size_t i = offset / 4;
    return i < at_.size() && at_[i].reg >= 0 ? &at_[i] : nullptr;
  }

 private:
  std::vector<Place> at_;
};

// The stored value after a write: rw bits take the written lanes, w1c bits
// clear where 1 is written, w0c bits where 0 is.
uint32_t stored_after_write(uint32_t old, const BusWrite &w, uint32_t rw, uint32_t w1c, uint32_t w0c);

template <class M>
class RegisterMap {
 public:
  RegisterMap(uint32_t window, std::initializer_list<Register<M>> registers)
      : registers_(registers), index_(window, spans(registers_)) {}

  uint32_t read(M &model, uint32_t offset, Access access) const {
    const RegisterIndex::Place *p = index_.find(offset);
    if (p == nullptr) {
      return model.unmodelled_read(offset, access);
    }
    const Register<M> &reg = registers_[static_cast<size_t>(p->reg)];
    if (reg.on_read != nullptr) {
      return (model.*reg.on_read)(RegRead{p->index, access});
    }
    return reg.field != nullptr ? model.*reg.field : 0u;
  }

  // Reading the word at `offset` has no side effect and gives the same
  // value until a write or an event (see Register::steady).
  bool steady_read(uint32_t offset) const {
    const RegisterIndex::Place *p = index_.find(offset);
    if (p == nullptr) {
      return false;  // reported as unmodelled
    }
    const Register<M> &reg = registers_[static_cast<size_t>(p->reg)];
    return reg.on_read == nullptr || reg.steady;
  }

  void write(M &model, uint32_t offset, const BusWrite &w) const {
    const RegisterIndex::Place *p = index_.find(offset);
    if (p == nullptr) {
      model.unmodelled_write(offset, w.access);
      return;
    }
    const Register<M> &reg = registers_[static_cast<size_t>(p->reg)];
    if (reg.reserved_checked() && (w.value & w.addressed & ~reg.defined()) != 0) {
      model.reserved_write(offset, w.access);
    }
    RegWrite rw{p->index, w.value, w.mask, w.access, 0};
    if (reg.field != nullptr) {
      uint32_t &stored = model.*reg.field;
      rw.old = stored;
      stored = stored_after_write(stored, w, reg.rw, reg.w1c, reg.w0c);
    }
    if (reg.on_write != nullptr) {
      (model.*reg.on_write)(rw);
    }
  }

  // Every register with a field back to its reset value.
  void reset(M &model) const {
    for (const Register<M> &reg : registers_) {
      if (reg.field != nullptr) {
        model.*reg.field = reg.reset;
      }
    }
  }

 private:
  static std::vector<RegisterIndex::Span> spans(const std::vector<Register<M>> &registers) {
    std::vector<RegisterIndex::Span> out;
    for (const Register<M> &r : registers) {
      out.push_back({r.name, r.offset, r.count, r.stride, r.field != nullptr});
    }
    return out;
  }

  std::vector<Register<M>> registers_;
  RegisterIndex index_;
};

}  // namespace vboard
