// tape_crc_test.cpp - known answers of the tape CRC, the table against the
// machine's own bitwise step, and every faster way against the table.

#include "tape/tape_crc.h"

#include <cstring>
#include <random>
#include <string>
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

struct CrcWay {
  std::string name;
  std::uint16_t (*crc)(const std::uint8_t*, std::size_t);
};

/// Every way this processor can run, the byte-a-step reference apart.
std::vector<CrcWay> fastWays() {
  std::vector<CrcWay> ways = {{"tapeCrc16", tapeCrc16}, {"tapeCrc16Sliced", tapeCrc16Sliced}};
#if defined(__x86_64__)
  if (hasFoldedTapeCrc16()) ways.push_back({"tapeCrc16Folded", tapeCrc16Folded});
#endif
  return ways;
}

TEST(TapeCrcTest, KnownAnswers) {
  const char* digits = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(digits);
  EXPECT_EQ(tapeCrc16Bytewise(bytes, std::strlen(digits)), 0x31C3);
  EXPECT_EQ(tapeCrc16Bytewise(nullptr, 0), 0);
  // Long enough for every way's own steps, tail and final reduction.
  const std::string text(
      "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.");
  const auto* textBytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint16_t textCrc = loaderCrc(textBytes, text.size());
  for (const CrcWay& way : fastWays()) {
    EXPECT_EQ(way.crc(bytes, std::strlen(digits)), 0x31C3) << way.name;
    EXPECT_EQ(way.crc(nullptr, 0), 0) << way.name;
    EXPECT_EQ(way.crc(textBytes, text.size()), textCrc) << way.name;
  }
}

TEST(TapeCrcTest, MatchesTheLoadersBitwiseStepForEveryByte) {
  for (unsigned value = 0; value < 256; ++value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value), 0x5A,
                                  static_cast<std::uint8_t>(~value)};
    EXPECT_EQ(tapeCrc16Bytewise(bytes, 3), loaderCrc(bytes, 3)) << value;
  }
}

// Every length up to a few 128-byte steps of eight lanes (each way the bytes
// split into steps, single lanes and a tail), block-sized and larger ones,
// from every offset of a sixteen-byte lane, so that no step depends on where
// the bytes start.
TEST(TapeCrcTest, FasterWaysAgreeWithTheTableOnRandomData) {
  std::mt19937 random(20240611);
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 600; ++length) lengths.push_back(length);
  for (const std::size_t length : {1023, 1024, 1025, 1039, 1151, 4096, 4111, 65537, 1048576 + 13})
    lengths.push_back(length);
  std::vector<std::uint8_t> buffer(1048576 + 13 + 16);
  const std::vector<CrcWay> ways = fastWays();
  for (const std::size_t length : lengths) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      if (length > 4111 && offset % 5 != 0) continue;  // A few offsets of the largest.
      for (std::size_t i = 0; i < length; ++i)
        buffer[offset + i] = static_cast<std::uint8_t>(random());
      const std::uint8_t* bytes = buffer.data() + offset;
      const std::uint16_t expected = tapeCrc16Bytewise(bytes, length);
      for (const CrcWay& way : ways) {
        ASSERT_EQ(way.crc(bytes, length), expected)
            << way.name << " length " << length << " offset " << offset;
      }
      if (length <= 80) {
        ASSERT_EQ(loaderCrc(bytes, length), expected) << "length " << length;
      }
    }
  }
}

// The CRC is linear in the bits of its input, and so is each way of working
// it out, so agreeing on every input with one bit set proves agreement on
// every input of that length: these lengths reach each step and every tail.
TEST(TapeCrcTest, FasterWaysAgreeOnEverySingleBitOfBlockSizedInputs) {
  const std::vector<CrcWay> ways = fastWays();
  for (const std::size_t length :
       {16, 17, 23, 31, 32, 127, 128, 129, 143, 255, 256, 257, 271, 276, 383, 384, 399}) {
    std::vector<std::uint8_t> bytes(length, 0);
    for (std::size_t bit = 0; bit < 8 * length; ++bit) {
      bytes[bit / 8] = static_cast<std::uint8_t>(0x80U >> (bit % 8));
      const std::uint16_t expected = tapeCrc16Bytewise(bytes.data(), length);
      for (const CrcWay& way : ways) {
        ASSERT_EQ(way.crc(bytes.data(), length), expected)
            << way.name << " length " << length << " bit " << bit;
      }
      bytes[bit / 8] = 0;
    }
  }
}

}  // namespace
}  // namespace kasslint
