// spill_store.cpp - bytes a pass keeps for a while, in memory within the
// budget and past it in an unnamed temporary file.

#include "passes/spill_store.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <unistd.h>

#include "base/file_io.h"
#include "base/temporary_file.h"
#include "uef/gzip_writer.h"
#include "uef/uef_chunk_file.h"

namespace kasslint {

namespace {

/// Bytes moved through the scratch buffer at a time.
constexpr std::size_t kPieceSize = std::size_t{256} * 1024;

}  // namespace

std::uint64_t SpillFile::append(const std::uint8_t* data, std::size_t count) {
  if (!file.valid()) {
    file = makeTemporaryFile();
    if (!file.valid()) throw TemporaryFileFailed(errno);
  }
  const std::uint64_t at = end;
  if (!writeAllAt(file.get(), data, count, static_cast<off_t>(end)))
    throw TemporaryFileFailed(errno);
  end += count;
  return at;
}

void SpillFile::read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) const {
  if (!readAllAt(file.get(), dest, count, static_cast<off_t>(offset)))
    throw TemporaryFileFailed(errno);
}

void SpillFile::clear() {
  if (end == 0) return;
  end = 0;
  // The disk space goes back too; a file that will not shrink is only
  // written over.
  if (::ftruncate(file.get(), 0) != 0) return;
}

HeldBodies::HeldBodies() : budget(&sharedResultBudget()) {}

HeldBodies::Kept HeldBodies::keep(std::span<const std::uint8_t> body) {
  Kept kept;
  kept.size = static_cast<std::uint32_t>(body.size());
  const bool free = uncounted + body.size() <= kFreeBytes;
  if (free || budget->take(body.size())) {
    try {
      kept.memory.assign(body.begin(), body.end());
      kept.counted = !free;
      if (free) uncounted += body.size();
      return kept;
    } catch (const std::bad_alloc&) {
      if (!free) budget->give(body.size());
    }
  }
  kept.offset = file.append(body.data(), body.size());
  kept.spilled = true;
  spilledCount += 1;
  return kept;
}

std::span<const std::uint8_t> HeldBodies::bytes(const Kept& kept,
                                                std::vector<std::uint8_t>& scratch) const {
  if (!kept.spilled) return kept.memory;
  scratch.resize(kept.size);
  file.read(kept.offset, scratch.data(), kept.size);
  return scratch;
}

void HeldBodies::release(Kept& kept) {
  if (kept.spilled) {
    if (--spilledCount == 0) file.clear();
  } else if (kept.counted) {
    budget->give(kept.size);
  } else {
    uncounted -= kept.size;
  }
  std::vector<std::uint8_t>().swap(kept.memory);
  kept.spilled = false;
  kept.counted = false;
  kept.size = 0;
}

JoinedBytes::JoinedBytes() : budget(&sharedResultBudget()) {}

JoinedBytes::~JoinedBytes() {
  if (blocks.size() > 1) budget->give((blocks.size() - 1) * kFreeBytes);
}

std::uint8_t JoinedBytes::front() const {
  if (inMemory > 0) return blocks.front()[0];
  std::uint8_t first = 0;
  file.read(0, &first, 1);
  return first;
}

std::span<std::uint8_t> JoinedBytes::room() {
  if (spilling) return {};
  if (inMemory < blocks.size() * kFreeBytes) {
    const std::size_t used = inMemory % kFreeBytes;
    return {blocks.back().get() + used, kFreeBytes - used};
  }
  // The first block is free; every other is taken from the budget.
  const bool counted = !blocks.empty();
  if (counted && !budget->take(kFreeBytes)) {
    spilling = true;
    return {};
  }
  try {
    blocks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kFreeBytes));
  } catch (const std::bad_alloc&) {
    if (counted) budget->give(kFreeBytes);
    spilling = true;
    return {};
  }
  return {blocks.back().get(), kFreeBytes};
}

std::uint8_t* JoinedBytes::scratchBuffer() {
  if (!scratch) scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize);
  return scratch.get();
}

void JoinedBytes::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<std::uint8_t> free = room();
    if (free.empty()) {
      file.append(bytes.data(), bytes.size());
      return;
    }
    const std::size_t step = std::min(free.size(), bytes.size());
    std::copy_n(bytes.begin(), step, free.begin());
    inMemory += step;
    bytes = bytes.subspan(step);
  }
}

void JoinedBytes::appendBody(UefChunkFile& input) {
  while (input.bodyLeft() > 0) {
    const std::span<std::uint8_t> free = room();
    const std::size_t step =
        std::min<std::size_t>(input.bodyLeft(), free.empty() ? kPieceSize : free.size());
    std::size_t got = 0;
    if (!free.empty()) {
      got = input.readBodyPart(free.data(), step);
      inMemory += got;
    } else {
      std::uint8_t* piece = scratchBuffer();
      got = input.readBodyPart(piece, step);
      file.append(piece, got);
    }
    if (got < step) return;
  }
}

void JoinedBytes::writeTo(UefChunkFile& output) {
  // Each block goes back to the budget once written, so that the writer,
  // which holds what it is given within the same budget, finds the room the
  // run leaves: the result is held (and deflated) as it would be if the run
  // had never been counted.
  for (std::size_t block = 0; block * kFreeBytes < inMemory; ++block) {
    output.writeBodyPart(blocks[block].get(), std::min(kFreeBytes, inMemory - block * kFreeBytes));
    if (block == 0) continue;
    blocks[block].reset();
    budget->give(kFreeBytes);
  }
  blocks.resize(std::min<std::size_t>(blocks.size(), 1));
  inMemory = 0;
  std::uint8_t* piece = file.size() > 0 ? scratchBuffer() : nullptr;
  for (std::uint64_t at = 0; at < file.size();) {
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - at, kPieceSize));
    file.read(at, piece, step);
    output.writeBodyPart(piece, step);
    at += step;
  }
  file.clear();
  spilling = false;
}

void JoinedBytes::clear() {
  if (blocks.size() > 1) {
    budget->give((blocks.size() - 1) * kFreeBytes);
    blocks.resize(1);
  }
  inMemory = 0;
  spilling = false;
  file.clear();
}

}  // namespace kasslint
