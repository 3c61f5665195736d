// tape_time.cpp - how long each tape chunk plays.

#include "catalogue/tape_time.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "base/byte_order.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Start bit (1) + 8 data bits + stop bit (1).
constexpr double kBitsPerPlainByte = 10;
/// Data bits, parity and stop bits: the 0x0104 chunk's framing.
constexpr std::size_t kFormatBytes = 3;

/// An IEEE 754 single, stored low byte first.
double readLeFloat(const std::uint8_t* p) {
  return static_cast<double>(std::bit_cast<float>(readLe32(p)));
}

/// A length in seconds that is a number to add: never negative, never NaN.
double sane(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }

}  // namespace

double chunkSeconds(std::uint16_t id, std::span<const std::uint8_t> body, double baseFrequency,
                    std::uint32_t baud, std::uint64_t length) {
  const double size = static_cast<double>(length != 0 ? length : body.size());
  const double highTone = 2 * baseFrequency;
  switch (id) {
    case kTapeDataChunkId:
      return size * kBitsPerPlainByte / baud;
    case kBitsChunkId: {
      if (body.empty()) return 0;
      const double bits = (size - 1) * 8 - body[0];
      return sane(bits / baud);
    }
    case kDefinedFormatChunkId: {
      if (body.size() < kFormatBytes) return 0;
      const double parity = body[1] == 'N' ? 0 : 1;
      const double stop = std::abs(static_cast<std::int8_t>(body[2]));
      const double perByte = 1 + body[0] + parity + stop;
      return (size - kFormatBytes) * perByte / baud;
    }
    case kCarrierToneChunkId:
    case kIntegerGapChunkId:
      return body.size() < 2 ? 0 : readLe16(body.data()) / highTone;
    case kToneWithByteChunkId:
      if (body.size() < 4) return 0;
      return (readLe16(body.data()) + readLe16(body.data() + 2)) / highTone +
             kBitsPerPlainByte / baud;
    case kSecurityCyclesChunkId: {
      if (body.size() < 3) return 0;
      const std::uint32_t cycles =
          body[0] | (std::uint32_t{body[1]} << 8) | (std::uint32_t{body[2]} << 16);
      return cycles / baseFrequency;
    }
    case kFloatGapChunkId:
      return body.size() < 4 ? 0 : sane(readLeFloat(body.data()));
    default:
      return 0;
  }
}

void TapeClock::play(std::uint16_t id, std::span<const std::uint8_t> body, std::uint64_t length) {
  elapsed += sane(chunkSeconds(id, body, baseFrequency, currentBaud, length));
  if (id == kBaseFrequencyChunkId && body.size() >= 4) {
    const double frequency = readLeFloat(body.data());
    // A frequency no tape can have would make every time after it senseless.
    if (std::isfinite(frequency) && frequency >= 1) baseFrequency = frequency;
  }
  if (id == kDataEncodingChunkId && body.size() >= 2 && readLe16(body.data()) != 0)
    currentBaud = readLe16(body.data());
}

std::string tapeTimeText(double seconds) {
  // Sums of chunk times land a hair below a half where the exact time is
  // one: round those up, as the exact sum would be.
  constexpr double kHair = 1e-6;
  const auto tenths = static_cast<unsigned long long>(std::llround(sane(seconds) * 10 + kHair));
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu.%llu", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

}  // namespace kasslint
