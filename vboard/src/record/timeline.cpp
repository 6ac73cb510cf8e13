/*
 * Keeps observations in the order they were emitted and hands each new one to the listeners as it
 * arrives. Queries by channel copy out the matches in that same order. c_quote and c_unescape turn
 * bytes into C string text and back: what c_quote writes between its quotes, c_unescape reads as
 * the same bytes.
 */
#include "vboard/timeline.hpp"

#include <cstdio>

#include "vboard/hex.hpp"

namespace vboard {

void Timeline::emit(Picos time, std::string channel, std::string payload, std::string data) {
  entries_.push_back(Observation{time, std::move(channel), std::move(payload), std::move(data)});
  // The entry is stored before the listeners run, so one that looks at the timeline already finds
  // it there.
  for (auto &listener : listeners_) {
    listener(entries_.back());
  }
}

std::vector<Observation> Timeline::on(std::string_view channel) const {
  std::vector<Observation> out;
  for (const auto &o : entries_) {
    if (o.channel == channel) {
      out.push_back(o);
    }
  }
  return out;
}

std::vector<std::string> Timeline::payloads(std::string_view channel) const {
  std::vector<std::string> out;
  for (const auto &o : entries_) {
    if (o.channel == channel) {
      out.push_back(o.payload);
    }
  }
  return out;
}

std::string Timeline::format(const Observation &o) { return format_ms(o.time) + " " + o.channel + " " + o.payload; }

std::string c_quote(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative, fail the range test and print
    // as a long octal number; unsigned it is 233, \351.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          // Three digits every time, so a digit that follows is not drawn into the escape: byte 1
          // and then '2' give \0012, which reads back as \001 and '2'.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

// On false, out holds whatever was decoded before the bad escape.
bool c_unescape(std::string_view text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      return false;
    }
    const char c = text[i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': {
        int value = 0;
        int digits = 0;
        // At most two hex digits belong to the escape: \x414 is 'A' followed by '4'.
        while (digits < 2 && i + 1 < text.size() && hex_digit(text[i + 1]) >= 0) {
          value = value * 16 + hex_digit(text[++i]);
          ++digits;
        }
        if (digits == 0) {
          return false;
        }
        out += static_cast<char>(value);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          for (int digits = 1; digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
               ++digits) {
            value = value * 8 + (text[++i] - '0');
          }
          // Three octal digits reach 0777, more than a byte holds: \377 is 255 and passes, \400 is
          // 256 and is refused.
          if (value > 0xFF) {
            return false;
          }
          out += static_cast<char>(value);
          break;
        }
        return false;
    }
  }
  return true;
}

}  // namespace vboard
