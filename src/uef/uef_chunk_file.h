// uef_chunk_file.h - reads and writes UEF files chunk by chunk.
//
// One UefChunkFile is one file, open either for reading, where a cursor walks
// the chunks one header at a time, or for writing, where chunks are appended.
// Reading goes through zlib's gzip reader, which reads a plain file as it
// stands, so plain and compressed tapes are both accepted; writing always
// produces one gzip member, through the GzipWriter of gzip_writer.h. The
// container layout is in uef_format.h.
//
// Each step of a reader's cursor answers with one Step: on a chunk, at the
// end of the data, or damaged. Running off the end is not an error: the
// cursor wraps to the first chunk and answers End. Damage is: a zlib data
// error while reading, or a gzip stream whose end is missing, stops the
// cursor for good (Damaged, and damaged() from then on), and a failed or
// short write, or a failing close of a written stream, is kept until the
// file is opened again (writeFailed()). Neither reports anything itself;
// the caller asks. The one exception is running out
// of memory inside zlib, which is thrown as std::bad_alloc, as the standard
// library reports it for the buffers.

#ifndef UEF_UEF_CHUNK_FILE_H_
#define UEF_UEF_CHUNK_FILE_H_

#include <array>
#include <cstdint>
#include <vector>

#include <zlib.h>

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

class UefChunkFile {
 public:
  UefChunkFile() = default;
  ~UefChunkFile();
  UefChunkFile(const UefChunkFile&) = delete;
  UefChunkFile& operator=(const UefChunkFile&) = delete;

  /// Opens `path` for reading, closing whatever was open first. `maxMinor`
  /// and `maxMajor` are the highest version numbers accepted, each compared
  /// on its own; the file must hold all twelve header bytes with the right
  /// magic. Afterwards the cursor stands on the first chunk, its header read
  /// and its body unread (current() says whether there is one). Returns
  /// false, with the object closed, if the file cannot be opened, is not a
  /// UEF file, or its version is too high.
  bool openForReading(const char* path, std::uint8_t maxMinor, std::uint8_t maxMajor);
  /// The same on the file already open at `fd`, read from its start, which
  /// must be seekable. The object works on a duplicate of `fd`: the caller
  /// keeps `fd` open and owns it.
  bool openForReading(int fd, std::uint8_t maxMinor, std::uint8_t maxMajor);

  /// Creates (or truncates) `path`, without following a symbolic link
  /// there, and writes the header of a file of version `minor`.`major`.
  /// `level` is kStoredLevel, kLevelByData or a libdeflate level (see
  /// GzipWriter::open); the uncompressed file is held in memory taken from
  /// `budget` until close(), or streamed through zlib once it outgrows it.
  /// Returns false, with the object closed, if the file cannot be created.
  bool create(const char* path, std::uint8_t minor, std::uint8_t major,
              int level = kDefaultCompressionLevel, MemoryBudget& budget = sharedResultBudget());
  /// The same on the file already open for writing at `fd`, from its current
  /// position; the caller keeps `fd` open and owns it.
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
  /// left of the current body. Running off the end of the data (or into a
  /// header cut short) wraps the cursor to the first chunk and answers End.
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
  /// the number of bytes appended: fewer than declared where the data ends
  /// inside the body. With nothing left to read, the stream and `dest` are
  /// left exactly as they were.
  std::uint32_t readBody(std::vector<std::uint8_t>& dest);

  /// Appends one chunk: the six header bytes, then `length` bytes of `data`
  /// (which may be null when `length` is 0). Returns true when the object is
  /// open for writing and every byte so far has been taken without a failed
  /// write; bytes held in memory are only written, and their failure only
  /// seen, at close().
  bool writeChunk(std::uint16_t id, std::uint32_t length, const std::uint8_t* data);

  /// Reading: a zlib data error (damaged compressed data, a gzip trailer that
  /// does not match), a gzip stream cut short before its end, or a read error
  /// was met. A plain file cut short is not damage: nothing in it says where
  /// it should end, so that is the end of the data.
  bool damaged() const { return dataError; }
  /// Writing: a write or the completing close failed since the last open.
  bool writeFailed() const { return writeError; }

  /// The version read from the header (reading only).
  std::uint8_t versionMinor() const { return minorVersion; }
  std::uint8_t versionMajor() const { return majorVersion; }

 private:
  /// Clears the cursor and the sticky errors of the file opened before.
  void resetFor(bool forReading);
  static bool readFileHeader(int fd, std::array<std::uint8_t, kUefHeaderSize>& header);
  /// Reads the first chunk's header; answers as current().
  Step readFirstHeader();
  /// The most bytes the data can still yield from the read position: what
  /// is left of the file, times deflate's largest ratio for a gzip stream,
  /// plus what zlib has read ahead. UINT64_MAX where that is not known.
  std::uint64_t mostLeftToRead() const;
  /// Makes room in `dest` for `size` bytes in all.
  static void growFor(std::vector<std::uint8_t>& dest, std::size_t size);
  /// One gzread; returns the count read, or -1 (and marks the stream
  /// damaged) on a data or read error.
  int readBytes(void* dest, unsigned count);
  void writeBytes(const std::uint8_t* data, std::uint32_t count);
  bool skipForward(std::uint32_t count);
  bool readHeaderAtCursor();
  void markDamaged();

  /// The reading stream; null while closed or writing.
  gzFile handle = nullptr;
  GzipWriter writer;
  /// Size of the file being read when it was opened; -1 where unknown.
  long long fileSize = -1;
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
};

}  // namespace kasslint

#endif  // UEF_UEF_CHUNK_FILE_H_
