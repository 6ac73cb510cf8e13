// CAN 2.0A/B frame layout, CRC-15 and bit stuffing, bit by bit.
#include "vboard/models/can_bits.hpp"

namespace vboard {

namespace {

constexpr uint32_t kCrcPolynomial = 0x4599u;  // x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
constexpr unsigned kStuffRun = 5;

void push(std::vector<CanBit> &bits, uint32_t value, unsigned count, CanField field) {
  for (unsigned i = count; i-- > 0;) {
    bits.push_back(CanBit{((value >> i) & 1u) != 0, field, false});
  }
}

}  // namespace

const char *to_string(CanField field) {
  switch (field) {
    case CanField::sof: return "sof";
    case CanField::base_id: return "base_id";
    case CanField::srr: return "srr";
    case CanField::ide: return "ide";
    case CanField::extended_id: return "extended_id";
    case CanField::rtr: return "rtr";
    case CanField::r1: return "r1";
    case CanField::r0: return "r0";
    case CanField::dlc: return "dlc";
    case CanField::data: return "data";
    case CanField::crc: return "crc";
    case CanField::crc_delimiter: return "crc_delimiter";
    case CanField::ack_slot: return "ack_slot";
    case CanField::ack_delimiter: return "ack_delimiter";
    case CanField::eof: return "eof";
  }
  return "?";
}

std::vector<CanBit> can_frame_bits(const CanFrame &f) {
  // Unstuffed: start of frame to the end of the data field.
  std::vector<CanBit> raw;
  push(raw, 0, 1, CanField::sof);
  if (f.extended) {
    push(raw, f.id >> 18, 11, CanField::base_id);
    push(raw, 1, 1, CanField::srr);
    push(raw, 1, 1, CanField::ide);
    push(raw, f.id & 0x3FFFFu, 18, CanField::extended_id);
    push(raw, f.remote ? 1 : 0, 1, CanField::rtr);
    push(raw, 0, 1, CanField::r1);
    push(raw, 0, 1, CanField::r0);
  } else {
    push(raw, f.id & 0x7FFu, 11, CanField::base_id);
    push(raw, f.remote ? 1 : 0, 1, CanField::rtr);
    push(raw, 0, 1, CanField::ide);
    push(raw, 0, 1, CanField::r0);
  }
  push(raw, f.dlc & 0xFu, 4, CanField::dlc);
  for (unsigned i = 0; i < f.data_bytes(); ++i) {
    push(raw, f.data[i], 8, CanField::data);
  }
  uint32_t crc = 0;
  for (const CanBit &b : raw) {
    const uint32_t next = (b.recessive ? 1u : 0u) ^ ((crc >> 14) & 1u);
    crc = (crc << 1) & 0x7FFFu;
    if (next != 0) {
      crc ^= kCrcPolynomial;
    }
  }
  push(raw, crc, 15, CanField::crc);

  // Stuffing covers start of frame to the end of the CRC sequence; a stuff
  // bit starts the next run of equal bits.
  std::vector<CanBit> bits;
  bits.reserve(raw.size() + raw.size() / 4 + 10);
  unsigned run = 0;
  bool last = true;
  for (const CanBit &b : raw) {
    run = (!bits.empty() && b.recessive == last) ? run + 1 : 1;
    last = b.recessive;
    bits.push_back(b);
    if (run == kStuffRun) {
      last = !b.recessive;
      bits.push_back(CanBit{last, b.field, true});
      run = 1;
    }
  }
  push(bits, 1, 1, CanField::crc_delimiter);
  push(bits, 1, 1, CanField::ack_slot);
  push(bits, 1, 1, CanField::ack_delimiter);
  push(bits, 0x7Fu, 7, CanField::eof);
  return bits;
}

}  // namespace vboard
