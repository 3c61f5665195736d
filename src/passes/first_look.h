// first_look.h - what the reformatting pass learns of a tape before it writes
// anything: which tape chunks are intact blocks, and for each of them what
// stands later on the tape.
//
// The first look notes every tape chunk as the block check judged it, in
// tape order, then works backward over its records once to find, for each
// intact block, whether a later intact copy of its next block exists and
// whether it begins a complete recording, and then follows the files as the
// pass will, to learn which blocks the result holds in a file. The pass then
// reads the records back in the same order instead of checking each block
// again: every block's CRCs are computed once a run.
//
// The records are kept small, since a tape may hold millions of blocks: one
// bit a tape chunk, 8 bytes an intact block met, and about 16 bytes (plus the
// index, at most 24 while it grows) a distinct block (name and number).

#ifndef PASSES_FIRST_LOOK_H_
#define PASSES_FIRST_LOOK_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "passes/files_in_progress.h"
#include "tape/tape_block.h"

namespace kasslint {

class FirstLook {
 public:
  /// Notes the next tape chunk, as checkTapeBlock() judged it.
  void noteTapeChunk(const BlockCheck& check);

  /// Once every tape chunk is noted: works out what stands after each intact
  /// block and which blocks files keep. Reading back starts at the first
  /// tape chunk.
  void finish();

  /// Reads back the next tape chunk's record, in the order noted: true, with
  /// `block` filled in, when it is an intact block; false when it is not (or
  /// when more chunks are read back than were noted).
  bool nextTapeChunk(IntactBlock& block);

  /// Whether a block with this key (name and number) is kept in a file,
  /// written or held: the result holds a good copy of it.
  bool keptInFile(const BlockKey& key) const;

 private:
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  /// Facts of one intact block met, as bits.
  static constexpr std::uint8_t kLastBlock = 0x01;
  static constexpr std::uint8_t kContinued = 0x02;
  static constexpr std::uint8_t kBeginsComplete = 0x04;

  /// One intact block met, in tape order.
  struct Sighting {
    std::uint32_t id = 0;
    std::uint8_t facts = 0;
  };

  /// One distinct block, with bits the walk backward and the file
  /// sequence use.
  struct Distinct {
    BlockKey key;
    std::uint8_t marks = 0;
  };
  static constexpr std::uint8_t kSeenLater = 0x01;
  static constexpr std::uint8_t kLaterBeginsComplete = 0x02;
  static constexpr std::uint8_t kKeptInFile = 0x04;

  /// The id of `key`, added if new.
  std::uint32_t idOf(const BlockKey& key);
  /// The id of `key`, or kNoId.
  std::uint32_t find(const BlockKey& key) const;
  void growIndex();
  IntactBlock blockOf(const Sighting& sighting) const;

  std::deque<Distinct> distinct;
  /// Open addressing over `distinct`: each slot holds an id + 1, or 0 when
  /// empty; its size is a power of two, at most half full.
  std::vector<std::uint32_t> index;
  std::deque<Sighting> sightings;
  /// One bit a tape chunk: an intact block.
  std::vector<std::uint64_t> intactBits;
  std::uint64_t tapeChunks = 0;

  // Reading back.
  std::uint64_t readChunk = 0;
  std::size_t readSighting = 0;
};

}  // namespace kasslint

#endif  // PASSES_FIRST_LOOK_H_
