// spill_store.h - bytes a pass must keep for a while, in memory within the
// memory budget and past it in an unnamed temporary file, so that what a
// tape holds back costs the same memory however large it is.
//
// Two shapes of keeping: HeldBodies keeps many bodies of bounded size, each
// read back whole and then let go in any order (the blocks the reformatting
// pass holds until their file's turn); JoinedBytes keeps one run of bytes
// that only grows until it is written out once and cleared (the chunks the
// combining pass joins). The first kFreeBytes in memory of each are not
// counted, as the readers' and writers' buffers are not: an ordinary tape
// never touches the budget for them. Past that, memory is taken from the
// budget (sharedResultBudget() unless given another); what it will not give,
// or the system refuses, goes to the file, made when first needed
// (temporary_file.h). A file that cannot be made or written ends the run
// with TemporaryFileFailed. How the bytes are kept never changes them.

#ifndef PASSES_SPILL_STORE_H_
#define PASSES_SPILL_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/unique_fd.h"

namespace kasslint {

class MemoryBudget;
class UefChunkFile;

/// Bytes of each store kept in memory without drawing on the budget.
constexpr std::size_t kFreeBytes = std::size_t{1} << 20;

/// An unnamed temporary file that bytes are appended to and read back from.
class SpillFile {
 public:
  /// Appends `count` bytes; returns where they begin.
  std::uint64_t append(const std::uint8_t* data, std::size_t count);
  /// Reads `count` bytes from `offset` into `dest`.
  void read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) const;
  /// Forgets every byte, keeping the file for later ones.
  void clear();
  std::uint64_t size() const { return end; }

 private:
  UniqueFd file;
  std::uint64_t end = 0;
};

/// Bodies kept until they are wanted, each in memory or in the file.
class HeldBodies {
 public:
  /// Where one body is kept.
  struct Kept {
    std::vector<std::uint8_t> memory;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool spilled = false;
    /// Its memory was taken from the budget.
    bool counted = false;
  };

  HeldBodies();
  explicit HeldBodies(MemoryBudget& budget) : budget(&budget) {}
  ~HeldBodies() = default;
  HeldBodies(const HeldBodies&) = delete;
  HeldBodies& operator=(const HeldBodies&) = delete;

  Kept keep(std::span<const std::uint8_t> body);
  /// The bytes of `kept`: its memory, or read from the file into `scratch`.
  std::span<const std::uint8_t> bytes(const Kept& kept, std::vector<std::uint8_t>& scratch) const;
  /// Lets `kept` go; once nothing is in the file, the file starts over.
  void release(Kept& kept);

 private:
  MemoryBudget* budget;
  std::size_t uncounted = 0;
  std::size_t spilledCount = 0;
  SpillFile file;
};

/// One run of bytes, appended to, then copied out whole and cleared: its
/// first bytes in memory, the rest, past what memory allows, in the file.
/// Memory is taken in blocks of kFreeBytes that never move, so that growing
/// the run never holds two copies of it.
class JoinedBytes {
 public:
  JoinedBytes();
  explicit JoinedBytes(MemoryBudget& budget) : budget(&budget) {}
  ~JoinedBytes();
  JoinedBytes(const JoinedBytes&) = delete;
  JoinedBytes& operator=(const JoinedBytes&) = delete;

  std::uint64_t size() const { return inMemory + file.size(); }
  /// The first byte; the run must not be empty.
  std::uint8_t front() const;
  void append(std::span<const std::uint8_t> bytes);
  /// Appends what is left of the current body of `input` (fewer bytes only
  /// at a fault, which `input` notes).
  void appendBody(UefChunkFile& input);
  /// Writes the run as the body begun on `output` (UefChunkFile::beginChunk),
  /// letting each part go once written: the run is empty afterwards.
  void writeTo(UefChunkFile& output);
  /// Empties the run without writing it; every block but the first goes
  /// back to the budget.
  void clear();

 private:
  /// Room left in memory for more bytes, where they go next: a new block
  /// is taken when the last is full. Empty once memory was refused: every
  /// later byte of the run goes to the file.
  std::span<std::uint8_t> room();
  std::uint8_t* scratchBuffer();

  MemoryBudget* budget;
  /// Blocks of kFreeBytes; all but the first taken from the budget.
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::size_t inMemory = 0;
  bool spilling = false;
  SpillFile file;
  std::unique_ptr<std::uint8_t[]> scratch;
};

}  // namespace kasslint

#endif  // PASSES_SPILL_STORE_H_
