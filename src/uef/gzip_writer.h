// gzip_writer.h - writes one gzip member, deflated in one call where it fits.
//
// A GzipWriter holds the uncompressed bytes in memory and, when it is closed,
// deflates them with libdeflate in one call into one gzip member: libdeflate
// packs a whole buffer faster than zlib's streaming deflate, and smaller at
// the levels used here. A large result is deflated in pieces of a few MiB on
// several threads, joined into the one deflate stream of the member. The
// memory held is bounded by a MemoryBudget that several writers may share; a
// writer that would go past its count (or that cannot get the memory) hands
// what it holds, and everything after it, to zlib's streaming deflate at
// level 9, so that a huge result costs a few hundred KB of memory rather than
// its size. Whether a writer holds or streams depends only on the bytes
// written and its own process's count, never on what other processes hold of
// a shared budget: where they hold the memory it is counted, the writer sets
// its bytes aside in an unnamed file (in TMPDIR, or /tmp) instead, and at
// close waits for the memory to deflate them, in one call, as if they had
// been held all along. Level 0 (stored) streams through zlib from the start:
// a file only read back by the same run is not worth holding.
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
#include <vector>

#include <sys/types.h>
#include <zlib.h>

#include "base/unique_fd.h"

namespace kasslint {

/// How a claim on a shared budget's memory that others hold is met.
enum class Claim {
  Now,      ///< refused: the caller does without
  Waiting,  ///< waited for, until the others give it back
};

/// Bytes of memory that writers may hold, shared by all that are given the
/// same budget. What a process holds is counted as a lone run's would be:
/// whether a take fits depends on what this process holds alone, never on
/// what other processes hold, so that what is held, and with it every byte
/// a writer writes, is the same whoever else draws on the budget.
///
/// Shared with child processes (shareWithChildren()), the budget is also one
/// bound on the memory they all hold at once: memory counted to a process
/// must also be claimed, and a claim on memory that others hold is refused
/// (Claim::Now) or waits until they give it back (Claim::Waiting). A process
/// that waits holding nothing of the budget always gets what it waits for
/// in the end, since no one holds more than the whole budget and no one who
/// holds memory waits for more (where one does, and every other holder
/// waits too, it is let past the bound rather than left waiting for ever).
/// While any process waits, claims that do not wait are refused, so that
/// the waiting ones are served first. A budget that is not shared claims
/// nothing: counting is all there is. Safe to use from several threads at
/// once where it is not shared; shared, from one thread in each process.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) : left(bytes) {}
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Takes `bytes` from the budget: counts them and claims their memory
  /// now. False, with nothing taken, when fewer than that are left of this
  /// process's count, or when other processes hold the memory or wait for it.
  bool take(std::size_t bytes);
  /// Gives back `bytes` taken before.
  void give(std::size_t bytes);
  /// What take() could have now.
  std::size_t available() const;

  /// Counts `bytes` as held by this process, as a lone run would count
  /// them, without claiming their memory. False, with nothing counted, when
  /// fewer than that are left of the count.
  bool count(std::size_t bytes);
  /// Takes back a count of `bytes`.
  void uncount(std::size_t bytes);
  /// Claims the memory of `bytes` counted before, as `claim` says where
  /// others hold it. False, with nothing claimed, only for Claim::Now.
  bool claim(std::size_t bytes, Claim claim);
  /// Gives back the memory of `bytes` claimed before; they stay counted.
  void unclaim(std::size_t bytes);

  /// Shares this budget with the processes forked from now on, up to
  /// `children` of them at once besides this one: what is left of it
  /// becomes one bound for them all, each counting all of it while holding
  /// none. Call it before any of it is taken. False, with the budget as it
  /// was (of this process alone), where no shared memory can be had.
  bool shareWithChildren(unsigned children);
  bool isShared() const { return pool != nullptr; }
  /// The process `pid`, which drew on the shared budget, has ended: what it
  /// held comes back to the others, whether or not it gave it back itself.
  void forgetProcess(pid_t pid);

 private:
  struct Pool;
  struct Slot;
  /// This process's place in the pool, taken the first time it claims;
  /// null past the processes the pool was made for, which are bound by
  /// their count alone.
  Slot* ownSlot();

  std::atomic<std::size_t> left;
  Pool* pool = nullptr;
  std::size_t poolBytes = 0;
  /// ownSlot()'s answer, and the process it was found for (a child forked
  /// since finds its own).
  Slot* slot = nullptr;
  pid_t slotOwner = 0;
};

/// What the writers of one process hold in all unless given another budget.
constexpr std::size_t kDefaultResultBudget = std::size_t{64} << 20;

/// The budget of kDefaultResultBudget bytes shared by every writer not given
/// one of its own.
MemoryBudget& sharedResultBudget();

/// Shares sharedResultBudget() with up to `children` processes this one
/// forks from now on (MemoryBudget::shareWithChildren()).
bool shareResultBudgetWithChildren(unsigned children = 1);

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
  /// Makes room for `count` more held bytes within the budget's count;
  /// false when the count or memory will not stretch that far.
  bool holdRoomFor(std::size_t count);
  /// Grows the memory of the held bytes to `room`, counted already: false
  /// when others hold it now (with `claim` Claim::Now) or it cannot be had.
  bool growHeld(std::size_t room, Claim claim);
  /// Moves the held bytes into a file of their own and gives their memory
  /// back; false, with nothing changed, where no such file can be made.
  bool setAside();
  /// Reads the bytes set aside back into memory, waiting for the budget's
  /// memory; where none can be had, they stay aside.
  void bringBack();
  /// Appends `count` bytes to those held, in memory or set aside.
  bool appendHeld(const std::uint8_t* data, std::size_t count);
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
  /// Hands the bytes set aside to zlib; false (and error set) when a write failed.
  bool streamAside();
  /// Writes the bytes set aside but still gathered; false when that failed.
  bool flushAside();
  void releaseHeld();

  /// The duplicate written to while bytes are held; -1 once zlib owns it.
  int fd = -1;
  int level = kStoredLevel;
  MemoryBudget* budget = nullptr;
  std::uint8_t* held = nullptr;
  std::size_t heldSize = 0;
  /// The room counted for the held bytes, as a lone run holds it.
  std::size_t heldRoom = 0;
  /// The memory of the budget's that `held` takes: heldRoom, or, after the
  /// bytes were set aside and read back, their size.
  std::size_t claimed = 0;
  /// The held bytes, where they were set aside, and the last of them,
  /// gathered to be written there together.
  UniqueFd aside;
  std::vector<std::uint8_t> asidePending;
  gzFile stream = nullptr;
  bool error = false;
};

}  // namespace kasslint

#endif  // UEF_GZIP_WRITER_H_
