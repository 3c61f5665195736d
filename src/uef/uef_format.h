// uef_format.h - the UEF container layout, shared by reader and writer.
//
// A UEF file is one byte stream (usually gzip-compressed):
//
//   offset  size  field
//   0       10    magic: "UEF File!" and a zero byte
//   10      1     minor version
//   11      1     major version
//   12      ...   chunks, back to back, up to the end of the stream
//
// and each chunk is
//
//   0       2     chunk ID, little-endian; the high byte is the chunk class
//   2       4     body length in bytes, little-endian
//   6       n     body
//
// There is no chunk count, no trailer and no alignment.

#ifndef UEF_UEF_FORMAT_H_
#define UEF_UEF_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kasslint {

/// The ten magic bytes at the start of every UEF file.
constexpr std::array<std::uint8_t, 10> kUefMagic = {
    'U',  'E', 'F', ' ', 'F', 'i', 'l', 'e', '!',  // "UEF File!"
    0x00,                                          // terminating zero byte
};
static_assert(kUefMagic.size() == 10);

constexpr std::size_t kMinorVersionOffset = kUefMagic.size();
constexpr std::size_t kMajorVersionOffset = kMinorVersionOffset + 1;
/// Magic (10) + minor version (1) + major version (1).
constexpr std::size_t kUefHeaderSize = kMajorVersionOffset + 1;
static_assert(kUefHeaderSize == 12);

/// Chunk ID (2) + body length (4).
constexpr std::size_t kChunkHeaderSize = 2 + 4;

/// Largest body a chunk's length field can declare.
constexpr std::uint64_t kMaxChunkLength = 0xFFFFFFFFu;

/// Highest version read without --accept-newer: 0.8.
constexpr std::uint8_t kInputMaxMinor = 8;
constexpr std::uint8_t kInputMaxMajor = 0;
/// Highest version read with --accept-newer: 0.10. Such a tape keeps its own
/// version, since it may hold chunks that 0.5 does not define.
constexpr std::uint8_t kNewerInputMaxMinor = 10;
/// First version whose tapes keep their own version when cleaned.
constexpr std::uint8_t kFirstNewerMinor = 9;

/// Whether version `minor`.`major` is 0.9 or later: a version whose tapes
/// may hold chunks that 0.5 does not define, such as the reading settings.
constexpr bool isNewerVersion(std::uint8_t minor, std::uint8_t major) {
  return major > 0 || minor >= kFirstNewerMinor;
}

/// Highest minor version of major version 0 that a run reads.
constexpr std::uint8_t maxMinorRead(bool acceptNewer) {
  return acceptNewer ? kNewerInputMaxMinor : kInputMaxMinor;
}

/// What a run makes of a tape of version `minor`.`major`.
enum class VersionVerdict {
  Read,              ///< the run reads it
  NeedsAcceptNewer,  ///< 0.9 or 0.10, read only with --accept-newer
  TooNew,            ///< newer than this tool reads at all
};

constexpr VersionVerdict judgeVersion(std::uint8_t minor, std::uint8_t major, bool acceptNewer) {
  if (major > kInputMaxMajor || minor > kNewerInputMaxMinor) return VersionVerdict::TooNew;
  if (minor <= maxMinorRead(acceptNewer)) return VersionVerdict::Read;
  return VersionVerdict::NeedsAcceptNewer;
}

/// Version of every file this tool writes from a tape of 0.8 or below: 0.5.
constexpr std::uint8_t kOutputMinor = 5;
constexpr std::uint8_t kOutputMajor = 0;

/// Origin chunk: the writer's name and version as zero-terminated text.
constexpr std::uint16_t kOriginChunkId = 0x0000;
/// How the text of every origin chunk this tool writes begins; such a chunk
/// on a tape is an earlier run's.
constexpr std::string_view kOwnOriginPrefix = "Kasslint ";
/// The body of this tool's origin chunk, with its terminating zero byte:
/// "Kasslint 0.2" for version 0.2.
constexpr char kOwnOriginText[] = "Kasslint " KASSLINT_VERSION;
/// Tape-data chunk: a run of tape bytes (a ROM-format block is one whole body).
constexpr std::uint16_t kTapeDataChunkId = 0x0100;
/// Tape data of the byte format that a 0x0104 chunk set before it.
constexpr std::uint16_t kDataWithinChunkId = 0x0101;
/// Tape bits: a byte of padding bits, then the bits.
constexpr std::uint16_t kBitsChunkId = 0x0102;
/// Tape data of a defined format: data bits, parity and stop bits, then the
/// bytes.
constexpr std::uint16_t kDefinedFormatChunkId = 0x0104;
/// Carrier-tone chunk: a two-byte little-endian count of cycles.
constexpr std::uint16_t kCarrierToneChunkId = 0x0110;
/// Two carrier tones with one byte between them.
constexpr std::uint16_t kToneWithByteChunkId = 0x0111;
/// Security cycles: a 24-bit count of cycles, then their bits.
constexpr std::uint16_t kSecurityCyclesChunkId = 0x0114;
/// A position marker: text that marks a place on the tape.
constexpr std::uint16_t kPositionMarkerChunkId = 0x0120;

/// Gap chunks: a 16-bit length in 1/(2 x base frequency) seconds, and a
/// float of seconds.
constexpr std::uint16_t kIntegerGapChunkId = 0x0112;
constexpr std::uint16_t kFloatGapChunkId = 0x0116;
/// Tape chunks that change how the tape bytes after them are read, from
/// UEF 0.9 on: base frequency, phase change, data encoding (such as a switch
/// to 300 baud).
constexpr std::uint16_t kBaseFrequencyChunkId = 0x0113;
constexpr std::uint16_t kPhaseChangeChunkId = 0x0115;
constexpr std::uint16_t kDataEncodingChunkId = 0x0117;

/// Class byte of every chunk that describes the tape itself.
constexpr std::uint8_t kTapeChunkClass = 0x01;

constexpr std::uint8_t chunkClass(std::uint16_t id) { return static_cast<std::uint8_t>(id >> 8); }

constexpr bool isTapeChunk(std::uint16_t id) { return chunkClass(id) == kTapeChunkClass; }

}  // namespace kasslint

#endif  // UEF_UEF_FORMAT_H_
