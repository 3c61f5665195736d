// tape_crc.h - the CRC-16 that guards the header and data of a tape block.
//
// Polynomial 0x1021, initial value 0, most significant bit first, no
// reflection and no final exclusive-or (the variant often called
// CRC-16/XMODEM): "123456789" gives 0x31C3 and no bytes give 0. The machine's
// tape loader computes it with an equivalent step (exclusive-or 0x0810, shift
// left, set bit 0), which yields the same values.

#ifndef TAPE_TAPE_CRC_H_
#define TAPE_TAPE_CRC_H_

#include <cstddef>
#include <cstdint>

namespace kasslint {

/// The CRC of `count` bytes, sixteen bytes a step through sixteen tables.
std::uint16_t tapeCrc16(const std::uint8_t* bytes, std::size_t count);

/// The same CRC one byte a step through one table: the plain form that
/// tapeCrc16 must always agree with, and that it uses for the bytes left
/// over after its sixteen-byte steps.
std::uint16_t tapeCrc16Bytewise(const std::uint8_t* bytes, std::size_t count);

}  // namespace kasslint

#endif  // TAPE_TAPE_CRC_H_
