// tape_block.cpp - the ROM-format tape block and the check that classifies
// every tape chunk.

#include "tape/tape_block.h"

#include <algorithm>

#include "base/byte_order.h"
#include "base/fnv_hash.h"
#include "tape/tape_crc.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Where the block's data CRC stands, if it has one, given that its header is
/// whole. Returns false when the body has none of the accepted lengths.
bool findDataCrc(std::span<const std::uint8_t> body, std::size_t base, std::size_t dataLength,
                 std::uint16_t lengthField, bool& hasDataCrc) {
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

/// Where the CRCs of a block stand, once its header and length were found right.
struct CrcPlaces {
  bool wellFormed = false;
  std::size_t base = 0;
  std::size_t dataLength = 0;
  bool hasDataCrc = true;
};

/// The checks of checkTapeBlock() before the CRCs, into `check`.
CrcPlaces readHeaderInto(std::uint16_t chunkId, std::span<const std::uint8_t> body,
                         BlockCheck& check) {
  CrcPlaces places;
  if (chunkId != kTapeDataChunkId) return places;
  check.verdict = BlockVerdict::NotRomBlock;
  if (body.size() < kMinBlockCandidate) return places;
  if (body[0] != kSyncByte) return places;

  const auto nameBegin = body.begin() + kNameOffset;
  const auto nameEnd = std::find(nameBegin, nameBegin + kMaxNameLength + 1, std::uint8_t{0});
  if (nameEnd == nameBegin + kMaxNameLength + 1) return places;
  const std::size_t nameLength = static_cast<std::size_t>(nameEnd - nameBegin);
  places.base = headerBase(nameLength);

  // From here on the chunk claims to be a block: every fault is a bad block.
  check.verdict = BlockVerdict::BadBlock;
  if (body.size() >= places.base + kBlockNumberOffset + 2) {
    check.hasKey = true;
    std::copy(nameBegin, nameEnd, check.key.name.begin());
    check.key.nameLength = static_cast<std::uint8_t>(nameLength);
    check.key.number = readLe16(&body[places.base + kBlockNumberOffset]);
  }
  if (body.size() < places.base + kDataOffset) return places;

  const std::uint8_t flag = body[places.base + kBlockFlagOffset];
  const std::uint16_t lengthField = readLe16(&body[places.base + kDataLengthOffset]);
  places.dataLength = (flag & kEmptyBlockFlag) != 0 ? 0 : lengthField;
  if (!findDataCrc(body, places.base, places.dataLength, lengthField, places.hasDataCrc))
    return places;
  check.lastBlock = (flag & kLastBlockFlag) != 0;
  check.lengthRight = true;
  places.wellFormed = true;
  return places;
}

}  // namespace

BlockCheck readBlockHeader(std::uint16_t chunkId, std::span<const std::uint8_t> body) {
  BlockCheck check;
  readHeaderInto(chunkId, body, check);
  return check;
}

BlockCheck checkTapeBlock(std::uint16_t chunkId, std::span<const std::uint8_t> body,
                          std::uint32_t expectedBlock) {
  BlockCheck check;
  const CrcPlaces places = readHeaderInto(chunkId, body, check);
  if (!places.wellFormed) return check;

  const std::size_t headerCrcAt = places.base + kHeaderCrcOffset;
  if (tapeCrc16(&body[kNameOffset], headerCrcAt - kNameOffset) != readBe16(&body[headerCrcAt]))
    return check;
  if (places.hasDataCrc) {
    const std::size_t dataStart = places.base + kDataOffset;
    const std::size_t dataCrcAt = dataStart + places.dataLength;
    if (tapeCrc16(body.data() + dataStart, places.dataLength) != readBe16(&body[dataCrcAt]))
      return check;
  }
  check.intact = true;
  if (check.key.number == expectedBlock) check.verdict = BlockVerdict::GoodBlock;
  return check;
}

std::size_t BlockKeyHash::operator()(const BlockKey& key) const {
  // Over the name, its length and the number.
  Fnv1a64 hash;
  hash.addAll(key.name);
  hash.add(key.nameLength);
  hash.add(static_cast<std::uint8_t>(key.number));
  hash.add(static_cast<std::uint8_t>(key.number >> 8));
  return static_cast<std::size_t>(hash.value());
}

}  // namespace kasslint
