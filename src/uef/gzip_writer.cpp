// gzip_writer.cpp - writes one gzip member, deflated in one call where it fits.

#include "uef/gzip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace kasslint {

namespace {

/// zlib's own default is 8 KiB; sixteen times that cuts the write system
/// calls on a large tape as many times, for memory not worth counting.
constexpr unsigned kGzBufferSize = 128 * 1024;

/// gzwrite counts in int, so large runs move in pieces.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

/// The first room taken for held bytes; it doubles from there.
constexpr std::size_t kFirstRoom = std::size_t{64} * 1024;

/// The level for most results: libdeflate's first near-optimal level. On
/// text-like tapes and on tapes of many tiny files it took about half of
/// zlib's level 9 time and came out 2-3.5% smaller; levels 11 and 12 gained
/// under 0.1% more for a fifth more time.
constexpr int kNearOptimalLevel = 10;
/// The level for data that deflate barely packs (machine code, already
/// compressed data): zlib's level 9 is fast there, the near-optimal levels
/// are not, and on the benchmark's machine code the fastest level came out
/// 0.08% smaller than zlib's level 9 in a fifth of its time (level 6: 0.14%
/// smaller, in a third; levels 2 to 4 slower than 1 and larger than zlib's).
constexpr int kFewRepeatsLevel = 1;
/// The level for data of long runs and repeats, where zlib's level 9 is
/// fast too and the near-optimal levels are slow (up to ten times zlib's
/// time): within 1% of zlib's level 9 in size, in a sixth of its time or
/// less. Level 6, faster still, came out up to 1.7 times zlib's size on a
/// run of one 4 KB piece repeated.
constexpr int kLongRepeatsLevel = 7;

/// Up to this size the sample is not worth taking: the near-optimal level.
/// The slowest level, 12, saved 0.5% on an archive of 500 small tapes (57
/// kB of tape data each) for 1.3 times the run's time; level 9 came out
/// slower than 10 there, and 0.7% larger than zlib's level 9.
constexpr std::size_t kSmallResult = std::size_t{64} * 1024;

/// What level 1 makes of a sample tells the kinds apart: measured on the
/// benchmark's tapes it packed text about 0.33, tiny files 0.30, machine
/// code 0.79 and runs and tiles 0.09 of their size. Between these bounds
/// (in percent) the near-optimal level is used.
constexpr std::size_t kFewRepeatsPercent = 60;
constexpr std::size_t kLongRepeatsPercent = 15;

/// The sample: this many pieces spread evenly over the result, each packed
/// on its own; a result no larger than all of them is packed whole.
constexpr std::size_t kProbePieces = 8;
constexpr std::size_t kProbePieceSize = std::size_t{32} * 1024;

/// Frees a libdeflate compressor on every way out.
struct Compressor {
  libdeflate_compressor* handle;
  explicit Compressor(int level) : handle(libdeflate_alloc_compressor(level)) {}
  ~Compressor() { libdeflate_free_compressor(handle); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

}  // namespace

bool MemoryBudget::take(std::size_t bytes) {
  std::size_t now = left.load();
  do {
    if (now < bytes) return false;
  } while (!left.compare_exchange_weak(now, now - bytes));
  return true;
}

void MemoryBudget::give(std::size_t bytes) { left.fetch_add(bytes); }

namespace {

MemoryBudget*& processBudget() {
  static MemoryBudget own(kDefaultResultBudget);
  static MemoryBudget* current = &own;
  return current;
}

}  // namespace

MemoryBudget& sharedResultBudget() { return *processBudget(); }

bool shareResultBudgetWithChildren() {
  // The count is one atomic word, which processes sharing the page update
  // as threads would.
  static_assert(std::atomic<std::size_t>::is_always_lock_free);
  void* page = ::mmap(nullptr, sizeof(MemoryBudget), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  // Lives until the process ends, as the budget it replaces does.
  processBudget() = new (page) MemoryBudget(processBudget()->available());
  return true;
}

int resultLevel(const std::uint8_t* data, std::size_t size) {
  if (size <= kSmallResult) return kNearOptimalLevel;
  const Compressor probe(1);
  if (probe.handle == nullptr) return kNearOptimalLevel;
  const std::size_t pieces = size <= kProbePieces * kProbePieceSize ? 1 : kProbePieces;
  const std::size_t pieceSize = pieces == 1 ? size : kProbePieceSize;
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(probe.handle, pieceSize));
  std::size_t sampled = 0;
  std::size_t packed = 0;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t start = pieces == 1 ? 0 : (size - pieceSize) / (pieces - 1) * piece;
    const std::size_t made =
        libdeflate_deflate_compress(probe.handle, data + start, pieceSize, out.data(), out.size());
    sampled += pieceSize;
    packed += made == 0 ? pieceSize : made;
  }
  if (packed * 100 > sampled * kFewRepeatsPercent) return kFewRepeatsLevel;
  if (packed * 100 < sampled * kLongRepeatsPercent) return kLongRepeatsLevel;
  return kNearOptimalLevel;
}

GzipWriter::~GzipWriter() { close(); }

bool GzipWriter::open(int target, int compressionLevel, MemoryBudget& memory) {
  close();
  error = false;
  level = std::clamp(compressionLevel, kLevelByData, kMaxLibdeflateLevel);
  budget = &memory;
  fd = duplicateFd(target).release();
  if (fd < 0) return false;
  if (level != kStoredLevel) return true;
  try {
    startStreaming(kStoredLevel);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

bool GzipWriter::write(const std::uint8_t* data, std::size_t count) {
  if (!isOpen() || error) return false;
  if (count == 0) return true;
  if (stream == nullptr) {
    if (holdRoomFor(count)) {
      std::copy(data, data + count, held + heldSize);
      heldSize += count;
      return true;
    }
    // Past the budget: what is held and all that follows goes through zlib.
    startStreaming(std::min(level == kLevelByData ? kStreamingLevel : level, kStreamingLevel));
  }
  return streamBytes(data, count);
}

bool GzipWriter::holdRoomFor(std::size_t count) {
  const std::size_t needed = heldSize + count;
  if (needed < heldSize) return false;  // would wrap: not in memory
  if (needed <= heldRoom) return true;
  // Doubling keeps the copies few; where the budget cannot give that much,
  // exactly what is needed will do.
  std::size_t room = std::max({needed, heldRoom * 2, kFirstRoom});
  if (!budget->take(room - heldRoom)) {
    room = needed;
    if (!budget->take(room - heldRoom)) return false;
  }
  void* grown = std::realloc(held, room);
  if (grown == nullptr) {
    budget->give(room - heldRoom);
    return false;
  }
  held = static_cast<std::uint8_t*>(grown);
  heldRoom = room;
  return true;
}

void GzipWriter::startStreaming(int zlibLevel) {
  const char mode[] = {'w', 'b', static_cast<char>('0' + zlibLevel), '\0'};
  stream = gzdopen(fd, mode);
  if (stream == nullptr) throw std::bad_alloc();
  fd = -1;  // zlib owns and closes it now
  gzbuffer(stream, kGzBufferSize);
  const bool handed = streamBytes(held, heldSize);
  releaseHeld();
  if (!handed) error = true;
}

bool GzipWriter::streamBytes(const std::uint8_t* data, std::size_t count) {
  while (count > 0 && !error) {
    const std::size_t step = std::min(count, kMaxTransfer);
    if (gzwrite(stream, data, static_cast<unsigned>(step)) != static_cast<int>(step)) {
      int errnum = Z_OK;
      gzerror(stream, &errnum);
      if (errnum == Z_MEM_ERROR) throw std::bad_alloc();
      error = true;
    }
    data += step;
    count -= step;
  }
  return !error;
}

bool GzipWriter::close() {
  if (!isOpen()) return !error;
  if (stream == nullptr && !error && !compressHeld()) {
    // No memory for the compressor or its output: zlib needs far less.
    try {
      startStreaming(kStreamingLevel);
    } catch (const std::bad_alloc&) {
      error = true;
    }
  }
  releaseHeld();
  if (stream != nullptr) {
    if (gzclose(stream) != Z_OK) error = true;
    stream = nullptr;
  }
  if (fd >= 0) {
    if (::close(fd) != 0) error = true;
    fd = -1;
  }
  return !error;
}

bool GzipWriter::compressHeld() {
  const int chosen = level == kLevelByData ? resultLevel(held, heldSize) : level;
  const Compressor compressor(chosen);
  if (compressor.handle == nullptr) return false;
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor.handle, heldSize);
  // Only the pages the compressed bytes fill are ever touched.
  auto* out = static_cast<std::uint8_t*>(std::malloc(bound));
  if (out == nullptr) return false;
  static const std::uint8_t kNothing = 0;
  const std::size_t size = libdeflate_gzip_compress(
      compressor.handle, held != nullptr ? held : &kNothing, heldSize, out, bound);
  // The bound is what libdeflate promises never to exceed.
  if (size == 0 || !writeAll(out, size)) error = true;
  std::free(out);
  return true;
}

bool GzipWriter::writeAll(const std::uint8_t* data, std::size_t count) {
  return kasslint::writeAll(fd, data, count);
}

void GzipWriter::releaseHeld() {
  std::free(held);
  if (budget != nullptr) budget->give(heldRoom);
  held = nullptr;
  heldSize = 0;
  heldRoom = 0;
}

}  // namespace kasslint
