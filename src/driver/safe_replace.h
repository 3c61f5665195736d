// safe_replace.h - puts a cleaned tape in the place of the user's file
// without ever leaving that place empty or half written.
//
// The user's tape is often their only copy. The replacement is flushed to
// disk and renamed over the original in one step, so that a run killed at
// any moment, or a power cut after the flush, leaves either the original or
// the complete cleaned tape. Also here: the test for two paths naming one
// file, and the lock that makes runs sharing a working directory take turns
// with their fixed-name work files.

#ifndef DRIVER_SAFE_REPLACE_H_
#define DRIVER_SAFE_REPLACE_H_

#include <sys/stat.h>

namespace kasslint {

/// An exclusive lock on a directory, held from acquire() until destruction.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  /// Waits until this process holds the lock on `directory`. Returns false
  /// if the directory cannot be opened or locked. On a file system without
  /// locks (ENOLCK, EOPNOTSUPP) it returns true without a lock.
  bool acquire(const char* directory);

 private:
  int fd = -1;
};

/// Whether `path` names the same file (device and inode, links followed) as
/// the one `original` describes. False where `path` does not exist.
bool isSameFile(const struct stat& original, const char* path);

/// Gives the finished file at `path` the permission bits (and, where allowed,
/// the owner) that `original` describes and flushes it to disk. Returns false
/// if it cannot be opened or flushed.
bool finishFile(const char* path, const struct stat& original);

/// Renames `from` over `to` in one step. Where the two are on different file
/// systems, `from` is copied into a new file beside `to`, flushed, and that is
/// renamed over `to`, and then `from` is deleted. Returns false with `to`
/// untouched and `from` kept if the replacement cannot be made.
bool replaceFile(const char* from, const char* to, const struct stat& original);

}  // namespace kasslint

#endif  // DRIVER_SAFE_REPLACE_H_
