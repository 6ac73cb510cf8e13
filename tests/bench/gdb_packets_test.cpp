// Framing, checksums, hex, binary escaping and run-length encoding of the
// remote protocol.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "debug/gdb_packets.hpp"

namespace bench_test {
namespace {

namespace rsp = vboard::debug::rsp;
using Event = rsp::PacketReader::Event;
using Kind = Event::Kind;
using ::testing::Optional;

// Views the characters in place without copying, so the string must outlive the span. A temporary
// from rsp::frame passed straight into feed() lives until the end of that statement, which is long
// enough.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
}

// The sum covers the payload only, not '$' or '#'. For "OK" it is 0x4f + 0x4b = 0x9a; two 0xff
// bytes give 0x1fe, of which the low byte fe is sent.
TEST(RspFraming, ChecksumIsTheByteSumModulo256) {
  struct Case {
    std::string_view payload;
    std::string_view framed;
  };
  for (const Case c : {Case{"", "$#00"}, Case{"OK", "$OK#9a"}, Case{"g", "$g#67"},
                       Case{"qSupported", "$qSupported#37"}, Case{"\xff\xff", "$\xff\xff#fe"}}) {
    EXPECT_EQ(rsp::frame(c.payload), c.framed);
  }
}

TEST(RspFraming, Hex) {
  const std::uint8_t data[] = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(rsp::to_hex(data), "007f80ff");
  EXPECT_THAT(rsp::from_hex("007F80fF"), Optional(std::vector<std::uint8_t>(std::begin(data), std::end(data))));
  EXPECT_THAT(rsp::from_hex(""), Optional(std::vector<std::uint8_t>{}));
  // An odd digit count, a non-hex letter, a space and a sign each make the whole string invalid;
  // no partial result comes back.
  for (const char *bad : {"0", "0g", "zz", "12 4", "-1"}) {
    EXPECT_EQ(rsp::from_hex(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(rsp::to_hex(std::string_view("reset")), "7265736574");

  struct Number {
    const char *text;
    std::optional<std::uint32_t> value;
  };
  // The number parser takes one to eight digits. "00000000a" is refused for its nine digits
  // although its value would fit, and a "0x" prefix is not accepted.
  for (const Number n : {Number{"0", 0u}, Number{"8000000", 0x0800'0000u}, Number{"ffffffff", 0xffff'ffffu},
                         Number{"00000000a", std::nullopt}, Number{"", std::nullopt}, Number{"0x10", std::nullopt},
                         Number{"-1", std::nullopt}, Number{"1g", std::nullopt}}) {
    EXPECT_EQ(rsp::parse_hex_u32(n.text), n.value) << n.text;
  }
  // Register values travel lowest byte first, so 0x080001e5 becomes e5 01 00 08. Parsing back
  // wants exactly eight digits: six and nine are both refused.
  EXPECT_EQ(rsp::hex_le32(0x0800'01e5), "e5010008");
  EXPECT_THAT(rsp::parse_hex_le32("e5010008"), Optional(0x0800'01e5u));
  EXPECT_EQ(rsp::parse_hex_le32("e50100"), std::nullopt);
  EXPECT_EQ(rsp::parse_hex_le32("e50100080"), std::nullopt);
}

TEST(RspFraming, BinaryEscaping) {
  const std::vector<std::uint8_t> raw = {'$', '#', '}', '*', 0x00, 0x03, 0x20, 0xff, 'a'};
  const std::string escaped = rsp::escape_binary(raw);
  // An escaped byte is sent as '}' followed by the byte xor 0x20, so '$' (0x24) becomes 0x04. Four
  // escaped pairs and five plain bytes make 13; the length is passed because the text holds a zero
  // byte. "a" is a separate literal so that it isn't read as part of the \xff escape.
  EXPECT_EQ(escaped, std::string("}\x04}\x03}]}\x0a\x00\x03 \xff" "a", 13));
  EXPECT_THAT(rsp::unescape_binary(escaped), Optional(raw));
  EXPECT_EQ(rsp::unescape_binary("ab}"), std::nullopt);
  EXPECT_THAT(rsp::unescape_binary("}\x03"), Optional(std::vector<std::uint8_t>{'#'}));
}

TEST(RspFraming, RunLengthExpansion) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> expanded;
  };
  // The character after '*' stands for its code minus 29 further copies. '~' is 126, so it adds 97
  // to the one already there.
  const Case cases[] = {
      {"0* ", "0000"},          // ' ' is 32: three more
      {"ab*\"c", "abbbbbbc"},   // '"' is 34: five more
      {"x*~", std::string(1 + 97, 'x')},
      {"*a", std::nullopt},     // nothing to repeat
      {"a*", std::nullopt},     // no count
      {"a*\x1c", std::nullopt},  // below the offset
      {"plain", "plain"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(rsp::expand_runs(c.raw, 200), c.expanded) << c.raw;
  }
  EXPECT_EQ(rsp::expand_runs("0*~", 50), std::nullopt) << "longer than allowed";
}

// Both modes must yield the same events. Feeding single bytes checks that the reader keeps its
// state across calls, since a socket may split a packet anywhere.
std::vector<Event> feed(rsp::PacketReader &reader, std::string_view input, bool byte_by_byte) {
  std::vector<Event> events;
  if (byte_by_byte) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      reader.feed(bytes(input.substr(i, 1)), events);
    }
  } else {
    reader.feed(bytes(input), events);
  }
  return events;
}

TEST(RspReader, SplitsTheStreamIntoEvents) {
  struct Case {
    std::string_view input;
    std::vector<std::pair<Kind, std::string>> events;
  };
  // The payload is six bytes, exactly the limit given to the reader below, so it also shows that
  // the limit itself is still allowed.
  const std::string with_break = rsp::frame(std::string("X0,1:\x03", 6));
  // Checksums are taken over the bytes as sent, before runs are expanded: "0* " sums to 0x30 +
  // 0x2a + 0x20 = 0x7a. "$*#2a" therefore has a correct checksum and fails on its run alone.
  const Case cases[] = {
      {"$g#67", {{Kind::packet, "g"}}},
      {"+$g#67-", {{Kind::ack, ""}, {Kind::packet, "g"}, {Kind::nack, ""}}},
      {"$g#68", {{Kind::bad_packet, ""}}},
      {"$g#6z", {{Kind::bad_packet, ""}}},
      {"$g#6Z$g#67", {{Kind::bad_packet, ""}, {Kind::packet, "g"}}},
      {"\x03", {{Kind::interrupt, ""}}},
      {"xyz\r\n$g#67", {{Kind::packet, "g"}}},
      // 0x03 inside a packet is data.
      {with_break, {{Kind::packet, std::string("X0,1:\x03", 6)}}},
      // A '$' inside a packet starts a new one; the old one is lost.
      {"$ab$g#67", {{Kind::bad_packet, ""}, {Kind::packet, "g"}}},
      {"$0* #7a", {{Kind::packet, "0000"}}},
      {"$*#2a", {{Kind::bad_packet, ""}}},
      {"$OK#9A", {{Kind::packet, "OK"}}},
      {"$12345678#a4$ok#da", {{Kind::bad_packet, ""}, {Kind::packet, "ok"}}},  // first is too long
  };
  for (const bool byte_by_byte : {false, true}) {
    for (const Case &c : cases) {
      rsp::PacketReader reader(6);
      const auto events = feed(reader, c.input, byte_by_byte);
      ASSERT_EQ(events.size(), c.events.size()) << c.input;
      for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, c.events[i].first) << c.input << " #" << i;
        EXPECT_EQ(events[i].payload, c.events[i].second) << c.input << " #" << i;
      }
    }
  }
}

TEST(RspReader, RunLengthMayNotGrowAPacketPastTheLimit) {
  rsp::PacketReader reader(6);
  std::vector<Event> events;
  // Three bytes on the wire fit the limit of 6, but they expand to 98, so the limit has to be
  // applied to the expanded payload as well.
  reader.feed(bytes(rsp::frame("0*~")), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::bad_packet);
}

}  // namespace
}  // namespace bench_test
