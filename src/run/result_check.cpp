// result_check.cpp - the result read back as a reader would, before it takes
// the tape's place.

#include "run/result_check.h"

#include <unordered_map>

#include "tape/tape_block.h"
#include "uef/uef_chunk_file.h"

namespace kasslint {

bool provesItself(int fd, std::uint8_t minor, std::uint8_t major,
                  const std::vector<std::string>& completeNames) {
  UefChunkFile result;
  if (!result.openForReading(fd, minor, major) || !result.compressed() ||
      result.versionMinor() != minor || result.versionMajor() != major)
    return false;
  // The next block wanted of each name: its files are written whole and in
  // sequence, one after the other.
  std::unordered_map<std::string, std::uint32_t> wanted;
  std::unordered_map<std::string, bool> complete;
  std::vector<std::uint8_t> body;
  Step step = result.current();
  for (; step == Step::OnChunk; step = result.next()) {
    const std::uint16_t id = result.chunkId();
    // Only a chunk that can be a block is read: any other is passed over,
    // whatever its length.
    if (!isTapeChunk(id) || result.chunkLength() > kLargestBlock) continue;
    body.clear();
    result.readBody(body);
    if (result.damaged()) return false;
    const BlockCheck check = checkTapeBlock(id, body, kNoBlockNumber);
    if (!check.intact) continue;
    const std::string name(check.key.name.begin(), check.key.name.begin() + check.key.nameLength);
    std::uint32_t& next = wanted[name];
    if (check.key.number == 0) next = 0;
    if (check.key.number != next) continue;
    next += 1;
    if (check.lastBlock) complete[name] = true;
  }
  // Read to its end at a chunk boundary: one gzip member, and nothing after
  // it that is no member.
  if (step != Step::End || result.damaged()) return false;
  const std::optional<UefChunkFile::DataEnd> end = result.dataEnd();
  if (!end || end->members != 1) return false;
  for (const std::string& name : completeNames)
    if (!complete[name]) return false;
  return true;
}

}  // namespace kasslint
