// The timeline as JSON lines: valid JSON for any bytes, fields per channel.
#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <variant>

#include "vboard/observe/fields.hpp"
#include "vboard/observe/jsonl.hpp"

namespace {

using vboard::Observation;
using Value = std::variant<std::string, int64_t, bool>;
using Object = std::map<std::string, Value>;

// A strict reader of the flat objects the writer makes. Strings come back
// as their code points' low bytes; a code point above U+00FF fails, as does
// anything that is not JSON.
class JsonReader {
 public:
  // Keeps a view and not a copy, so the text must outlive the reader.
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Takes the whole text or nothing: a repeated key, a trailing comma or anything after the
  // closing brace gives nullopt. White space between tokens is refused too, since no step skips
  // it.
  std::optional<Object> object() {
    Object out;
    if (!eat('{')) return std::nullopt;
    if (eat('}')) return end() ? std::optional(out) : std::nullopt;
    do {
      auto key = string();
      if (!key || !eat(':')) return std::nullopt;
      auto value = this->value();
      if (!value || out.count(*key) != 0) return std::nullopt;
      out.emplace(*key, *value);
    } while (eat(','));
    if (!eat('}') || !end()) return std::nullopt;
    return out;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool end() const { return i_ == s_.size(); }
  // Moves on only after a full match, so a failed try leaves the position for the next
  // alternative.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  std::optional<Value> value() {
    if (i_ < s_.size() && s_[i_] == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return Value{*text};
    }
    if (literal("true")) return Value{true};
    if (literal("false")) return Value{false};
    // Integers only. For 1.5 this stops after the 1, and object() then fails on the point because
    // it is neither a comma nor a closing brace.
    const size_t start = i_;
    eat('-');
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // Refuses an empty number and a leading zero: 0 passes with its single digit, 01 does not.
    if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return std::nullopt;
    return Value{std::stoll(std::string(s_.substr(start, i_ - start)))};
  }
  // Returns the decoded text without its quotes. Running out of input before the closing quote
  // gives nullopt.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20 || c >= 0x80) return std::nullopt;  // raw controls are not JSON; the writer keeps to ASCII
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ == s_.size()) return std::nullopt;
      const char e = s_[i_++];
      // The two tables are paired by position and must stay in step: n is at index 5 of the first,
      // and index 5 of the second is the newline.
      static const std::string_view kSimple = "\"\\/bfnrt";
      static const std::string_view kMeans = "\"\\/\b\f\n\r\t";
      if (const size_t k = kSimple.find(e); k != std::string_view::npos) {
        out += kMeans[k];
      } else if (e == 'u' && i_ + 4 <= s_.size()) {
        const unsigned long cp = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
        i_ += 4;
        if (cp > 0xFF) return std::nullopt;
        out += static_cast<char>(cp);
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  // Index of the next unread character. It never passes the end of the text, which keeps the
  // substr() calls from throwing.
  size_t i_ = 0;
};

// The line is held in a local because the reader only views it. If parsing fails, the failure is
// recorded with the line, and the empty object makes a later at() throw instead of returning a
// made-up value.
Object read(const Observation &o) {
  const std::string line = vboard::to_json_line(o);
  auto object = JsonReader(line).object();
  EXPECT_TRUE(object.has_value()) << line;
  return object.value_or(Object{});
}

TEST(JsonLines, EveryByteSurvivesAsItsOwnCodePoint) {
  std::string all;
  // The counter is an int because an 8-bit one could never reach 256. The NUL at the start is
  // kept, since the string is built by appending.
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
  }
  // The third member is the quoted text and the fourth the raw bytes; both must come back
  // unchanged. The time is in picoseconds, so 1'234'567 is 1234.567 ns.
  Observation o{1'234'567, "uart1", vboard::c_quote(all), all};
  const Object obj = read(o);
  EXPECT_EQ(std::get<std::string>(obj.at("text")), all);
  EXPECT_EQ(std::get<std::string>(obj.at("payload")), o.payload);
  EXPECT_EQ(std::get<int64_t>(obj.at("time_ns")), 1234);  // truncated from picoseconds

  // Bytes of broken UTF-8 and of valid UTF-8 alike stay bytes.
  EXPECT_EQ(vboard::json_quote_bytes("\xC3\xA9\xFF\"\\\n\x01\x7F"), R"("\u00c3\u00a9\u00ff\"\\\n\u0001\u007f")");
}

// For CAN, three identifier digits give a standard frame and eight an extended one. R3 is a remote
// frame with length 3 and no data, and _C raises the length code to 12 while the data stays at
// eight bytes. A single hex digit of data is half a byte, so that payload is not split into
// fields.
TEST(JsonLines, FieldsOfEachChannel) {
  struct Case {
    Observation o;
    Object fields;  // besides time_ns, channel and payload
  } cases[] = {
      {{0, "rtt", "\"hello\\r\"", "hello\r"}, {{"text", std::string("hello\r")}}},
      {{0, "rtt", "\"\"", ""}, {{"text", std::string()}}},
      {{0, "uart2", "\"a\\000b\"", std::string("a\0b", 3)}, {{"text", std::string("a\0b", 3)}}},
      {{0, "led1", "on", ""}, {{"state", std::string("on")}}},
      {{0, "led12", "off", ""}, {{"state", std::string("off")}}},
      {{0, "can", "board 123#0102", ""},
       {{"direction", std::string("board")}, {"id", std::string("123")}, {"extended", false},
        {"remote", false}, {"dlc", int64_t{2}}, {"data", std::string("0102")}, {"ack", true}}},
      {{0, "can", "peer 12345678#R3 noack", ""},
       {{"direction", std::string("peer")}, {"id", std::string("12345678")}, {"extended", true},
        {"remote", true}, {"dlc", int64_t{3}}, {"data", std::string()}, {"ack", false}}},
      {{0, "can", "board 7FF#0102030405060708_C", ""},
       {{"direction", std::string("board")}, {"id", std::string("7FF")}, {"extended", false},
        {"remote", false}, {"dlc", int64_t{12}}, {"data", std::string("0102030405060708")}, {"ack", true}}},
      {{0, "fault", "HardFault pc=0x08000302 lr=0xfffffff9", ""},
       {{"handler", std::string("HardFault")}, {"pc", std::string("0x08000302")},
        {"lr", std::string("0xfffffff9")}}},
      // A fault line that grows more words keeps the ones it knows.
      {{0, "fault", "Lockup pc=0x08000100 <main+0x4> lr=0x08000201", ""},
       {{"handler", std::string("Lockup")}, {"pc", std::string("0x08000100")}, {"lr", std::string("0x08000201")}}},
      // Unknown channels and payloads that do not parse: the payload alone.
      {{0, "key1", "down", ""}, {}},
      {{0, "led1", "dim", ""}, {}},
      {{0, "can", "board 123#0", ""}, {}},
      {{0, "can", "board 123#01 late", ""}, {}},
      {{0, "rtt", "\"a\" \"b\"", ""}, {}},
      {{0, "rtt", "\"bad \\q\"", ""}, {}},
  };
  for (const Case &c : cases) {
    Object obj = read(c.o);
    EXPECT_EQ(std::get<std::string>(obj.at("channel")), c.o.channel);
    EXPECT_EQ(std::get<std::string>(obj.at("payload")), c.o.payload);
    // The common keys are checked and then removed, so the comparison below covers exactly the
    // channel's own fields and an unexpected extra one fails as well.
    obj.erase("time_ns");
    obj.erase("channel");
    obj.erase("payload");
    EXPECT_EQ(obj, c.fields) << vboard::to_json_line(c.o);
  }
}

// Compares the text itself, because the reader stores keys in a sorted map and would hide their
// order. 12'000'000'000 ps are 12000000 ns.
TEST(JsonLines, KeysInAFixedOrder) {
  EXPECT_EQ(vboard::to_json_line(Observation{12'000'000'000, "led1", "on", ""}),
            R"({"time_ns":12000000,"channel":"led1","state":"on","payload":"on"})");
}

}  // namespace
