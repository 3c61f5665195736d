// tape_block.h - the ROM-format tape block and the check that classifies
// every tape chunk.
//
// A ROM-format block is the standard cassette block that the machine's own
// tape loader reads. Where a tape holds one, it is the whole body of one
// tape-data chunk (ID 0x0100):
//
//   offset      size  field
//   0           1     sync byte 0x2A ('*')
//   1           N     file name, 0 to 10 bytes other than zero
//   1 + N       1     zero byte ending the name
//   h + 0       4     load address            (h = N + 2, the first byte
//   h + 4       4     execution address        after the name's zero byte)
//   h + 8       2     block number, little-endian
//   h + 10      2     data length, little-endian
//   h + 12      1     flag: bit 7 last block, bit 6 block holds no data
//   h + 13      4     four further header bytes
//   h + 17      2     header CRC over offsets 1 .. h + 16, high byte first
//   h + 19      L     data (L = data length, or 0 when flag bit 6 is set)
//   h + 19 + L  2     data CRC over the L data bytes, high byte first
//
// so a well-formed block is h + L + 21 bytes long. Tapes saved in the wild
// hold two further forms that load on the machine and are accepted here:
// an empty block (length field 0) without its data CRC, h + 19 bytes; and a
// block followed by two more bytes, each equal to the low byte of its data
// CRC, as one widely used emulator saves every block.
//
// The check itself reads nothing: it judges a chunk's ID and body bytes as
// they were read, and no buffer is shared. The CRCs are the costly part: a
// reader that already knows whether a chunk is intact (the first look over
// the tape checked it) reads its header alone with readBlockHeader().

#ifndef TAPE_TAPE_BLOCK_H_
#define TAPE_TAPE_BLOCK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kasslint {

constexpr std::uint8_t kSyncByte = 0x2A;
constexpr std::size_t kNameOffset = 1;
constexpr std::size_t kMaxNameLength = 10;

// Header fields, as offsets from h, the first byte after the name's zero byte.
constexpr std::size_t kLoadAddressOffset = 0;
constexpr std::size_t kExecAddressOffset = kLoadAddressOffset + 4;
constexpr std::size_t kBlockNumberOffset = kExecAddressOffset + 4;
constexpr std::size_t kDataLengthOffset = kBlockNumberOffset + 2;
constexpr std::size_t kBlockFlagOffset = kDataLengthOffset + 2;
constexpr std::size_t kSpareBytesOffset = kBlockFlagOffset + 1;
constexpr std::size_t kHeaderCrcOffset = kSpareBytesOffset + 4;
constexpr std::size_t kCrcSize = 2;
constexpr std::size_t kDataOffset = kHeaderCrcOffset + kCrcSize;
static_assert(kDataOffset == 19);

/// Offset of h for a name of `nameLength` bytes: sync byte, name, zero byte.
constexpr std::size_t headerBase(std::size_t nameLength) { return kNameOffset + nameLength + 1; }

/// Length of a well-formed block: h + L + 21.
constexpr std::size_t blockLength(std::size_t nameLength, std::size_t dataLength) {
  return headerBase(nameLength) + kDataOffset + dataLength + kCrcSize;
}

/// A tape-data chunk shorter than this is never taken for a block.
constexpr std::size_t kMinBlockCandidate = 18;

/// Extra bytes some emulators save after every block.
constexpr std::size_t kEmulatorTrailerSize = 2;

/// The longest body a block can have: the longest name, 65535 data bytes
/// and the emulators' two extra bytes. A longer chunk holds no block.
constexpr std::size_t kLargestBlock = blockLength(kMaxNameLength, 0xFFFF) + kEmulatorTrailerSize;

constexpr std::uint8_t kLastBlockFlag = 0x80;
constexpr std::uint8_t kEmptyBlockFlag = 0x40;

/// Block numbers are 16-bit; a file wanting this block or a later one can
/// match no block at all.
constexpr std::uint32_t kNoBlockNumber = 0x10000;
/// The highest number a block carries: such a block has no next block.
constexpr std::uint16_t kHighestBlockNumber = kNoBlockNumber - 1;

enum class BlockVerdict {
  NotRomBlock,  ///< a tape-data chunk that holds no ROM-format block at all
  BadBlock,     ///< looks like a block but is cut short, out of sequence, of
                ///< the wrong length, or fails a CRC
  GoodBlock,    ///< a complete block, the number expected, both CRCs right
  OtherChunk,   ///< a chunk whose ID is not 0x0100 (tones, gaps, ...)
};

/// Which block of which file a chunk carries: the name as its bytes stand
/// (names never hold a zero byte, so zero padding cannot make two different
/// names equal) and the block number. Names are compared byte for byte.
struct BlockKey {
  std::array<std::uint8_t, kMaxNameLength> name{};
  std::uint8_t nameLength = 0;
  std::uint16_t number = 0;

  bool operator==(const BlockKey&) const = default;
  bool sameFile(const BlockKey& other) const {
    return nameLength == other.nameLength && name == other.name;
  }
};

struct BlockKeyHash {
  std::size_t operator()(const BlockKey& key) const;
};

/// What the check makes of one chunk.
struct BlockCheck {
  BlockVerdict verdict = BlockVerdict::OtherChunk;
  /// The chunk is a whole, undamaged block, whatever its number: every check
  /// passes but, perhaps, the one of the number.
  bool intact = false;
  /// The chunk looks like a block and is long enough to carry a block number,
  /// so `key` says which block it claims to be (damaged or not).
  bool hasKey = false;
  BlockKey key;
  /// Flag bit 7, set when the block's length was found right.
  bool lastBlock = false;
  /// The body has one of the lengths its header allows.
  bool lengthRight = false;
};

/// Judges a chunk with ID `chunkId` and body `body` (the bytes actually
/// present), wanting block number `expectedBlock` next. GoodBlock means
/// intact and numbered `expectedBlock`; names are not compared here.
BlockCheck checkTapeBlock(std::uint16_t chunkId, std::span<const std::uint8_t> body,
                          std::uint32_t expectedBlock);

/// What checkTapeBlock() finds before it computes a CRC: OtherChunk,
/// NotRomBlock, or BadBlock for every chunk that looks like a block, with
/// `hasKey` and `key` as there (and `lastBlock` where the length is right).
/// `intact` is never set: only the CRCs can tell.
BlockCheck readBlockHeader(std::uint16_t chunkId, std::span<const std::uint8_t> body);

}  // namespace kasslint

#endif  // TAPE_TAPE_BLOCK_H_
