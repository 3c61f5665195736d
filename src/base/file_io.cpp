// file_io.cpp - writing whole buffers and copying whole files through
// descriptors.

#include "base/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <unistd.h>

namespace kasslint {

namespace {

/// Bytes moved per read and write where the kernel cannot copy.
constexpr std::size_t kCopyBufferSize = std::size_t{256} * 1024;

/// Bytes asked of one system call at a time (copy_file_range, read, write).
constexpr std::size_t kCopyStep = std::size_t{1} << 30;

/// Errors of copy_file_range that only say the kernel cannot copy between
/// these two files: the bytes are then moved through this process.
bool isCopyUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

/// Moves `count` bytes in as many calls of `move(done, step)` as it takes,
/// each moving at most `step` bytes from `done` on and answering as read(2)
/// and write(2) do; a call moving nothing is EIO. False on an error.
template <typename Move>
bool moveAll(std::size_t count, Move move) {
  for (std::size_t done = 0; done < count;) {
    const ssize_t moved = move(done, std::min(count - done, kCopyStep));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return false;
    if (moved == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

}  // namespace

std::optional<FileId> fileIdOf(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return fileIdOf(info);
}

bool writeAll(int fd, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return moveAll(
      count, [&](std::size_t done, std::size_t step) { return ::write(fd, bytes + done, step); });
}

bool writeAllAt(int fd, const void* data, std::size_t count, off_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return moveAll(count, [&](std::size_t done, std::size_t step) {
    return ::pwrite(fd, bytes + done, step, offset + static_cast<off_t>(done));
  });
}

bool readAllAt(int fd, void* dest, std::size_t count, off_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(dest);
  return moveAll(count, [&](std::size_t done, std::size_t step) {
    return ::pread(fd, bytes + done, step, offset + static_cast<off_t>(done));
  });
}

bool copyContents(int from, int to) {
  off_t offset = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, kCopyStep, 0);
    if (copied > 0) continue;
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    if (!isCopyUnsupported(errno)) return false;
    break;
  }
  return copyRange(from, offset, std::numeric_limits<off_t>::max(), to);
}

bool copyRange(int from, off_t start, off_t end, int to) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::min(static_cast<off_t>(kCopyBufferSize), std::max<off_t>(end - start, 0))));
  for (off_t offset = start; offset < end;) {
    const auto step =
        static_cast<std::size_t>(std::min(static_cast<off_t>(buffer.size()), end - offset));
    const ssize_t got = ::pread(from, buffer.data(), step, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return false;
    offset += got;
  }
  return true;
}

}  // namespace kasslint
