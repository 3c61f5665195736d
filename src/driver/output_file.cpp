// output_file.cpp - puts the cleaned tape under a name the user chose.

#include "driver/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "driver/work_files.h"

namespace kasslint {

namespace {

/// Bytes moved per read and write.
constexpr std::size_t kCopyBufferSize = std::size_t{256} * 1024;

constexpr mode_t kPermissionBits = 0777;

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyContents(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) != 0) return false;
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

/// The path the result is renamed to: FILE itself, or the file an existing
/// symbolic link there names.
std::string targetOf(const char* file) {
  char* resolved = ::realpath(file, nullptr);
  if (resolved == nullptr) return file;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

}  // namespace

OutputResult writeOutputFile(int fd, const char* file, const struct stat& tape, int& error) {
  error = 0;
  struct stat existing {};
  if (::stat(file, &existing) == 0 && !S_ISREG(existing.st_mode)) {
    error = S_ISDIR(existing.st_mode) ? EISDIR : 0;
    return OutputResult::NotRegular;
  }
  const std::string target = targetOf(file);

  // The whole result under a name of its own beside FILE, on disk. A name
  // too long for a directory entry with the suffix gives way to a short one.
  const std::string directory = directoryOf(target);
  const std::string base = baseNameOf(target);
  constexpr std::size_t kAddedLength = sizeof(".") - 1 + sizeof(".kasslint-XXXXXX") - 1;
  std::string temporary = directory + "/." +
                          (base.size() + kAddedLength <= NAME_MAX ? base + "." : std::string()) +
                          "kasslint-XXXXXX";
  UniqueFd out;
  {
    SignalsHeld held;
    out.reset(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.valid()) rememberWorkFile(temporary.c_str(), out.get());
  }
  if (!out.valid()) {
    error = errno;
    descriptors::noteFailure();
    return OutputResult::Failed;
  }
  bool written = copyContents(fd, out.get()) &&
                 ::fchmod(out.get(), tape.st_mode & kPermissionBits) == 0 &&
                 ::fsync(out.get()) == 0;
  if (!written) error = errno;
  const int closed = ::close(out.release());
  if (written && closed != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    removeWorkFile(temporary.c_str());
    return OutputResult::Failed;
  }

  // Named FILE in one step.
  SignalsHeld held;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
    removeWorkFile(temporary.c_str());
    return OutputResult::Failed;
  }
  forgetWorkFile(temporary.c_str());
  // The new name survives a power cut; a directory that cannot be flushed
  // keeps it all the same.
  const UniqueFd directoryFd = openFileAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (directoryFd.valid()) ::fsync(directoryFd.get());
  return OutputResult::Written;
}

bool isSameFileAs(const char* file, const char* tape) {
  struct stat one {};
  struct stat other {};
  if (::stat(file, &one) != 0 || ::stat(tape, &other) != 0) return false;
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace kasslint
