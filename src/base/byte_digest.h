// byte_digest.h - a digest of a run of bytes, to tell whether a file still
// holds the bytes it held when it was read: its length, and the CRC-32 and
// Adler-32 of its bytes.
//
// Two independent 32-bit checks and the length catch any change a program
// saving a file makes but for about one in 2^64. It is no cryptographic
// hash: it guards against saves that happen to meet a run, not against
// someone who can write the file (and could replace it anyway).

#ifndef BASE_BYTE_DIGEST_H_
#define BASE_BYTE_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kasslint {

class ByteDigest {
 public:
  /// Adds the next `count` bytes at `data`.
  void add(const std::uint8_t* data, std::size_t count);

  std::uint64_t size() const { return length; }
  /// The two checks as one number.
  std::uint64_t value() const { return std::uint64_t{crc} << 32 | adler; }

  friend bool operator==(const ByteDigest&, const ByteDigest&) = default;

 private:
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  std::uint32_t adler = 1;
};

/// The digest of every byte of the file open at `fd`, read from its start
/// (the descriptor's offset is not used); none where it cannot be read.
std::optional<ByteDigest> digestOfFile(int fd);

}  // namespace kasslint

#endif  // BASE_BYTE_DIGEST_H_
