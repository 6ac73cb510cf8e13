/*
 * Turns scenario text into a list of key and value items in a single forward pass, with no
 * backtracking. A cursor class holds the position and the current line number and supplies the
 * lexical pieces: blanks, words, quoted strings, bare values. The parse loop on top decides which
 * piece may come next and appends an item only once its whole line has been accepted. Values stay
 * text throughout, and whether a key exists or suits its value is not judged here.
 */
#include "scenario_file.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "vboard/hex.hpp"

namespace vboard {

namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The minus sign already comes with the key characters, so "-5", "+5" and "2.5" are each read as
// one word.
bool is_bare_value_char(char c) { return is_key_char(c) || c == '.' || c == '+'; }

// Expects a code point already checked by the caller. The lead byte carries the top bits and each
// following byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Cursor over the text. Errors are returned rather than thrown, and after one the position stays
// near the offending character, so line() can still serve the message.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  size_t line() const { return line_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives '\0', which matches none of the characters the grammar tests for, so
  // lookahead needs no separate end check.
  char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  // Must not be called at the end of the text. All consumption goes through here, which keeps the
  // line count right.
  char get() {
    const char c = text_[pos_++];
    line_ += c == '\n' ? 1 : 0;
    return c;
  }

  // Spaces, tabs and a comment; with `newlines`, line ends and the blank
  // lines and comments after them too.
  void skip_blank(bool newlines) {
    while (!at_end()) {
      const char c = peek();
      // A carriage return is blank only as part of a CRLF line end; elsewhere it is left for the
      // caller to refuse.
      if (c == ' ' || c == '\t' || (c == '\r' && peek(1) == '\n')) {
        get();
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') {
          get();
        }
      } else if (newlines && c == '\n') {
        get();
      } else {
        break;
      }
    }
  }

  // What is left of a line after a key-value pair or a table header: blanks
  // and a comment, then the line's end.
  bool end_of_line() {
    skip_blank(false);
    if (at_end()) {
      return true;
    }
    if (peek() == '\n') {
      get();
      return true;
    }
    // Nothing but blanks was consumed, so line() still names the line with the unexpected text.
    return false;
  }

  std::string word(bool (*accept)(char)) {
    std::string out;
    while (!at_end() && accept(peek())) {
      out += get();
    }
    return out;
  }

  // A value; empty optional with `error` set when there is none.
  std::optional<std::string> value(std::string &error) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      // Two quotes alone are an empty string; only a third one opens the multi-line form.
      if (peek(1) == c && peek(2) == c) {
        error = "multi-line strings are not taken";
        return std::nullopt;
      }
      return c == '"' ? basic_string(error) : literal_string(error);
    }
    // The parse loop consumes an array's own opening bracket before asking for values, so a
    // bracket seen here is a nested one.
    if (c == '[' || c == '{') {
      error = c == '[' ? "arrays do not nest" : "inline tables are not taken";
      return std::nullopt;
    }
    const std::string bare = word(is_bare_value_char);
    if (bare.empty()) {
      error = "expected a value (strings go in quotes)";
      return std::nullopt;
    }
    // A number is told by its first character, and a sign alone is not one. The text is returned
    // unconverted: 2.5 stays "2.5".
    const bool number = (bare[0] >= '0' && bare[0] <= '9') || ((bare[0] == '+' || bare[0] == '-') && bare.size() > 1);
    if (!number && bare != "true" && bare != "false") {
      error = "'" + bare + "' is not a value: strings go in quotes";
      return std::nullopt;
    }
    return bare;
  }

 private:
  std::optional<std::string> literal_string(std::string &error) {
    get();
    std::string out;
    while (!at_end() && peek() != '\'' && peek() != '\n') {
      out += get();
    }
    if (peek() != '\'') {
      error = "a string must end on its line";
      return std::nullopt;
    }
    get();
    return out;
  }

  std::optional<std::string> basic_string(std::string &error) {
    get();
    std::string out;
    for (;;) {
      // Checked before consuming, so that an unclosed string is reported on its own line and not
      // the next.
      if (at_end() || peek() == '\n') {
        error = "a string must end on its line";
        return std::nullopt;
      }
      const char c = get();
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = at_end() ? '\0' : get();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
        case 'U': {
          // Eight hex digits fill the 32 bits of cp exactly, so the shift loses nothing.
          const int digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < digits; ++i) {
            const int h = hex_digit(peek());
            if (h < 0) {
              error = std::string("\\") + e + " wants " + std::to_string(digits) + " hex digits";
              return std::nullopt;
            }
            get();
            cp = cp << 4 | static_cast<uint32_t>(h);
          }
          // Surrogates and values above 0x10FFFF have no UTF-8 encoding, which append_utf8 relies
          // on.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            error = "\\" + std::string(1, e) + " names no character";
            return std::nullopt;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          error = "unknown escape in a double-quoted string (single quotes take backslashes as written, as "
                  "regular expressions want)";
          return std::nullopt;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

// `out` should be empty on entry: it is not cleared, and items already in it would count as
// earlier options for the [run] and duplicate checks.
std::string parse_scenario(std::string_view text, std::vector<ScenarioItem> &out) {
  Reader r(text);
  bool table = false;
  for (;;) {
    r.skip_blank(true);
    if (r.at_end()) {
      return {};
    }
    // Kept from before the item is read, because an array may move the reader several lines on.
    const size_t line = r.line();
    const auto fail = [line](const std::string &why) { return "line " + std::to_string(line) + ": " + why; };
    if (r.peek() == '[') {
      r.get();
      r.skip_blank(false);
      const std::string name = r.word(is_key_char);
      r.skip_blank(false);
      if (r.peek() != ']' || name.empty()) {
        return fail("a table header is [run]");
      }
      r.get();
      if (name != "run") {
        return fail("[" + name + "] is not a table of vboard's: the options are those of [run]");
      }
      if (table || !out.empty()) {
        return fail("[run] comes before every option, once");
      }
      if (!r.end_of_line()) {
        return fail("unexpected text after [run]");
      }
      table = true;
      continue;
    }
    ScenarioItem item;
    item.line = line;
    item.key = r.word(is_key_char);
    if (item.key.empty()) {
      return fail("expected an option name, '=' and a value");
    }
    r.skip_blank(false);
    if (r.peek() != '=') {
      return fail("expected '=' after " + item.key);
    }
    r.get();
    r.skip_blank(false);
    std::string error;
    if (r.peek() == '[') {
      item.array = true;
      r.get();
      // An empty array and a comma before the closing bracket both pass: ["a", ] gives one value.
      // Text that ends inside the array fails in value() or at the separator check, so the loop
      // cannot run on.
      for (;;) {
        r.skip_blank(true);
        if (r.peek() == ']') {
          r.get();
          break;
        }
        const auto value = r.value(error);
        if (!value) {
          return "line " + std::to_string(r.line()) + ": " + error;
        }
        item.values.push_back(*value);
        r.skip_blank(true);
        if (r.peek() == ',') {
          r.get();
        } else if (r.peek() != ']') {
          return "line " + std::to_string(r.line()) + ": expected ',' or ']' in the array of " + item.key;
        }
      }
    } else {
      const auto value = r.value(error);
      if (!value) {
        return fail(error);
      }
      item.values.push_back(*value);
    }
    if (!r.end_of_line()) {
      return "line " + std::to_string(r.line()) + ": unexpected text after the value of " + item.key;
    }
    if (std::any_of(out.begin(), out.end(), [&](const ScenarioItem &i) { return i.key == item.key; })) {
      return fail(item.key + " is given twice");
    }
    out.push_back(std::move(item));
  }
}

}  // namespace vboard
