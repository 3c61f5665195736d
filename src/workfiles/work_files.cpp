// work_files.cpp - the files a run makes and has not yet handed over, and the
// signals that must not leave them behind.

#include "workfiles/work_files.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/file_io.h"

namespace kasslint {

namespace {

/// The two work files, the result beside the tape, and the cleaned tape
/// being copied out under a name of its own: never more than four at once.
constexpr std::size_t kSlots = 4;

struct Slot {
  volatile sig_atomic_t used;
  int directory;
  dev_t device;
  ino_t inode;
  char name[PATH_MAX];
};

std::array<Slot, kSlots> slots{};

constexpr std::array<int, 3> kTerminatingSignals = {SIGINT, SIGTERM, SIGHUP};

bool isIgnoredSinceStart(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

/// Unlinks the slot's name if it still names the slot's file: another file
/// put at that name meanwhile is someone else's. Async-signal-safe.
void unlinkSlot(const Slot& slot) {
  struct stat found {};
  if (::fstatat(slot.directory, slot.name, &found, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (found.st_dev != slot.device || found.st_ino != slot.inode) return;
  ::unlinkat(slot.directory, slot.name, 0);
}

/// Every used slot, newest first.
template <typename Visit>
void forEachUsedSlot(Visit visit) {
  for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot)
    if (slot->used != 0) visit(*slot);
}

extern "C" void onTerminatingSignal(int signal) {
  // Only async-signal-safe calls from here on.
  forEachUsedSlot([](const Slot& slot) { unlinkSlot(slot); });
  endWithSignal(signal);
}

}  // namespace

sigset_t terminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminatingSignals) sigaddset(&set, signal);
  return set;
}

sigset_t handledTerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminatingSignals)
    if (!isIgnoredSinceStart(signal)) sigaddset(&set, signal);
  return set;
}

void endWithSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
  // The signal may be blocked here (in its handler, or while it is waited
  // for): let it through now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // Not reached where the signal ends the process, as it does by default.
  std::_Exit(128 + signal);
}

namespace {

/// SignalsHeld sections open in this thread: only the outermost changes the
/// signal mask.
thread_local int heldSections = 0;

}  // namespace

SignalsHeld::SignalsHeld() {
  if (heldSections++ > 0) return;
  const sigset_t set = terminatingSignals();
  ::sigprocmask(SIG_BLOCK, &set, &previous);
}

SignalsHeld::~SignalsHeld() {
  if (--heldSections > 0) return;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void rememberWorkFile(const char* name, int fd, int directory) {
  const std::size_t size = std::strlen(name) + 1;
  struct stat made {};
  if (size > PATH_MAX || ::fstat(fd, &made) != 0) return;
  SignalsHeld held;
  // Slots fill from the front, so that newest-first is back to front.
  for (Slot& slot : slots) {
    if (slot.used != 0) continue;
    std::memcpy(slot.name, name, size);
    slot.directory = directory;
    slot.device = made.st_dev;
    slot.inode = made.st_ino;
    slot.used = 1;
    return;
  }
}

void forgetWorkFile(const char* name) {
  SignalsHeld held;
  for (Slot& slot : slots)
    if (slot.used != 0 && std::strcmp(slot.name, name) == 0) slot.used = 0;
  // Keep the used slots at the front, in the order they were made.
  std::size_t kept = 0;
  for (Slot& slot : slots) {
    if (slot.used == 0) continue;
    if (&slot != &slots[kept]) {
      slots[kept] = slot;
      slot.used = 0;
    }
    ++kept;
  }
}

void removeWorkFile(const char* name) {
  SignalsHeld held;
  for (const Slot& slot : slots)
    if (slot.used != 0 && std::strcmp(slot.name, name) == 0) unlinkSlot(slot);
  forgetWorkFile(name);
}

void removeWorkFiles() {
  SignalsHeld held;
  forEachUsedSlot([](Slot& slot) {
    unlinkSlot(slot);
    slot.used = 0;
  });
}

bool isOwnLeftover(const struct stat& found) {
  return S_ISREG(found.st_mode) && found.st_uid == ::geteuid() && found.st_nlink == 1;
}

int lockFile(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool isWithoutLocks(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EBADF; }

Leftover removeLeftover(int directory, const char* name, WithoutLocks withoutLocks, UniqueFd* held,
                        ProvenLeftover proven) {
  struct stat found {};
  if (::fstatat(directory, name, &found, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Leftover::Gone : Leftover::Foreign;
  if (!isOwnLeftover(found)) return Leftover::Foreign;
  // Opened without following a link or waiting on a FIFO planted in between;
  // it must still be the file just looked at.
  UniqueFd other = openFileAt(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!other.valid()) return errno == ENOENT ? Leftover::Gone : Leftover::Foreign;
  struct stat opened {};
  if (::fstat(other.get(), &opened) != 0) return Leftover::Foreign;
  if (fileIdOf(opened) != fileIdOf(found)) return Leftover::Gone;
  if (lockFile(other.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      if (held != nullptr) *held = std::move(other);
      return Leftover::Held;
    }
    if (!isWithoutLocks(errno) || withoutLocks == WithoutLocks::Keep) return Leftover::Foreign;
  }
  // Nobody holds it: the leftover of a run that was killed. Removed only
  // where it may go, and while the name still names it.
  if (proven != nullptr && !proven(other.get(), name)) return Leftover::Unproven;
  struct stat now {};
  if (::fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      fileIdOf(now) != fileIdOf(found))
    return Leftover::Gone;
  return ::unlinkat(directory, name, 0) == 0 ? Leftover::Removed : Leftover::Foreign;
}

UniqueFd createWorkFile(const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      SignalsHeld held;
      UniqueFd fd = openFileAt(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (fd.valid()) {
        rememberWorkFile(name, fd.get());
        return fd;
      }
    }
    if (errno != EEXIST || attempt > 0) return {};
    // Only a file that can be nothing but this user's own leftover is
    // removed; whatever else stands there is someone's, and stays.
    const Leftover found = removeLeftover(AT_FDCWD, name, WithoutLocks::Remove);
    if (found != Leftover::Removed && found != Leftover::Gone) return {};
  }
  return {};
}

int linkOpenFile(int fd, int directory, const char* name) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, procPath.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return ::linkat(fd, "", directory, name, AT_EMPTY_PATH);
}

void installSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  action.sa_mask = terminatingSignals();
  for (const int signal : kTerminatingSignals)
    if (!isIgnoredSinceStart(signal)) ::sigaction(signal, &action, nullptr);
}

}  // namespace kasslint
