// work_files.cpp - the files a run has made and not yet handed over, and the
// signals that must not leave them behind.

#include "driver/work_files.h"

#include <array>
#include <climits>
#include <cstring>

#include <unistd.h>

namespace kasslint {

namespace {

/// The two work files, the copy being made beside the tape, and the name
/// the cleaned tape is left under: never more than four at once.
constexpr std::size_t kSlots = 4;

struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};

std::array<Slot, kSlots> slots{};

constexpr std::array<int, 3> kTerminatingSignals = {SIGINT, SIGTERM, SIGHUP};

sigset_t terminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminatingSignals) sigaddset(&set, signal);
  return set;
}

extern "C" void onTerminatingSignal(int signal) {
  // Only async-signal-safe calls from here on.
  for (const Slot& slot : slots)
    if (slot.used != 0) ::unlink(slot.path);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
  // The signal is blocked while its handler runs: let it through now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

SignalsHeld::SignalsHeld() {
  const sigset_t set = terminatingSignals();
  ::sigprocmask(SIG_BLOCK, &set, &previous);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }

void rememberWorkFile(const char* path) {
  const std::size_t size = std::strlen(path) + 1;
  if (size > PATH_MAX) return;
  SignalsHeld held;
  for (Slot& slot : slots) {
    if (slot.used != 0) continue;
    std::memcpy(slot.path, path, size);
    slot.used = 1;
    return;
  }
}

void forgetWorkFile(const char* path) {
  SignalsHeld held;
  for (Slot& slot : slots)
    if (slot.used != 0 && std::strcmp(slot.path, path) == 0) slot.used = 0;
}

void removeWorkFile(const char* path) {
  SignalsHeld held;
  ::unlink(path);
  forgetWorkFile(path);
}

void removeWorkFiles() {
  SignalsHeld held;
  for (Slot& slot : slots) {
    if (slot.used == 0) continue;
    ::unlink(slot.path);
    slot.used = 0;
  }
}

void forgetWorkFiles() {
  SignalsHeld held;
  for (Slot& slot : slots) slot.used = 0;
}

void installSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  action.sa_mask = terminatingSignals();
  for (const int signal : kTerminatingSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace kasslint
