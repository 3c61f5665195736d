// safe_replace.cpp - puts a cleaned tape in the place of the user's file
// without ever leaving that place empty or half written.

#include "driver/safe_replace.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kasslint {

namespace {

constexpr mode_t kPermissionBits = 07777;

/// The directory part of `path`, as rename() will resolve it.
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

/// Makes a rename in `directory` survive a power cut. File systems that
/// cannot flush a directory are not an error: the rename itself stands.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void applyOwnership(int fd, const struct stat& original) {
  // The owner can only be kept where the system allows it (as root, or when
  // it is already ours); the permission bits always can.
  if (::fchown(fd, original.st_uid, original.st_gid) != 0) {
    // Not ours to give away: the file stays with the user running the tool.
  }
  ::fchmod(fd, original.st_mode & kPermissionBits);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyContents(int from, int to) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

/// The cross-file-system road: a full copy beside the target, flushed, then
/// renamed over it. A copy that cannot be completed is removed again.
bool replaceByCopy(const char* from, const char* to, const struct stat& original) {
  const std::string target = to;
  const std::string directory = directoryOf(target);
  std::string temporary = directory + "/." + baseNameOf(target) + ".kasslint-XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) return false;
  const int in = ::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool done = in >= 0 && copyContents(in, out);
  if (in >= 0) ::close(in);
  if (done) {
    applyOwnership(out, original);
    done = ::fsync(out) == 0;
  }
  done = ::close(out) == 0 && done;
  if (done) done = ::rename(temporary.c_str(), to) == 0;
  if (!done) {
    ::unlink(temporary.c_str());
    return false;
  }
  syncDirectory(directory);
  ::unlink(from);
  return true;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (fd >= 0) ::close(fd);
}

bool DirectoryLock::acquire(const char* directory) {
  fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP;
  }
}

bool isSameFile(const struct stat& original, const char* path) {
  struct stat other {};
  if (::stat(path, &other) != 0) return false;
  return other.st_dev == original.st_dev && other.st_ino == original.st_ino;
}

bool finishFile(const char* path, const struct stat& original) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  applyOwnership(fd, original);
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

bool replaceFile(const char* from, const char* to, const struct stat& original) {
  if (::rename(from, to) == 0) {
    syncDirectory(directoryOf(to));
    return true;
  }
  if (errno != EXDEV) return false;
  return replaceByCopy(from, to, original);
}

}  // namespace kasslint
