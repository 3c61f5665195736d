// reformat_pass.h - the first pass: keeps each recorded file once, its blocks
// complete and in sequence.
//
// Walks the tape chunks of the input and writes to the output a tape in which
// every file recorded in ROM-format blocks occurs at most once, its blocks in
// sequence with one 600-cycle carrier tone between each block and the next.
// Inside a file everything but the next block in sequence is dropped; between
// files every tape chunk is carried over unchanged except ROM-format blocks
// that fail the check. Chunks of other classes are not carried over. Each
// kept block is listed on standard output.

#ifndef PASSES_REFORMAT_PASS_H_
#define PASSES_REFORMAT_PASS_H_

#include <cstdint>

namespace kasslint {

class UefChunkFile;

/// Cycles of the carrier tone written after every kept block but the last.
constexpr std::uint16_t kInterBlockToneCycles = 600;

/// `input` is open for reading as `open` left it; `output` is open for
/// writing. Returns when the end of the input is passed, or at once when the
/// input turns out to be damaged (the caller asks input.damaged()).
void reformatPass(UefChunkFile& input, UefChunkFile& output);

}  // namespace kasslint

#endif  // PASSES_REFORMAT_PASS_H_
