// files_in_progress.h - the files a tape has in progress, and the one decision
// made of every intact block: written, held or dropped, and why.
//
// A recording is a run of one file's blocks as a tape holds them: block 0,
// then, for each block, the first later intact copy of the block after it
// (same name, next number), with anything else between. It is complete when
// it reaches a last block. Blocks are tied to their file by name and number
// alone.
//
// While no file is in progress the tape is between files, and any block 0
// begins a file. A file is in progress from its block 0 until its last block,
// or until it is given up: nothing later on the tape holds its next block.
// There is at most one file in progress of each name, and files stand in the
// order they began. The oldest is written as its blocks come; inside it, a
// block 0 of a name not in progress is kept only when it begins a complete
// recording, and its file is held, with the blocks that follow it, until
// every file before it has ended. When the oldest ends, the held files are
// written oldest first, up to and including the first one still in progress,
// which from then on is written as its blocks come. So no complete
// recording is lost, and no file is written inside another.
//
// The unit knows nothing of chunks, bodies or the console: a block is its key
// and what the first look found of the tape after it, and what it hands back
// is the order in which the kept blocks are due, each named by a ticket that
// the caller chose when it met the block.

#ifndef PASSES_FILES_IN_PROGRESS_H_
#define PASSES_FILES_IN_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "tape/tape_block.h"

namespace kasslint {

/// An intact block met on the tape (every check passed but, perhaps, the one
/// of its number), with what the first look found after it.
struct IntactBlock {
  BlockKey key;
  /// Flag bit 7: the last block of its file.
  bool lastBlock = false;
  /// An intact copy of its next block (same name, next number) stands later
  /// on the tape.
  bool continued = false;
  /// It begins a complete recording: it is a last block, or the first later
  /// intact copy of its next block begins one in turn.
  bool beginsComplete = false;
};

/// What becomes of a block.
enum class Keep {
  Write,      ///< kept, and due now
  Hold,       ///< kept, and held until every file before its own has ended
  Drop,       ///< met inside a file, and not kept
  NotInFile,  ///< met between files, and no block of a file: the caller
              ///< treats it as any other data between files
};

/// Why.
enum class Why {
  BeginsFile,           ///< Write: a block 0 met between files
  NextBlock,            ///< Write or Hold: the next block of the file of its name
  BeginsHeldFile,       ///< Hold: a block 0, met inside a file, that begins a
                        ///< complete recording of a name not in progress
  OutOfSequence,        ///< Drop: its name is in progress, its number is not
                        ///< the one wanted (a repeat, or a block skipped ahead)
  IncompleteRecording,  ///< Drop: a block 0, met inside a file, that begins
                        ///< no complete recording
  OtherFile,            ///< Drop: inside a file, a later block of a name not
                        ///< in progress
  NoFile,               ///< NotInFile: between files, a block other than a block 0
};

struct Decision {
  Keep keep = Keep::Drop;
  Why why = Why::OtherFile;

  bool operator==(const Decision&) const = default;
};

/// How a file stands after one of its blocks.
enum class FileEnd {
  Continues,  ///< its next block stands later on the tape
  Complete,   ///< that was its last block
  GivenUp,    ///< nothing later on the tape can continue it
};

/// How the file of a kept `block` stands after it: Complete on a last
/// block, GivenUp where no later intact copy of its next block exists (or
/// none can, its number being the highest), Continues otherwise.
inline FileEnd endAfter(const IntactBlock& block) {
  if (block.lastBlock) return FileEnd::Complete;
  if (!block.continued || std::uint32_t{block.key.number} + 1 >= kNoBlockNumber)
    return FileEnd::GivenUp;
  return FileEnd::Continues;
}

/// A kept block that is due to be written, in the order of the result.
struct DueBlock {
  /// The ticket given with the block when it was met.
  std::uint64_t ticket = 0;
  /// A file is still to be written after it (in progress or held): a
  /// 600-cycle carrier tone follows it.
  bool toneAfter = false;
  /// Complete or GivenUp on the last block of a file that has ended: its
  /// line ends here. Continues on every other block.
  FileEnd end = FileEnd::Continues;

  bool operator==(const DueBlock&) const = default;
};

class FilesInProgress {
 public:
  /// Whether any file is in progress: the tape is inside a file, where only
  /// the blocks this unit keeps are written.
  bool insideFile() const { return !files.empty(); }

  /// What becomes of `block` if it is met now. Changes nothing.
  Decision decide(const IntactBlock& block) const;

  /// Meets `block`, named by `ticket`: decides as decide(), takes a kept
  /// block into its file, and fills `due` (emptied first) with the blocks
  /// that are to be written now, in order: for Write, this block and,
  /// where its file ended, the held files released by that; nothing else.
  Decision meet(const IntactBlock& block, std::uint64_t ticket, std::vector<DueBlock>& due);

 private:
  struct File {
    /// The name, as a key numbered 0.
    BlockKey name;
    std::uint32_t expected = 0;
    FileEnd state = FileEnd::Continues;
    /// Tickets of the blocks kept while the file was held, in order.
    std::vector<std::uint64_t> held;
  };

  static BlockKey nameOf(const BlockKey& key);
  /// The place of the file of the name of `key` in progress, or files.size().
  std::size_t inProgress(const BlockKey& key) const;
  /// decide(), given the place of the file of the block's name in progress.
  Decision decideAt(const IntactBlock& block, std::size_t mine) const;
  /// Takes the kept `block` into the file at `position`; `begins` when the
  /// block begins that file.
  void take(std::size_t position, const IntactBlock& block, bool begins);
  /// The oldest file has ended: removes it, then hands the held files to
  /// `due`, up to and including the first still in progress.
  void release(std::vector<DueBlock>& due);
  void popFront();

  /// Files in progress or held, in the order they began; the front one is
  /// written as its blocks come.
  std::deque<File> files;
  /// Serial number of files.front(); each file's is that plus its place.
  std::uint64_t frontSerial = 0;
  /// The serial number of the file in progress of each name.
  std::unordered_map<BlockKey, std::uint64_t, BlockKeyHash> byName;
};

}  // namespace kasslint

#endif  // PASSES_FILES_IN_PROGRESS_H_
