// reformat_pass.h - the first pass: keeps each recorded file once, its blocks
// complete and in sequence.
//
// Walks the tape chunks of the input and writes to the output a tape in which
// every file recorded in ROM-format blocks comes out complete and in sequence,
// one 600-cycle carrier tone between each block and the next. Inside a file
// only its next block (same name, next number) is written; a file that no
// later chunk can continue is given up at once, so the rest of the tape is
// kept. Between files every tape chunk is carried over unchanged, except a
// damaged or stray block that is a copy of a block kept in some file: what
// nothing else on the tape holds (a protected loader's own blocks, say) is
// kept. Chunks of other classes are not carried over. Each kept block is
// listed on the console.

#ifndef PASSES_REFORMAT_PASS_H_
#define PASSES_REFORMAT_PASS_H_

#include <cstdint>

namespace kasslint {

class Console;
class UefChunkFile;

/// Cycles of the carrier tone written after every kept block but the last.
constexpr std::uint16_t kInterBlockToneCycles = 600;

/// `input` is open for reading as `open` left it; `output` is open for
/// writing; `console` shows the kept blocks and counts the dropped ones.
/// Reads the input twice (a first look, rewind(), then the pass).
/// Returns when the end of the input is passed, or at once when the input
/// turns out to be damaged (the caller asks input.damaged()). Damage is met
/// on the first look, before anything is written or printed.
void reformatPass(UefChunkFile& input, UefChunkFile& output, Console& console);

}  // namespace kasslint

#endif  // PASSES_REFORMAT_PASS_H_
