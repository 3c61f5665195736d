// uef_chunk_file.h - reads and writes UEF files chunk by chunk.
//
// One UefChunkFile is one file, open either for reading, where a cursor walks
// the chunks one header at a time, or for writing, where chunks are appended.
// Reading goes through zlib's gzip reader, which reads a plain file as it
// stands, so plain and compressed tapes are both accepted; writing always
// produces a gzip stream. The container layout is in uef_format.h.
//
// Running off the end of the data is not an error: the cursor wraps to the
// first chunk and atEnd() says so. Damage is: a zlib data error while reading
// stops the cursor for good (damaged()), and a failed or short write, or a
// failing close of a written stream, is kept until the file is opened again
// (writeFailed()). Neither reports anything itself; the caller asks.

#ifndef UEF_UEF_CHUNK_FILE_H_
#define UEF_UEF_CHUNK_FILE_H_

#include <array>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "uef/uef_format.h"

namespace kasslint {

/// Compression level of the gzip stream a writer produces unless told otherwise.
constexpr int kDefaultCompressionLevel = 9;

class UefChunkFile {
 public:
  UefChunkFile() = default;
  ~UefChunkFile();
  UefChunkFile(const UefChunkFile&) = delete;
  UefChunkFile& operator=(const UefChunkFile&) = delete;

  /// Opens `path` for reading (`mode` "r") or writing (`mode` "w"), closing
  /// whatever was open first. Reading: `minor` and `major` are the highest
  /// version numbers accepted, each compared on its own; the file must hold
  /// all twelve header bytes with the right magic. Afterwards the cursor
  /// stands on the first chunk, its header read and its body unread (or atEnd()
  /// is set when there is no chunk). Writing: the file is created or truncated
  /// without following a symbolic link at `path`, and the header with version
  /// `minor`.`major` is written; `level` is the gzip compression level.
  /// Returns false, with the object closed, if the file cannot be opened, is
  /// not a UEF file, or its version is too high.
  bool open(const char* path, const char* mode, std::uint8_t minor,
            std::uint8_t major, int level = kDefaultCompressionLevel);

  /// Closes the stream (completing it, for a writer). A writer whose stream
  /// could not be completed records that in writeFailed(). Closing a closed
  /// object does nothing. The other fields keep their values.
  void close();

  /// Reading only: back to the first chunk with its header read.
  void rewind();

  /// Moves the cursor to the next chunk, passing over what is left of the
  /// current body. Running off the end of the data (or into a header cut
  /// short) sets atEnd() and wraps the cursor to the first chunk.
  /// Returns true when nothing was done: the object is closed, open for
  /// writing, or its stream is damaged; false when a header was read.
  bool readNextHeader();

  /// Moves to the next chunk of class `cls`, wrapping at the end of the data
  /// and giving up the second time it runs off the end. Returns true when the
  /// cursor stands on a chunk of that class. Whatever it returns, atEnd() is
  /// set if the end of the data was passed during this search, and always
  /// when the stream turned out to be damaged.
  bool findNext(std::uint8_t cls);

  std::uint16_t chunkId() const { return id; }
  /// Declared body length of the current chunk (reading) or of the chunk last
  /// written (writing). The body actually present may be shorter.
  std::uint32_t chunkLength() const { return length; }
  bool atEnd() const { return endReached; }

  /// Reads what is left of the current body and appends it to `dest`,
  /// growing it only as bytes actually arrive, so a declared length that
  /// runs past the end of the data costs no memory. Returns the number of
  /// bytes appended: fewer than declared where the data ends inside the body.
  /// With nothing left to read, the stream is left exactly as it was.
  std::uint32_t readBody(std::vector<std::uint8_t>& dest);

  /// Appends one chunk: the six header bytes, then `length` bytes of `data`
  /// (which may be null when `length` is 0). Returns true when the object is
  /// open for writing and every byte so far has been handed to zlib.
  bool writeChunk(std::uint16_t id, std::uint32_t length,
                  const std::uint8_t* data);

  /// Reading: a zlib data error (damaged compressed data, a gzip trailer that
  /// does not match) or a read error was met. A stream merely cut short is
  /// not damage; that is the end of the data.
  bool damaged() const { return dataError; }
  /// Writing: a write or the completing close failed since the last open.
  bool writeFailed() const { return writeError; }

  std::uint8_t minor() const { return minorVersion; }
  std::uint8_t major() const { return majorVersion; }

 private:
  /// Clears the cursor and the sticky errors of the file opened before.
  void resetFor(bool forReading);
  bool openForReading(const char* path, std::uint8_t minor, std::uint8_t major);
  static bool readFileHeader(const char* path,
                             std::array<std::uint8_t, kUefHeaderSize>& header);
  bool openForWriting(const char* path, std::uint8_t minor, std::uint8_t major,
                      int level);
  /// One gzread; returns the count read, or -1 (and marks the stream
  /// damaged) on a data or read error.
  int readBytes(void* dest, unsigned count);
  void writeBytes(const std::uint8_t* data, std::uint32_t count);
  bool skipForward(std::uint32_t count);
  bool readHeaderAtCursor();
  void markDamaged();

  gzFile handle = nullptr;
  std::uint32_t length = 0;
  std::uint32_t remaining = 0;
  std::uint16_t id = 0;
  bool endReached = false;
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
