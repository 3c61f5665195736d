// directory_lock.h - runs that share a working directory take turns with
// their fixed-name work files.
//
// The turn is a lock on the first work file itself, held from the moment
// the file has its name until this run has removed both work files. Only
// this user can open that file (mode 0600), so no other user can hold a run
// up, as anyone could who can read a directory that is locked itself. A run
// that finds the file locked waits for the run that holds it, saying so on
// standard error; one that finds it unlocked knows it for the leftover of a
// run that was killed, and removes it. Where the system allows, the file is
// made unnamed and locked before it gets its name, so that no run ever sees
// a live run's file unlocked.

#ifndef WORKFILES_DIRECTORY_LOCK_H_
#define WORKFILES_DIRECTORY_LOCK_H_

#include "base/unique_fd.h"

namespace kasslint {

class DirectoryLock {
 public:
  /// Takes this run's turn in the current directory: makes the work file
  /// `name` there, mode 0600, open for reading and writing, locked, and
  /// records it (work_files.h). Waits while another run holds the turn.
  /// Returns false if the file cannot be made, or something other than a
  /// leftover work file of this user's stands at the name (it is left as it
  /// is). On a file system without locks the file is made all the same.
  bool acquire(const char* name);

  /// The first work file, open for reading and writing, while held. The
  /// turn is given up when the object goes, closing the file: its name must
  /// be gone by then (removed, or meant to stay as a failed run's).
  int fd() const { return file.get(); }

 private:
  UniqueFd file;
};

}  // namespace kasslint

#endif  // WORKFILES_DIRECTORY_LOCK_H_
