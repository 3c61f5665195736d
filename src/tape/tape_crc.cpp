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
//
// The folded form treats the bytes as one polynomial over GF(2), the first
// byte's top bit the highest power, and the CRC as that polynomial times x^16
// modulo P = x^16 + 0x1021 (the initial value 0 and no final exclusive-or
// make it exactly that). It keeps a 128-bit remainder R congruent modulo P to
// the bytes so far. Moving R past d more bits means R * x^d; with R = H x^64
// + L that is congruent to H (x^(d+64) mod P) + L (x^d mod P), two carry-less
// 64-by-16-bit products that fit back in 128 bits, so sixteen more bytes fold
// in with two multiplies and an exclusive-or. To keep the multiplier busy,
// eight lanes, each taking every eighth sixteen bytes, fold 128 bytes a step
// (d = 1024) and then fold into one. A tail shorter than sixteen bytes moves
// R up by its length, the bytes pushed out at the top folding back in by
// d = 128. Last, R x^16 comes down below x^80 with one more fold and to
// sixteen bits by a Barrett reduction: with mu = floor(x^80 / P), the
// quotient Q of T = T1 x^16 + T0 by P is floor(T1 mu / x^64) exactly, and the
// remainder T0 exclusive-or the low sixteen bits of Q P. Every constant is
// worked out below from P.

#include "tape/tape_crc.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kasslint {

namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

/// Bytes taken in one step by the sliced form.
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

#if defined(__x86_64__)

/// Bytes in one lane of the folded form.
constexpr std::size_t kLaneBytes = 16;

/// Lanes folded side by side while at least that many lanes of bytes are left.
constexpr std::size_t kLanes = 8;

/// x^power modulo P.
constexpr std::uint16_t xPowerModP(unsigned power) {
  std::uint16_t remainder = 1;
  for (unsigned i = 0; i < power; ++i) {
    const bool carry = (remainder & 0x8000) != 0;
    remainder = static_cast<std::uint16_t>(remainder << 1);
    if (carry) remainder ^= kPolynomial;
  }
  return remainder;
}

/// floor(x^80 / P) less its top term x^64, by long division.
constexpr std::uint64_t barrettQuotientLow() {
  std::uint64_t quotient = 0;
  std::uint32_t window = 0;
  for (int power = 80; power >= 0; --power) {
    window = (window << 1) | (power == 80 ? 1U : 0U);
    if ((window & 0x10000U) != 0) {
      window ^= 0x10000U | kPolynomial;
      if (power < 64) quotient |= std::uint64_t{1} << power;
    }
  }
  return quotient;
}

/// What moves a lane on by `bits`: x^bits mod P for its low half and
/// x^(bits+64) mod P for its high half.
struct FoldConstants {
  std::uint64_t low;
  std::uint64_t high;
};

constexpr FoldConstants foldConstants(unsigned bits) {
  return {xPowerModP(bits), xPowerModP(bits + 64)};
}

constexpr unsigned kLaneBits = kLaneBytes * 8;
constexpr FoldConstants kFoldOneLane = foldConstants(kLaneBits);
constexpr FoldConstants kFoldAllLanes = foldConstants(kLanes * kLaneBits);

/// Entry i moves lane i of the side-by-side lanes past the lanes after it.
constexpr std::array<FoldConstants, kLanes - 1> makeLaneMerges() {
  std::array<FoldConstants, kLanes - 1> merges{};
  for (std::size_t lane = 0; lane + 1 < kLanes; ++lane)
    merges[lane] = foldConstants(static_cast<unsigned>((kLanes - 1 - lane) * kLaneBits));
  return merges;
}

constexpr std::array<FoldConstants, kLanes - 1> kLaneMerges = makeLaneMerges();

/// x^80 mod P: brings the top half of the last lane, times x^16, below x^80.
constexpr std::uint16_t kLastFold = xPowerModP(80);
constexpr std::uint64_t kBarrettQuotientLow = barrettQuotientLow();

/// Byte-shuffle controls: 16 - t bytes in, the top t bytes of a lane moved to
/// the bottom; 32 - t bytes in, the lane moved up t bytes. 0x80 gives a zero.
constexpr std::array<std::uint8_t, 48> kShiftControls = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15};

[[gnu::target("pclmul,sse4.1")]] inline __m128i toVector(FoldConstants constants) {
  return _mm_set_epi64x(static_cast<long long>(constants.high),
                        static_cast<long long>(constants.low));
}

/// Sixteen bytes as a lane: the first byte's top bit the lane's top bit.
[[gnu::target("pclmul,sse4.1")]] inline __m128i loadLane(const std::uint8_t* bytes) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), reverse);
}

/// The lane times x^bits, congruent modulo P, for the constants of `bits`.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i lane, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x11),
                       _mm_clmulepi64_si128(lane, constants, 0x00));
}

#endif  // __x86_64__

}  // namespace

std::uint16_t tapeCrc16Sliced(const std::uint8_t* bytes, std::size_t count) {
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

#if defined(__x86_64__)

bool hasFoldedTapeCrc16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

[[gnu::target("pclmul,sse4.1")]] std::uint16_t tapeCrc16Folded(const std::uint8_t* bytes,
                                                               std::size_t count) {
  if (count < kLaneBytes) return bytewise(0, bytes, count);
  const __m128i foldOneLane = toVector(kFoldOneLane);
  __m128i folded;
  if (count >= kLanes * kLaneBytes) {
    // A plain array: std::array<__m128i> warns that the type's attributes are
    // ignored in a template argument.
    __m128i lanes[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      lanes[lane] = loadLane(bytes + lane * kLaneBytes);
    bytes += kLanes * kLaneBytes;
    count -= kLanes * kLaneBytes;
    const __m128i foldAllLanes = toVector(kFoldAllLanes);
    for (; count >= kLanes * kLaneBytes;
         bytes += kLanes * kLaneBytes, count -= kLanes * kLaneBytes) {
      for (std::size_t lane = 0; lane < kLanes; ++lane)
        lanes[lane] =
            _mm_xor_si128(fold(lanes[lane], foldAllLanes), loadLane(bytes + lane * kLaneBytes));
    }
    folded = lanes[kLanes - 1];
    for (std::size_t lane = 0; lane + 1 < kLanes; ++lane)
      folded = _mm_xor_si128(folded, fold(lanes[lane], toVector(kLaneMerges[lane])));
  } else {
    folded = loadLane(bytes);
    bytes += kLaneBytes;
    count -= kLaneBytes;
  }
  for (; count >= kLaneBytes; bytes += kLaneBytes, count -= kLaneBytes)
    folded = _mm_xor_si128(fold(folded, foldOneLane), loadLane(bytes));
  if (count > 0) {
    // R x^(8 count) plus the tail: R moved up `count` bytes, the tail in the
    // bytes that leaves empty (from a load of the last sixteen bytes, which
    // end with it), and the bytes pushed out at the top folded back in.
    const __m128i last = loadLane(bytes + count - kLaneBytes);
    const __m128i topDown =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kShiftControls[kLaneBytes - count]));
    const __m128i up =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kShiftControls[2 * kLaneBytes - count]));
    const __m128i pushedOut = _mm_shuffle_epi8(folded, topDown);
    const __m128i kept = _mm_blendv_epi8(last, _mm_shuffle_epi8(folded, up), topDown);
    folded = _mm_xor_si128(fold(pushedOut, foldOneLane), kept);
  }
  // R x^16 = H x^80 + L x^16, congruent to H (x^80 mod P) + L x^16: below
  // x^80. Shifting all of R lets H x^80 into the bits above x^80 as well;
  // nothing below reads them.
  const __m128i lastFold = _mm_set_epi64x(0, kLastFold);
  const __m128i below80 =
      _mm_xor_si128(_mm_clmulepi64_si128(folded, lastFold, 0x01), _mm_slli_si128(folded, 2));
  // Barrett: the quotient by P from the bits above x^16, then the remainder.
  const __m128i barrett = _mm_set_epi64x(kPolynomial, static_cast<long long>(kBarrettQuotientLow));
  const __m128i high = _mm_srli_si128(below80, 2);
  const __m128i quotient =
      _mm_xor_si128(_mm_srli_si128(_mm_clmulepi64_si128(high, barrett, 0x00), 8), high);
  const __m128i remainder = _mm_xor_si128(below80, _mm_clmulepi64_si128(quotient, barrett, 0x10));
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(remainder));
}

namespace {

/// Set while the program starts. A call from another file's start-up code
/// that comes first finds it still false and takes the sliced way, which
/// gives the same value.
const bool kFoldedWay = hasFoldedTapeCrc16();

}  // namespace

#else

bool hasFoldedTapeCrc16() { return false; }

#endif  // __x86_64__

std::uint16_t tapeCrc16(const std::uint8_t* bytes, std::size_t count) {
#if defined(__x86_64__)
  if (kFoldedWay && count >= kLaneBytes) return tapeCrc16Folded(bytes, count);
#endif
  return tapeCrc16Sliced(bytes, count);
}

}  // namespace kasslint
