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

#ifndef WORKFILES_WORK_FILES_H_
#define WORKFILES_WORK_FILES_H_

#include <signal.h>
#include <sys/stat.h>

#include "base/unique_fd.h"

namespace kasslint {

/// The work files' names: the first pass writes the first, the second pass
/// the second. Fixed, so that a run finds what a killed run left.
constexpr const char* kFirstWorkFile = "____tmp1.uef";
constexpr const char* kSecondWorkFile = "____tmp2.uef";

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

/// Whether `found` may be a leftover of this user's: a regular file of this
/// user with a single link. Anything else is someone's.
bool isOwnLeftover(const struct stat& found);

/// What stood at a name where a run means to make a file of its own.
enum class Leftover {
  Removed,   ///< a leftover of this user's that no run held: now gone
  Gone,      ///< nothing stands there, or what stood there went meanwhile
  Held,      ///< a file of this user's that a live run holds locked: left
  Foreign,   ///< anything else (not this user's, a link, a FIFO, a file with
             ///< other links, one that cannot be removed): left as it is
  Unproven,  ///< a leftover of this user's that the caller cannot prove may
             ///< go (see removeLeftover()): left as it is
};

/// Whether the leftover open at `fd`, found at `name`, is provably one that
/// may go.
using ProvenLeftover = bool (*)(int fd, const char* name);

/// What to make of an own file on a file system that keeps no locks: runs
/// there cannot tell a live run's file from a killed one's.
enum class WithoutLocks { Remove, Keep };

/// Removes the leftover `name` in `directory` (a descriptor, or AT_FDCWD):
/// a file that isOwnLeftover() and that no run holds locked, opened without
/// following a link or waiting on a FIFO, and unlinked only while the name
/// still names the file looked at. A file that a live run holds is Held;
/// with `held`, it is left open there for the caller to wait on. With
/// `proven`, a leftover goes only where `proven` says it may.
Leftover removeLeftover(int directory, const char* name, WithoutLocks withoutLocks,
                        UniqueFd* held = nullptr, ProvenLeftover proven = nullptr);

/// flock(2), retried when a signal interrupts it.
int lockFile(int fd, int operation);

/// Whether an error of flock means that the file system keeps no locks
/// (EBADF as NFS gives it for some files).
bool isWithoutLocks(int error);

/// Creates the work file `name` in the current directory, mode 0600, for
/// reading and writing, and records it. A file already at that name is
/// never opened: a leftover of this user's is removed first (removeLeftover());
/// anything else there is left as it is. Returns the descriptor, or none.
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

/// The signals that end a run: SIGINT, SIGTERM and SIGHUP.
sigset_t terminatingSignals();

/// Of them, those this process acts on: all but those ignored since it
/// started.
sigset_t handledTerminatingSignals();

/// Ends the process with `signal`'s usual status, as if it had never been
/// caught, once what it must leave is cleaned up. Async-signal-safe.
[[noreturn]] void endWithSignal(int signal);

/// Holds the terminating signals back from construction to destruction, for
/// a step and its bookkeeping that must not be split (a rename and
/// forgetting the name that was renamed). Sections nest: only the outermost
/// changes the signal mask.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  /// The mask before the outermost section.
  sigset_t previous{};
};

}  // namespace kasslint

#endif  // WORKFILES_WORK_FILES_H_
