// tape_content.cpp - what a tape holds, read apart from the cleaning.

#include "driver/tape_content.h"

#include <algorithm>
#include <array>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "base/unique_fd.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Bytes compared at a time, and zlib's buffer for each stream.
constexpr unsigned kCompareStep = 64 * 1024;

/// A gzip reader on a duplicate of a descriptor, from the file's start;
/// closed (with the duplicate) on destruction.
class GzReader {
 public:
  explicit GzReader(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    const int copy = duplicateFd(fd).release();
    if (copy < 0) return;
    handle = ::gzdopen(copy, "rb");
    if (handle == nullptr) {
      ::close(copy);
      return;
    }
    ::gzbuffer(handle, kCompareStep);
  }
  ~GzReader() {
    if (handle != nullptr) ::gzclose(handle);
  }
  GzReader(const GzReader&) = delete;
  GzReader& operator=(const GzReader&) = delete;

  bool isOpen() const { return handle != nullptr; }
  /// Whether the file is read as it stands, not decompressed.
  bool isPlain() { return ::gzdirect(handle) == 1; }

  /// Reads up to `count` bytes, fewer only at the end of the data; -1 on
  /// damage or a read error.
  int read(std::uint8_t* into, unsigned count) {
    unsigned got = 0;
    while (got < count) {
      const int step = ::gzread(handle, into + got, count - got);
      if (step < 0) return -1;
      if (step == 0) break;
      got += static_cast<unsigned>(step);
    }
    // A gzip stream cut short reads as a short count with an error set.
    int error = Z_OK;
    ::gzerror(handle, &error);
    if (error != Z_OK && error != Z_STREAM_END) return -1;
    return static_cast<int>(got);
  }

 private:
  gzFile handle = nullptr;
};

}  // namespace

TapeHeader readTapeHeader(int fd) {
  TapeHeader header;
  GzReader reader(fd);
  if (!reader.isOpen()) return header;
  std::array<std::uint8_t, kUefHeaderSize> bytes{};
  if (reader.read(bytes.data(), bytes.size()) != static_cast<int>(bytes.size())) return header;
  header.complete = true;
  header.uefMagic = std::equal(kUefMagic.begin(), kUefMagic.end(), bytes.begin());
  header.minor = bytes[kMinorVersionOffset];
  header.major = bytes[kMajorVersionOffset];
  return header;
}

bool isUnchangedBy(int tapeFd, int resultFd) {
  GzReader tape(tapeFd);
  GzReader result(resultFd);
  if (!tape.isOpen() || !result.isOpen() || tape.isPlain()) return false;
  std::vector<std::uint8_t> tapeBytes(kCompareStep);
  std::vector<std::uint8_t> resultBytes(kCompareStep);
  for (;;) {
    const int fromTape = tape.read(tapeBytes.data(), kCompareStep);
    const int fromResult = result.read(resultBytes.data(), kCompareStep);
    if (fromTape < 0 || fromResult < 0 || fromTape != fromResult) return false;
    if (fromTape == 0) return true;
    const auto size = static_cast<std::size_t>(fromTape);
    if (!std::equal(tapeBytes.begin(), tapeBytes.begin() + static_cast<std::ptrdiff_t>(size),
                    resultBytes.begin()))
      return false;
  }
}

}  // namespace kasslint
