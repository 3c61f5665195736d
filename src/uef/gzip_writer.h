// gzip_writer.h - writes one gzip member, deflated in one call where it fits.
//
// A GzipWriter holds the uncompressed bytes in memory and, when it is closed,
// deflates them with libdeflate in one call into one gzip member: libdeflate
// packs a whole buffer faster than zlib's streaming deflate, and smaller at
// the levels used here. A large result is deflated in pieces of a few MiB on
// several threads, joined into the one deflate stream of the member. The memory held is bounded by
// a MemoryBudget that several writers may share; a writer that would go past it (or that cannot get
// the memory) hands what it holds, and everything after it, to zlib's streaming deflate at level 9,
// so that a huge result costs a few hundred KB of memory rather than its size. Level 0 (stored)
// streams through zlib from the start: a file only read back by the same run is not worth holding.
//
// Either way the file holds one gzip member whose uncompressed bytes are
// exactly those written. Write errors are sticky and reported by write(),
// close() and failed(); nothing is printed. Running out of memory in zlib
// while writing is thrown as std::bad_alloc, as the standard library reports
// it; close() never throws.

#ifndef UEF_GZIP_WRITER_H_
#define UEF_GZIP_WRITER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zlib.h>

namespace kasslint {

/// Bytes of memory that writers may hold, shared by all that are given the
/// same budget; safe to use from several threads at once.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) : left(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Takes `bytes` from the budget. False, with nothing taken, when fewer
  /// than that are left.
  bool take(std::size_t bytes);
  /// Gives back `bytes` taken before.
  void give(std::size_t bytes);
  std::size_t available() const { return left.load(); }

 private:
  std::atomic<std::size_t> left;
};

/// What the writers of one process hold in all unless given another budget.
constexpr std::size_t kDefaultResultBudget = std::size_t{64} << 20;

/// The budget of kDefaultResultBudget bytes shared by every writer not given
/// one of its own.
MemoryBudget& sharedResultBudget();

/// Moves sharedResultBudget() into memory shared with the processes this
/// one forks from now on, so that they all draw on one bound, each taking
/// all of it while the others hold none. Call it before any of it is taken.
/// False, with the budget as it was (of this process alone), where no
/// shared memory can be had.
bool shareResultBudgetWithChildren();

/// Stored: deflate blocks that are not compressed, streamed through zlib.
constexpr int kStoredLevel = 0;
/// libdeflate at the level resultLevel() picks for the bytes held.
constexpr int kLevelByData = -1;
/// resultLevel()'s answer for bytes that zlib's level 9 packs smaller than
/// any libdeflate level does: repeats that reach far.
constexpr int kZlibByData = -2;
/// Highest libdeflate level.
constexpr int kMaxLibdeflateLevel = 12;
/// zlib's level for a result that does not fit in the budget.
constexpr int kStreamingLevel = 9;

/// The libdeflate level for the `size` bytes at `data`, picked by what
/// libdeflate's fastest level makes of a sample of them (and, for code-like
/// data in a large result, what the code level makes of it): the level that,
/// measured on tapes of text, machine code, programs, tokens, repeated data
/// and many tiny files, large and small, came out no larger than zlib's
/// level 9 in the least time; kZlibByData where no level did. The sample
/// costs about a hundredth of the deflate itself.
int resultLevel(const std::uint8_t* data, std::size_t size);

class GzipWriter {
 public:
  GzipWriter() = default;
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  /// Starts a gzip member on a duplicate of `fd`, written from its current
  /// position; the caller keeps `fd` and owns it. `level` is kStoredLevel,
  /// kLevelByData or a libdeflate level from 1 to kMaxLibdeflateLevel; the
  /// memory held comes out of `budget`, which must outlive the writer's
  /// close(). Closes whatever was open first. Returns false, with the writer
  /// closed, when `fd` cannot be duplicated or zlib cannot start.
  bool open(int fd, int level, MemoryBudget& budget = sharedResultBudget());

  /// Appends `count` bytes (`data` may be null when `count` is 0). Returns
  /// false when the writer is not open or a write has failed.
  bool write(const std::uint8_t* data, std::size_t count);

  /// Deflates what is held, writes it and completes the member, then closes
  /// the duplicate. Returns false when any write failed (or the member could
  /// not be completed); closing a closed writer does nothing and returns
  /// whether its last member failed. Memory held goes back to the budget.
  bool close();

  bool isOpen() const { return fd >= 0 || stream != nullptr; }
  /// A write, or the completion of the member, failed since the last open.
  bool failed() const { return error; }
  /// The bytes go through zlib's streaming deflate: stored, or past the budget.
  bool isStreaming() const { return stream != nullptr; }

 private:
  /// Makes room for `count` more held bytes within the budget; false when
  /// the budget or memory will not stretch that far.
  bool holdRoomFor(std::size_t count);
  /// Goes over to zlib's streaming deflate at `zlibLevel`, handing it what
  /// is held. Throws std::bad_alloc when zlib cannot get memory.
  void startStreaming(int zlibLevel);
  /// Hands bytes to zlib; false (and error set) when a write failed.
  bool streamBytes(const std::uint8_t* data, std::size_t count);
  /// Deflates the held bytes in one call, or a large result in pieces, and
  /// writes them; false when that could not be done in memory.
  bool compressHeld();
  /// Deflates the held bytes at `chosen` a piece at a time, on several
  /// threads, into one member and writes it; false when that could not be
  /// done in memory.
  bool compressInPieces(int chosen);
  bool writeAll(const std::uint8_t* data, std::size_t count);
  void releaseHeld();

  /// The duplicate written to while bytes are held; -1 once zlib owns it.
  int fd = -1;
  int level = kStoredLevel;
  MemoryBudget* budget = nullptr;
  std::uint8_t* held = nullptr;
  std::size_t heldSize = 0;
  std::size_t heldRoom = 0;
  gzFile stream = nullptr;
  bool error = false;
};

}  // namespace kasslint

#endif  // UEF_GZIP_WRITER_H_
