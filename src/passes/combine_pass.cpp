// combine_pass.cpp - the second pass: copies the tape chunks across, joining
// neighbours where their bodies stay meaningful joined.

#include "passes/combine_pass.h"

#include "passes/pass_report.h"
#include "passes/spill_store.h"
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

void writeRun(UefChunkFile& output, std::uint16_t id, JoinedBytes& run) {
  output.beginChunk(id, static_cast<std::uint32_t>(run.size()));
  run.writeTo(output);
}

/// canJoin(), told of each body only whether it begins with the sync byte
/// and how long it is.
bool canJoinSized(std::uint16_t heldId, bool heldSync, std::uint64_t heldSize, std::uint16_t nextId,
                  bool nextSync, std::uint64_t nextSize) {
  // A joined run is still one chunk, whose length field has 32 bits.
  const bool fits = heldSize + nextSize <= kMaxChunkLength;
  return heldId == kTapeDataChunkId && nextId == kTapeDataChunkId && !heldSync && !nextSync && fits;
}

}  // namespace

bool canJoin(std::uint16_t heldId, std::span<const std::uint8_t> heldBody, std::uint16_t nextId,
             std::span<const std::uint8_t> nextBody) {
  return canJoinSized(heldId, beginsWithSync(heldBody), heldBody.size(), nextId,
                      beginsWithSync(nextBody), nextBody.size());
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

  // The held run is kept in memory within the budget and past it in a
  // temporary file, so that a run of any length costs bounded memory. Each
  // body found joins it or not by its first byte, read first; the rest of
  // the body follows it straight onto the run.
  JoinedBytes run;
  std::uint16_t runId = input.chunkId();
  run.appendBody(input);

  for (unsigned progress = 0;; ++progress) {
    if (progress % kChunksPerDot == 0) report.progressDot();
    step = input.findNext(kTapeChunkClass);
    if (step == Step::Damaged) return;
    if (step == Step::End) {
      writeRun(output, runId, run);
      return;
    }
    const std::uint32_t length = input.chunkLength();
    std::uint8_t first = 0;
    const std::size_t got = input.readBodyPart(&first, 1);
    if (input.damaged()) return;
    const bool runSync = run.size() > 0 && run.front() == kSyncByte;
    const bool nextSync = got == 1 && first == kSyncByte;
    if (!canJoinSized(runId, runSync, run.size(), input.chunkId(), nextSync, length)) {
      writeRun(output, runId, run);
      runId = input.chunkId();
    }
    run.append(std::span(&first, got));
    run.appendBody(input);
    if (input.damaged()) return;
  }
}

}  // namespace kasslint
