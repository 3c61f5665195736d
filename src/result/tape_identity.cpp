// tape_identity.cpp - the tape being cleaned: the file and its directory,
// each opened once, and the test that the tape is still the file read.

#include "result/tape_identity.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.h"

namespace kasslint {

namespace {

bool isSameTime(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

}  // namespace

bool openTape(const char* path, TapeFile& tape) {
  // Without waiting: opening a FIFO for reading would block until a writer
  // comes. Only a regular file goes on; for it the flag changes nothing.
  tape.fd = openFileAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!tape.fd.valid()) return false;
  if (::fstat(tape.fd.get(), &tape.original) != 0 || !S_ISREG(tape.original.st_mode)) return false;
  const int flags = ::fcntl(tape.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(tape.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;

  // The file itself is replaced, not a link to it: the link stays a link.
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return false;
  const std::string target = resolved;
  std::free(resolved);
  const std::size_t slash = target.find_last_of('/');
  tape.directoryPath = slash == 0 ? "/" : target.substr(0, slash);
  tape.name = target.substr(slash + 1);

  // Readable, so that it can be listed and flushed; a directory that only
  // lets its files be reached is still a place to work in.
  tape.directory = openFileAt(AT_FDCWD, tape.directoryPath.c_str(), O_RDONLY | O_DIRECTORY);
  tape.directoryReadable = tape.directory.valid();
  if (!tape.directoryReadable && errno == EACCES)
    tape.directory = openFileAt(AT_FDCWD, tape.directoryPath.c_str(), O_PATH | O_DIRECTORY);
  if (!tape.directory.valid()) return false;
  // The path was resolved a second time: it must have led to the same file.
  struct stat entry {};
  return ::fstatat(tape.directory.get(), tape.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         fileIdOf(entry) == fileIdOf(tape.original);
}

bool isStillAsOpened(const TapeFile& tape) {
  struct stat now {};
  if (::fstatat(tape.directory.get(), tape.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const struct stat& then = tape.original;
  return fileIdOf(now) == fileIdOf(then) && now.st_size == then.st_size &&
         isSameTime(now.st_mtim, then.st_mtim) && isSameTime(now.st_ctim, then.st_ctim);
}

}  // namespace kasslint
