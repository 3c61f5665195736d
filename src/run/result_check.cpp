// result_check.cpp - the result read back as a reader would, before it takes
// the tape's place.

#include "run/result_check.h"

#include <unordered_map>

#include "tape/tape_block.h"
#include "uef/data_stream.h"
#include "uef/uef_chunk_file.h"

namespace kasslint {

namespace {

/// A gzip file of one member and nothing after it.
bool isOneWholeMember(int fd) {
  DataStream data;
  if (!data.open(fd) || !data.compressed()) return false;
  std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
  while (data.read(buffer.data(), buffer.size()) != 0) {
  }
  return !data.damaged() && data.members() == 1;
}

}  // namespace

bool provesItself(int fd, std::uint8_t minor, std::uint8_t major,
                  const std::vector<std::string>& completeNames) {
  if (!isOneWholeMember(fd)) return false;
  UefChunkFile result;
  if (!result.openForReading(fd, minor, major) || result.versionMinor() != minor ||
      result.versionMajor() != major)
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
  if (step != Step::End || result.damaged()) return false;
  for (const std::string& name : completeNames)
    if (!complete[name]) return false;
  return true;
}

}  // namespace kasslint
