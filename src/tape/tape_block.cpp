// tape_block.cpp - the ROM-format tape block and the check that classifies
// every tape chunk.

#include "tape/tape_block.h"

#include <algorithm>

#include "tape/tape_crc.h"
#include "uef/byte_order.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

BlockBuffer blockBuffer;

namespace {

/// Where the block's data CRC stands, if it has one, given that its header is
/// whole. Returns false when the body has none of the accepted lengths.
bool findDataCrc(const std::vector<std::uint8_t>& body, std::size_t base,
                 std::size_t dataLength, std::uint16_t lengthField,
                 bool& hasDataCrc) {
  const std::size_t dataStart = base + kDataOffset;
  const std::size_t wellFormed = dataStart + dataLength + kCrcSize;
  hasDataCrc = true;
  if (body.size() == wellFormed) return true;
  // An empty block is often recorded without the data CRC that would only
  // say 0x0000.
  if (lengthField == 0 && body.size() == dataStart) {
    hasDataCrc = false;
    return true;
  }
  // Some emulators save each block with two more bytes, both repeating the
  // low byte of the data CRC; anything else after the CRC is damage.
  if (body.size() == wellFormed + kEmulatorTrailerSize) {
    const std::uint8_t crcLow = body[wellFormed - 1];
    return body[wellFormed] == crcLow && body[wellFormed + 1] == crcLow;
  }
  return false;
}

}  // namespace

BlockVerdict checkTapeBlock(UefChunkFile& input, std::uint32_t expectedBlock) {
  // The body is loaded whatever the chunk is, so that it can be copied.
  blockBuffer.data.clear();
  input.readBody(blockBuffer.data);
  const std::vector<std::uint8_t>& body = blockBuffer.data;

  if (input.chunkId() != kTapeDataChunkId) return BlockVerdict::OtherChunk;
  if (body.size() < kMinBlockCandidate) return BlockVerdict::NotRomBlock;
  if (body[0] != kSyncByte) return BlockVerdict::NotRomBlock;

  const auto nameBegin = body.begin() + kNameOffset;
  const auto nameEnd =
      std::find(nameBegin, nameBegin + kMaxNameLength + 1, std::uint8_t{0});
  if (nameEnd == nameBegin + kMaxNameLength + 1) return BlockVerdict::NotRomBlock;
  const std::size_t base = headerBase(static_cast<std::size_t>(nameEnd - nameBegin));

  // From here on the chunk claims to be a block: every fault is a bad block.
  if (body.size() < base + kDataOffset) return BlockVerdict::BadBlock;
  if (readLe16(&body[base + kBlockNumberOffset]) != expectedBlock)
    return BlockVerdict::BadBlock;

  const std::uint8_t flag = body[base + kBlockFlagOffset];
  const std::uint16_t lengthField = readLe16(&body[base + kDataLengthOffset]);
  const std::size_t dataLength = (flag & kEmptyBlockFlag) != 0 ? 0 : lengthField;
  bool hasDataCrc = true;
  if (!findDataCrc(body, base, dataLength, lengthField, hasDataCrc))
    return BlockVerdict::BadBlock;
  blockBuffer.lastBlock = (flag & kLastBlockFlag) != 0;

  const std::size_t headerCrcAt = base + kHeaderCrcOffset;
  if (tapeCrc16(&body[kNameOffset], headerCrcAt - kNameOffset) !=
      readBe16(&body[headerCrcAt]))
    return BlockVerdict::BadBlock;
  if (hasDataCrc) {
    const std::size_t dataStart = base + kDataOffset;
    if (tapeCrc16(body.data() + dataStart, dataLength) !=
        readBe16(&body[dataStart + dataLength]))
      return BlockVerdict::BadBlock;
  }
  return BlockVerdict::GoodBlock;
}

bool copyCurrentChunk(const UefChunkFile& input, UefChunkFile& output) {
  return output.writeChunk(input.chunkId(), blockBuffer.size(),
                           blockBuffer.data.data());
}

const char* blockName() {
  return reinterpret_cast<const char*>(blockBuffer.data.data() + kNameOffset);
}

}  // namespace kasslint
