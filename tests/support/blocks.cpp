// blocks.cpp - the one block builder of the tests, and the damage done to
// blocks and stored tapes on purpose.

#include "support/blocks.h"

#include <algorithm>
#include <iterator>

#include "base/byte_order.h"
#include "tape/tape_block.h"

namespace kasslint::test {

// Builds well-formed tape blocks with tapemaker and returns damaged or reshaped copies of them.
// fieldOffset finds a header field behind a name of varying length, flipped changes one byte, and
// the CRC damage is made with flipped. The Chunk forms work on the body and leave the chunk id
// alone.
Chunk block(const std::string& name, std::uint16_t number, bool last, std::size_t dataSize) {
  return tapemaker::blockChunk({name, number,
                                Bytes(dataSize, static_cast<std::uint8_t>(number + 1)),
                                static_cast<std::uint8_t>(last ? kLastBlockFlag : 0)});
}

std::size_t fieldOffset(const Bytes& block, std::size_t field) {
  // The name ends at its zero byte and the header fields follow it, so their offsets shift with
  // the name's length.
  const auto nameEnd = std::find(block.begin() + kNameOffset, block.end(), std::uint8_t{0});
  const auto nameLength = static_cast<std::size_t>(nameEnd - block.begin()) - kNameOffset;
  return headerBase(nameLength) + field;
}

Bytes flipped(Bytes bytes, std::size_t offset, std::uint8_t mask) {
  bytes.at(offset) ^= mask;
  return bytes;
}

Chunk flipped(Chunk chunk, std::size_t offset, std::uint8_t mask) {
  chunk.body = flipped(std::move(chunk.body), offset, mask);
  return chunk;
}

Bytes flippedMiddle(Bytes bytes, std::uint8_t mask) {
  // Taken before the move: as an argument beside std::move(bytes), size() could be read from an
  // already emptied vector.
  const std::size_t middle = bytes.size() / 2;
  return flipped(std::move(bytes), middle, mask);
}

Chunk flippedMiddle(Chunk chunk, std::uint8_t mask) {
  chunk.body = flippedMiddle(std::move(chunk.body), mask);
  return chunk;
}

Chunk withBadDataCrc(Chunk chunk) {
  // Steps back over the data CRC to the byte before it, so the block must hold data and its CRC.
  const std::size_t lastDataByte = chunk.body.size() - kCrcSize - 1;
  return flipped(std::move(chunk), lastDataByte, 0x10);
}

Chunk withBadHeaderCrc(Chunk chunk) {
  const std::size_t loadAddress = fieldOffset(chunk.body, kLoadAddressOffset);
  return flipped(std::move(chunk), loadAddress, 0x01);
}

Bytes prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

Bytes withoutTail(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

Bytes withEmulatorTrailer(Bytes block) {
  // The CRC is stored high byte first, so the last byte is its low one.
  const std::uint8_t crcLow = block.back();
  block.insert(block.end(), kEmulatorTrailerSize, crcLow);
  return block;
}

Chunk withEmulatorTrailer(Chunk chunk) {
  chunk.body = withEmulatorTrailer(std::move(chunk.body));
  return chunk;
}

Bytes emptyBlockWithoutDataCrc(const std::string& name, std::uint16_t number, std::uint8_t flag) {
  return withoutTail(tapemaker::makeBlock({name, number, {}, flag}), kCrcSize);
}

Bytes chunkHeader(std::uint16_t id, std::uint32_t declared) {
  Bytes header(kChunkHeaderSize);
  // Both fields are low byte first: id 0x0100 with 5 declared gives 00 01 05 00 00 00.
  writeLe16(header.data(), id);
  writeLe32(header.data() + 2, declared);
  return header;
}

Bytes resealed(Bytes block) {
  tapemaker::resealBlock(block);
  return block;
}

}  // namespace kasslint::test
