// other_captures.h - the other captures of a tape given with --with, and
// the blocks they recover for each tape cleaned.
//
// A block is recovered only for a file that the tape begins (a block of it
// is on the tape) and that the tape does not hold complete. A file is its
// name with its load and execution addresses. Its blocks are walked from
// block 0 on: a block the tape holds intact, after the file's block before
// it, is the tape's; one it lacks there is taken from the first capture
// that holds an intact copy of it that fits the file (its flag and length
// as the file's blocks must have them: the last-block bit on the last block
// only, every block but the last full, that is of the length the tape's
// blocks but the last have), where that capture's blocks of the
// file agree byte for byte with the tape's on every block both hold intact.
// Failing that, a block is rebuilt by vote from three or more damaged
// copies of it (on the tape and those captures), each with its header
// right and its length as the header says: each data byte is the value
// more than half of the copies hold, and the result is taken only where
// every byte has such a value and the data CRC then fits. Failing that, the
// file ends where it ends on the tape.
//
// A block taken stands in the place of the tape's damaged copy of it, where
// there is one between the file's block before it and the next it holds;
// otherwise right after the block before it (block 0: right before the
// file's first block on the tape).

#ifndef CAPTURES_OTHER_CAPTURES_H_
#define CAPTURES_OTHER_CAPTURES_H_

#include <string>
#include <vector>

#include "base/file_io.h"
#include "captures/capture.h"
#include "passes/block_recovery.h"

namespace kasslint {

/// How many damaged copies a vote needs at least.
constexpr std::size_t kFewestVoters = 3;

class OtherCaptures final : public BlockRecovery {
 public:
  /// Reads the capture at `path` and adds it, after those added before. A
  /// second name of a capture already added adds nothing. False, with what
  /// is wrong in `reason`, where it cannot be read (Capture::load).
  bool add(const std::string& path, bool acceptNewer, std::string& reason);

  bool empty() const { return captures.empty(); }

  std::vector<RecoveredBlock> recover(std::span<const TapeBlock> blocks) const override;

 private:
  std::vector<Capture> captures;
  /// The file each capture was read from.
  std::vector<FileId> files;
};

}  // namespace kasslint

#endif  // CAPTURES_OTHER_CAPTURES_H_
