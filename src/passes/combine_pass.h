// combine_pass.h - the second pass: copies the tape chunks across, joining
// neighbours where their bodies stay meaningful joined.
//
// The origin chunks at the head of the first work file (the result's
// writers, as the first pass decided them) are copied as they stand; then
// only tape chunks (class 0x01) are copied. Two neighbouring chunks are
// joined only when both are tape-data chunks (0x0100) and neither body begins
// with the sync byte: a ROM-format block joined onto a neighbour would be
// hidden from the block check the next time the tape is cleaned. A joined
// chunk keeps the ID of the first of its run. One progress dot is printed for
// every sixteen tape chunks looked past, the first at once.

#ifndef PASSES_COMBINE_PASS_H_
#define PASSES_COMBINE_PASS_H_

#include <cstdint>
#include <span>

namespace kasslint {

class PassReport;
class UefChunkFile;

/// Whether a chunk (`nextId`, `nextBody`) may be appended to the held run
/// (`heldId`, `heldBody`). An empty body begins with nothing, so it may join.
bool canJoin(std::uint16_t heldId, std::span<const std::uint8_t> heldBody, std::uint16_t nextId,
             std::span<const std::uint8_t> nextBody);

/// `input` is open for reading as `open` left it; `output` is open for
/// writing; the dots go to `report`. Returns after writing the last held chunk, or at once when
/// the input turns out to be damaged (the caller asks input.damaged()).
void combinePass(UefChunkFile& input, UefChunkFile& output, PassReport& report);

}  // namespace kasslint

#endif  // PASSES_COMBINE_PASS_H_
