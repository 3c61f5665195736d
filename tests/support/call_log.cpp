// call_log.cpp - a library preloaded into a run of the tool that writes down,
// in the order they happen, the flushes to disk and the renames it makes:
// "fsync INODE" for a file or directory flushed, "rename INODE" for the file
// a rename put in place. The log is the file KASSLINT_CALL_LOG names.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void note(const char* what, ino_t inode) {
  const char* path = std::getenv("KASSLINT_CALL_LOG");
  if (path == nullptr) return;
  const int saved = errno;
  const int log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "%s %llu\n", what, static_cast<unsigned long long>(inode));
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

}  // extern "C"
