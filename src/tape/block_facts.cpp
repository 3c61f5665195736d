// block_facts.cpp - what a ROM-format block says of itself beyond its key.

#include "tape/block_facts.h"

#include "base/byte_order.h"
#include "base/fnv_hash.h"
#include "tape/tape_crc.h"

namespace kasslint {

// Checks the block once, then reads on through header and data, returning at the first stage that
// fails, so facts not reached keep their defaults.
BlockFacts readBlockFacts(std::uint16_t chunkId, std::span<const std::uint8_t> body) {
  BlockFacts facts;
  const BlockCheck check = checkTapeBlock(chunkId, body, kNoBlockNumber);
  facts.hasKey = check.hasKey;
  facts.key = check.key;
  facts.intact = check.intact;
  if (!check.hasKey) return facts;
  const std::size_t base = headerBase(check.key.nameLength);
  const std::size_t headerCrcAt = base + kHeaderCrcOffset;
  // A key needs only h + 10 bytes, so the header CRC may still be cut off.
  if (body.size() < base + kDataOffset) return facts;
  // Computed again, since `intact` is also false when only the data is damaged.
  if (tapeCrc16(&body[kNameOffset], headerCrcAt - kNameOffset) != readBe16(&body[headerCrcAt]))
    return facts;
  facts.headerRight = true;
  facts.loadAddress = readLe32(&body[base + kLoadAddressOffset]);
  facts.execAddress = readLe32(&body[base + kExecAddressOffset]);
  facts.flag = body[base + kBlockFlagOffset];
  facts.dataLength =
      (facts.flag & kEmptyBlockFlag) != 0 ? 0 : readLe16(&body[base + kDataLengthOffset]);
  facts.dataOffset = static_cast<std::uint16_t>(base + kDataOffset);
  facts.lengthRight = check.lengthRight;
  if (!facts.lengthRight) return facts;
  Fnv1a64 hash;
  // The right length keeps this range inside the body: a 4-byte name and 256 data bytes give 25 +
  // 256 = 281. Data failing its CRC is hashed too.
  hash.addAll(body.first(facts.dataOffset + std::size_t{facts.dataLength}));
  facts.contentHash = hash.value();
  return facts;
}

}  // namespace kasslint
