// tape_crc.h - the CRC-16 that guards the header and data of a tape block.
//
// Polynomial 0x1021, initial value 0, most significant bit first, no
// reflection and no final exclusive-or (the variant often called
// CRC-16/XMODEM): "123456789" gives 0x31C3 and no bytes give 0. The machine's
// tape loader computes it with an equivalent step (exclusive-or 0x0810, shift
// left, set bit 0), which yields the same values.
//
// Three ways to the same value: a byte a step, sixteen bytes a step through
// tables, and on x86-64 processors with a carry-less multiply, sixteen-byte
// lanes folded by multiplication. tapeCrc16 picks the fastest the processor
// has; the others are here so that each can be checked against the plain one.

#ifndef TAPE_TAPE_CRC_H_
#define TAPE_TAPE_CRC_H_

#include <cstddef>
#include <cstdint>

namespace kasslint {

/// The CRC of `count` bytes, by the fastest way this processor has.
std::uint16_t tapeCrc16(const std::uint8_t* bytes, std::size_t count);

/// The same CRC one byte a step through one table: the plain form that every
/// other way must always agree with.
std::uint16_t tapeCrc16Bytewise(const std::uint8_t* bytes, std::size_t count);

/// The same CRC sixteen bytes a step through sixteen tables, the bytes left
/// over one a step. Runs on any processor.
std::uint16_t tapeCrc16Sliced(const std::uint8_t* bytes, std::size_t count);

/// True if this processor can run tapeCrc16Folded (carry-less multiply and
/// SSE4.1). Always false where tapeCrc16Folded is not built.
bool hasFoldedTapeCrc16();

#if defined(__x86_64__)
/// The same CRC by carry-less multiplication, folding sixteen-byte lanes.
/// Call it only where hasFoldedTapeCrc16() is true; inputs under sixteen
/// bytes go a byte a step.
std::uint16_t tapeCrc16Folded(const std::uint8_t* bytes, std::size_t count);
#endif

}  // namespace kasslint

#endif  // TAPE_TAPE_CRC_H_
