// RTT kit formatter: a small printf into a staging buffer on the caller's
// stack, written to the channel each time the buffer fills and at the end.
//
// What it does with the corners of a format:
// - %x and %X both print upper-case digits; '#' is accepted and adds nothing.
// - %p prints the address as 2 * sizeof(void *) upper-case hex digits
//   (8 on the target), no prefix.
// - %s of a null pointer prints "(null)".
// - Precision is a minimum digit count for %d %u %x %X; a value always
//   shows at least one digit. %s and %c ignore a precision written in the
//   format and are padded with spaces only.
// - A precision taken from an int argument (".*") is, for %s, the most bytes
//   of the string read: text that need not be zero-terminated (a received
//   frame) is shown in place, up to its first zero byte or that count. For
//   numbers it is a digit count as above; a negative one counts as none.
// - '0' pads numbers with zeros after the sign; it is ignored with '-' or a
//   precision, as in C.
// - '+' applies to %d only. %d of INT_MIN prints -2147483648.
// - 'l' reads a long (the same as an int on the target), 'h' is skipped.
// - Width and precision are capped at kMaxField; a longer field could only
//   stall the caller and overflow the trace.
// - A conversion character outside the set prints nothing and takes no
//   argument; a format ending inside a conversion ends the output there.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "SEGGER_RTT.h"

namespace {

constexpr unsigned kMaxField = 255;
constexpr char kDigits[] = "0123456789ABCDEF";

// Collects output and hands it to the channel in pieces of at most the
// staging buffer's size, each written (or dropped) whole.
class Staging {
 public:
  explicit Staging(unsigned index) : index_(index) {}
  Staging(const Staging &) = delete;
  Staging &operator=(const Staging &) = delete;

  // One character; out of line, as every conversion's output passes here.
  __attribute__((noinline)) void Put(char c) {
    buf_[used_++] = c;
    if (used_ == sizeof(buf_)) {
      Flush();
    }
  }
  void Repeat(char c, unsigned n) {
    for (; n != 0; --n) {
      Put(c);
    }
  }
  // Copies the format's text from p up to its next '%' or its end, a run at
  // a time, and returns where it stopped: the hot path of every trace line.
  // The character that fills the buffer goes through Put, which hands the
  // buffer to the channel.
  const char *Literal(const char *p) {
    for (;;) {
      char *out = buf_ + used_;
      char *const last = buf_ + sizeof(buf_) - 1;
      char c;
      while ((c = *p) != '\0' && c != '%' && out != last) {
        *out++ = c;
        ++p;
      }
      used_ = static_cast<unsigned>(out - buf_);
      if (out != last || c == '\0' || c == '%') {
        return p;
      }
      Put(c);
      ++p;
    }
  }
  // Inline: a full buffer goes from Put straight to the channel.
  __attribute__((always_inline)) void Flush() {
    if (used_ != 0) {
      SEGGER_RTT_Write(index_, buf_, used_);
      flushed_ = flushed_ + used_ < flushed_ ? UINT32_MAX : flushed_ + used_;
      used_ = 0;
    }
  }
  int Count() const {
    const uint32_t total = flushed_ + used_ < flushed_ ? UINT32_MAX : flushed_ + used_;
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  }

 private:
  unsigned index_;
  unsigned used_ = 0;
  uint32_t flushed_ = 0;  // characters handed to the channel so far
  char buf_[SEGGER_RTT_PRINTF_BUFFER_SIZE];
};

// A conversion's flags, width and precision; the flags in one word.
enum Flag : unsigned {
  kLeft = 1u << 0,
  kZero = 1u << 1,
  kPlus = 1u << 2,
  kLong = 1u << 3,
  kHasPrecision = 1u << 4,
  kArgPrecision = 1u << 5,  // from an argument (".*"): also bounds a %s
};

struct Spec {
  unsigned flags = 0;
  unsigned width = 0;
  unsigned precision = 0;
  bool Has(unsigned flag) const { return (flags & flag) != 0u; }
};

// Reads a decimal field, saturating at kMaxField.
unsigned ParseField(const char *&p) {
  unsigned value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < kMaxField) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    ++p;
  }
  return value < kMaxField ? value : kMaxField;
}

void PutPadded(Staging &out, const Spec &spec, const char *text, size_t length) {
  const unsigned pad = spec.width > length ? spec.width - static_cast<unsigned>(length) : 0;
  if (!spec.Has(kLeft)) {
    out.Repeat(' ', pad);
  }
  for (size_t i = 0; i < length; ++i) {
    out.Put(text[i]);
  }
  if (spec.Has(kLeft)) {
    out.Repeat(' ', pad);
  }
}

void PutNumber(Staging &out, const Spec &spec, unsigned long magnitude, unsigned base, char sign) {
  char digits[sizeof(magnitude) * 3];  // bases 10 and 16; stack is scarce in handlers
  unsigned n = 0;
  do {
    digits[n++] = kDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);

  const unsigned precision = spec.precision < kMaxField ? spec.precision : kMaxField;
  unsigned zeros = precision > n ? precision - n : 0;
  const unsigned length = n + zeros + (sign != '\0' ? 1u : 0u);
  unsigned pad = spec.width > length ? spec.width - length : 0;
  if ((spec.flags & (kZero | kLeft | kHasPrecision)) == kZero) {
    zeros += pad;
    pad = 0;
  }
  if (!spec.Has(kLeft)) {
    out.Repeat(' ', pad);
  }
  if (sign != '\0') {
    out.Put(sign);
  }
  out.Repeat('0', zeros);
  while (n != 0) {
    out.Put(digits[--n]);
  }
  if (spec.Has(kLeft)) {
    out.Repeat(' ', pad);
  }
}

void Format(Staging &out, const char *p, va_list &args) {
  for (;;) {
    p = out.Literal(p);
    if (*p == '\0') {
      return;
    }
    ++p;  // the '%'
    Spec spec;
    for (;; ++p) {
      if (*p == '-') {
        spec.flags |= kLeft;
      } else if (*p == '0') {
        spec.flags |= kZero;
      } else if (*p == '+') {
        spec.flags |= kPlus;
      } else if (*p != '#') {
        break;
      }
    }
    spec.width = ParseField(p);
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const int precision = va_arg(args, int);
        if (precision >= 0) {
          spec.flags |= kHasPrecision | kArgPrecision;
          spec.precision = static_cast<unsigned>(precision);  // capped where digits use it
        }
      } else {
        spec.flags |= kHasPrecision;
        spec.precision = ParseField(p);
      }
    }
    for (; *p == 'l' || *p == 'h'; ++p) {
      if (*p == 'l') {
        spec.flags |= kLong;
      }
    }
    const char conversion = *p;
    if (conversion == '\0') {
      return;
    }
    ++p;
    switch (conversion) {
      case 'c': {
        const char ch = static_cast<char>(va_arg(args, int));
        PutPadded(out, spec, &ch, 1);
        break;
      }
      case 'd': {
        const long value = spec.Has(kLong) ? va_arg(args, long) : va_arg(args, int);
        // Negated in unsigned arithmetic: exact for the most negative value too.
        const unsigned long magnitude =
            value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        PutNumber(out, spec, magnitude, 10, value < 0 ? '-' : (spec.Has(kPlus) ? '+' : '\0'));
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const unsigned long value = spec.Has(kLong) ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        PutNumber(out, spec, value, conversion == 'u' ? 10 : 16, '\0');
        break;
      }
      case 'p': {
        const auto address = reinterpret_cast<uintptr_t>(va_arg(args, void *));
        constexpr unsigned kAddressDigits = 2 * sizeof(void *);
        if (spec.precision < kAddressDigits) {
          spec.precision = kAddressDigits;
        }
        spec.flags |= kHasPrecision;
        PutNumber(out, spec, address, 16, '\0');
        break;
      }
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s == nullptr) {
          s = "(null)";
        }
        const size_t bound = spec.Has(kArgPrecision) ? spec.precision : SIZE_MAX;
        size_t length = 0;
        while (length < bound && s[length] != '\0') {
          ++length;
        }
        PutPadded(out, spec, s, length);
        break;
      }
      case '%':
        out.Put('%');
        break;
      default:
        break;  // outside the set: prints nothing
    }
  }
}

}  // namespace

extern "C" int SEGGER_RTT_printf(unsigned BufferIndex, const char *sFormat, ...) {
  if (BufferIndex >= SEGGER_RTT_MAX_NUM_UP_BUFFERS || sFormat == nullptr) {
    return -1;
  }
  Staging out(BufferIndex);
  va_list args;
  va_start(args, sFormat);
  Format(out, sFormat, args);
  va_end(args);
  out.Flush();
  return out.Count();
}
