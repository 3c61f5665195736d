// blocks.h - the one block builder of the tests, and the damage done to
// blocks and stored tapes on purpose.
//
// Every helper takes its bytes by value and returns them changed, so that a
// table row reads as "this block, with this one thing wrong". A row that
// changes a field of a block and wants only that field to differ reseals the
// block afterwards, so that its CRCs fit again.

#ifndef SUPPORT_BLOCKS_H_
#define SUPPORT_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tape_maker.h"
#include "uef/uef_format.h"

namespace kasslint::test {

using tapemaker::Bytes;
using tapemaker::Chunk;

/// Data bytes in a block made by block() unless told otherwise.
constexpr std::size_t kSmallBlockData = 20;

/// Block `number` of the file `name` as a tape-data chunk, well-formed:
/// `dataSize` data bytes, all equal to the low byte of `number + 1`, so that
/// two blocks of one file differ; flag bit 7 set when `last`.
Chunk block(const std::string& name, std::uint16_t number, bool last = false,
            std::size_t dataSize = kSmallBlockData);

/// Offset in `block` of a header field given as an offset from h (such as
/// kLoadAddressOffset or kDataOffset), for the name the block holds.
std::size_t fieldOffset(const Bytes& block, std::size_t field);

/// The byte at `offset` exclusive-ored with `mask`.
Bytes flipped(Bytes bytes, std::size_t offset, std::uint8_t mask = 0x01);
Chunk flipped(Chunk chunk, std::size_t offset, std::uint8_t mask = 0x01);
/// The byte halfway along flipped: inside a block's data, or inside the
/// compressed data of a gzip stream.
Bytes flippedMiddle(Bytes bytes, std::uint8_t mask);
Chunk flippedMiddle(Chunk chunk, std::uint8_t mask);

/// The last data byte of a block flipped (bit 4): its data CRC is wrong.
Chunk withBadDataCrc(Chunk chunk);
/// The load address flipped (bit 0), which only the header CRC covers.
Chunk withBadHeaderCrc(Chunk chunk);

/// The first `length` bytes.
Bytes prefix(const Bytes& bytes, std::size_t length);
/// All but the last `count` bytes.
Bytes withoutTail(Bytes bytes, std::size_t count);

/// A block followed by two more bytes, each the low byte of its data CRC, as
/// one widely used emulator saves every block.
Bytes withEmulatorTrailer(Bytes block);
Chunk withEmulatorTrailer(Chunk chunk);

/// An empty block (length field 0) of the file `name` without its data CRC,
/// as tapes in the wild end a file whose length is a whole number of blocks.
Bytes emptyBlockWithoutDataCrc(const std::string& name, std::uint16_t number, std::uint8_t flag);

/// The largest body a chunk header can declare: 4 GiB less one byte.
constexpr auto kLargestDeclaredLength = static_cast<std::uint32_t>(kMaxChunkLength);

/// The six header bytes of a chunk that declares `declared` body bytes,
/// for a tape whose body is cut short or never there.
Bytes chunkHeader(std::uint16_t id, std::uint32_t declared);

/// Both CRCs recomputed (tapemaker::resealBlock), after a field was changed
/// on purpose.
Bytes resealed(Bytes block);

}  // namespace kasslint::test

#endif  // SUPPORT_BLOCKS_H_
