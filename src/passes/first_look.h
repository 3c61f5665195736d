// first_look.h - what the reformatting pass learns of a tape before it writes
// anything: which tape chunks are intact blocks, and for each of them what
// stands later on the tape.
//
// The first look notes every tape chunk as the block check judged it, in
// tape order, then works backward over its records once to find, for each
// intact block, whether a later intact copy of its next block exists and
// whether it begins a complete recording, and then follows the files
// (files_in_progress.h) once, recording what they decide of every intact
// block and which blocks are due to be written with it. The pass then reads
// the records back in the same order instead of checking each block again or
// deciding it again: every block's CRCs are computed once a run, and every
// block is met by the files once.
//
// The records are kept small, since a tape may hold millions of blocks: one
// bit a tape chunk, 8 bytes an intact block met, 8 more a kept one, and about
// 16 bytes (plus the index, at most 24 while it grows) a distinct block (name
// and number).

#ifndef PASSES_FIRST_LOOK_H_
#define PASSES_FIRST_LOOK_H_

#include <cstdint>
#include <deque>
#include <span>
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

  /// An intact block read back: what the first look found of it, what the
  /// files decided, and the ticket that names it in the blocks due.
  struct Met {
    IntactBlock block;
    Decision decision;
    std::uint64_t ticket = 0;
  };

  /// Reads back the next tape chunk's record, in the order noted: true, with
  /// `met` filled in, when it is an intact block, and `due` the blocks to be
  /// written now (emptied first; filled for a block written, as
  /// FilesInProgress::meet() fills it); false when it is not (or when more
  /// chunks are read back than were noted).
  bool nextTapeChunk(Met& met, std::vector<DueBlock>& due);

  /// Whether a file is in progress after the last intact block read back:
  /// the tape is inside a file, where only the blocks the files keep are
  /// written.
  bool insideFile() const { return inside; }

  /// Whether a block with this key (name and number) is kept in a file,
  /// written or held: the result holds a good copy of it.
  bool keptInFile(const BlockKey& key) const;

  /// Calls `visit(name)` once for each name of which the tape holds a
  /// complete recording, `name` a span of its bytes. After finish().
  template <typename Visit>
  void forEachCompleteName(Visit visit) {
    for (const Sighting& sighting : sightings) {
      Distinct& block = distinct[sighting.id];
      if (block.key.number != 0 || (sighting.facts & kBeginsComplete) == 0 ||
          (block.marks & kNamedComplete) != 0)
        continue;
      block.marks |= kNamedComplete;
      visit(std::span<const std::uint8_t>(block.key.name.data(), block.key.nameLength));
    }
  }

 private:
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  /// Facts of one intact block met, as bits.
  static constexpr std::uint8_t kLastBlock = 0x01;
  static constexpr std::uint8_t kContinued = 0x02;
  static constexpr std::uint8_t kBeginsComplete = 0x04;

  /// One intact block met, in tape order, and what the files decided of it.
  struct Sighting {
    std::uint32_t id = 0;
    std::uint8_t facts = 0;
    std::uint8_t keep = 0;
    std::uint8_t why = 0;
    /// A file is in progress after it.
    bool insideAfter = false;
  };

  /// One block due, packed: its ticket (the sighting's place) above four
  /// bits of how its file stands, whether a tone follows it, and whether it
  /// is the last of the blocks due together.
  static constexpr unsigned kTicketShift = 4;
  static constexpr std::uint64_t kEndMask = 0x0C;
  static constexpr unsigned kEndShift = 2;
  static constexpr std::uint64_t kToneAfter = 0x02;
  static constexpr std::uint64_t kLastDue = 0x01;

  /// One distinct block, with bits the walk backward and the file
  /// sequence use.
  struct Distinct {
    BlockKey key;
    std::uint8_t marks = 0;
  };
  static constexpr std::uint8_t kSeenLater = 0x01;
  static constexpr std::uint8_t kLaterBeginsComplete = 0x02;
  static constexpr std::uint8_t kKeptInFile = 0x04;
  static constexpr std::uint8_t kNamedComplete = 0x08;

  /// The id of `key`, added if new.
  std::uint32_t idOf(const BlockKey& key);
  /// The id of `key`, or kNoId.
  std::uint32_t find(const BlockKey& key) const;
  void growIndex();
  IntactBlock blockOf(const Sighting& sighting) const;
  /// Follows the files over every sighting, recording their decisions.
  void decide();

  std::deque<Distinct> distinct;
  /// Open addressing over `distinct`: each slot holds an id + 1, or 0 when
  /// empty; its size is a power of two, at most half full.
  std::vector<std::uint32_t> index;
  std::deque<Sighting> sightings;
  /// The blocks due, packed, in the order of the sightings written.
  std::deque<std::uint64_t> dueBlocks;
  /// One bit a tape chunk: an intact block.
  std::vector<std::uint64_t> intactBits;
  std::uint64_t tapeChunks = 0;

  // Reading back.
  std::uint64_t readChunk = 0;
  std::size_t readSighting = 0;
  std::size_t readDue = 0;
  bool inside = false;
};

}  // namespace kasslint

#endif  // PASSES_FIRST_LOOK_H_
