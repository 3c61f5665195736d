// combine_pass.cpp - the second pass: copies the tape chunks across, joining
// neighbours where their bodies stay meaningful joined.

#include "passes/combine_pass.h"

#include <cstdio>
#include <utility>

#include "tape/tape_block.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

constexpr unsigned kChunksPerDot = 16;

bool beginsWithSync(const std::vector<std::uint8_t>& body) {
  return !body.empty() && body.front() == kSyncByte;
}

}  // namespace

bool canJoin(std::uint16_t heldId, const std::vector<std::uint8_t>& heldBody,
             std::uint16_t nextId, const std::vector<std::uint8_t>& nextBody) {
  // A joined run is still one chunk, whose length field has 32 bits.
  const bool fits = heldBody.size() + nextBody.size() <= kMaxChunkLength;
  return heldId == kTapeDataChunkId && nextId == kTapeDataChunkId &&
         !beginsWithSync(heldBody) && !beginsWithSync(nextBody) && fits;
}

void combinePass(UefChunkFile& input, UefChunkFile& output) {
  if (!input.findNext(kTapeChunkClass)) return;

  // The held run and the chunk just found live in two buffers that swap
  // roles, so a chunk that is not joined is never copied. Both keep their
  // capacity, and a growing run grows geometrically.
  std::uint16_t pendingId = input.chunkId();
  std::vector<std::uint8_t> pending;
  std::vector<std::uint8_t> next;
  input.readBody(pending);

  for (unsigned progress = 0;; ++progress) {
    if (progress % kChunksPerDot == 0) std::putchar('.');
    input.findNext(kTapeChunkClass);
    if (input.damaged()) return;
    if (input.atEnd()) {
      output.writeChunk(pendingId, static_cast<std::uint32_t>(pending.size()),
                        pending.data());
      return;
    }
    next.clear();
    input.readBody(next);
    if (input.damaged()) return;
    if (canJoin(pendingId, pending, input.chunkId(), next)) {
      pending.insert(pending.end(), next.begin(), next.end());
      continue;
    }
    output.writeChunk(pendingId, static_cast<std::uint32_t>(pending.size()),
                      pending.data());
    pendingId = input.chunkId();
    std::swap(pending, next);
  }
}

}  // namespace kasslint
