// tape_crc.cpp - the CRC-16 that guards the header and data of a tape block.
//
// The byte-a-step form looks up what eight bitwise steps make of the top byte
// of the CRC mixed with the next byte. The sixteen-byte step ("slicing by
// 16") rests on the CRC being linear: the CRC after sixteen bytes is the
// exclusive-or of what each byte alone contributes, each moved on by the zero
// bytes that follow it in the step, with the CRC so far mixed into the first
// two bytes. Table k gives a byte's contribution followed by k zero bytes, so
// the sixteen look-ups of a step are independent of one another and the step
// costs little more than one byte a step costs for a single byte.

#include "tape/tape_crc.h"

#include <array>

namespace kasslint {

namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

/// Bytes taken in one step by tapeCrc16.
constexpr std::size_t kSliceBytes = 16;

using Table = std::array<std::uint16_t, 256>;

/// Table k, entry x: the CRC (from 0) of byte x followed by k zero bytes.
/// Table 0 is the byte-a-step table: what eight bitwise steps make of x.
constexpr std::array<Table, kSliceBytes> makeTables() {
  std::array<Table, kSliceBytes> tables{};
  for (unsigned top = 0; top < 256; ++top) {
    auto value = static_cast<std::uint16_t>(top << 8);
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (value & 0x8000) != 0;
      value = static_cast<std::uint16_t>(value << 1);
      if (carry) value ^= kPolynomial;
    }
    tables[0][top] = value;
  }
  for (std::size_t k = 1; k < kSliceBytes; ++k) {
    for (unsigned x = 0; x < 256; ++x) {
      // One more zero byte after the contribution of table k - 1.
      const std::uint16_t before = tables[k - 1][x];
      tables[k][x] = static_cast<std::uint16_t>((before << 8) ^ tables[0][before >> 8]);
    }
  }
  return tables;
}

constexpr std::array<Table, kSliceBytes> kTables = makeTables();

std::uint16_t bytewise(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count) {
  const Table& table = kTables[0];
  for (std::size_t i = 0; i < count; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ table[(crc >> 8) ^ bytes[i]]);
  return crc;
}

}  // namespace

std::uint16_t tapeCrc16(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (; count >= kSliceBytes; bytes += kSliceBytes, count -= kSliceBytes) {
    // The CRC so far mixes into the first two bytes of the step.
    crc = static_cast<std::uint16_t>(
        kTables[15][bytes[0] ^ (crc >> 8)] ^ kTables[14][bytes[1] ^ (crc & 0xFF)] ^
        kTables[13][bytes[2]] ^ kTables[12][bytes[3]] ^ kTables[11][bytes[4]] ^
        kTables[10][bytes[5]] ^ kTables[9][bytes[6]] ^ kTables[8][bytes[7]] ^ kTables[7][bytes[8]] ^
        kTables[6][bytes[9]] ^ kTables[5][bytes[10]] ^ kTables[4][bytes[11]] ^
        kTables[3][bytes[12]] ^ kTables[2][bytes[13]] ^ kTables[1][bytes[14]] ^
        kTables[0][bytes[15]]);
  }
  return bytewise(crc, bytes, count);
}

std::uint16_t tapeCrc16Bytewise(const std::uint8_t* bytes, std::size_t count) {
  return bytewise(0, bytes, count);
}

}  // namespace kasslint
