// tape_identity.cpp - the tape being cleaned: the file and its directory,
// each opened once, and the test that the tape is still the file read.

#include "result/tape_identity.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.h"
#include "result/link_rule.h"

namespace kasslint {

namespace {

bool isSameTime(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

/// The directory part of `path` ("." for none) and its last component.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

/// `directory` as messages show it: from the root where the current
/// directory's path can be had (it cannot, deeper than PATH_MAX).
std::string shownDirectory(const std::string& directory) {
  if (directory.starts_with('/')) return directory;
  // The run never changes its current directory: its path is had once.
  static const std::string current = [] {
    char* path = ::getcwd(nullptr, 0);
    if (path == nullptr) return std::string();
    std::string shown = path;
    std::free(path);
    return shown;
  }();
  if (current.empty()) return directory;
  const std::string& shown = current;
  if (directory == ".") return shown;
  return (shown == "/" ? shown : shown + "/") + directory;
}

}  // namespace

TapeOpening openTape(const char* path, TapeUse use, TapeFile& tape) {
  // The file itself is replaced, not a link to it: the link stays a link.
  // The way there is followed from the current directory as given, never as
  // one long path, so that a tape deeper than PATH_MAX is found too. A link
  // the rule does not follow is refused before anything is opened.
  const LinkWalk walk = followLinksForWriting(path);
  if (walk.end == LinkWalk::End::Refused && use == TapeUse::Replace) {
    tape.refusedLink = walk.refusedLink;
    return TapeOpening::LinkRefused;
  }

  // Without waiting: opening a FIFO for reading would block until a writer
  // comes. Only a regular file goes on; for it the flag changes nothing.
  tape.fd = openFileAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!tape.fd.valid()) return TapeOpening::Failed;
  if (::fstat(tape.fd.get(), &tape.original) != 0) return TapeOpening::Failed;
  // O_NONBLOCK stays: it changes nothing on a regular file.
  if (!S_ISREG(tape.original.st_mode)) return TapeOpening::NotRegular;
  if (walk.end == LinkWalk::End::Failed) return TapeOpening::Failed;
  const auto [directory, name] = splitPath(walk.path);
  tape.name = name;
  tape.directoryPath = shownDirectory(directory);

  // Readable, so that it can be listed and flushed; a directory that only
  // lets its files be reached is still a place to work in.
  tape.directory = openFileAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY);
  tape.directoryReadable = tape.directory.valid();
  if (!tape.directoryReadable && errno == EACCES)
    tape.directory = openFileAt(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY);
  if (!tape.directory.valid()) return TapeOpening::Failed;
  // The way was followed twice, by the walk and by the open: it must have
  // led to the same file.
  struct stat entry {};
  if (::fstatat(tape.directory.get(), tape.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      fileIdOf(entry) != fileIdOf(tape.original))
    return TapeOpening::ReplacedMeanwhile;
  return TapeOpening::Opened;
}

bool holdsTapeAsRead(const TapeFile& tape, int fd) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || fileIdOf(now) != fileIdOf(tape.original)) return false;
  if (!tape.bytesRead) return true;
  const std::optional<ByteDigest> bytes = digestOfFile(fd);
  return bytes && *bytes == *tape.bytesRead;
}

bool namesTapeAsOpened(const TapeFile& tape) {
  struct stat now {};
  if (::fstatat(tape.directory.get(), tape.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const struct stat& then = tape.original;
  return fileIdOf(now) == fileIdOf(then) && now.st_size == then.st_size &&
         isSameTime(now.st_mtim, then.st_mtim) && isSameTime(now.st_ctim, then.st_ctim);
}

bool isStillAsOpened(const TapeFile& tape) {
  // The entry names the file open at the descriptor: its bytes are those.
  return namesTapeAsOpened(tape) && holdsTapeAsRead(tape, tape.fd.get());
}

}  // namespace kasslint
