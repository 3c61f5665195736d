// block_recovery.h - how the reformatting pass is offered the blocks that
// its tape lacks: it describes the tape's ROM-format blocks, and is handed
// back the blocks to stand among them.
//
// The pass knows nothing of where the blocks come from (another capture of
// the same tape, a vote between damaged copies): whoever implements
// BlockRecovery decides that, and says in a few words where each came from.

#ifndef PASSES_BLOCK_RECOVERY_H_
#define PASSES_BLOCK_RECOVERY_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tape/block_facts.h"

namespace kasslint {

/// One tape chunk of the tape being cleaned that claims to be a block.
struct TapeBlock {
  /// Its place among the tape chunks, counted from 0.
  std::uint64_t chunk = 0;
  BlockFacts facts;
  /// The whole body, for a damaged block whose header and length are right
  /// (one of the copies a vote may rebuild a block from); empty otherwise.
  std::vector<std::uint8_t> body;
};

/// Where a recovered block stands on the tape, relative to tape chunk
/// `chunk`.
enum class Placement {
  Before,    ///< right before it
  Replaces,  ///< in its place (a damaged copy of the same block)
  After,     ///< right after it
};

struct RecoveredBlock {
  std::uint64_t chunk = 0;
  Placement placement = Placement::After;
  /// The block, whole and intact.
  std::vector<std::uint8_t> body;
  BlockKey key;
  /// Where it came from, as its error line ends: "taken from OTHER" or
  /// "rebuilt by vote from N copies".
  std::string from;
};

class BlockRecovery {
 public:
  /// The blocks to add to a tape whose blocks are `blocks`, in tape order.
  /// Blocks that stand at the same place (`chunk` and `placement`) stand
  /// in the order returned. Empty when nothing is to be added.
  virtual std::vector<RecoveredBlock> recover(std::span<const TapeBlock> blocks) const = 0;

 protected:
  BlockRecovery() = default;
  ~BlockRecovery() = default;
  BlockRecovery(const BlockRecovery&) = default;
  BlockRecovery& operator=(const BlockRecovery&) = default;
};

}  // namespace kasslint

#endif  // PASSES_BLOCK_RECOVERY_H_
