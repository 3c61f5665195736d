// byte_digest.cpp - the digest of a run of bytes, and of a whole file.

#include "base/byte_digest.h"

#include <cerrno>
#include <vector>

#include <libdeflate.h>
#include <unistd.h>

namespace kasslint {

namespace {

/// Bytes read at a time.
constexpr std::size_t kReadSize = std::size_t{256} * 1024;

}  // namespace

void ByteDigest::add(const std::uint8_t* data, std::size_t count) {
  if (count == 0) return;
  crc = libdeflate_crc32(crc, data, count);
  adler = libdeflate_adler32(adler, data, count);
  length += count;
}

std::optional<ByteDigest> digestOfFile(int fd) {
  ByteDigest digest;
  std::vector<std::uint8_t> buffer(kReadSize);
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return digest;
    digest.add(buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace kasslint
