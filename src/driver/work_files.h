// work_files.h - the files a run has made and not yet handed over, and the
// signals that must not leave them behind.
//
// The names of the work files this run created (and of a copy it is making
// beside the tape) are the one piece of program-wide state: a signal handler
// must find them to remove them. They are kept in fixed slots here, changed
// only with the terminating signals held back, so that the handler never sees
// a name half written. The handler does nothing but unlink those names and
// end the process with the signal it caught.

#ifndef DRIVER_WORK_FILES_H_
#define DRIVER_WORK_FILES_H_

#include <signal.h>

namespace kasslint {

/// Records that this run created `path`, relative to the current directory
/// or absolute, so that a terminating signal or removeWorkFiles() deletes it.
/// A name too long for a slot, or one past the last slot, is not recorded.
void rememberWorkFile(const char* path);

/// Drops `path` from the record without touching the file: it was renamed,
/// removed, or is meant to stay.
void forgetWorkFile(const char* path);

/// Unlinks `path` and drops it from the record.
void removeWorkFile(const char* path);

/// Unlinks every recorded file and clears the record.
void removeWorkFiles();

/// Clears the record without touching any file: what is left is meant to be.
void forgetWorkFiles();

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
