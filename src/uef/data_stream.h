// data_stream.h - the bytes a UEF file holds: plain, or inflated from one or
// more gzip members, with the end of the data told from damage.
//
// A file that begins with the gzip magic (1F 8B) is a gzip file: its data is
// the members' data, one after the other, and after the last member the file
// may hold nothing but zero bytes (padding, as tape and disk images often
// carry). Anything else there, a member that does not inflate, a trailer that
// does not match, or a member cut short, is damage: the data ends where the
// damage begins, and the stream says so. Any other file is plain: its bytes
// are the data, and its end is the end of the data.
//
// The members are inflated here rather than by zlib's gz functions because
// those pass over whatever follows a member that is not another member, so
// one flipped bit in a member's magic would silently end the tape there.
// Nothing here knows chunks; uef_chunk_file.h frames the data.

#ifndef UEF_DATA_STREAM_H_
#define UEF_DATA_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <zlib.h>

#include "base/byte_digest.h"
#include "base/unique_fd.h"

namespace kasslint {

class MemoryBudget;

class DataStream {
 public:
  DataStream() = default;
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  /// Starts reading the file open at `fd` from its start, through a
  /// duplicate of `fd` (the caller keeps `fd` and owns it), which must be
  /// seekable for rewind(). Returns false, with the stream closed, if no
  /// descriptor or no inflate state can be had. Running out of memory
  /// inside zlib is thrown as std::bad_alloc, here and in every read.
  bool open(int fd);
  /// The same, keeping the data (inflated, for a gzip file) in memory taken
  /// from `budget` as it is read the first time, so that a rewind() after
  /// the data has been read to its end reads it again from memory: the data
  /// is read from the file once, and inflated once. Where the budget runs
  /// out, or the data is damaged, the stream lets the memory go and rewinds
  /// from the file.
  bool open(int fd, MemoryBudget& budget);
  void close();
  bool isOpen() const { return file.valid(); }

  /// Reads up to `count` bytes of data into `dest`. Fewer come only at the
  /// end of the data or where it is damaged (damaged() tells which); every
  /// byte before the damage is delivered first.
  std::size_t read(std::uint8_t* dest, std::size_t count);

  /// Passes over up to `count` bytes of data; returns how many there were,
  /// fewer only at the end of the data or at damage, as read().
  std::uint64_t skip(std::uint64_t count);

  /// Back to the first byte of the data. False if the file cannot be read
  /// from its start again (the stream is then damaged at position 0). The
  /// first rewind ends the first reading of the file: the rest of its bytes
  /// are read into firstReadingDigest().
  bool rewind();

  /// The digest of every byte of the file as the first reading of it saw
  /// them: what it read, and the rest of the file after where it stopped.
  /// Ends the first reading if it has not ended; none where the file could
  /// not be read to its end.
  std::optional<ByteDigest> firstReadingDigest();

  /// Whether every reading of the file after the first (a rewind that could
  /// not be served from memory) saw the same bytes as the first. Ends the
  /// current reading: nothing more is read after it.
  bool readingsAgree();

  /// Bytes of data delivered (read or skipped) since the start.
  std::uint64_t position() const { return delivered; }

  /// The data could not be read past position(): damaged compressed data, a
  /// trailer that does not match, a member cut short, bytes after the last
  /// member that are neither a member nor zero, or a read error.
  bool damaged() const;

  /// Whether the file is gzip-compressed; false for a plain file.
  bool compressed() const { return gzip; }
  /// Gzip members read to their end since the start.
  std::uint64_t members() const { return membersEnded; }

  /// The most bytes of data that can still come from here: what is left of
  /// the file (times deflate's largest ratio, for a gzip file) and what is
  /// already inflated. UINT64_MAX where the file's size is not known.
  std::uint64_t mostLeftToRead() const;

 private:
  enum class State {
    Reading,         ///< inside the data: a plain file, or inside a member
    BetweenMembers,  ///< a member ended: what follows decides
    Ended,           ///< the data ended where it should
    Failed,          ///< damage: nothing more comes
  };

  /// Starts over at the first byte of the file.
  bool restart();
  /// Reads more of the file into the input buffer; false at its end or on
  /// a read error (which fails the stream).
  bool fillInput();
  /// Gzip: inflates up to `count` bytes straight into `dest`.
  std::size_t inflateInto(std::uint8_t* dest, std::size_t count);
  /// Gzip: after a member, another member or zero padding to the end.
  void lookPastMember();
  /// Plain: up to `count` bytes of the file into `dest`.
  std::size_t copyPlain(std::uint8_t* dest, std::size_t count);
  /// Fills the output buffer when it is empty; the bytes land at `out`.
  void refillOutput();
  /// Inflates the whole of a small file of one gzip member into the output
  /// buffer at once, where it is all in the input buffer, read to its end,
  /// and inflates whole and sound; false, with nothing inflated, otherwise
  /// (inflating it piece by piece then tells how far it can be read).
  bool inflateWhole();
  void fail() {
    state = State::Failed;
    stopKeeping();
  }
  /// Keeps `count` bytes just inflated at `from`, while the stream keeps its data.
  void keep(const std::uint8_t* from, std::size_t count);
  /// Lets the kept data go, and gives its memory back.
  void stopKeeping();
  /// Reading from the kept data: up to `count` bytes into `dest`, or passed
  /// over where `dest` is null.
  std::size_t replay(std::uint8_t* dest, std::size_t count);
  /// Whether the whole data is kept: read to its end without damage.
  bool keptWhole() const;
  /// Reads the rest of the file, after what this reading has read, into its
  /// digest, and ends the reading there.
  void finishReading();

  UniqueFd file;
  /// Size of the file when it was opened; -1 where it is not a regular file.
  long long fileSize = -1;
  /// Bytes of the file read into the input buffer so far.
  std::uint64_t consumed = 0;
  bool gzip = false;
  State state = State::Ended;
  z_stream inflater{};
  bool inflaterReady = false;

  std::unique_ptr<std::uint8_t[]> in;
  std::size_t inNext = 0;
  std::size_t inHave = 0;
  std::unique_ptr<std::uint8_t[]> out;
  std::size_t outNext = 0;
  std::size_t outHave = 0;
  /// Bytes the next refill of the output buffer inflates at most.
  std::size_t refillSize = 0;
  /// The first reading, from the start: the whole may be inflated at once.
  bool mayInflateWhole = false;
  std::uint64_t delivered = 0;
  std::uint64_t membersEnded = 0;

  /// The data inflated so far, kept for a rewind: while `keepBudget` is set
  /// it grows as the data is first read, with room taken from the budget.
  MemoryBudget* keepBudget = nullptr;
  std::vector<std::uint8_t> kept;
  std::size_t keptRoom = 0;
  /// Reading the kept data again, from `replayAt`.
  bool replaying = false;
  std::size_t replayAt = 0;

  /// The file's bytes as this reading of it read them.
  ByteDigest reading;
  /// This reading could not read the file to its end.
  bool readingBroken = false;
  /// The whole file as the first reading saw it, once that has ended.
  std::optional<ByteDigest> firstReading;
  bool firstReadingBroken = false;
  /// The file has been read from its start again since the first reading.
  bool reread = false;
};

}  // namespace kasslint

#endif  // UEF_DATA_STREAM_H_
