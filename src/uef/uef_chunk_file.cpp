// uef_chunk_file.cpp - reads and writes UEF files chunk by chunk.

#include "uef/uef_chunk_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "uef/byte_order.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// zlib's own default is 8 KiB; sixteen times that cuts the read and write
/// system calls on a large tape as many times, for memory not worth counting.
constexpr unsigned kGzBufferSize = 128 * 1024;

/// Input buffer for reading the file header alone: room for the gzip header's
/// first fields and little more.
constexpr unsigned kHeaderProbeBufferSize = 16;

/// gzread and gzwrite count in int, so large bodies move in pieces.
constexpr std::uint32_t kMaxTransfer = 1u << 30;

/// A body of unknown real size is read in steps of at most this many bytes,
/// so that the buffer grows with the bytes that arrive, not with the length
/// the chunk claims.
constexpr std::uint32_t kReadStep = 256 * 1024;

}  // namespace

UefChunkFile::~UefChunkFile() { close(); }

bool UefChunkFile::open(const char* path, const char* mode, std::uint8_t minor,
                        std::uint8_t major, int level) {
  close();
  if (std::strcmp(mode, "r") == 0) return openForReading(path, minor, major);
  if (std::strcmp(mode, "w") == 0)
    return openForWriting(path, minor, major, level);
  return false;
}

void UefChunkFile::resetFor(bool forReading) {
  reading = forReading;
  dataError = false;
  writeError = false;
  onChunk = false;
  endReached = false;
  remaining = 0;
}

bool UefChunkFile::openForReading(const char* path, std::uint8_t minor,
                                  std::uint8_t major) {
  resetFor(true);
  std::array<std::uint8_t, kUefHeaderSize> header{};
  if (!readFileHeader(path, header)) return false;
  if (!std::equal(kUefMagic.begin(), kUefMagic.end(), header.begin()) ||
      header[kMajorVersionOffset] > major || header[kMinorVersionOffset] > minor)
    return false;

  handle = gzopen(path, "rb");
  if (handle == nullptr) return false;
  gzbuffer(handle, kGzBufferSize);
  minorVersion = header[kMinorVersionOffset];
  majorVersion = header[kMajorVersionOffset];
  rewind();
  return true;
}

bool UefChunkFile::readFileHeader(const char* path,
                                  std::array<std::uint8_t, kUefHeaderSize>& header) {
  // zlib inflates a whole buffer ahead of what is asked for, so with the
  // large buffer used for the chunks, damage far into the stream would stop
  // the header read too. Reading the header through a buffer barely larger
  // than the header tells a file whose start cannot be read (not a UEF file)
  // from one damaged further on (found, and reported, by the passes).
  gzFile probe = gzopen(path, "rb");
  if (probe == nullptr) return false;
  gzbuffer(probe, kHeaderProbeBufferSize);
  const int got = gzread(probe, header.data(), header.size());
  gzclose(probe);
  return got == static_cast<int>(header.size());
}

bool UefChunkFile::openForWriting(const char* path, std::uint8_t minor,
                                  std::uint8_t major, int level) {
  resetFor(false);
  // A symbolic link planted at a work file's name must not redirect the
  // write to some other file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
  if (fd < 0) return false;
  const char gzMode[] = {'w', 'b', static_cast<char>('0' + std::clamp(level, 0, 9)),
                         '\0'};
  handle = gzdopen(fd, gzMode);
  if (handle == nullptr) {
    ::close(fd);
    return false;
  }
  gzbuffer(handle, kGzBufferSize);

  std::array<std::uint8_t, kUefHeaderSize> header{};
  std::copy(kUefMagic.begin(), kUefMagic.end(), header.begin());
  header[kMinorVersionOffset] = minor;
  header[kMajorVersionOffset] = major;
  writeBytes(header.data(), header.size());
  return true;
}

void UefChunkFile::close() {
  if (handle == nullptr) return;
  const int result = gzclose(handle);
  handle = nullptr;
  // A reader's close may report a stream cut short; only a writer's close
  // decides whether the file on disk is complete.
  if (!reading && result != Z_OK) writeError = true;
}

void UefChunkFile::rewind() {
  if (!reading || handle == nullptr) return;
  if (gzseek(handle, kUefHeaderSize, SEEK_SET) < 0) {
    markDamaged();
    return;
  }
  remaining = 0;
  readNextHeader();
}

bool UefChunkFile::readNextHeader() {
  endReached = false;
  if (handle == nullptr || !reading || dataError) return true;
  if (!skipForward(remaining)) return true;
  remaining = 0;
  if (readHeaderAtCursor()) return false;
  if (dataError) return true;

  // The data ended here, or inside this header: either way this is the end
  // of the data, and the cursor wraps to the first chunk.
  endReached = true;
  if (gzseek(handle, kUefHeaderSize, SEEK_SET) < 0) {
    markDamaged();
    return true;
  }
  if (readHeaderAtCursor()) return false;
  if (dataError) return true;
  // Not even the first chunk has a whole header: there is no chunk at all.
  onChunk = false;
  id = 0;
  length = 0;
  return false;
}

bool UefChunkFile::readHeaderAtCursor() {
  std::array<std::uint8_t, kChunkHeaderSize> header{};
  const int got = readBytes(header.data(), header.size());
  if (got != static_cast<int>(header.size())) return false;
  id = readLe16(header.data());
  length = readLe32(header.data() + 2);
  remaining = length;
  onChunk = true;
  return true;
}

bool UefChunkFile::findNext(std::uint8_t cls) {
  int wraps = 0;
  for (;;) {
    const bool nothingDone = readNextHeader();
    if (endReached) ++wraps;
    if (nothingDone || wraps == 2 || (onChunk && chunkClass(id) == cls)) break;
  }
  if (wraps != 0 || dataError) endReached = true;
  return !dataError && onChunk && chunkClass(id) == cls;
}

std::uint32_t UefChunkFile::readBody(std::vector<std::uint8_t>& dest) {
  if (handle == nullptr || !reading || dataError) return 0;
  std::uint32_t total = 0;
  while (remaining > 0) {
    const std::uint32_t step = std::min(remaining, kReadStep);
    const std::size_t start = dest.size();
    dest.resize(start + step);
    const int got = readBytes(dest.data() + start, step);
    const std::uint32_t count = got > 0 ? static_cast<std::uint32_t>(got) : 0;
    dest.resize(start + count);
    remaining -= count;
    total += count;
    if (count < step) break;  // end of the data, or damage
  }
  return total;
}

bool UefChunkFile::writeChunk(std::uint16_t chunkId, std::uint32_t chunkLength,
                              const std::uint8_t* data) {
  if (reading || handle == nullptr) return false;
  id = chunkId;
  length = chunkLength;
  std::array<std::uint8_t, kChunkHeaderSize> header{};
  writeLe16(header.data(), chunkId);
  writeLe32(header.data() + 2, chunkLength);
  writeBytes(header.data(), header.size());
  if (chunkLength > 0) writeBytes(data, chunkLength);
  return !writeError;
}

int UefChunkFile::readBytes(void* dest, unsigned count) {
  const int got = gzread(handle, dest, count);
  int errnum = Z_OK;
  gzerror(handle, &errnum);
  // Z_BUF_ERROR is zlib's word for a stream that ended early: not damage.
  if (got < 0 || (errnum != Z_OK && errnum != Z_BUF_ERROR)) {
    markDamaged();
    return -1;
  }
  return got;
}

void UefChunkFile::writeBytes(const std::uint8_t* data, std::uint32_t count) {
  while (count > 0 && !writeError) {
    const std::uint32_t step = std::min(count, kMaxTransfer);
    if (gzwrite(handle, data, step) != static_cast<int>(step)) writeError = true;
    data += step;
    count -= step;
  }
}

bool UefChunkFile::skipForward(std::uint32_t count) {
  // A relative seek on a reading stream only records the skip; zlib passes
  // over the bytes on the next read, and a skip past the end of the data
  // simply leaves nothing to read.
  while (count > 0) {
    const std::uint32_t step = std::min(count, kMaxTransfer);
    if (gzseek(handle, static_cast<z_off_t>(step), SEEK_CUR) < 0) {
      markDamaged();
      return false;
    }
    count -= step;
  }
  return true;
}

void UefChunkFile::markDamaged() {
  dataError = true;
  endReached = true;
  onChunk = false;
}

}  // namespace kasslint
