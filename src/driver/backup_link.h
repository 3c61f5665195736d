// backup_link.h - gives the tape a second name (--backup) right before the
// cleaned tape takes its first.
//
// The backup is a hard link to the very file that was read, not a copy:
// it costs no space and no time, and at no moment is the tape without a
// name. It is made after the last check that cleaning changes the tape and
// right before the replacement, since a link changes the tape's ctime.

#ifndef DRIVER_BACKUP_LINK_H_
#define DRIVER_BACKUP_LINK_H_

#include <string>

#include <sys/stat.h>

namespace kasslint {

enum class BackupResult {
  Made,     ///< `backup` now names the tape's file
  Reused,   ///< `backup` already named the tape's file (left by a run killed after making it)
  Exists,   ///< `backup` names another file, left as it is
  Changed,  ///< the path no longer names the file that was read: nothing made
  Failed,   ///< no link could be made; `error` says why
};

/// Makes `backup` a second name of the tape file open at `fd` (the file
/// `original` describes, at `target`). Where the system lets a descriptor be
/// linked (through /proc), the file read is linked itself; elsewhere its
/// path is, and the link is kept only if it names that same file.
BackupResult makeBackupLink(int fd, const struct stat& original, const std::string& target,
                            const std::string& backup, int& error);

}  // namespace kasslint

#endif  // DRIVER_BACKUP_LINK_H_
