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
// Names are never compared: the blocks of a file are tied together only by
// their block numbers.

#ifndef TAPE_TAPE_BLOCK_H_
#define TAPE_TAPE_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kasslint {

class UefChunkFile;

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
constexpr std::size_t headerBase(std::size_t nameLength) {
  return kNameOffset + nameLength + 1;
}

/// Length of a well-formed block: h + L + 21.
constexpr std::size_t blockLength(std::size_t nameLength, std::size_t dataLength) {
  return headerBase(nameLength) + kDataOffset + dataLength + kCrcSize;
}

/// A tape-data chunk shorter than this is never taken for a block.
constexpr std::size_t kMinBlockCandidate = 18;

/// Extra bytes some emulators save after every block.
constexpr std::size_t kEmulatorTrailerSize = 2;

constexpr std::uint8_t kLastBlockFlag = 0x80;
constexpr std::uint8_t kEmptyBlockFlag = 0x40;

/// Block numbers are 16-bit; a file wanting this block or a later one can
/// match no block at all.
constexpr std::uint32_t kNoBlockNumber = 0x10000;

enum class BlockVerdict {
  NotRomBlock,  ///< a tape-data chunk that holds no ROM-format block at all
  BadBlock,     ///< looks like a block but is cut short, out of sequence, of
                ///< the wrong length, or fails a CRC
  GoodBlock,    ///< a complete block, the number expected, both CRCs right
  OtherChunk,   ///< a chunk whose ID is not 0x0100 (tones, gaps, ...)
};

/// The body of the chunk most recently examined by checkTapeBlock.
struct BlockBuffer {
  /// The body bytes actually present in the file: never more than the chunk
  /// declared, fewer where the data ended inside the body.
  std::vector<std::uint8_t> data;
  /// Bit 7 of the flag of the most recent block whose length was right. Read
  /// it only after a GoodBlock verdict, when it belongs to that block.
  bool lastBlock = false;

  std::uint32_t size() const { return static_cast<std::uint32_t>(data.size()); }
};

/// The one buffer the reformatting pass shares with the check.
extern BlockBuffer blockBuffer;

/// Reads the body of the chunk under `input`'s cursor into blockBuffer and
/// judges it, wanting block number `expectedBlock` next.
BlockVerdict checkTapeBlock(UefChunkFile& input, std::uint32_t expectedBlock);

/// Writes the chunk last checked to `output` as it stands: the ID of the chunk
/// under `input`'s cursor and the body in blockBuffer. Returns writeChunk's
/// result.
bool copyCurrentChunk(const UefChunkFile& input, UefChunkFile& output);

/// The zero-terminated file name of the block in blockBuffer. Valid only after
/// a GoodBlock verdict.
const char* blockName();

}  // namespace kasslint

#endif  // TAPE_TAPE_BLOCK_H_
