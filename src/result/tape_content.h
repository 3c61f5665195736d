// tape_content.h - what a tape holds, read apart from the cleaning: the
// header a refused tape starts with, and whether a result holds exactly the
// tape's own bytes.
//
// Both read the data as the chunk file does (data_stream.h): a plain tape as
// it stands, a gzip one member by member, what follows its last member
// judged. Neither changes the file or its descriptor's use by others beyond
// the shared file offset, which each sets itself.

#ifndef RESULT_TAPE_CONTENT_H_
#define RESULT_TAPE_CONTENT_H_

#include <cstdint>

namespace kasslint {

/// The twelve bytes a UEF file starts with, as far as they could be read.
struct TapeHeader {
  bool complete = false;  ///< all twelve bytes were read
  bool uefMagic = false;  ///< the first ten are the UEF magic
  std::uint8_t minor = 0;
  std::uint8_t major = 0;
};

/// Reads the header of the file open at `fd` from its start (decompressed,
/// where it is gzip). A file that cannot be read gives an incomplete header.
TapeHeader readTapeHeader(int fd);

/// Whether the tape open at `tapeFd` is gzip-compressed and its data (the
/// bytes it decompresses to) are exactly the data of the result open at
/// `resultFd`: then cleaning leaves it unchanged, whatever compressor or
/// level made it. Both are read from their start. False where either cannot
/// be read to its end without damage: a tape that holds more than its data
/// (bytes after a member that are no member) changes when it is cleaned.
bool isAlreadyClean(int tapeFd, int resultFd);

}  // namespace kasslint

#endif  // RESULT_TAPE_CONTENT_H_
