// tape_crc_test.cpp - known answers of the tape CRC, and the table against
// the machine's own bitwise step.

#include "tape/tape_crc.h"

#include <cstring>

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
  EXPECT_EQ(tapeCrc16(reinterpret_cast<const std::uint8_t*>(digits), std::strlen(digits)), 0x31C3);
  EXPECT_EQ(tapeCrc16(nullptr, 0), 0);
}

TEST(TapeCrcTest, MatchesTheLoadersBitwiseStepForEveryByte) {
  for (unsigned value = 0; value < 256; ++value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value), 0x5A,
                                  static_cast<std::uint8_t>(~value)};
    EXPECT_EQ(tapeCrc16(bytes, 3), loaderCrc(bytes, 3)) << value;
  }
}

}  // namespace
}  // namespace kasslint
