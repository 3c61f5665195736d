// tape_crc.cpp - the CRC-16 that guards the header and data of a tape block.

#include "tape/tape_crc.h"

#include <array>

namespace kasslint {

namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

/// One entry per value of the top byte: what eight bitwise steps make of it.
constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned top = 0; top < 256; ++top) {
    auto value = static_cast<std::uint16_t>(top << 8);
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (value & 0x8000) != 0;
      value = static_cast<std::uint16_t>(value << 1);
      if (carry) value ^= kPolynomial;
    }
    table[top] = value;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kTable = makeTable();

}  // namespace

std::uint16_t tapeCrc16(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[(crc >> 8) ^ bytes[i]]);
  }
  return crc;
}

}  // namespace kasslint
