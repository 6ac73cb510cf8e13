// CAN frames bit by bit: layout, stuffing, CRC, and agreement with the bus
// model's frame lengths.
#include <gmock/gmock.h>

#include <random>

#include "vboard/models/can_bits.hpp"

namespace {

using vboard::CanBit;
using vboard::CanField;
using vboard::CanFrame;

CanFrame frame(const char *candump) {
  const auto f = vboard::parse_candump(candump);
  EXPECT_TRUE(f.has_value()) << candump;
  return f.value_or(CanFrame{});
}

std::vector<CanBit> unstuffed(const std::vector<CanBit> &bits) {
  std::vector<CanBit> out;
  for (const CanBit &b : bits) {
    if (!b.stuff) {
      out.push_back(b);
    }
  }
  return out;
}

TEST(CanFrameBits, AllDominantFrameIsStuffedEveryFiveBits) {
  // 000#: SOF, id, RTR, IDE, r0, DLC and a CRC of zeros are 34 dominant
  // bits; a recessive stuff bit follows every fifth of them.
  const auto bits = vboard::can_frame_bits(frame("000#"));
  ASSERT_EQ(bits.size(), 34u + 6u + 10u);
  std::vector<size_t> stuff_at;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i].stuff) {
      stuff_at.push_back(i);
      EXPECT_TRUE(bits[i].recessive);
    }
  }
  EXPECT_THAT(stuff_at, ::testing::ElementsAre(5, 11, 17, 23, 29, 35));
  EXPECT_EQ(bits[40].field, CanField::crc_delimiter);
  EXPECT_EQ(bits[41].field, CanField::ack_slot);
  EXPECT_TRUE(bits[41].recessive);  // as the transmitter sends it
}

TEST(CanFrameBits, FieldsCarryTheFrame) {
  struct Case {
    const char *frame;
    std::vector<std::pair<CanField, unsigned>> layout;  // field, unstuffed length
  } cases[] = {
      {"123#0102", {{CanField::sof, 1}, {CanField::base_id, 11}, {CanField::rtr, 1}, {CanField::ide, 1},
                    {CanField::r0, 1}, {CanField::dlc, 4}, {CanField::data, 16}, {CanField::crc, 15},
                    {CanField::crc_delimiter, 1}, {CanField::ack_slot, 1}, {CanField::ack_delimiter, 1},
                    {CanField::eof, 7}}},
      {"12345678#R3", {{CanField::sof, 1}, {CanField::base_id, 11}, {CanField::srr, 1}, {CanField::ide, 1},
                       {CanField::extended_id, 18}, {CanField::rtr, 1}, {CanField::r1, 1}, {CanField::r0, 1},
                       {CanField::dlc, 4}, {CanField::crc, 15}, {CanField::crc_delimiter, 1},
                       {CanField::ack_slot, 1}, {CanField::ack_delimiter, 1}, {CanField::eof, 7}}},
  };
  for (const Case &c : cases) {
    const CanFrame f = frame(c.frame);
    const auto bits = unstuffed(vboard::can_frame_bits(f));
    std::vector<std::pair<CanField, unsigned>> layout;
    for (const CanBit &b : bits) {
      if (layout.empty() || layout.back().first != b.field) {
        layout.emplace_back(b.field, 0);
      }
      ++layout.back().second;
    }
    EXPECT_EQ(layout, c.layout) << c.frame;

    // The identifier's bits, most significant first, and the length field.
    uint32_t id = 0;
    unsigned dlc = 0;
    for (const CanBit &b : bits) {
      if (b.field == CanField::base_id || b.field == CanField::extended_id) {
        id = id << 1 | (b.recessive ? 1u : 0u);
      } else if (b.field == CanField::dlc) {
        dlc = dlc << 1 | (b.recessive ? 1u : 0u);
      }
    }
    EXPECT_EQ(id, f.id) << c.frame;
    EXPECT_EQ(dlc, f.dlc) << c.frame;
  }
}

// Random frames of every shape, plus ones that stuff heavily.
std::vector<CanFrame> sample_frames() {
  std::vector<CanFrame> out;
  for (const char *text : {"000#", "7FF#", "000#0000000000000000", "7FF#FFFFFFFFFFFFFFFF", "00000000#R",
                           "1FFFFFFF#FFFFFFFFFFFFFFFF", "555#5555", "0F0#F0F0F0F0F0F0F0F0", "123#0102030405060708_F"}) {
    out.push_back(frame(text));
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 500; ++i) {
    CanFrame f;
    f.extended = rng() % 2 == 0;
    f.id = rng() & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
    f.remote = rng() % 5 == 0;
    f.dlc = static_cast<uint8_t>(rng() % 16);
    for (auto &byte : f.data) {
      byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());  // zeros make long runs
    }
    out.push_back(f);
  }
  return out;
}

TEST(CanFrameBits, StuffingAndCrcHoldForEveryFrame) {
  for (const CanFrame &f : sample_frames()) {
    const auto bits = vboard::can_frame_bits(f);
    const std::string name = vboard::to_candump(f);
    // Up to the end of the CRC no six equal bits follow each other.
    unsigned run = 0;
    bool last = true;
    for (size_t i = 0; i < bits.size() && bits[i].field <= CanField::crc; ++i) {
      run = (i > 0 && bits[i].recessive == last) ? run + 1 : 1;
      last = bits[i].recessive;
      ASSERT_LE(run, 5u) << name << " bit " << i;
      if (bits[i].stuff) {
        ASSERT_GT(i, 0u);
        EXPECT_NE(bits[i].recessive, bits[i - 1].recessive) << name;
      }
    }
    // Dividing start of frame to the end of the CRC by the generator leaves
    // no remainder.
    uint32_t crc = 0;
    for (const CanBit &b : unstuffed(bits)) {
      if (b.field > CanField::crc) {
        break;
      }
      const uint32_t next = (b.recessive ? 1u : 0u) ^ ((crc >> 14) & 1u);
      crc = (crc << 1) & 0x7FFFu;
      crc ^= next != 0 ? 0x4599u : 0u;
    }
    EXPECT_EQ(crc, 0u) << name;
  }
}

TEST(CanFrameBits, BusModelCountsTheSameBits) {
  for (const CanFrame &f : sample_frames()) {
    EXPECT_EQ(vboard::frame_bits(f), vboard::can_frame_bits(f).size()) << vboard::to_candump(f);
  }
}

}  // namespace
