// tape_stories.h - the tapes the property tests clean: a table of short
// stories with faults of every kind, tapes generated at random as a
// recorder takes files down, and a count of the complete recordings a
// result loses, worked out apart from the tool.

#ifndef SUPPORT_TAPE_STORIES_H_
#define SUPPORT_TAPE_STORIES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tape_maker.h"

namespace kasslint::test {

using tapemaker::Chunk;

/// Tapes with faults of every kind the cleaner mends or carries over, each
/// with a name for the trace.
std::vector<std::pair<std::string, std::vector<Chunk>>> storyTapes();

/// A tape made from `seed` as a recorder takes files down: an origin chunk
/// or two, then recordings of a few files (one name, one file), each from
/// block 0 or resumed from a later block, whole or cut off, with tones,
/// gaps, repeated blocks and non-ROM data around them. When `damaged`, some
/// blocks are damaged too; otherwise every block is intact.
std::vector<Chunk> generatedTape(std::uint32_t seed, bool damaged = false);

struct RecordingTally {
  /// Complete recordings on the input.
  std::size_t complete = 0;
  /// Of them, those that do not come out as a complete file of their name.
  std::size_t lost = 0;
};

/// Counts, on an undamaged `input`, the complete recordings (block 0, then
/// for each block the first later copy of the next block, up to a last
/// block) and how many of them `output` loses. A name's recordings that
/// overlap on the tape may come out as one file; those that do not must
/// each come out as a file of their own: a name loses as many as the most
/// recordings of it that stand apart exceed its complete files in `output`.
RecordingTally tallyRecordings(const std::vector<Chunk>& input, const std::vector<Chunk>& output);

}  // namespace kasslint::test

#endif  // SUPPORT_TAPE_STORIES_H_
