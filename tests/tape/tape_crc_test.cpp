// tape_crc_test.cpp - known answers of the tape CRC, the table against the
// machine's own bitwise step, and the sixteen-byte step against the table.

#include "tape/tape_crc.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kasslint {
namespace {

/// The tape loader's step: exclusive-or 0x0810, shift left, set bit 0.
std::uint16_t loaderCrc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      if (crc & 0x8000)
        crc = static_cast<std::uint16_t>(((crc ^ 0x0810) << 1) | 1);
      else
        crc = static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

TEST(TapeCrcTest, KnownAnswers) {
  const char* digits = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(digits);
  EXPECT_EQ(tapeCrc16(bytes, std::strlen(digits)), 0x31C3);
  EXPECT_EQ(tapeCrc16Bytewise(bytes, std::strlen(digits)), 0x31C3);
  EXPECT_EQ(tapeCrc16(nullptr, 0), 0);
  EXPECT_EQ(tapeCrc16Bytewise(nullptr, 0), 0);
}

TEST(TapeCrcTest, MatchesTheLoadersBitwiseStepForEveryByte) {
  for (unsigned value = 0; value < 256; ++value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value), 0x5A,
                                  static_cast<std::uint8_t>(~value)};
    EXPECT_EQ(tapeCrc16(bytes, 3), loaderCrc(bytes, 3)) << value;
  }
}

// Every length up to a few steps (each way the bytes split into sixteen-byte
// steps and a tail), block-sized and larger ones, from every offset of an
// eight-byte word, so that no step depends on where the bytes start.
TEST(TapeCrcTest, SixteenByteStepAgreesWithTheTableOnRandomData) {
  std::mt19937 random(20240611);
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 80; ++length) lengths.push_back(length);
  for (const std::size_t length : {255, 256, 257, 275, 1023, 4096, 65537})
    lengths.push_back(length);
  std::vector<std::uint8_t> buffer(65537 + 8);
  for (const std::size_t length : lengths) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t i = 0; i < length; ++i)
        buffer[offset + i] = static_cast<std::uint8_t>(random());
      const std::uint8_t* bytes = buffer.data() + offset;
      const std::uint16_t expected = tapeCrc16Bytewise(bytes, length);
      ASSERT_EQ(tapeCrc16(bytes, length), expected) << "length " << length << " offset " << offset;
      if (length <= 80) {
        ASSERT_EQ(loaderCrc(bytes, length), expected) << "length " << length;
      }
    }
  }
}

}  // namespace
}  // namespace kasslint
