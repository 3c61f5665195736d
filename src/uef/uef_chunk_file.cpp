// uef_chunk_file.cpp - reads and writes UEF files chunk by chunk.

#include "uef/uef_chunk_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/byte_order.h"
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

/// Deflate never packs more than about 1032 bytes into one byte of its
/// output (a run of one repeated byte at the largest match length), so the
/// compressed bytes left bound the bytes a gzip stream can still yield.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

/// What zlib may hold already inflated or copied ahead of the read position:
/// its output buffer is twice the input buffer.
constexpr std::uint64_t kReadAhead = 2 * std::uint64_t{kGzBufferSize};

constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

/// A descriptor of the same open file for zlib to own and close.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

UefChunkFile::~UefChunkFile() { close(); }

bool UefChunkFile::openForReading(const char* path, std::uint8_t maxMinor, std::uint8_t maxMajor) {
  close();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool opened = openForReading(fd, maxMinor, maxMajor);
  ::close(fd);
  return opened;
}

bool UefChunkFile::create(const char* path, std::uint8_t minor, std::uint8_t major, int level,
                          MemoryBudget& budget) {
  close();
  // A symbolic link planted at the name must not redirect the write to some
  // other file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool created = create(fd, minor, major, level, budget);
  ::close(fd);
  return created;
}

void UefChunkFile::resetFor(bool forReading) {
  reading = forReading;
  dataError = false;
  writeError = false;
  onChunk = false;
  remaining = 0;
  fileSize = -1;
}

bool UefChunkFile::openForReading(int fd, std::uint8_t maxMinor, std::uint8_t maxMajor) {
  close();
  resetFor(true);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  fileSize = S_ISREG(info.st_mode) ? static_cast<long long>(info.st_size) : -1;
  std::array<std::uint8_t, kUefHeaderSize> header{};
  if (!readFileHeader(fd, header)) return false;
  if (!std::equal(kUefMagic.begin(), kUefMagic.end(), header.begin()) ||
      header[kMajorVersionOffset] > maxMajor || header[kMinorVersionOffset] > maxMinor)
    return false;

  // zlib takes the position at open as the start of the stream, and rewind()
  // seeks back to it.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  const int own = duplicate(fd);
  if (own < 0) return false;
  handle = gzdopen(own, "rb");
  if (handle == nullptr) {
    ::close(own);
    return false;
  }
  gzbuffer(handle, kGzBufferSize);
  minorVersion = header[kMinorVersionOffset];
  majorVersion = header[kMajorVersionOffset];
  rewind();
  return true;
}

bool UefChunkFile::readFileHeader(int fd, std::array<std::uint8_t, kUefHeaderSize>& header) {
  // zlib inflates a whole buffer ahead of what is asked for, so with the
  // large buffer used for the chunks, damage far into the stream would stop
  // the header read too. Reading the header through a buffer barely larger
  // than the header tells a file whose start cannot be read (not a UEF file)
  // from one damaged further on (found, and reported, by the passes).
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  const int own = duplicate(fd);
  if (own < 0) return false;
  gzFile probe = gzdopen(own, "rb");
  if (probe == nullptr) {
    ::close(own);
    return false;
  }
  gzbuffer(probe, kHeaderProbeBufferSize);
  const int got = gzread(probe, header.data(), header.size());
  gzclose(probe);
  return got == static_cast<int>(header.size());
}

bool UefChunkFile::create(int fd, std::uint8_t minor, std::uint8_t major, int level,
                          MemoryBudget& budget) {
  close();
  resetFor(false);
  if (!writer.open(fd, level, budget)) return false;

  std::array<std::uint8_t, kUefHeaderSize> header{};
  std::copy(kUefMagic.begin(), kUefMagic.end(), header.begin());
  header[kMinorVersionOffset] = minor;
  header[kMajorVersionOffset] = major;
  writeBytes(header.data(), header.size());
  return true;
}

void UefChunkFile::close() {
  if (writer.isOpen() && !writer.close()) writeError = true;
  if (handle == nullptr) return;
  // A reader's close may report a stream cut short: the cursor has already
  // met that as damage, and nothing more is read.
  gzclose(handle);
  handle = nullptr;
}

Step UefChunkFile::current() const {
  if (handle == nullptr || !reading) return Step::End;
  if (dataError) return Step::Damaged;
  return onChunk ? Step::OnChunk : Step::End;
}

Step UefChunkFile::rewind() {
  if (handle == nullptr || !reading) return Step::End;
  if (dataError) return Step::Damaged;
  return readFirstHeader();
}

Step UefChunkFile::readFirstHeader() {
  remaining = 0;
  if (gzseek(handle, kUefHeaderSize, SEEK_SET) < 0) {
    markDamaged();
    return Step::Damaged;
  }
  if (readHeaderAtCursor()) return Step::OnChunk;
  if (dataError) return Step::Damaged;
  // Not even the first chunk has a whole header: there is no chunk at all.
  onChunk = false;
  id = 0;
  length = 0;
  return Step::End;
}

Step UefChunkFile::next() {
  if (handle == nullptr || !reading) return Step::End;
  if (dataError || !skipForward(remaining)) return Step::Damaged;
  remaining = 0;
  if (readHeaderAtCursor()) return Step::OnChunk;
  if (dataError) return Step::Damaged;
  // The data ended here, or inside this header: either way this is the end
  // of the data, and the cursor wraps to the first chunk.
  return readFirstHeader() == Step::Damaged ? Step::Damaged : Step::End;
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

Step UefChunkFile::findNext(std::uint8_t cls) {
  if (handle == nullptr || !reading) return Step::End;
  bool passedEnd = false;
  for (int wraps = 0;;) {
    const Step step = next();
    if (step == Step::Damaged) return Step::Damaged;
    if (step == Step::End) {
      passedEnd = true;
      if (++wraps == 2) break;
    }
    if (onChunk && chunkClass(id) == cls) break;
  }
  return passedEnd ? Step::End : Step::OnChunk;
}

std::uint32_t UefChunkFile::readBody(std::vector<std::uint8_t>& dest) {
  if (handle == nullptr || !reading || dataError || remaining == 0) return 0;
  // Room for the whole body at once, so that the buffer is never copied
  // while it fills; what is reserved and never written costs address space,
  // not memory. A declared length beyond what the file can still hold is a
  // lie: reserve only what could really come. Small bodies skip the bound,
  // whose cost is a system call, since at most one read step is at stake.
  std::uint64_t expected = remaining;
  if (remaining > kReadStep) expected = std::min(expected, mostLeftToRead());
  try {
    growFor(dest, dest.size() + static_cast<std::size_t>(expected));
  } catch (const std::bad_alloc&) {
    // The room asked for may be far more than will come (a length that
    // lies, in a well-compressed file), and a system that does not hand out
    // address space freely refuses it. The body then grows as it arrives;
    // running out of memory for bytes that really come is reported there.
  }

  std::uint32_t total = 0;
  while (remaining > 0) {
    const std::uint32_t step = std::min(remaining, kReadStep);
    const std::size_t start = dest.size();
    growFor(dest, start + step);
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

void UefChunkFile::growFor(std::vector<std::uint8_t>& dest, std::size_t size) {
  if (size <= dest.capacity()) return;
  // A body read on its own gets exactly its room; a run of bodies appended
  // one after the other grows geometrically, so that it is copied only a
  // few times in all.
  dest.reserve(dest.empty() ? size : std::max(size, dest.capacity() * 2));
}

std::uint64_t UefChunkFile::mostLeftToRead() const {
  if (fileSize < 0) return kUnknownSize;
  const z_off_t consumed = gzoffset(handle);
  if (consumed < 0) return kUnknownSize;
  const std::uint64_t left =
      fileSize > consumed ? static_cast<std::uint64_t>(fileSize - consumed) : 0;
  const std::uint64_t ratio = gzdirect(handle) ? 1 : kMaxDeflateRatio;
  return left * ratio + kReadAhead;
}

bool UefChunkFile::writeChunk(std::uint16_t chunkId, std::uint32_t chunkLength,
                              const std::uint8_t* data) {
  if (reading || !writer.isOpen()) return false;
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
  if (errnum == Z_MEM_ERROR) throw std::bad_alloc();
  // Z_BUF_ERROR is zlib's word for a gzip stream that ended before its end
  // marker and trailer: a tape cut short, as by a partial download. The
  // bytes before the cut are sound, but what is missing cannot be told, so
  // this is damage like any other.
  if (got < 0 || errnum != Z_OK) {
    markDamaged();
    return -1;
  }
  return got;
}

void UefChunkFile::writeBytes(const std::uint8_t* data, std::uint32_t count) {
  if (!writeError && !writer.write(data, count)) writeError = true;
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
  onChunk = false;
}

}  // namespace kasslint
