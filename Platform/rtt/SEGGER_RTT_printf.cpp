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
  const char *Literal(const char *p) {
    for (;;) {
      char *out = buf_ + used_;
      char *const end = buf_ + sizeof(buf_);
      char c;
      while (out != end && (c = *p) != '\0' && c != '%') {
        *out++ = c;
        ++p;
      }
      used_ = static_cast<unsigned>(out - buf_);
      if (out != end) {
        return p;
      }
      Flush();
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

// Flags of a conversion, in the bit order of kFlagChars.
constexpr char kFlagChars[] = "-0+#";
constexpr unsigned kLeft = 1u << 0;
constexpr unsigned kZero = 1u << 1;
constexpr unsigned kPlus = 1u << 2;
constexpr unsigned kPrecision = 1u << 4;  // a precision was given
constexpr unsigned kLong = 1u << 5;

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

// Every conversion ends in one field: spaces, sign, zeros, text, spaces. One
// place writes it, for numbers, strings and characters alike.
void Format(Staging &out, const char *p, va_list &args) {
  for (;;) {
    p = out.Literal(p);
    if (*p == '\0') {
      return;
    }
    ++p;  // the '%'
    unsigned flags = 0;
    for (;; ++p) {
      const char *f = kFlagChars;
      while (*f != '\0' && *f != *p) {
        ++f;
      }
      if (*f == '\0') {
        break;
      }
      flags |= 1u << (f - kFlagChars);
    }
    const unsigned width = ParseField(p);
    unsigned precision = 0;
    size_t bound = SIZE_MAX;  // most bytes of a %s read
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const int value = va_arg(args, int);
        if (value >= 0) {
          flags |= kPrecision;
          precision = static_cast<unsigned>(value);  // capped where digits use it
          bound = precision;
        }
      } else {
        flags |= kPrecision;
        precision = ParseField(p);
      }
    }
    for (; *p == 'l' || *p == 'h'; ++p) {
      if (*p == 'l') {
        flags |= kLong;
      }
    }
    const char conversion = *p;
    if (conversion == '\0') {
      return;
    }
    ++p;

    char digits[sizeof(unsigned long) * 3];  // bases 10 and 16, written from the end
    const char *text = digits;
    size_t length = 1;
    char sign = '\0';
    unsigned long magnitude = 0;
    unsigned base = 16;
    switch (conversion) {
      case 'c':
        digits[0] = static_cast<char>(va_arg(args, int));
        break;
      case 's':
        text = va_arg(args, const char *);
        if (text == nullptr) {
          text = "(null)";
        }
        for (length = 0; length < bound && text[length] != '\0'; ++length) {
        }
        break;
      case '%':
        out.Put('%');
        continue;
      case 'd': {
        const long value = (flags & kLong) != 0u ? va_arg(args, long) : va_arg(args, int);
        // Negated in unsigned arithmetic: exact for the most negative value too.
        magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        sign = value < 0 ? '-' : ((flags & kPlus) != 0u ? '+' : '\0');
        base = 10;
        break;
      }
      case 'u':
        base = 10;
        [[fallthrough]];
      case 'x':
      case 'X':
        magnitude = (flags & kLong) != 0u ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        break;
      case 'p': {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void *));
        constexpr unsigned kAddressDigits = 2 * sizeof(void *);
        if (precision < kAddressDigits) {
          precision = kAddressDigits;
        }
        flags |= kPrecision;
        break;
      }
      default:
        continue;  // outside the set: prints nothing
    }

    unsigned zeros = 0;
    if (conversion != 'c' && conversion != 's') {
      char *q = digits + sizeof(digits);
      do {
        *--q = kDigits[magnitude % base];
        magnitude /= base;
      } while (magnitude != 0);
      text = q;
      length = static_cast<size_t>(digits + sizeof(digits) - q);
      if (precision > kMaxField) {
        precision = kMaxField;
      }
      zeros = precision > length ? precision - static_cast<unsigned>(length) : 0;
    }
    const size_t used = length + zeros + (sign != '\0' ? 1u : 0u);
    unsigned pad = width > used ? width - static_cast<unsigned>(used) : 0;
    if ((flags & (kZero | kLeft | kPrecision)) == kZero && conversion != 'c' && conversion != 's') {
      zeros += pad;
      pad = 0;
    }
    if ((flags & kLeft) == 0u) {
      out.Repeat(' ', pad);
    }
    if (sign != '\0') {
      out.Put(sign);
    }
    out.Repeat('0', zeros);
    for (size_t i = 0; i < length; ++i) {
      out.Put(text[i]);
    }
    if ((flags & kLeft) != 0u) {
      out.Repeat(' ', pad);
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
