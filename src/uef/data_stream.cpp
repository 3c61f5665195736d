// data_stream.cpp - the bytes a UEF file holds: plain, or inflated from one
// or more gzip members, with the end of the data told from damage.

#include "uef/data_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/byte_order.h"
#include "uef/gzip_writer.h"

namespace kasslint {

namespace {

/// Bytes of the file read at a time: as many system calls saved as zlib's
/// gz functions save with the same buffer.
constexpr std::size_t kInputBufferSize = std::size_t{128} * 1024;

/// Bytes inflated ahead of small reads (chunk headers, small bodies).
constexpr std::size_t kOutputBufferSize = 2 * kInputBufferSize;

/// Bytes inflated ahead of the first read from the start: a rewind that
/// only goes back to the first chunk, or a file judged by its header,
/// inflates little more than it reads.
constexpr std::size_t kFirstRefillSize = std::size_t{4} * 1024;

/// A read at least this large, with nothing inflated ahead, is inflated
/// straight into the caller's memory, saving a copy of every byte of a
/// large body.
constexpr std::size_t kDirectReadSize = kOutputBufferSize / 2;

constexpr std::array<std::uint8_t, 2> kGzipMagic = {0x1F, 0x8B};

/// 15: deflate's largest window; plus 16: a gzip header and trailer around
/// the deflate data, and nothing else.
constexpr int kGzipWindowBits = 15 + 16;

/// Deflate never packs more than about 1032 bytes into one byte of its
/// output (a run of one repeated byte at the largest match length), so the
/// compressed bytes left bound the bytes a member can still yield.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

/// What inflate may still owe from a match that a full output buffer cut
/// off: at most one match, 258 bytes.
constexpr std::uint64_t kMaxPendingMatch = 258;

/// The byte of a gzip header that holds its flags, and the flag of a header
/// that ends in a check of its own bytes.
constexpr std::size_t kGzipFlagsOffset = 3;
constexpr std::uint8_t kGzipHeaderCheckFlag = 0x02;

/// The smallest gzip member: a header, an empty deflate block, a trailer.
constexpr std::size_t kSmallestMember = 20;

/// A decompressor for inflateWhole(), made once for each thread.
class WholeInflater {
 public:
  WholeInflater() : handle(libdeflate_alloc_decompressor()) {}
  ~WholeInflater() { libdeflate_free_decompressor(handle); }
  WholeInflater(const WholeInflater&) = delete;
  WholeInflater& operator=(const WholeInflater&) = delete;
  libdeflate_decompressor* get() const { return handle; }

 private:
  libdeflate_decompressor* handle;
};

/// read(2) and inflate's counts are limited; larger requests go in pieces.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

/// One read(2), retried when a signal interrupts it; -1 on an error.
ssize_t readSome(int fd, std::uint8_t* dest, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(fd, dest, std::min(count, kMaxStep));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

DataStream::~DataStream() { close(); }

bool DataStream::open(int fd) {
  close();
  file = duplicateFd(fd);
  if (!file.valid()) return false;
  struct stat info {};
  fileSize = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)
                 ? static_cast<long long>(info.st_size)
                 : -1;
  in = std::make_unique_for_overwrite<std::uint8_t[]>(kInputBufferSize);
  if (!restart()) {
    close();
    return false;
  }
  return true;
}

bool DataStream::open(int fd, MemoryBudget& budget) {
  if (!open(fd)) return false;
  // A plain file is kept too: read again from the file, it might not hold
  // the same bytes (a shared mapping changes it without a trace).
  keepBudget = &budget;
  return true;
}

void DataStream::keep(const std::uint8_t* from, std::size_t count) {
  if (keepBudget == nullptr || count == 0) return;
  const std::size_t needed = kept.size() + count;
  if (needed > keptRoom) {
    const std::size_t room = std::max({needed, keptRoom * 2, kOutputBufferSize});
    if (!keepBudget->take(room - keptRoom)) {
      stopKeeping();
      return;
    }
    try {
      kept.reserve(room);
    } catch (const std::bad_alloc&) {
      keepBudget->give(room - keptRoom);
      stopKeeping();
      return;
    }
    keptRoom = room;
  }
  kept.insert(kept.end(), from, from + count);
}

void DataStream::stopKeeping() {
  if (keepBudget != nullptr) keepBudget->give(keptRoom);
  keepBudget = nullptr;
  keptRoom = 0;
  replaying = false;
  std::vector<std::uint8_t>().swap(kept);
}

std::size_t DataStream::replay(std::uint8_t* dest, std::size_t count) {
  const std::size_t take = std::min(count, kept.size() - replayAt);
  if (dest != nullptr) std::memcpy(dest, kept.data() + replayAt, take);
  replayAt += take;
  delivered += take;
  return take;
}

bool DataStream::keptWhole() const {
  return keepBudget != nullptr &&
         (replaying || (state == State::Ended && outHave == 0 && inNext == inHave));
}

void DataStream::finishReading() {
  if (!file.valid()) return;
  inNext = inHave = outNext = outHave = 0;
  // Damaged data is no reason to stop: the file's bytes are read to its end.
  if (!readingBroken) {
    for (;;) {
      const ssize_t got = readSome(file.get(), in.get(), kInputBufferSize);
      if (got <= 0) {
        readingBroken = got < 0;
        break;
      }
      reading.add(in.get(), static_cast<std::size_t>(got));
      consumed += static_cast<std::uint64_t>(got);
    }
  }
  if (state != State::Failed) state = State::Ended;
}

std::optional<ByteDigest> DataStream::firstReadingDigest() {
  if (!firstReading && file.valid() && !reread && !replaying) {
    finishReading();
    firstReading = reading;
    firstReadingBroken = readingBroken;
  }
  if (!firstReading || firstReadingBroken) return std::nullopt;
  return firstReading;
}

bool DataStream::readingsAgree() {
  if (!reread) return true;
  if (replaying) return true;
  finishReading();
  return !readingBroken && !firstReadingBroken && firstReading && reading == *firstReading;
}

void DataStream::close() {
  stopKeeping();
  reading = {};
  readingBroken = false;
  firstReading.reset();
  firstReadingBroken = false;
  reread = false;
  file.reset();
  if (inflaterReady) ::inflateEnd(&inflater);
  inflaterReady = false;
  in.reset();
  out.reset();
  inNext = inHave = outNext = outHave = 0;
  consumed = delivered = 0;
  fileSize = -1;
  gzip = false;
  state = State::Ended;
}

bool DataStream::restart() {
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return false;
  reading = {};
  readingBroken = false;
  membersEnded = 0;
  consumed = delivered = 0;
  inNext = inHave = outNext = outHave = 0;
  refillSize = kFirstRefillSize;
  // A rewind goes back to the first chunk only: inflating little is cheaper.
  mayInflateWhole = !reread;
  state = State::Reading;
  // The first two bytes say what the file is, as zlib's gz functions judge
  // it: the gzip magic, or plain data.
  while (inHave < kGzipMagic.size() && fillInput()) {
  }
  if (state == State::Failed) return true;  // unreadable: damaged at its start
  gzip = inHave >= kGzipMagic.size() && std::equal(kGzipMagic.begin(), kGzipMagic.end(), in.get());
  if (!gzip) return true;
  if (!out) out = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputBufferSize);
  const int result =
      inflaterReady ? ::inflateReset(&inflater) : ::inflateInit2(&inflater, kGzipWindowBits);
  if (result == Z_MEM_ERROR) throw std::bad_alloc();
  if (result != Z_OK) return false;
  inflaterReady = true;
  return true;
}

bool DataStream::fillInput() {
  if (inNext == inHave) {
    inNext = inHave = 0;
  } else if (inNext > 0) {
    std::memmove(in.get(), in.get() + inNext, inHave - inNext);
    inHave -= inNext;
    inNext = 0;
  }
  const ssize_t got = readSome(file.get(), in.get() + inHave, kInputBufferSize - inHave);
  if (got < 0) {
    readingBroken = true;
    fail();
    return false;
  }
  if (got == 0) return false;
  reading.add(in.get() + inHave, static_cast<std::size_t>(got));
  inHave += static_cast<std::size_t>(got);
  consumed += static_cast<std::uint64_t>(got);
  return true;
}

std::size_t DataStream::read(std::uint8_t* dest, std::size_t count) {
  if (replaying) return replay(dest, count);
  std::size_t total = 0;
  while (total < count) {
    if (outHave > 0) {
      const std::size_t take = std::min(outHave, count - total);
      std::memcpy(dest + total, out.get() + outNext, take);
      outNext += take;
      outHave -= take;
      total += take;
      continue;
    }
    if (state == State::Ended || state == State::Failed) break;
    const std::size_t wanted = count - total;
    if (!gzip) {
      total += copyPlain(dest + total, wanted);
    } else if (wanted >= kDirectReadSize && !mayInflateWhole) {
      const std::size_t got = inflateInto(dest + total, wanted);
      keep(dest + total, got);
      total += got;
    } else {
      refillOutput();
    }
  }
  delivered += total;
  return total;
}

std::uint64_t DataStream::skip(std::uint64_t count) {
  if (replaying) {
    std::uint64_t total = 0;
    while (total < count) {
      const std::size_t step = replay(
          nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(count - total, kMaxStep)));
      if (step == 0) break;
      total += step;
    }
    return total;
  }
  std::uint64_t total = 0;
  while (total < count) {
    const std::uint64_t wanted = count - total;
    if (outHave > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(outHave, wanted));
      outNext += take;
      outHave -= take;
      total += take;
      continue;
    }
    if (state == State::Ended || state == State::Failed) break;
    if (gzip) {
      refillOutput();
      continue;
    }
    // A plain file's bytes are read even where they are passed over: every
    // byte of the tape goes into the digest of its reading, and is kept.
    if (!out) out = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputBufferSize);
    const std::size_t got = copyPlain(
        out.get(), static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kOutputBufferSize)));
    if (got == 0) break;
    total += got;
  }
  delivered += total;
  return total;
}

bool DataStream::rewind() {
  if (!file.valid()) return false;
  const bool whole = keptWhole();
  if (!firstReading) {
    finishReading();
    firstReading = reading;
    firstReadingBroken = readingBroken;
  }
  // The whole data, read to its end without damage, is in memory.
  if (whole) {
    replaying = true;
    replayAt = 0;
    delivered = 0;
    return true;
  }
  stopKeeping();
  reread = true;
  if (restart()) return true;
  outHave = 0;
  fail();
  return false;
}

std::size_t DataStream::copyPlain(std::uint8_t* dest, std::size_t count) {
  std::size_t total = 0;
  while (total < count) {
    if (inNext == inHave) {
      inNext = inHave = 0;
      if (count - total >= kInputBufferSize) {
        // A large body goes straight from the file into its place.
        const ssize_t got = readSome(file.get(), dest + total, count - total);
        if (got <= 0) {
          if (got < 0) {
            readingBroken = true;
            fail();
          } else {
            state = State::Ended;
          }
          break;
        }
        reading.add(dest + total, static_cast<std::size_t>(got));
        keep(dest + total, static_cast<std::size_t>(got));
        consumed += static_cast<std::uint64_t>(got);
        total += static_cast<std::size_t>(got);
        continue;
      }
      if (!fillInput()) {
        if (state != State::Failed) state = State::Ended;
        break;
      }
    }
    const std::size_t take = std::min(inHave - inNext, count - total);
    std::memcpy(dest + total, in.get() + inNext, take);
    keep(dest + total, take);
    inNext += take;
    total += take;
  }
  return total;
}

void DataStream::refillOutput() {
  outNext = 0;
  if (mayInflateWhole) {
    mayInflateWhole = false;
    if (inflateWhole()) {
      keep(out.get(), outHave);
      return;
    }
  }
  outHave = inflateInto(out.get(), refillSize);
  refillSize = kOutputBufferSize;
  keep(out.get(), outHave);
}

bool DataStream::inflateWhole() {
  // Nothing inflated yet, and every byte of the file in the input buffer,
  // with room to see that it ends there.
  if (fileSize < 0 || inNext != 0 || inHave != consumed ||
      consumed != static_cast<std::uint64_t>(fileSize) || inHave >= kInputBufferSize ||
      inHave < kSmallestMember)
    return false;
  const ssize_t more = readSome(file.get(), in.get() + inHave, kInputBufferSize - inHave);
  if (more != 0) {
    // The file goes on (or cannot be read on, which the reading meets again).
    if (more > 0) {
      reading.add(in.get() + inHave, static_cast<std::size_t>(more));
      inHave += static_cast<std::size_t>(more);
      consumed += static_cast<std::uint64_t>(more);
    }
    return false;
  }
  // A header that carries a check of its own bytes is left to zlib, which
  // checks it; libdeflate passes over it.
  if ((in[kGzipFlagsOffset] & kGzipHeaderCheckFlag) != 0) return false;
  // The trailer's length (modulo 2^32) must fit the output buffer.
  const std::uint32_t length = readLe32(in.get() + inHave - 4);
  if (length > kOutputBufferSize) return false;
  static thread_local const WholeInflater whole;
  if (whole.get() == nullptr) return false;
  std::size_t used = 0;
  std::size_t made = 0;
  if (libdeflate_gzip_decompress_ex(whole.get(), in.get(), inHave, out.get(), length, &used,
                                    &made) != LIBDEFLATE_SUCCESS ||
      used != inHave || made != length)
    return false;
  inNext = inHave;
  outHave = made;
  membersEnded = 1;
  state = State::Ended;
  return true;
}

std::size_t DataStream::inflateInto(std::uint8_t* dest, std::size_t count) {
  std::size_t total = 0;
  while (total < count) {
    if (state == State::BetweenMembers) {
      lookPastMember();
      continue;
    }
    if (state != State::Reading) break;
    if (inNext == inHave && !fillInput()) {
      // The file ended inside a member: its end and trailer are missing.
      fail();
      break;
    }
    inflater.next_in = in.get() + inNext;
    inflater.avail_in = static_cast<uInt>(inHave - inNext);
    inflater.next_out = dest + total;
    const std::size_t room = std::min(count - total, kMaxStep);
    inflater.avail_out = static_cast<uInt>(room);
    const int result = ::inflate(&inflater, Z_NO_FLUSH);
    const std::size_t used = inHave - inNext - inflater.avail_in;
    const std::size_t produced = room - inflater.avail_out;
    inNext += used;
    total += produced;
    if (result == Z_STREAM_END) {
      state = State::BetweenMembers;
      membersEnded += 1;
    } else if (result == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (result != Z_OK && (result != Z_BUF_ERROR || used + produced == 0)) {
      // Damaged data, a wrong header or a trailer that does not match.
      fail();
    }
  }
  return total;
}

void DataStream::lookPastMember() {
  bool padding = false;
  for (;;) {
    if (inNext == inHave && !fillInput()) {
      if (state != State::Failed) state = State::Ended;
      return;
    }
    if (!padding && in[inNext] != 0) {
      // Another member: inflate judges its header, so that a member whose
      // magic has rotted is damage, not the end of the tape.
      if (::inflateReset(&inflater) != Z_OK) {
        fail();
        return;
      }
      state = State::Reading;
      return;
    }
    // Zero padding runs to the end of the file, or it is not padding.
    padding = true;
    const std::uint8_t* begin = in.get() + inNext;
    const std::uint8_t* end = in.get() + inHave;
    if (std::find_if(begin, end, [](std::uint8_t byte) { return byte != 0; }) != end) {
      fail();
      return;
    }
    inNext = inHave;
  }
}

bool DataStream::damaged() const {
  if (replaying) return false;
  // Bytes read before the damage are delivered first: only then is it seen.
  const bool undelivered = gzip ? outHave > 0 : inNext < inHave;
  return state == State::Failed && !undelivered;
}

std::uint64_t DataStream::mostLeftToRead() const {
  if (replaying) return kept.size() - replayAt;
  if (fileSize < 0) return std::numeric_limits<std::uint64_t>::max();
  const auto size = static_cast<std::uint64_t>(fileSize);
  const std::uint64_t left = (size > consumed ? size - consumed : 0) + (inHave - inNext);
  if (!gzip) return left;
  return left * kMaxDeflateRatio + outHave + kMaxPendingMatch;
}

}  // namespace kasslint
