// gzip_writer.cpp - writes one gzip member, deflated in one call where it fits.

#include "uef/gzip_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

/// The held bytes set aside are moved to zlib this many at a time.
constexpr std::size_t kAsidePiece = std::size_t{1} << 20;
/// Bytes set aside are gathered this many at a time before they are
/// written: the passes write chunk headers of a few bytes.
constexpr std::size_t kAsideBuffer = kGzBufferSize;

/// An unnamed file for reading and writing, mode 0600, in TMPDIR or else
/// /tmp, gone with its last descriptor; none where neither takes one.
UniqueFd openUnnamedFile() {
  const char* const fromEnvironment = std::getenv("TMPDIR");
  for (const char* directory : {fromEnvironment, "/tmp"}) {
    if (directory == nullptr || *directory == '\0') continue;
    UniqueFd file(::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.valid()) return file;
  }
  return UniqueFd();
}

/// Writes `count` bytes at `offset` of `fd`, retrying short writes.
bool writeAllAt(int fd, const std::uint8_t* data, std::size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t done = ::pwrite(fd, data, std::min(count, kMaxTransfer), offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    count -= static_cast<std::size_t>(done);
    offset += done;
  }
  return true;
}

/// Reads `count` bytes at `offset` of `fd`; false where fewer are there.
bool readAllAt(int fd, std::uint8_t* data, std::size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t done = ::pread(fd, data, std::min(count, kMaxTransfer), offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    count -= static_cast<std::size_t>(done);
    offset += done;
  }
  return true;
}

/// Frees a libdeflate compressor on every way out.
struct Compressor {
  libdeflate_compressor* handle;
  explicit Compressor(int level) : handle(libdeflate_alloc_compressor(level)) {}
  ~Compressor() { libdeflate_free_compressor(handle); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

}  // namespace

/// The memory of a budget shared by several processes, in memory they all
/// see: who holds how much of it, and who waits for more.
struct MemoryBudget::Slot {
  pid_t pid;  ///< 0 for a free slot
  bool waiting;
  std::size_t held;
};

struct MemoryBudget::Pool {
  /// Robust: a process that ends holding it leaves it to the next.
  pthread_mutex_t lock;
  /// Moves on every change a waiting process may be waiting for; waited
  /// on with a futex, which a process ended while waiting cannot upset.
  std::atomic<std::uint32_t> changes;
  std::size_t total;
  unsigned slotCount;

  Slot* slots() { return reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + sizeof(Pool)); }

  std::size_t free() {
    std::size_t inUse = 0;
    for (unsigned i = 0; i < slotCount; ++i) inUse += slots()[i].held;
    return inUse < total ? total - inUse : 0;
  }

  bool othersWait(const Slot* own) {
    for (unsigned i = 0; i < slotCount; ++i)
      if (&slots()[i] != own && slots()[i].pid != 0 && slots()[i].waiting) return true;
    return false;
  }

  /// Whether `own`, which holds memory, would wait for ever: every other
  /// process that holds memory waits too.
  bool noneToWaitFor(const Slot* own) {
    if (own->held == 0) return false;
    for (unsigned i = 0; i < slotCount; ++i) {
      const Slot& other = slots()[i];
      if (&other != own && other.pid != 0 && other.held > 0 && !other.waiting) return false;
    }
    return true;
  }

  void changed() {
    changes.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
  }

  /// Waits, with the lock given up meanwhile, until something changed
  /// since `seen` (or a signal came).
  void waitForChange(std::uint32_t seen) {
    ::pthread_mutex_unlock(&lock);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes), FUTEX_WAIT, seen, nullptr,
              nullptr, 0);
    relock();
  }

  void relock() {
    if (::pthread_mutex_lock(&lock) == EOWNERDEAD) ::pthread_mutex_consistent(&lock);
  }
};

// The count word is updated by the threads of one process; the pool's futex
// word by several processes, as an aligned 32-bit word.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

namespace {

/// Holds a pool's lock from construction to destruction.
template <typename Pool>
class PoolLock {
 public:
  explicit PoolLock(Pool& pool) : pool(pool) { pool.relock(); }
  ~PoolLock() { ::pthread_mutex_unlock(&pool.lock); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

 private:
  Pool& pool;
};

}  // namespace

MemoryBudget::~MemoryBudget() {
  if (pool != nullptr) ::munmap(pool, poolBytes);
}

bool MemoryBudget::count(std::size_t bytes) {
  std::size_t now = left.load();
  do {
    if (now < bytes) return false;
  } while (!left.compare_exchange_weak(now, now - bytes));
  return true;
}

void MemoryBudget::uncount(std::size_t bytes) { left.fetch_add(bytes); }

MemoryBudget::Slot* MemoryBudget::ownSlot() {
  const pid_t self = ::getpid();
  if (slotOwner == self) return slot;
  slot = nullptr;
  slotOwner = self;
  Slot* free = nullptr;
  for (unsigned i = 0; i < pool->slotCount && slot == nullptr; ++i) {
    Slot& candidate = pool->slots()[i];
    if (candidate.pid == self) slot = &candidate;
    if (candidate.pid == 0 && free == nullptr) free = &candidate;
  }
  if (slot == nullptr && free != nullptr) {
    *free = Slot{.pid = self, .waiting = false, .held = 0};
    slot = free;
  }
  return slot;
}

bool MemoryBudget::claim(std::size_t bytes, Claim how) {
  if (pool == nullptr || bytes == 0) return true;
  const PoolLock locked(*pool);
  Slot* own = ownSlot();
  if (own == nullptr) return true;
  if (pool->free() >= bytes && !pool->othersWait(own)) {
    own->held += bytes;
    return true;
  }
  if (how == Claim::Now) return false;
  own->waiting = true;
  while (pool->free() < bytes && !pool->noneToWaitFor(own)) pool->waitForChange(pool->changes);
  own->waiting = false;
  own->held += bytes;
  pool->changed();
  return true;
}

void MemoryBudget::unclaim(std::size_t bytes) {
  if (pool == nullptr || bytes == 0) return;
  const PoolLock locked(*pool);
  Slot* own = ownSlot();
  if (own == nullptr) return;
  own->held -= std::min(own->held, bytes);
  pool->changed();
}

bool MemoryBudget::take(std::size_t bytes) {
  if (!count(bytes)) return false;
  if (claim(bytes, Claim::Now)) return true;
  uncount(bytes);
  return false;
}

void MemoryBudget::give(std::size_t bytes) {
  unclaim(bytes);
  uncount(bytes);
}

std::size_t MemoryBudget::available() const {
  const std::size_t counted = left.load();
  if (pool == nullptr) return counted;
  const PoolLock locked(*pool);
  return std::min(counted, pool->free());
}

bool MemoryBudget::shareWithChildren(unsigned children) {
  const std::size_t slots = std::size_t{children} + 1;
  const std::size_t bytes = sizeof(Pool) + slots * sizeof(Slot);
  void* page = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  auto* made = new (page) Pool{};
  pthread_mutexattr_t attributes;
  const bool ready = ::pthread_mutexattr_init(&attributes) == 0 &&
                     ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                     ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                     ::pthread_mutex_init(&made->lock, &attributes) == 0;
  ::pthread_mutexattr_destroy(&attributes);
  if (!ready) {
    ::munmap(page, bytes);
    return false;
  }
  made->total = left.load();
  made->slotCount = static_cast<unsigned>(slots);
  for (std::size_t i = 0; i < slots; ++i)
    made->slots()[i] = Slot{.pid = 0, .waiting = false, .held = 0};
  if (pool != nullptr) ::munmap(pool, poolBytes);
  pool = made;
  poolBytes = bytes;
  slot = nullptr;
  slotOwner = 0;
  return true;
}

void MemoryBudget::forgetProcess(pid_t pid) {
  if (pool == nullptr || pid <= 0) return;
  const PoolLock locked(*pool);
  for (unsigned i = 0; i < pool->slotCount; ++i) {
    Slot& gone = pool->slots()[i];
    if (gone.pid == pid) gone = Slot{.pid = 0, .waiting = false, .held = 0};
  }
  pool->changed();
}

MemoryBudget& sharedResultBudget() {
  // Lives until the process ends, with the memory it shares.
  static MemoryBudget* const budget = new MemoryBudget(kDefaultResultBudget);
  return *budget;
}

bool shareResultBudgetWithChildren(unsigned children) {
  return sharedResultBudget().shareWithChildren(children);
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
    if (holdRoomFor(count)) return appendHeld(data, count);
    // Past the budget: what is held and all that follows goes through zlib.
    startStreaming(std::min(level == kLevelByData ? kStreamingLevel : level, kStreamingLevel));
  }
  return streamBytes(data, count);
}

bool GzipWriter::appendHeld(const std::uint8_t* data, std::size_t count) {
  if (!aside.valid()) {
    std::copy(data, data + count, held + heldSize);
  } else if (asidePending.size() + count <= kAsideBuffer) {
    asidePending.insert(asidePending.end(), data, data + count);
  } else if (!flushAside() || !writeAllAt(aside.get(), data, count, static_cast<off_t>(heldSize))) {
    error = true;
    return false;
  }
  heldSize += count;
  return true;
}

bool GzipWriter::flushAside() {
  const std::size_t written = heldSize - asidePending.size();
  const bool flushed = writeAllAt(aside.get(), asidePending.data(), asidePending.size(),
                                  static_cast<off_t>(written));
  asidePending.clear();
  return flushed;
}

bool GzipWriter::holdRoomFor(std::size_t count) {
  const std::size_t needed = heldSize + count;
  if (needed < heldSize) return false;  // would wrap: not in memory
  if (needed <= heldRoom) return true;
  // Doubling keeps the copies few; where the budget cannot give that much,
  // exactly what is needed will do.
  std::size_t room = std::max({needed, heldRoom * 2, kFirstRoom});
  if (!budget->count(room - heldRoom)) {
    room = needed;
    if (!budget->count(room - heldRoom)) return false;
  }
  // Counted, the bytes are held, whatever other processes hold. Where they
  // hold the memory now, the bytes wait in a file for it; where no file can
  // be had, the writer waits for it here.
  if (aside.valid() || growHeld(room, Claim::Now) ||
      (budget->isShared() && (setAside() || growHeld(room, Claim::Waiting)))) {
    heldRoom = room;
    return true;
  }
  budget->uncount(room - heldRoom);
  return false;
}

bool GzipWriter::growHeld(std::size_t room, Claim claim) {
  if (!budget->claim(room - claimed, claim)) return false;
  void* grown = std::realloc(held, room);
  if (grown == nullptr) {
    budget->unclaim(room - claimed);
    return false;
  }
  held = static_cast<std::uint8_t*>(grown);
  claimed = room;
  return true;
}

bool GzipWriter::setAside() {
  UniqueFd file = openUnnamedFile();
  if (!file.valid() || !writeAllAt(file.get(), held, heldSize, 0)) return false;
  asidePending.reserve(kAsideBuffer);
  std::free(held);
  held = nullptr;
  budget->unclaim(claimed);
  claimed = 0;
  aside = std::move(file);
  return true;
}

void GzipWriter::bringBack() {
  if (!flushAside()) {
    error = true;
    return;
  }
  budget->claim(heldSize, Claim::Waiting);
  // One byte at least, so that an empty result is told from no memory.
  auto* memory = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(heldSize, 1)));
  if (memory == nullptr) {
    budget->unclaim(heldSize);
    return;
  }
  if (!readAllAt(aside.get(), memory, heldSize, 0)) {
    std::free(memory);
    budget->unclaim(heldSize);
    error = true;
    return;
  }
  held = memory;
  claimed = heldSize;
  aside.reset();
}

void GzipWriter::startStreaming(int zlibLevel) {
  const char mode[] = {'w', 'b', static_cast<char>('0' + zlibLevel), '\0'};
  stream = gzdopen(fd, mode);
  if (stream == nullptr) throw std::bad_alloc();
  fd = -1;  // zlib owns and closes it now
  gzbuffer(stream, kGzBufferSize);
  const bool handed = aside.valid() ? streamAside() : streamBytes(held, heldSize);
  releaseHeld();
  if (!handed) error = true;
}

bool GzipWriter::streamAside() {
  if (!flushAside()) {
    error = true;
    return false;
  }
  std::vector<std::uint8_t> piece(kAsidePiece);
  for (std::size_t done = 0; done < heldSize && !error;) {
    const std::size_t step = std::min(heldSize - done, piece.size());
    if (!readAllAt(aside.get(), piece.data(), step, static_cast<off_t>(done))) {
      error = true;
      break;
    }
    streamBytes(piece.data(), step);
    done += step;
  }
  return !error;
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
  if (stream == nullptr && !error && aside.valid()) bringBack();
  if (stream == nullptr && !error && (aside.valid() || !compressHeld())) {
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
  if (budget != nullptr) {
    budget->unclaim(claimed);
    budget->uncount(heldRoom);
  }
  aside.reset();
  std::vector<std::uint8_t>().swap(asidePending);
  held = nullptr;
  heldSize = 0;
  heldRoom = 0;
  claimed = 0;
}

}  // namespace kasslint
