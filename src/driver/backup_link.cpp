// backup_link.cpp - gives the tape a second name right before the cleaned
// tape takes its first.

#include "driver/backup_link.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kasslint {

namespace {

bool namesFile(const std::string& path, const struct stat& original) {
  struct stat found {};
  return ::stat(path.c_str(), &found) == 0 && found.st_dev == original.st_dev &&
         found.st_ino == original.st_ino;
}

}  // namespace

BackupResult makeBackupLink(int fd, const struct stat& original, const std::string& target,
                            const std::string& backup, int& error) {
  error = 0;
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, backup.c_str(), AT_SYMLINK_FOLLOW);
  const bool byPath = linked != 0 && errno != EEXIST;
  if (byPath) linked = ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0);
  if (linked != 0) {
    if (errno != EEXIST) {
      error = errno;
      return BackupResult::Failed;
    }
    return namesFile(backup, original) ? BackupResult::Reused : BackupResult::Exists;
  }
  // By its path, the link may have caught a file saved there meanwhile.
  if (byPath && !namesFile(backup, original)) {
    ::unlink(backup.c_str());
    return BackupResult::Changed;
  }
  return BackupResult::Made;
}

}  // namespace kasslint
