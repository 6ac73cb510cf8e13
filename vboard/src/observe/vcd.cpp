/*
 * Writes pin level changes as a VCD file in nanoseconds, holding them back so that they may arrive
 * out of time order. Wires are added first, change queues levels, flush_until writes what lies
 * before its horizon, and finish writes the rest. The first flush or finish writes the header,
 * after which add_wire throws. The level kept with each wire is the last one written, which is how
 * repeats are dropped.
 */
#include "vboard/observe/vcd.hpp"

#include <algorithm>
#include <stdexcept>

namespace vboard {

namespace {

constexpr Picos kPicosPerNs = 1000;

// VCD identifiers may not hold white space; '[' ':' ']' would read as a
// bit range in some viewers. Keep it to what every reader takes.
std::string sanitize(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "_" : out;
}

char value_char(PinLevel level) {
  switch (level) {
    case PinLevel::low: return '0';
    case PinLevel::high: return '1';
    case PinLevel::floating: return 'z';
  }
  return 'x';
}

}  // namespace

std::string VcdWriter::code(size_t n) {
  // Printable ASCII '!'..'~', least significant digit first.
  constexpr size_t kDigits = '~' - '!' + 1;
  std::string out;
  do {
    out += static_cast<char>('!' + n % kDigits);
    // The decrement in the loop test makes the codes run on without gaps or duplicates: 0 is !, 93
    // is ~ and 94 is !!.
    n /= kDigits;
  } while (n-- > 0);
  return out;
}

VcdWriter::Wire VcdWriter::add_wire(std::string_view scope, std::string_view name, PinLevel initial) {
  if (header_written_ || finished_) {
    throw std::logic_error("VCD: wires are declared before the first change is written");
  }
  wires_.push_back(Decl{sanitize(scope), sanitize(name), initial});
  // The index is the caller's handle and also the number that code() turns into the identifier, so
  // wires_ must not be reordered.
  return wires_.size() - 1;
}

bool VcdWriter::change(Wire wire, Picos time, PinLevel level) {
  // Anything before the horizon may already have been passed in the file, where time cannot go
  // back, so it is counted and refused.
  if (wire >= wires_.size() || finished_ || time < horizon_) {
    ++refused_;
    return false;
  }
  pending_.push_back(Change{time, wire, level});
  return true;
}

void VcdWriter::write_header() {
  out_ << "$version vboard $end\n$timescale 1ns $end\n";
  std::vector<std::string> scopes;
  for (const Decl &d : wires_) {
    if (std::find(scopes.begin(), scopes.end(), d.scope) == scopes.end()) {
      scopes.push_back(d.scope);
    }
  }
  for (const std::string &scope : scopes) {
    out_ << "$scope module " << scope << " $end\n";
    for (size_t i = 0; i < wires_.size(); ++i) {
      if (wires_[i].scope == scope) {
        out_ << "$var wire 1 " << code(i) << ' ' << wires_[i].name << " $end\n";
      }
    }
    out_ << "$upscope $end\n";
  }
  out_ << "$enddefinitions $end\n";

  // What happened within the first nanosecond is the state at 0.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Change &a, const Change &b) { return a.time < b.time; });
  auto first_ns = pending_.begin();
  // These changes go into the initial levels rather than out as changes; the last one for a wire
  // wins.
  while (first_ns != pending_.end() && first_ns->time < kPicosPerNs) {
    wires_[first_ns->wire].level = first_ns->level;
    ++first_ns;
  }
  pending_.erase(pending_.begin(), first_ns);

  out_ << "#0\n$dumpvars\n";
  for (size_t i = 0; i < wires_.size(); ++i) {
    out_ << value_char(wires_[i].level) << code(i) << '\n';
  }
  out_ << "$end\n";
  header_written_ = true;
  last_stamp_ns_ = 0;
}

void VcdWriter::write_pending(Picos before) {
  // The sort is stable, so of two changes at the same time the one queued later decides the level.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Change &a, const Change &b) { return a.time < b.time; });
  auto it = pending_.begin();
  std::vector<PinLevel> latest(wires_.size());
  std::vector<bool> touched(wires_.size());
  while (it != pending_.end() && it->time < before) {
    const uint64_t ns = it->time / kPicosPerNs;
    std::fill(touched.begin(), touched.end(), false);
    std::vector<Wire> order;  // wires in the order they first changed within this nanosecond
    // Gathers one nanosecond: changes at 5200 and 5900 ps both belong to 5, and only the final
    // level counts. A pulse that returns within the nanosecond leaves no trace.
    for (; it != pending_.end() && it->time < before && it->time / kPicosPerNs == ns; ++it) {
      if (!touched[it->wire]) {
        touched[it->wire] = true;
        order.push_back(it->wire);
      }
      latest[it->wire] = it->level;
    }
    // A horizon can split a nanosecond. After a flush at 5500 ps wrote #5, a change at 5900 ps
    // joins that group without a second stamp.
    bool stamped = ns == last_stamp_ns_;  // continues the group already written
    for (const Wire w : order) {
      if (latest[w] == wires_[w].level) {
        continue;
      }
      if (!stamped) {
        out_ << '#' << ns << '\n';
        last_stamp_ns_ = ns;
        stamped = true;
      }
      wires_[w].level = latest[w];
      out_ << value_char(latest[w]) << code(w) << '\n';
    }
  }
  pending_.erase(pending_.begin(), it);
}

void VcdWriter::flush_until(Picos time) {
  if (finished_) {
    return;
  }
  if (!header_written_) {
    write_header();
  }
  // The horizon never moves back, even when a caller passes an earlier time.
  horizon_ = std::max(horizon_, time);
  write_pending(horizon_);
}

void VcdWriter::finish(Picos end) {
  if (finished_) {
    return;
  }
  if (!header_written_) {
    write_header();
  }
  // The bound takes in everything queued, including changes later than end.
  write_pending(~Picos{0});
  pending_.clear();
  const uint64_t end_ns = end / kPicosPerNs;
  // The closing stamp makes the trace last until end, but is left out when it would repeat or
  // precede the last one.
  if (end_ns > last_stamp_ns_) {
    out_ << '#' << end_ns << '\n';
    last_stamp_ns_ = end_ns;
  }
  out_.flush();
  finished_ = true;
}

}  // namespace vboard
