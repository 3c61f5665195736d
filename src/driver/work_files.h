// work_files.h - the files a run makes and has not yet handed over: making
// them so that nothing planted at their names is ever opened, the record of
// them, and the signals that must not leave them behind.
//
// The files this run made (the two work files, the result while it has a
// name beside the tape, the cleaned tape while it is copied out) are the one
// piece of program-wide state: a signal handler must find them to remove
// them. They are kept in fixed slots here, each with the directory it is
// named in and the file it names, changed only with the terminating signals
// held back, so that the handler never sees a slot half written. The handler
// removes a name only while it still names the file this run made, and then
// ends the process with the signal it caught. Names are removed in the
// reverse of the order they were made in: the first work file, which is the
// run's turn in its directory (directory_lock.h), goes last.

#ifndef DRIVER_WORK_FILES_H_
#define DRIVER_WORK_FILES_H_

#include <signal.h>
#include <sys/stat.h>

#include "base/unique_fd.h"

namespace kasslint {

/// Records that this run made `name` in `directory` (a descriptor, or
/// AT_FDCWD for the current directory, which must stay open while the name
/// is recorded), naming the file open at `fd`, so that a terminating signal
/// or removeWorkFiles() deletes it. A name too long for a slot, or one past
/// the last slot, is not recorded.
void rememberWorkFile(const char* name, int fd, int directory = AT_FDCWD);

/// Drops `name` from the record without touching the file: it was renamed,
/// removed, or is meant to stay.
void forgetWorkFile(const char* name);

/// Unlinks `name`, where it still names the file recorded, and drops it
/// from the record.
void removeWorkFile(const char* name);

/// Unlinks every recorded name that still names its file, newest first, and
/// clears the record.
void removeWorkFiles();

/// Clears the record without touching any file: what is left is meant to be.
void forgetWorkFiles();

/// Whether `found` may be a leftover work file of this user's: a regular
/// file of this user with a single link. Anything else is someone's.
bool isOwnLeftover(const struct stat& found);

/// Creates the work file `name` in the current directory, mode 0600, for
/// reading and writing, and records it. A file already at that name is
/// never opened: a leftover of this user's (isOwnLeftover()) is removed
/// first, which the caller must know to be no live run's; anything else
/// there (another user's file, a link, a FIFO, a socket, a directory, a file
/// with other links) is left as it is. Returns the descriptor, or none.
UniqueFd createWorkFile(const char* name);

/// Gives the file open at `fd` the name `name` in `directory` (never
/// replacing what stands there), as a hard link to the open file itself:
/// through /proc where it is mounted, otherwise by the descriptor, which
/// needs a privilege. Returns 0, or -1 with errno set (EEXIST: the name is
/// taken).
int linkOpenFile(int fd, int directory, const char* name);

/// Sets the process up for a run: SIGPIPE and SIGXFSZ are ignored, so that
/// a closed console or a file-size limit shows as a failed write instead of
/// killing the run; SIGINT, SIGTERM and SIGHUP remove the recorded files and
/// then end the process with that signal's usual status. A signal already
/// ignored when the program started (as for a job in the background) stays
/// ignored.
void installSignalHandlers();

/// Holds the terminating signals back from construction to destruction, for
/// a step and its bookkeeping that must not be split (a rename and
/// forgetting the name that was renamed).
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous;
};

}  // namespace kasslint

#endif  // DRIVER_WORK_FILES_H_
