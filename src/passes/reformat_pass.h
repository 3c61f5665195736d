// reformat_pass.h - the first pass: keeps each recorded file once, its blocks
// complete and in sequence, and loses no complete recording.
//
// Walks the tape chunks of the input and writes to the output a tape in which
// every file recorded in ROM-format blocks comes out complete and in sequence,
// one 600-cycle carrier tone between each block and the next. Which block is
// kept is decided by the files in progress (files_in_progress.h): inside a
// file its next block (same name, next number) is written; a block 0 that
// begins a complete recording of another name is held, with the rest of its
// file, and written after the files before it have ended; a file that no
// later chunk can continue is given up at once, so the rest of the tape is
// kept. A tone follows every block written while a file is still to be
// written after it. Everything else met inside a file is dropped. Between
// files every tape chunk is carried over unchanged, except a damaged or stray
// block that is a copy of a block kept in some file: what nothing else on the
// tape holds (a protected loader's own blocks, say) is kept. Each kept block
// is reported in the order written, so each file's line is
// whole.
//
// The output begins with the origin chunks that name the result's writers:
// this tool's own ("Kasslint " and the version, with its zero byte), then the
// input's own origin chunks (ID 0x0000), all but an earlier run of this
// tool's, in tape order, while their bodies add up to at most 64 KiB and
// they number at most 127. An origin chunk that a strict reader refuses (an
// empty one, or one whose text up to its first zero byte is not UTF-8) is
// dropped and takes no part of either bound. Every other chunk of another
// class is dropped; what is dropped is counted in the report.

#ifndef PASSES_REFORMAT_PASS_H_
#define PASSES_REFORMAT_PASS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kasslint {

class BlockRecovery;
class PassReport;
class UefChunkFile;

/// Cycles of the carrier tone written after every kept block but the last.
constexpr std::uint16_t kInterBlockToneCycles = 600;

/// The most body bytes of the input's origin chunks that the result carries.
constexpr std::size_t kOriginBudget = 65536;
/// The most origin chunks of the input that the result carries: with its
/// own, 128, the most a strict reader takes.
constexpr std::size_t kMaxCarriedOrigins = 127;

/// `input` is open for reading as `open` left it; `output` is open for
/// writing; `report` is told the kept blocks and counts the dropped ones.
/// Reads the input twice (a first look, rewind(), then the pass) and writes
/// the origin chunks, then the tape. Returns when the end of the input is
/// passed, or at once when the input turns out to be damaged (the caller asks
/// input.damaged()). Damage is met on the first look, before anything is
/// written or reported.
void reformatPass(UefChunkFile& input, UefChunkFile& output, PassReport& report);

/// The same, cleaning the tape as though it also held the blocks that
/// `recovery` hands back for it (block_recovery.h), each in its place:
/// after the first look, `recovery` is told the tape's blocks, and where it
/// adds any, the input is looked at a second time with them among its
/// chunks. Each one written is reported with blockRecovered(). A null
/// `recovery` cleans as the call above.
void reformatPass(UefChunkFile& input, UefChunkFile& output, PassReport& report,
                  const BlockRecovery* recovery);

}  // namespace kasslint

#endif  // PASSES_REFORMAT_PASS_H_
