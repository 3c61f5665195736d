// block_facts.h - what a ROM-format block says of itself beyond its key:
// the file's load and execution addresses, its flag and data length, which
// of its checks it passes, and a hash of what it records.
//
// Two recordings of one tape are matched block by block on these facts: a
// block whose header CRC is right tells reliably which file it belongs to
// (name and addresses), even where its data is damaged. The hash covers the
// block as recorded (sync byte, name, header and data), not its CRCs or an
// emulator's trailer, so one block saved in either form hashes the same.

#ifndef TAPE_BLOCK_FACTS_H_
#define TAPE_BLOCK_FACTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "tape/tape_block.h"

namespace kasslint {

struct BlockFacts {
  /// The chunk claims to be a block and names one (checkTapeBlock's hasKey).
  bool hasKey = false;
  BlockKey key;
  /// The header is whole and its CRC right: the fields below are as recorded.
  bool headerRight = false;
  /// The body has a length the header allows (checkTapeBlock's length check).
  bool lengthRight = false;
  /// Every check passes but, perhaps, the one of the number.
  bool intact = false;
  std::uint32_t loadAddress = 0;
  std::uint32_t execAddress = 0;
  std::uint8_t flag = 0;
  /// Data bytes: the length field, or 0 when flag bit 6 is set.
  std::uint16_t dataLength = 0;
  /// Offset of the first data byte in the body (h + 19).
  std::uint16_t dataOffset = 0;
  /// Over the bytes from the sync byte to the end of the data, where the
  /// length is right; 0 otherwise.
  std::uint64_t contentHash = 0;

  bool lastBlock() const { return (flag & kLastBlockFlag) != 0; }
};

/// The facts of a chunk with ID `chunkId` and body `body`.
BlockFacts readBlockFacts(std::uint16_t chunkId, std::span<const std::uint8_t> body);

}  // namespace kasslint

#endif  // TAPE_BLOCK_FACTS_H_
