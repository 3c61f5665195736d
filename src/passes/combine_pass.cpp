// combine_pass.cpp - the second pass: copies the tape chunks across, joining
// neighbours where their bodies stay meaningful joined.

#include "passes/combine_pass.h"

#include "passes/pass_report.h"
#include "tape/tape_block.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

constexpr unsigned kChunksPerDot = 16;

bool beginsWithSync(std::span<const std::uint8_t> body) {
  return !body.empty() && body.front() == kSyncByte;
}

void writeHeld(UefChunkFile& output, std::uint16_t id, std::span<const std::uint8_t> body) {
  output.writeChunk(id, static_cast<std::uint32_t>(body.size()), body.data());
}

}  // namespace

bool canJoin(std::uint16_t heldId, std::span<const std::uint8_t> heldBody, std::uint16_t nextId,
             std::span<const std::uint8_t> nextBody) {
  // A joined run is still one chunk, whose length field has 32 bits.
  const bool fits = heldBody.size() + nextBody.size() <= kMaxChunkLength;
  return heldId == kTapeDataChunkId && nextId == kTapeDataChunkId && !beginsWithSync(heldBody) &&
         !beginsWithSync(nextBody) && fits;
}

void combinePass(UefChunkFile& input, UefChunkFile& output, PassReport& report) {
  // The origin chunks the first pass wrote at the head go across as they are.
  Step step = input.current();
  std::vector<std::uint8_t> pending;
  for (; step == Step::OnChunk && input.chunkId() == kOriginChunkId; step = input.next()) {
    pending.clear();
    input.readBody(pending);
    if (input.damaged()) return;
    writeHeld(output, kOriginChunkId, pending);
  }
  if (step == Step::OnChunk && !isTapeChunk(input.chunkId()))
    step = input.findNext(kTapeChunkClass);
  if (step != Step::OnChunk) return;

  // Each body found is read straight onto the end of the held run, so a run
  // of joined chunks is never copied again (the buffer grows geometrically);
  // a body that does not join is moved to the front once the run before it
  // is written.
  std::uint16_t pendingId = input.chunkId();
  pending.clear();
  input.readBody(pending);

  for (unsigned progress = 0;; ++progress) {
    if (progress % kChunksPerDot == 0) report.progressDot();
    step = input.findNext(kTapeChunkClass);
    if (step == Step::Damaged) return;
    if (step == Step::End) {
      writeHeld(output, pendingId, pending);
      return;
    }
    const std::size_t heldSize = pending.size();
    input.readBody(pending);
    if (input.damaged()) return;
    const std::span<const std::uint8_t> held(pending.data(), heldSize);
    const std::span<const std::uint8_t> found(pending.data() + heldSize, pending.size() - heldSize);
    if (canJoin(pendingId, held, input.chunkId(), found)) continue;
    writeHeld(output, pendingId, held);
    pendingId = input.chunkId();
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(heldSize));
  }
}

}  // namespace kasslint
