// uef_chunk_file.h - reads and writes UEF files chunk by chunk.
//
// One UefChunkFile is one file, open either for reading, where a cursor walks
// the chunks one header at a time, or for writing, where chunks are appended.
// Reading takes the data of a plain or a gzip file (data_stream.h), so plain
// and compressed tapes are both accepted; writing always produces one gzip
// member, through the GzipWriter of gzip_writer.h. The container layout is
// in uef_format.h.
//
// Each step of a reader's cursor answers with one Step: on a chunk, at the
// end of the data, or damaged. The end of the data is where a chunk ends and
// the data (plain, or what gzip gives) ends with it: the cursor then wraps to
// the first chunk and answers End. Data that ends inside a chunk's header or
// body, and damaged compressed data, are faults (fault() says which and where):
// read strictly, a fault stops the cursor for good (Damaged, and damaged()
// from then on); read to salvage, the data is taken to end where the fault
// is, the body cut short keeping the bytes present. A failed or short write,
// or a failing close of a written stream, is kept until the file is opened
// again (writeFailed()). Neither reports anything itself; the caller asks.
// The one exception is running out of memory inside zlib, which is thrown as
// std::bad_alloc, as the standard library reports it for the buffers.

#ifndef UEF_UEF_CHUNK_FILE_H_
#define UEF_UEF_CHUNK_FILE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <zlib.h>

#include "uef/data_stream.h"
#include "uef/gzip_writer.h"
#include "uef/uef_format.h"

namespace kasslint {

/// Compression of the gzip stream a writer produces unless told otherwise:
/// libdeflate at the level that suits the result's bytes (gzip_writer.h).
constexpr int kDefaultCompressionLevel = kLevelByData;

/// What a reader's cursor answers at each step.
enum class Step {
  OnChunk,  ///< it stands on a chunk (of the class sought), header read, body unread
  End,      ///< the end of the data was passed, or there is no chunk; an
            ///< object not open for reading always answers this
  Damaged,  ///< the stream is damaged: nothing more will be read from it
};

/// How a reader treats a fault in the data.
enum class FaultHandling {
  Stop,     ///< a fault is damage: the cursor stops there (Step::Damaged)
  Salvage,  ///< the data ends at the fault; what was read before it is kept
};

/// How a reader reads its data again after rewind().
enum class Rereading {
  FromFile,    ///< from the file, inflating it again
  FromMemory,  ///< the data is kept in memory (within the shared budget of
               ///< gzip_writer.h) as it is first read, and read from there
               ///< again once it was read to its end
};

/// What is wrong with the data a reader met, if anything.
enum class Fault {
  None,             ///< nothing: the data ended at a chunk boundary, if at all
  EndsInsideChunk,  ///< the data ends inside a chunk's header or body
  Damaged,          ///< the data cannot be read on (DataStream::damaged())
};

class UefChunkFile {
 public:
  UefChunkFile() = default;
  ~UefChunkFile();
  UefChunkFile(const UefChunkFile&) = delete;
  UefChunkFile& operator=(const UefChunkFile&) = delete;

  /// Opens the file open at `fd` for reading, from its start, closing
  /// whatever was open first; `fd` must be seekable. `maxMinor` and
  /// `maxMajor` are the highest version numbers accepted, each compared on
  /// its own; the data must begin with all twelve header bytes, the magic
  /// right. Afterwards the cursor stands on the first chunk, its header read
  /// and its body unread (current() says whether there is one). Returns
  /// false, with the object closed, if the file cannot be read, is not a UEF
  /// file, or its version is too high; where it is a gzip file damaged (or
  /// cut short) before the header is whole, fault() then says Damaged. The
  /// object works on a duplicate of `fd`: the caller keeps `fd` open and
  /// owns it.
  bool openForReading(int fd, std::uint8_t maxMinor, std::uint8_t maxMajor,
                      FaultHandling handling = FaultHandling::Stop,
                      Rereading rereading = Rereading::FromFile);

  /// Starts writing a file of version `minor`.`major` on the file open for
  /// writing at `fd`, from its current position, by writing its header; the
  /// caller keeps `fd` open and owns it. `level` is kStoredLevel,
  /// kLevelByData or a libdeflate level (see GzipWriter::open); the
  /// uncompressed file is held in memory taken from `budget` until close(),
  /// or streamed through zlib once it outgrows it. Returns false, with the
  /// object closed, if the stream cannot be started.
  bool create(int fd, std::uint8_t minor, std::uint8_t major, int level = kDefaultCompressionLevel,
              MemoryBudget& budget = sharedResultBudget());

  /// Closes the stream (completing it, for a writer: the held bytes are
  /// deflated and written here). A writer whose stream could not be written
  /// or completed records that in writeFailed(). Closing a closed
  /// object does nothing. The other fields keep their values.
  void close();

  /// Where the cursor stands: OnChunk on a chunk whose header was read
  /// whole, End in a file without chunks (or not open for reading),
  /// Damaged once the stream is damaged.
  Step current() const;

  /// Back to the first chunk with its header read; answers as current().
  Step rewind();

  /// Moves the cursor to the next chunk of any class, passing over what is
  /// left of the current body. At the end of the data the cursor wraps to
  /// the first chunk and answers End; at a fault it answers Damaged, or,
  /// when salvaging, wraps and answers End.
  Step next();

  /// Moves to the next chunk of class `cls`. OnChunk: the cursor stands on
  /// one. End: the end of the data was passed on the way (the cursor then
  /// stands wherever the search stopped after wrapping; it gives up the
  /// second time it runs off the end). Damaged: the stream is damaged.
  Step findNext(std::uint8_t cls);

  std::uint16_t chunkId() const { return id; }
  /// Declared body length of the current chunk (reading) or of the chunk last
  /// written (writing). The body actually present may be shorter.
  std::uint32_t chunkLength() const { return length; }

  /// Reads what is left of the current body and appends it to `dest`.
  /// Room is reserved once for the declared length, but never for more than
  /// the rest of the file could still hold, and filled as bytes arrive, so
  /// that the memory touched is the body's real size (plus at most one read
  /// step where the data ends inside the body) and a declared length that
  /// runs past the end of the data costs none. An empty `dest` gets exactly
  /// that room; appending to a held run grows it geometrically, so a run
  /// never holds more than twice its size. Returns
  /// the number of bytes appended: fewer than declared only at a fault
  /// (the data ends inside the body, or is damaged there), which, read
  /// strictly, also makes the file damaged(): a caller then keeps none of
  /// the body. With nothing left to read, the stream and `dest` are left
  /// exactly as they were.
  std::uint32_t readBody(std::vector<std::uint8_t>& dest);

  /// Reads up to `count` bytes of what is left of the current body into
  /// `dest`, for a body taken in pieces: fewer than asked (and than left)
  /// only at a fault, noted as readBody() notes it. Returns the bytes read.
  std::size_t readBodyPart(std::uint8_t* dest, std::size_t count);
  /// Passes over what is left of the current body; returns the bytes
  /// there were, fewer than left only at a fault, noted as readBody() notes it.
  std::uint64_t passBody();
  /// Bytes of the current body not yet read or passed over.
  std::uint32_t bodyLeft() const { return remaining; }

  /// Appends one chunk: the six header bytes, then `length` bytes of `data`
  /// (which may be null when `length` is 0). Returns true when the object is
  /// open for writing and every byte so far has been taken without a failed
  /// write; bytes held in memory are only written, and their failure only
  /// seen, at close().
  bool writeChunk(std::uint16_t id, std::uint32_t length, const std::uint8_t* data);

  /// Appends the six header bytes of a chunk whose `length` body bytes
  /// follow in pieces through writeBodyPart(), for a body never held
  /// whole. Returns as writeChunk().
  bool beginChunk(std::uint16_t id, std::uint32_t length);
  /// Appends `count` bytes of the body begun with beginChunk().
  bool writeBodyPart(const std::uint8_t* data, std::size_t count);

  /// Reading strictly: a fault was met, and the cursor stopped there. Never
  /// true when salvaging.
  bool damaged() const { return dataError; }
  /// Reading: the first fault met since the file was opened (rewinding
  /// meets it again, and keeps it), and the bytes of data before it: where
  /// the data ends, or where the damage begins.
  Fault fault() const { return firstFault; }
  std::uint64_t faultOffset() const { return firstFaultOffset; }
  /// Writing: a write or the completing close failed since the last open.
  bool writeFailed() const { return writeError; }

  /// Reading: the digest of every byte of the file as the first reading of
  /// it saw them (data_stream.h); none where it could not be read whole.
  std::optional<ByteDigest> fileDigest() { return data.firstReadingDigest(); }
  /// Reading: whether every later reading of the file saw the bytes the
  /// first did. Ends the reading.
  bool readingsAgree() { return data.readingsAgree(); }
  /// Reading: whether the file is gzip-compressed.
  bool compressed() const { return data.compressed(); }

  /// What a reading saw at the end of the data, where it got there at a
  /// chunk boundary with no fault met since the file was opened.
  struct DataEnd {
    std::uint64_t length = 0;   ///< bytes of data, the header included
    std::uint64_t members = 0;  ///< gzip members read to their end (0: plain)
  };
  /// Reading: the end of the data as the first reading to reach it without
  /// a fault saw it; none before that, or after a fault.
  std::optional<DataEnd> dataEnd() const { return end; }
  /// Writing: bytes of data written since create(), the header included.
  std::uint64_t bytesWritten() const { return written; }

  /// The version read from the header (reading only).
  std::uint8_t versionMinor() const { return minorVersion; }
  std::uint8_t versionMajor() const { return majorVersion; }

 private:
  /// Clears the cursor and the sticky errors of the file opened before.
  void resetFor(bool forReading);
  /// Goes back to the first chunk and reads its header; answers as current().
  Step readFirstHeader();
  /// Reads the first chunk's header from right after the file header.
  Step readFirstChunkHeader();
  /// Makes room in `dest` for `size` bytes in all.
  static void growFor(std::vector<std::uint8_t>& dest, std::size_t size);
  void writeBytes(const std::uint8_t* data, std::size_t count);
  /// Reads the header at the read position: OnChunk, End where the data
  /// ended right there, Damaged at a fault (even when salvaging; the
  /// caller decides).
  Step readHeaderAtCursor();
  /// Notes a fault at the read position: the damage the stream reports, or
  /// else data that ends inside a chunk. Read strictly, the cursor stops.
  void noteFault();
  /// The answer at the end of the data or at a fault: wraps to the first
  /// chunk (End) where that is allowed, or Damaged.
  Step endOfData();
  void markDamaged();

  /// The writer.
  GzipWriter writer;
  /// The reader's data.
  DataStream data;
  FaultHandling handling = FaultHandling::Stop;
  Fault firstFault = Fault::None;
  std::uint64_t firstFaultOffset = 0;
  std::uint32_t length = 0;
  std::uint32_t remaining = 0;
  std::uint16_t id = 0;
  bool reading = false;
  std::uint8_t minorVersion = 0;
  std::uint8_t majorVersion = 0;
  /// The cursor stands on a chunk whose header was read whole; false for a
  /// file without chunks, whose id and length then mean nothing.
  bool onChunk = false;
  bool dataError = false;
  bool writeError = false;
  std::optional<DataEnd> end;
  std::uint64_t written = 0;
};

}  // namespace kasslint

#endif  // UEF_UEF_CHUNK_FILE_H_
