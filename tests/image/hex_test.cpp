// Intel hex records: addressing, start address, line ends, and every kind of
// bad line refused with its number.
#include <gmock/gmock.h>

#include <cstdio>

#include "image_test_support.hpp"

namespace image_test {
namespace {

using ::testing::HasSubstr;
using vboard::Image;
using vboard::ImageError;

// One record with its checksum.
std::string rec(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  // The header goes out as count, address high byte, address low byte, type. The count is a single
  // byte, so the data may hold at most 255 bytes.
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) {
    sum = static_cast<uint8_t>(sum + b);
  }
  // The checksum is the negated sum, so all bytes of a record add up to 0 modulo 256. For kFlash
  // the bytes 02 00 00 04 08 00 sum to 0x0E, which gives F2 and the text ":020000040800F2".
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string text = ":";
  for (uint8_t b : bytes) {
    // Two digits and the terminating null that snprintf writes.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", b);
    text += buf;
  }
  return text + "\n";
}

const std::string kFlash = rec(4, 0, {0x08, 0x00});
const std::string kEnd = rec(1, 0, {});

// An ImageError thrown while the image is built passes through to the caller, which the refusal
// tests rely on.
Image load(const std::string &text) { return Image(write_temp("records.hex", text)); }

TEST(Hex, LinearAddressesStartAddressAndLineEnds) {
  // rec already ends its line, so the extra "\r\n" makes an empty line between records. The blanks
  // after the end record must be accepted too, unlike a further record there.
  const std::string text = kFlash + rec(0, 0x0000, {1, 2, 3, 4}) + "\r\n" + rec(0, 0x0004, {5, 6}) +
                           rec(0, 0xFFFE, {7, 8, 9}) + rec(5, 0, {0x08, 0x00, 0x01, 0x01}) + kEnd + "  \n";
  const Image image = load(text);
  ASSERT_EQ(image.segments().size(), 2u);
  EXPECT_EQ(image.segments()[0].address, 0x08000000u);
  // The records at 0x0000 and 0x0004 touch, so they join into one segment of six bytes.
  EXPECT_EQ(image.segments()[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Linear addresses run on across 64 KiB.
  EXPECT_EQ(image.segments()[1].address, 0x0800FFFEu);
  // The 9 lands at 0x08010000. If the 16-bit record address wrapped instead, it would fall on
  // 0x08000000, which the first record already fills.
  EXPECT_EQ(image.segments()[1].bytes, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(image.entry(), 0x08000101u);
}

TEST(Hex, CarriageReturnsLowerCaseAndNoFinalLineEnd) {
  std::string data = rec(0, 0x0010, {0xAB, 0xCD});
  for (char &c : data) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Inserted before the final newline, so this record ends in "\r\n".
  data.insert(data.size() - 1, "\r");
  // Without its newline, the file stops right after the last checksum digit.
  std::string end = kEnd;
  end.pop_back();
  const Image image = load(kFlash + data + end);
  ASSERT_EQ(image.segments().size(), 1u);
  EXPECT_EQ(image.segments()[0].address, 0x08000010u);
  EXPECT_EQ(image.segments()[0].bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(image.entry(), 0u) << "no start address record, no vector table";
}

// refused is only a part of the expected message. GoogleTest finds PrintTo by argument-dependent
// lookup and shows the case name instead of the raw bytes of the struct.
struct BadHex {
  const char *name;
  std::string text;
  const char *refused;
  friend void PrintTo(const BadHex &c, std::ostream *os) { *os << c.name; }
};

class HexRefused : public ::testing::TestWithParam<BadHex> {};

TEST_P(HexRefused, WithTheLineAndTheReason) {
  try {
    load(GetParam().text);
    FAIL() << "loaded";
  } catch (const ImageError &e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().refused));
  }
}

std::string bad_checksum() {
  std::string r = rec(0, 0, {1, 2});
  // The last character is the newline, so size() - 2 is the low checksum digit. Here FB becomes
  // F0: still valid hex, so only the sum is wrong.
  r[r.size() - 2] = r[r.size() - 2] == '0' ? '1' : '0';
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Records, HexRefused,
    ::testing::Values(
        BadHex{"checksum", kFlash + bad_checksum() + kEnd, "line 2: checksum 0x"},
        BadHex{"not_hex", kFlash + ":02000000G1020000\n" + kEnd, "line 2: 'G1' is not a hex byte"},
        BadHex{"no_colon", kFlash + "\n" + rec(0, 0, {1}).substr(1) + kEnd, "line 3: not a record"},
        BadHex{"odd_digits", kFlash + ":0100000001FE0\n" + kEnd, "line 2: odd number of hex digits"},
        BadHex{"length_mismatch", kFlash + ":04000000010203F6\n" + kEnd, "line 2: record says 4 data bytes but has 3"},
        BadHex{"too_short", kFlash + ":0000\n" + kEnd, "line 2: too short for a record"},
        BadHex{"segment_start", kFlash + rec(3, 0, {0, 0, 0, 0}) + kEnd, "line 2: record type 03"},
        BadHex{"unknown_type", kFlash + rec(6, 0, {}) + kEnd, "line 2: unknown record type 0x06"},
        BadHex{"linear_length", rec(4, 0, {0x08}) + kEnd, "line 1: record type 04 needs 2 data bytes, has 1"},
        BadHex{"end_length", kFlash + rec(1, 0, {0}), "line 2: record type 01 needs 0 data bytes, has 1"},
        BadHex{"start_length", kFlash + rec(5, 0, {1, 2}) + kEnd, "line 2: record type 05 needs 4 data bytes"},
        BadHex{"no_end", kFlash + rec(0, 0, {1}), "no end-of-file record (cut short?)"},
        BadHex{"after_end", kFlash + rec(0, 0, {1}) + kEnd + rec(0, 4, {2}), "line 4: more after the end-of-file"},
        BadHex{"long_line", ":" + std::string(2000, '0') + "\n" + kEnd, "line 1: longer than any record"},
        BadHex{"outside_memory", rec(4, 0, {0x30, 0x00}) + rec(0, 0x10, {1}) + kEnd,
               "line 2: 0x30000010 lies outside every board's flash and RAM"},
        // Segment addresses reach 1 MiB at most: never flash or RAM here.
        BadHex{"segment_address", rec(2, 0, {0x12, 0x34}) + rec(0, 0x10, {1}) + kEnd,
               "line 2: 0x00012350 lies outside"},
        BadHex{"rewritten", kFlash + rec(0, 0, {1, 2, 3}) + rec(0, 2, {4}) + kEnd,
               "line 3: 0x08000002 was given by an earlier record"},
        BadHex{"only_end", kEnd, "nothing to load"},
        BadHex{"binary", std::string(":\x01\x02\x03\n", 5) + kEnd, "line 1: odd number of hex digits"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace image_test
