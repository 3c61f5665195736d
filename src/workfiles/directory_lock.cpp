// directory_lock.cpp - runs that share a working directory take turns with
// their fixed-name work files.

#include "workfiles/directory_lock.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workfiles/work_files.h"

namespace kasslint {

namespace {

constexpr const char* kLockWaitNotice =
    "kasslint: waiting for another run in this directory to finish\n";

/// Attempts at the name that neither made the file nor waited for a run
/// (a leftover removed, a name that came and went) before giving up.
constexpr int kMaxAttempts = 100;

/// Makes the locked file `name`, or answers none with errno EEXIST when
/// something stands there.
UniqueFd makeLocked(const char* name) {
  SignalsHeld held;
  // Unnamed first, locked before it gets its name: no other run can see it
  // without its lock and take it for a leftover.
  UniqueFd unnamed = openFileAt(AT_FDCWD, ".", O_TMPFILE | O_RDWR, 0600);
  if (unnamed.valid()) {
    lockFile(unnamed.get(), LOCK_EX | LOCK_NB);
    if (linkOpenFile(unnamed.get(), AT_FDCWD, name) == 0) {
      rememberWorkFile(name, unnamed.get());
      return unnamed;
    }
    if (errno == EEXIST) return {};
  } else if (descriptorsRanOut()) {
    return {};
  }
  // A file system without unnamed files, or no way to name one: the file is
  // made with its name, and locked at once.
  UniqueFd named = openFileAt(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!named.valid()) return {};
  rememberWorkFile(name, named.get());
  lockFile(named.get(), LOCK_EX | LOCK_NB);
  return named;
}

enum class Found {
  Gone,     ///< nothing stands at the name any more, or a leftover was removed
  Waited,   ///< a live run held it; it is done with it now
  Refused,  ///< something not this user's leftover stands there
};

/// Looks at what stands at `name`: a live run's work file (wait for it), a
/// leftover (remove it), or someone else's (leave it).
Found inspect(const char* name, bool& noticed) {
  UniqueFd held;
  // No locks here: as before there were any, this user's file is taken for
  // a leftover.
  switch (removeLeftover(AT_FDCWD, name, WithoutLocks::Remove, &held)) {
    case Leftover::Removed:
    case Leftover::Gone:
      return Found::Gone;
    case Leftover::Foreign:
    case Leftover::Unproven:
      return Found::Refused;
    case Leftover::Held:
      break;
  }
  // Another run's turn: say why this run is silent, then wait for it.
  // Standard error, so that the console on standard output stays the same.
  if (!noticed) std::fputs(kLockWaitNotice, stderr);
  noticed = true;
  return lockFile(held.get(), LOCK_EX) == 0 ? Found::Waited : Found::Refused;
}

}  // namespace

bool DirectoryLock::acquire(const char* name) {
  bool noticed = false;
  for (int attempt = 0; attempt < kMaxAttempts;) {
    file = makeLocked(name);
    if (file.valid()) return true;
    if (errno != EEXIST) return false;
    switch (inspect(name, noticed)) {
      case Found::Refused:
        return false;
      case Found::Gone:
        ++attempt;
        break;
      case Found::Waited:
        break;
    }
  }
  return false;
}

}  // namespace kasslint
