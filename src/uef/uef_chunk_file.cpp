// uef_chunk_file.cpp - reads and writes UEF files chunk by chunk.

#include "uef/uef_chunk_file.h"

#include <algorithm>
#include <array>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "base/byte_order.h"
#include "base/unique_fd.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// A body of unknown real size is read in steps of at most this many bytes,
/// so that the buffer grows with the bytes that arrive, not with the length
/// the chunk claims.
constexpr std::uint32_t kReadStep = 256 * 1024;

}  // namespace

UefChunkFile::~UefChunkFile() { close(); }

void UefChunkFile::resetFor(bool forReading) {
  reading = forReading;
  dataError = false;
  writeError = false;
  onChunk = false;
  remaining = 0;
  firstFault = Fault::None;
  firstFaultOffset = 0;
  end.reset();
  written = 0;
}

bool UefChunkFile::openForReading(int fd, std::uint8_t maxMinor, std::uint8_t maxMajor,
                                  FaultHandling faultHandling, Rereading rereading) {
  close();
  resetFor(true);
  handling = faultHandling;
  const bool opened =
      rereading == Rereading::FromMemory ? data.open(fd, sharedResultBudget()) : data.open(fd);
  if (!opened) return false;
  // Only bytes actually read are judged: a file whose data does not hold a
  // whole header, or cannot be read that far, is not a UEF file.
  std::array<std::uint8_t, kUefHeaderSize> header{};
  const std::size_t got = data.read(header.data(), header.size());
  if (got != header.size() || !std::equal(kUefMagic.begin(), kUefMagic.end(), header.begin()) ||
      header[kMajorVersionOffset] > maxMajor || header[kMinorVersionOffset] > maxMinor) {
    // A gzip file whose first member breaks off before the header is whole
    // is a damaged file, not another kind: the fault is kept, whatever the
    // handling, since nothing before it can be salvaged.
    if (got != header.size() && data.compressed() && data.damaged()) {
      firstFault = Fault::Damaged;
      firstFaultOffset = data.position();
    }
    data.close();
    return false;
  }
  minorVersion = header[kMinorVersionOffset];
  majorVersion = header[kMajorVersionOffset];
  readFirstChunkHeader();
  return true;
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
  data.close();
}

Step UefChunkFile::current() const {
  if (!data.isOpen()) return Step::End;
  if (dataError) return Step::Damaged;
  return onChunk ? Step::OnChunk : Step::End;
}

Step UefChunkFile::rewind() {
  if (!data.isOpen()) return Step::End;
  if (dataError) return Step::Damaged;
  return readFirstHeader();
}

Step UefChunkFile::readFirstHeader() {
  remaining = 0;
  if (!data.rewind() || data.skip(kUefHeaderSize) != kUefHeaderSize) {
    // The file header was read once: failing to read it again is a fault.
    noteFault();
    onChunk = false;
    return dataError ? Step::Damaged : Step::End;
  }
  return readFirstChunkHeader();
}

Step UefChunkFile::readFirstChunkHeader() {
  remaining = 0;
  const Step step = readHeaderAtCursor();
  if (step == Step::OnChunk || dataError) return step;
  // Not even the first chunk has a whole header: there is no chunk at all.
  onChunk = false;
  id = 0;
  length = 0;
  return Step::End;
}

Step UefChunkFile::next() {
  if (!data.isOpen()) return Step::End;
  if (dataError) return Step::Damaged;
  const std::uint32_t skipping = remaining;
  remaining = 0;
  onChunk = false;
  if (data.skip(skipping) != skipping) {
    // The data ends inside the body passed over, or is damaged there.
    noteFault();
    return endOfData();
  }
  const Step step = readHeaderAtCursor();
  if (step == Step::OnChunk) return step;
  return endOfData();
}

Step UefChunkFile::endOfData() {
  if (dataError) return Step::Damaged;
  // The end of the data (or, when salvaging, a fault taken for it): the
  // cursor wraps to the first chunk.
  return readFirstHeader() == Step::Damaged ? Step::Damaged : Step::End;
}

Step UefChunkFile::readHeaderAtCursor() {
  std::array<std::uint8_t, kChunkHeaderSize> header{};
  const std::size_t got = data.read(header.data(), header.size());
  if (got == 0 && !data.damaged()) {
    if (!end && firstFault == Fault::None)
      end = DataEnd{.length = data.position(), .members = data.members()};
    return Step::End;
  }
  if (got != header.size()) {
    noteFault();
    return Step::Damaged;
  }
  id = readLe16(header.data());
  length = readLe32(header.data() + 2);
  remaining = length;
  onChunk = true;
  return Step::OnChunk;
}

void UefChunkFile::noteFault() {
  if (firstFault == Fault::None) {
    firstFault = data.damaged() ? Fault::Damaged : Fault::EndsInsideChunk;
    firstFaultOffset = data.position();
  }
  if (handling == FaultHandling::Stop) markDamaged();
}

Step UefChunkFile::findNext(std::uint8_t cls) {
  if (!data.isOpen()) return Step::End;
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
  if (!data.isOpen() || dataError || remaining == 0) return 0;
  // Room for the whole body at once, so that the buffer is never copied
  // while it fills; what is reserved and never written costs address space,
  // not memory. A declared length beyond what the file can still hold is a
  // lie: reserve only what could really come. Small bodies skip the bound,
  // since at most one read step is at stake.
  std::uint64_t expected = remaining;
  if (remaining > kReadStep) expected = std::min(expected, data.mostLeftToRead());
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
    const auto count = static_cast<std::uint32_t>(data.read(dest.data() + start, step));
    dest.resize(start + count);
    remaining -= count;
    total += count;
    if (count < step) {
      // The data ends inside the body, or is damaged there. What is left
      // of the body is not there to pass over.
      remaining = 0;
      noteFault();
      break;
    }
  }
  return total;
}

std::size_t UefChunkFile::readBodyPart(std::uint8_t* dest, std::size_t count) {
  if (!data.isOpen() || dataError || remaining == 0) return 0;
  const std::size_t wanted = std::min<std::size_t>(count, remaining);
  const std::size_t got = data.read(dest, wanted);
  remaining -= static_cast<std::uint32_t>(got);
  if (got < wanted) {
    // The data ends inside the body, or is damaged there.
    remaining = 0;
    noteFault();
  }
  return got;
}

std::uint64_t UefChunkFile::passBody() {
  if (!data.isOpen() || dataError || remaining == 0) return 0;
  const std::uint32_t wanted = remaining;
  remaining = 0;
  const std::uint64_t passed = data.skip(wanted);
  if (passed < wanted) noteFault();
  return passed;
}

void UefChunkFile::growFor(std::vector<std::uint8_t>& dest, std::size_t size) {
  if (size <= dest.capacity()) return;
  // A body read on its own gets exactly its room; a run of bodies appended
  // one after the other grows geometrically, so that it is copied only a
  // few times in all.
  dest.reserve(dest.empty() ? size : std::max(size, dest.capacity() * 2));
}

bool UefChunkFile::writeChunk(std::uint16_t chunkId, std::uint32_t chunkLength,
                              const std::uint8_t* data) {
  if (!beginChunk(chunkId, chunkLength)) return false;
  if (chunkLength > 0) writeBytes(data, chunkLength);
  return !writeError;
}

bool UefChunkFile::beginChunk(std::uint16_t chunkId, std::uint32_t chunkLength) {
  if (reading || !writer.isOpen()) return false;
  id = chunkId;
  length = chunkLength;
  std::array<std::uint8_t, kChunkHeaderSize> header{};
  writeLe16(header.data(), chunkId);
  writeLe32(header.data() + 2, chunkLength);
  writeBytes(header.data(), header.size());
  return !writeError;
}

bool UefChunkFile::writeBodyPart(const std::uint8_t* data, std::size_t count) {
  if (reading || !writer.isOpen()) return false;
  if (count > 0) writeBytes(data, count);
  return !writeError;
}

void UefChunkFile::writeBytes(const std::uint8_t* data, std::size_t count) {
  if (!writeError && !writer.write(data, count)) writeError = true;
  written += count;
}

void UefChunkFile::markDamaged() {
  dataError = true;
  onChunk = false;
}

}  // namespace kasslint
