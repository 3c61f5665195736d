// call_log.cpp - a library preloaded into a run of the tool that writes down,
// in the order they happen, the flushes to disk, the renames and the changes
// of who may open a file: "fsync INODE" for a file or directory flushed,
// "rename INODE" for the file a rename put in place, "fchmod INODE MODE"
// (octal) and "acl INODE" for an access ACL set or removed. The log is the
// file KASSLINT_CALL_LOG names.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

void note(const char* what, ino_t inode, const char* more = "") {
  const char* path = std::getenv("KASSLINT_CALL_LOG");
  if (path == nullptr) return;
  const int saved = errno;
  const int log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s %llu%s\n", what,
                                     static_cast<unsigned long long>(inode), more);
    if (length > 0 && ::write(log, line, static_cast<size_t>(length)) < 0) {
    }
    ::close(log);
  }
  errno = saved;
}

void noteFlush(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0) note("fsync", info.st_ino);
}

void noteRename(int directory, const char* name) {
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0) note("rename", info.st_ino);
}

void noteOn(int fd, const char* what, const char* more = "") {
  struct stat info {};
  if (::fstat(fd, &info) == 0) note(what, info.st_ino, more);
}

bool isAccessAcl(const char* name) { return std::strcmp(name, "system.posix_acl_access") == 0; }

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  const int result = real(fd);
  if (result == 0) noteFlush(fd);
  return result;
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  const int result = real(fd);
  if (result == 0) noteFlush(fd);
  return result;
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  if (result == 0) noteRename(AT_FDCWD, to);
  return result;
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const int result = real(fromDirectory, from, toDirectory, to);
  if (result == 0) noteRename(toDirectory, to);
  return result;
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const int result = real(fromDirectory, from, toDirectory, to, flags);
  if (result == 0) noteRename(toDirectory, to);
  return result;
}

int fchmod(int fd, mode_t mode) {
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  const int result = real(fd, mode);
  char bits[16];
  std::snprintf(bits, sizeof bits, " %o", static_cast<unsigned>(mode));
  if (result == 0) noteOn(fd, "fchmod", bits);
  return result;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  const int result = real(fd, name, value, size, flags);
  if (result == 0 && isAccessAcl(name)) noteOn(fd, "acl");
  return result;
}

int fremovexattr(int fd, const char* name) {
  static const auto real = next<int (*)(int, const char*)>("fremovexattr");
  const int result = real(fd, name);
  if (result == 0 && isAccessAcl(name)) noteOn(fd, "acl");
  return result;
}

}  // extern "C"
