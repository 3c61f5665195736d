// safe_replace.h - opens the user's tape, makes the work files, and puts a
// cleaned tape in the tape's place without ever leaving that place empty or
// half written.
//
// The user's tape is often their only copy. It is opened once, as a regular
// file, and read through that one descriptor; the cleaned tape is flushed to
// disk and renamed over the original in one step, and only while the path
// still names the very file that was read, so that a run killed at any
// moment, or a power cut after the flush, leaves either the original or the
// complete cleaned tape, and a version saved meanwhile by another program is
// never lost. Work files are made exclusively, readable by their owner alone,
// so that nothing planted at their names is ever written through. Also here:
// the test for two paths naming one file, and the lock that makes runs
// sharing a working directory take turns with their fixed-name work files.

#ifndef DRIVER_SAFE_REPLACE_H_
#define DRIVER_SAFE_REPLACE_H_

#include <string>

#include <sys/stat.h>

namespace kasslint {

/// The tape being cleaned: the file open for reading, what it was when it
/// was opened, and the path of the file itself (links resolved), which the
/// result replaces.
struct TapeFile {
  TapeFile() = default;
  ~TapeFile();
  TapeFile(const TapeFile&) = delete;
  TapeFile& operator=(const TapeFile&) = delete;

  int fd = -1;
  struct stat original {};
  std::string target;
};

/// Opens the tape at `path` for reading without waiting on it, and fills
/// `tape`. Returns false if it cannot be opened or is not a regular file (a
/// device, FIFO, socket or directory). A symbolic link is followed: `target`
/// names the file it points to.
bool openTape(const char* path, TapeFile& tape);

/// An exclusive lock on a directory, held from acquire() until destruction.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  /// Waits until this process holds the lock on `directory`, saying so on
  /// standard error when another holds it. Returns false if the directory
  /// cannot be opened or locked. On a file system without locks (ENOLCK,
  /// EOPNOTSUPP, or EBADF as NFS gives it for a directory opened read-only)
  /// it returns true without a lock.
  bool acquire(const char* directory);

 private:
  int fd = -1;
};

/// Whether `path` names the same file (device and inode, links followed) as
/// the one `original` describes. False where `path` does not exist.
bool isSameFile(const struct stat& original, const char* path);

/// Creates the work file `name` in the current directory, mode 0600, for
/// reading and writing, and records it (work_files.h). A file already at
/// that name is never opened: a stale work file of an earlier run (a regular
/// file of this user with a single link) is removed first; anything else
/// there (another user's file, a link, a FIFO, a socket, a directory, a file
/// with other links) is left as it is. Returns the descriptor, or -1.
int createWorkFile(const char* name);

/// Gives the finished result open at `fd` what the tape had: owner (where
/// the system allows it), permission bits and extended attributes, ACL
/// included; where an ACL cannot be carried over, the group and other bits
/// are cleared so that the result is never more open than the tape. Then
/// flushes it to disk. Returns false if it cannot be flushed.
bool finishFile(int fd, const TapeFile& tape);

enum class ReplaceResult {
  Replaced,      ///< the tape's path now holds the result; `from` is gone
  InputChanged,  ///< the path no longer names the file read; nothing replaced
  Failed,        ///< the result could not be put in place; `from` is kept
};

/// Puts the work file `from`, open at `fd`, in the tape's place in one
/// step, provided the tape's path still names the file that was read, as it
/// was (device, inode, size and modification time). Where the two are on
/// different file systems, the result is copied into the tape's directory
/// first (as an unnamed file, named only for the final rename, where the
/// system allows it), flushed, renamed over the tape, and `from` deleted.
ReplaceResult replaceFile(int fd, const char* from, const TapeFile& tape);

/// Renames the work file `from` to a new name of its own in the current
/// directory, "NAME.cleaned-XXXXXX.uef" with NAME the last part of
/// `tapePath`, and stores that name in `leftAs`. Returns false, with `from`
/// kept, if no such name can be made.
bool leaveResult(const char* from, const char* tapePath, std::string& leftAs);

}  // namespace kasslint

#endif  // DRIVER_SAFE_REPLACE_H_
