// gzip_writer.cpp - writes one gzip member, deflated in one call where it fits.

#include "uef/gzip_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/temporary_file.h"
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

/// The near-optimal level: for text-like data, tapes of many tiny files,
/// runs and repeats, and tokens. On text the lazy levels up to 9 came out
/// 0.8-7.5% larger than zlib's level 9 and only the near-optimal ones smaller
/// (3.5% on the benchmark's text, 2.3% on tiny files), in about half of
/// zlib's time, where zlib's level 9 is slow; on runs and tiles every lazy
/// level came out 0.1-1.2% larger, and on tokens 0.1-0.3% larger or smaller
/// by the vocabulary, where level 10 was 1% and 2-3.5% smaller for 1.4 and
/// 1.0 times zlib's time. 11 and 12 gained under 0.1% more (1% on runs and
/// tiles) for a fifth more time (twice to four times on runs and tiles).
constexpr int kNearOptimalLevel = 10;
/// The level for machine code and other data that deflate packs to about
/// half its size or worse with many short matches, in a small result: on
/// programs of 6502 code the levels below 7 came out up to 4%
/// larger than zlib's level 9 (level 6 on 40 of 350 small tapes, level 7 on
/// none: 0.25% smaller in total) in half of zlib's time or less; 8 and 9
/// were no smaller, and 10 (1% smaller) took 1.3 to 2 times zlib's time.
/// On tokens level 7 came out 0.1-0.25% smaller or larger than zlib's by the
/// vocabulary: a large result of them goes out at the near-optimal level.
constexpr int kCodeLevel = 7;
/// The level for data in which level 7 finds barely more than the fastest
/// level does (code of operands of its own, already compressed data): there
/// level 1 came out 0.08% smaller than zlib's level 9 in a fifth of its
/// time, level 7 0.16% smaller in two fifths, level 10 0.4% in all of it.
constexpr int kFewRepeatsLevel = 1;

/// What level 1 makes of the sample tells the kinds apart: it packed text
/// to about 0.33 of its size, tiny files 0.30, programs of machine code
/// 0.60-0.65, tokens 0.58, machine code of operands of its own 0.79 and runs
/// and tiles 0.09. At or over kPacksBadlyPercent the data is code-like.
constexpr std::size_t kPacksBadlyPercent = 50;
/// Under kLongRepeatsPercent the data is runs and repeats. Where in a large
/// result one piece of kReachProbeSize packs over kFarReachPercent / 100
/// times better than the sample's pieces do (on the benchmark's runs and
/// tiles 1.28 times, on a 4 KB piece repeated 2.1 times and more), its repeats reach further than
/// they can see: zlib's level 9 packs such data smaller than any libdeflate level (on a 4 KB piece
/// of text repeated, 52 MB, every level 0.17% larger or more, level 10 in eight times zlib's time,
/// and deflated in pieces 3-23% larger), and fast there (those 52 MB in 0.34 s).
constexpr std::size_t kLongRepeatsPercent = 15;
constexpr std::size_t kReachProbeSize = std::size_t{256} * 1024;
constexpr std::size_t kFarReachPercent = 175;
/// Code-like data in a large result goes out at the fastest level where the
/// code level packs the sample less than this many parts in a thousand
/// smaller: the fastest level then costs next to nothing in size (code of
/// operands of its own: the sample gained 0.1-0.3%); on programs and tokens
/// the code level gained 3-10%.
constexpr std::size_t kCodeGainPerMille = 10;

/// The sample: this many pieces spread evenly over the result, each packed
/// on its own. A result of no more than kSmallResult bytes is sampled by one
/// piece of kSmallProbeSize in its middle (or whole, when smaller), and
/// code-like data there goes out at the code level: the fastest level would
/// save a small tape little time.
constexpr std::size_t kProbePieces = 8;
constexpr std::size_t kProbePieceSize = std::size_t{32} * 1024;
constexpr std::size_t kSmallResult = std::size_t{256} * 1024;
constexpr std::size_t kSmallProbeSize = std::size_t{16} * 1024;

/// A result of two pieces or more is deflated in kMaxThreads pieces of the
/// same size (fewer where they would be smaller than kMinPieceSize), each on
/// a thread of its own, into one deflate stream. No match reaches back into
/// the piece before: on the benchmark's 6.3 MB results of four pieces that
/// cost 0.07-0.2% (0.9% on runs and tiles, which still came out 0.04%
/// smaller than zlib's level 9; pieces of 1 MiB made them 0.4% larger). The
/// pieces depend on the result's size alone, so the same bytes always make
/// the same member.
constexpr std::size_t kMinPieceSize = 1500000;
constexpr std::size_t kMaxThreads = 4;

/// The gzip header's extra-flags byte, and what it says of the compression,
/// as libdeflate and zlib write it.
constexpr std::size_t kExtraFlagsAt = 8;
constexpr std::uint8_t kSlowestFlag = 2;
constexpr std::uint8_t kFastestFlag = 4;

/// The held bytes set aside are moved to zlib this many at a time.
constexpr std::size_t kAsidePiece = std::size_t{1} << 20;
/// Bytes set aside are gathered this many at a time before they are
/// written: the passes write chunk headers of a few bytes.
constexpr std::size_t kAsideBuffer = kGzBufferSize;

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

namespace {

/// What libdeflate at `level` makes of the sample of the `size` bytes at
/// `data`, in all (a piece it cannot pack counts whole); 0 when it cannot
/// start.
std::size_t packedSample(const std::uint8_t* data, std::size_t size, int level,
                         std::size_t& sampled) {
  const Compressor probe(level);
  if (probe.handle == nullptr) return 0;
  const bool small = size <= kSmallResult;
  const std::size_t pieces = small ? 1 : kProbePieces;
  const std::size_t pieceSize = small ? std::min(size, kSmallProbeSize) : kProbePieceSize;
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(probe.handle, pieceSize));
  sampled = 0;
  std::size_t packed = 0;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t start =
        small ? (size - pieceSize) / 2 : (size - pieceSize) / (pieces - 1) * piece;
    const std::size_t made =
        libdeflate_deflate_compress(probe.handle, data + start, pieceSize, out.data(), out.size());
    sampled += pieceSize;
    packed += made == 0 ? pieceSize : made;
  }
  return packed;
}

/// What libdeflate's fastest level makes of kReachProbeSize bytes in one
/// piece from the middle of the `size` bytes at `data`; 0 when it cannot
/// start.
std::size_t packedStretch(const std::uint8_t* data, std::size_t size) {
  const Compressor probe(1);
  if (probe.handle == nullptr) return 0;
  const std::size_t length = std::min(size, kReachProbeSize);
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(probe.handle, length));
  const std::size_t made = libdeflate_deflate_compress(probe.handle, data + (size - length) / 2,
                                                       length, out.data(), out.size());
  return made == 0 ? length : made;
}

}  // namespace

int resultLevel(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return kNearOptimalLevel;
  std::size_t sampled = 0;
  const std::size_t fastest = packedSample(data, size, 1, sampled);
  if (fastest == 0) return kNearOptimalLevel;
  if (fastest * 100 < sampled * kLongRepeatsPercent && size > kSmallResult) {
    // Repeats that reach much further than a piece of the sample.
    const std::size_t stretch = packedStretch(data, size);
    const std::size_t length = std::min(size, kReachProbeSize);
    if (stretch != 0 && stretch * sampled * kFarReachPercent < fastest * length * 100)
      return kZlibByData;
  }
  if (fastest * 100 < sampled * kPacksBadlyPercent) return kNearOptimalLevel;
  if (size <= kSmallResult) return kCodeLevel;
  const std::size_t code = packedSample(data, size, kCodeLevel, sampled);
  if (code != 0 && (fastest - std::min(fastest, code)) * 1000 < fastest * kCodeGainPerMille)
    return kFewRepeatsLevel;
  return kNearOptimalLevel;
}

namespace {

/// Turns `piece`, a whole raw deflate stream, into one that another can
/// follow: clears the final flag of its last block and ends it with an empty
/// stored block, which brings it to a byte boundary. False when the stream
/// cannot be read to its end.
bool makeJoinable(std::uint8_t* piece, std::size_t& size) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw std::bad_alloc();
  std::vector<std::uint8_t> out(std::size_t{64} * 1024);
  stream.next_in = piece;
  stream.avail_in = static_cast<uInt>(size);
  // Bit offsets: where the last block's header starts, and where it ends.
  std::size_t lastHeader = 0;
  std::size_t end = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Stops at the end of each block; data_type then holds the bits of the
    // last bytes read that are not used yet (under 64), 64 where the block
    // ended was the last, and 128 for a stop at a block's end.
    result = inflate(&stream, Z_BLOCK);
    if (result == Z_OK && (stream.data_type & 128) != 0) {
      const std::size_t at = stream.total_in * std::size_t{8} - (stream.data_type & 63);
      if ((stream.data_type & 64) != 0)
        end = at;
      else
        lastHeader = at;
    }
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && end != 0;
  inflateEnd(&stream);
  if (!whole) return false;
  piece[lastHeader / 8] &= static_cast<std::uint8_t>(~(1u << (lastHeader % 8)));
  // After the last block: three bits of a stored block's header (not final,
  // type 0), zero up to the byte boundary, then its length 0 and that
  // length's complement.
  const unsigned used = end % 8;
  if (used != 0) piece[size - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
  if (used == 0 || 8 - used < 3) piece[size++] = 0;
  for (const std::uint8_t byte : {0x00, 0x00, 0xFF, 0xFF}) piece[size++] = byte;
  return true;
}

/// The room makeJoinable() may add to a piece.
constexpr std::size_t kJoinRoom = 5;

}  // namespace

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
  UniqueFd file = makeTemporaryFile();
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
  if (chosen == kZlibByData) return false;  // streamed through zlib at level 9
  if (heldSize >= 2 * kMinPieceSize) return compressInPieces(chosen);
  const Compressor compressor(chosen);
  if (compressor.handle == nullptr) return false;
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor.handle, heldSize);
  // Only the pages the compressed bytes fill are ever touched.
  auto* out = static_cast<std::uint8_t*>(std::malloc(bound));
  if (out == nullptr) return false;
  static const std::uint8_t kNothing = 0;
  const std::size_t size = libdeflate_gzip_compress(
      compressor.handle, held != nullptr ? held : &kNothing, heldSize, out, bound);
  // A level picked by the data makes a member no larger than zlib's level 9
  // does, and its header says so as zlib's does: slowest compression.
  if (size != 0 && level == kLevelByData) out[kExtraFlagsAt] = kSlowestFlag;
  // The bound is what libdeflate promises never to exceed.
  if (size == 0 || !writeAll(out, size)) error = true;
  std::free(out);
  return true;
}

bool GzipWriter::compressInPieces(int chosen) {
  const std::size_t count = std::min(kMaxThreads, heldSize / kMinPieceSize);
  const std::size_t pieceSize = (heldSize + count - 1) / count;
  struct Piece {
    std::unique_ptr<std::uint8_t[]> bytes;  // not zeroed: only what is written is touched
    std::size_t size = 0;
  };
  std::vector<Piece> pieces;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto deflatePieces = [&] {
    try {
      const Compressor compressor(chosen);
      if (compressor.handle == nullptr) throw std::bad_alloc();
      for (std::size_t at; !failed && (at = next++) < count;) {
        const std::size_t start = at * pieceSize;
        const std::size_t length = std::min(pieceSize, heldSize - start);
        Piece& piece = pieces[at];
        const std::size_t room = libdeflate_deflate_compress_bound(compressor.handle, length);
        piece.bytes.reset(new std::uint8_t[room + kJoinRoom]);
        piece.size = libdeflate_deflate_compress(compressor.handle, held + start, length,
                                                 piece.bytes.get(), room);
        if (piece.size == 0 || (at + 1 < count && !makeJoinable(piece.bytes.get(), piece.size)))
          failed = true;
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  };
  std::vector<std::thread> helpers;
  try {
    pieces.resize(count);
    const std::size_t threads =
        std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    for (std::size_t thread = 1; thread < threads; ++thread) helpers.emplace_back(deflatePieces);
  } catch (const std::bad_alloc&) {
    failed = true;
  } catch (const std::system_error&) {
    // No more threads: those started, and this one, deflate the rest.
  }
  if (!pieces.empty()) deflatePieces();
  for (std::thread& helper : helpers) helper.join();
  if (failed) return false;
  // The member: libdeflate's header for the level, the pieces, the CRC-32
  // and the size (modulo 2^32) of the bytes held.
  const std::uint8_t extraFlags = level == kLevelByData || chosen >= 8 ? kSlowestFlag
                                  : chosen < 2                         ? kFastestFlag
                                                                       : 0;
  const std::uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, extraFlags, 0xFF};
  const std::uint32_t crc = libdeflate_crc32(0, held, heldSize);
  const auto length = static_cast<std::uint32_t>(heldSize);
  std::uint8_t trailer[8];
  for (int byte = 0; byte < 4; ++byte) {
    trailer[byte] = static_cast<std::uint8_t>(crc >> (8 * byte));
    trailer[4 + byte] = static_cast<std::uint8_t>(length >> (8 * byte));
  }
  bool written = writeAll(header, sizeof header);
  for (const Piece& piece : pieces) written = written && writeAll(piece.bytes.get(), piece.size);
  if (!(written && writeAll(trailer, sizeof trailer))) error = true;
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
