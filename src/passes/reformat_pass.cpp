// reformat_pass.cpp - the first pass: keeps each recorded file once, its
// blocks complete and in sequence.

#include "passes/reformat_pass.h"

#include <array>
#include <cstdio>

#include "tape/tape_block.h"
#include "uef/byte_order.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

struct PassState {
  /// The block number wanted next; 0 means between files.
  std::uint32_t expectedBlock = 0;
  /// Whether the "[non-ROM data]" line may be printed.
  bool noticePending = true;
};

void keepGoodBlock(UefChunkFile& input, UefChunkFile& output, PassState& state) {
  std::printf("%10s %02x\t", blockName(), static_cast<unsigned>(state.expectedBlock));
  copyCurrentChunk(input, output);
  ++state.expectedBlock;
  if (blockBuffer.lastBlock) {
    std::printf("[\\0]\n");
    state.expectedBlock = 0;
    state.noticePending = true;
    return;
  }
  std::array<std::uint8_t, 2> tone{};
  writeLe16(tone.data(), kInterBlockToneCycles);
  output.writeChunk(kCarrierToneChunkId, tone.size(), tone.data());
}

void handleChunk(UefChunkFile& input, UefChunkFile& output, PassState& state) {
  const BlockVerdict verdict = checkTapeBlock(input, state.expectedBlock);
  // A body cut off by damage is not the tape's: write none of it.
  if (input.damaged()) return;
  const bool betweenFiles = state.expectedBlock == 0;
  switch (verdict) {
    case BlockVerdict::GoodBlock:
      keepGoodBlock(input, output, state);
      return;
    case BlockVerdict::BadBlock:
      return;
    case BlockVerdict::NotRomBlock:
      if (!betweenFiles) return;
      if (state.noticePending) {
        std::printf("[non-ROM data]\n");
        state.noticePending = false;
      }
      copyCurrentChunk(input, output);
      return;
    case BlockVerdict::OtherChunk:
      if (betweenFiles) copyCurrentChunk(input, output);
      return;
  }
}

}  // namespace

void reformatPass(UefChunkFile& input, UefChunkFile& output) {
  PassState state;
  // The cursor starts on the first chunk. A tape that begins with a tape
  // chunk, such as this tool's own output, must not lose it.
  if (!input.atEnd() && isTapeChunk(input.chunkId()))
    handleChunk(input, output, state);
  while (!input.damaged()) {
    input.findNext(kTapeChunkClass);
    if (input.atEnd()) return;
    handleChunk(input, output, state);
  }
}

}  // namespace kasslint
