// tape_content.cpp - what a tape holds, read apart from the cleaning.

#include "result/tape_content.h"

#include <algorithm>
#include <array>
#include <vector>

#include "uef/data_stream.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Bytes compared at a time.
constexpr std::size_t kCompareStep = std::size_t{64} * 1024;

}  // namespace

TapeHeader readTapeHeader(int fd) {
  TapeHeader header;
  DataStream data;
  if (!data.open(fd)) return header;
  std::array<std::uint8_t, kUefHeaderSize> bytes{};
  if (data.read(bytes.data(), bytes.size()) != bytes.size()) return header;
  header.complete = true;
  header.uefMagic = std::equal(kUefMagic.begin(), kUefMagic.end(), bytes.begin());
  header.minor = bytes[kMinorVersionOffset];
  header.major = bytes[kMajorVersionOffset];
  return header;
}

bool isAlreadyClean(int tapeFd, int resultFd) {
  DataStream tape;
  DataStream result;
  if (!tape.open(tapeFd) || !result.open(resultFd) || !tape.compressed()) return false;
  std::vector<std::uint8_t> tapeBytes(kCompareStep);
  std::vector<std::uint8_t> resultBytes(kCompareStep);
  for (;;) {
    const std::size_t fromTape = tape.read(tapeBytes.data(), kCompareStep);
    const std::size_t fromResult = result.read(resultBytes.data(), kCompareStep);
    // Data read short of a whole file (damage, or bytes after a member that
    // are no member) is not the tape as cleaning leaves it.
    if (fromTape != fromResult || tape.damaged() || result.damaged()) return false;
    if (fromTape == 0) return true;
    const auto size = static_cast<std::ptrdiff_t>(fromTape);
    if (!std::equal(tapeBytes.begin(), tapeBytes.begin() + size, resultBytes.begin())) return false;
  }
}

}  // namespace kasslint
