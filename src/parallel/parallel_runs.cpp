// parallel_runs.cpp - cleans several tapes at once, each in a process of its
// own, and shows their output as a run one tape after the other would.

#include "parallel/parallel_runs.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "uef/gzip_writer.h"
#include "workfiles/work_files.h"

namespace kasslint {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;

/// The directory of this call's work directories, made on construction in
/// the current directory and removed on destruction when empty. A worker
/// directory that still holds a file (a work file a failure leaves behind
/// on purpose) stays, and with it this one.
class JobsDirectory {
 public:
  explicit JobsDirectory(const WorkDirectories& wanted) : wanted(wanted) {
    if (!wanted.wanted) return;
    std::string name = ".kasslint-jobs-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) root = name;
  }
  ~JobsDirectory() { removeIfEmpty(); }
  JobsDirectory(const JobsDirectory&) = delete;
  JobsDirectory& operator=(const JobsDirectory&) = delete;

  bool made() const { return !wanted.wanted || !root.empty(); }
  bool wantsDirectories() const { return wanted.wanted; }

  /// A fresh worker directory "ROOT/N/", or an empty string (also where no
  /// directories are wanted).
  std::string makeWorker() {
    if (!wanted.wanted) return {};
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string worker = root + "/" + std::to_string(nextNumber++);
      if (::mkdir(worker.c_str(), kPrivateDirectoryMode) == 0) return worker + "/";
      if (errno != EEXIST) break;
    }
    return {};
  }

  /// Removes a worker directory its run left empty.
  static void release(const std::string& worker) {
    if (!worker.empty()) ::rmdir(worker.c_str());
  }

  /// Removes what a child ended from outside left in its directory: its
  /// work files, of no use to anyone (the tape is as it was, or whole and
  /// cleaned), then the directory.
  void clearLost(const std::string& worker) const {
    if (worker.empty()) return;
    for (const std::string& name : wanted.names) ::unlink((worker + name).c_str());
    release(worker);
  }

  void removeIfEmpty() {
    if (!root.empty()) ::rmdir(root.c_str());
    root.clear();
  }

 private:
  const WorkDirectories& wanted;
  std::string root;
  unsigned nextNumber = 1;
};

/// What one child prints, kept in memory files until its turn comes.
struct CollectedOutput {
  UniqueFd out;
  UniqueFd err;

  bool open() {
    out.reset(::memfd_create("kasslint-out", MFD_CLOEXEC));
    err.reset(::memfd_create("kasslint-err", MFD_CLOEXEC));
    return out.valid() && err.valid();
  }
  void close() {
    out.reset();
    err.reset();
  }
};

/// Copies what was written to the memory file `from` onto `to`. A console
/// that cannot take it (a closed pipe) loses it, as a lone run's would.
void copyOutput(int from, int to) { copyContents(from, to); }

/// Whether what was written to the memory file `fd` ends inside a line.
bool endsInsideLine(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

/// Has this child end when the parent `parent` does, by a terminating
/// signal it handles, so that it removes its work files as it would for a
/// signal sent to it; where the parent ended before this could be set up,
/// the child ends now, having made nothing.
void endWithParent(pid_t parent) {
  const sigset_t handled = handledTerminatingSignals();
  int signal = SIGKILL;  // where every terminating signal is ignored
  for (const int candidate : {SIGTERM, SIGHUP, SIGINT}) {
    if (sigismember(&handled, candidate) == 1) {
      signal = candidate;
      break;
    }
  }
  ::prctl(PR_SET_PDEATHSIG, signal);
  if (::getppid() != parent) ::_exit(128 + signal);
}

class Scheduler {
 public:
  Scheduler(const std::vector<std::size_t>& waitsFor, unsigned jobs, const CleanOne& clean,
            const ReportLost& report, const WorkDirectories& directories, const sigset_t& waitSet,
            const sigset_t& previousMask)
      : waitsFor(waitsFor),
        jobs(jobs),
        clean(clean),
        reportLost(report),
        waitSet(waitSet),
        previousMask(previousMask),
        directory(directories),
        outputs(waitsFor.size()),
        codes(waitsFor.size(), 0),
        lost(waitsFor.size(), false),
        lostTo(waitsFor.size(), 0),
        started(waitsFor.size(), false),
        done(waitsFor.size(), false) {}

  /// Runs every tape; false, with nothing started, when the directory for
  /// the work files cannot be made.
  bool run() {
    if (!directory.made()) return false;
    while (nextToPrint < waitsFor.size()) {
      startWhatCan();
      if (running.empty()) {
        // Not even one child could be started: the next tape is cleaned
        // here, with its work files in the current directory, as a lone
        // run's are.
        printReady();
        runHere(nextToPrint);
        continue;
      }
      siginfo_t info{};
      const int signal = ::sigwaitinfo(&waitSet, &info);
      if (signal < 0) continue;  // EINTR
      if (signal != SIGCHLD) stopAll(signal);
      reap();
      printReady();
    }
    return true;
  }

  const std::vector<int>& exitCodes() const { return codes; }

 private:
  struct Running {
    std::size_t tape;
    std::string worker;
  };

  bool canStart(std::size_t tape) const {
    const std::size_t earlier = waitsFor[tape];
    return !started[tape] && (earlier == kNoEarlierRun || done[earlier]);
  }

  /// Starts tapes in order while there is room; one that waits for an
  /// earlier run of its file lets the later ones go first.
  void startWhatCan() {
    while (nextToStart < waitsFor.size() && started[nextToStart]) ++nextToStart;
    for (std::size_t tape = nextToStart; tape < waitsFor.size() && running.size() < jobs; ++tape) {
      if (!canStart(tape)) continue;
      if (!start(tape)) return;
    }
  }

  bool start(std::size_t tape) {
    CollectedOutput& output = outputs[tape];
    if (!output.open()) return false;
    const std::string worker = directory.makeWorker();
    if (worker.empty() && directory.wantsDirectories()) return false;
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      JobsDirectory::release(worker);
      return false;
    }
    if (pid == 0) {
      // The terminating signals are still held back here, so that one sent
      // at the parent's death waits until this child can clean up after it.
      endWithParent(parent);
      ::dup2(output.out.get(), STDOUT_FILENO);
      ::dup2(output.err.get(), STDERR_FILENO);
      // What the other tapes printed, and the memory files of this one, are
      // the parent's: a child holds only its standard streams.
      for (CollectedOutput& other : outputs) other.close();
      ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
      const int code = clean(tape, worker);
      std::fflush(nullptr);
      ::_exit(code);
    }
    started[tape] = true;
    running[pid] = {tape, worker};
    return true;
  }

  void runHere(std::size_t tape) {
    outputs[tape].close();
    std::fflush(nullptr);
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    codes[tape] = clean(tape, "");
    std::fflush(nullptr);
    ::sigprocmask(SIG_BLOCK, &waitSet, nullptr);
    started[tape] = true;
    done[tape] = true;
    nextToPrint = tape + 1;
  }

  /// Collects every child that has ended.
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      const auto found = running.find(pid);
      if (found == running.end()) continue;
      const std::size_t tape = found->second.tape;
      // What it held of the memory the workers share is theirs again, even
      // where it was ended before it could give it back.
      sharedResultBudget().forgetProcess(pid);
      if (WIFEXITED(status)) {
        codes[tape] = WEXITSTATUS(status);
        JobsDirectory::release(found->second.worker);
      } else {
        lostTo[tape] = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        lost[tape] = true;
        directory.clearLost(found->second.worker);
      }
      done[tape] = true;
      running.erase(found);
    }
  }

  void printReady() {
    while (nextToPrint < waitsFor.size() && done[nextToPrint]) {
      CollectedOutput& output = outputs[nextToPrint];
      if (output.out.valid()) copyOutput(output.out.get(), STDOUT_FILENO);
      if (output.err.valid()) copyOutput(output.err.get(), STDERR_FILENO);
      if (lost[nextToPrint]) {
        // A child cut off inside a line of its console has that line ended,
        // so that what is said of it stands on a line of its own.
        if (output.out.valid() && endsInsideLine(output.out.get()))
          writeAll(STDOUT_FILENO, "\n", 1);
        codes[nextToPrint] = reportLost(nextToPrint, lostTo[nextToPrint]);
        // What it printed through the standard streams goes out before the
        // next tape's collected output is written past them.
        std::fflush(nullptr);
      }
      output.close();
      ++nextToPrint;
    }
  }

  /// Passes `signal` on to every child, waits until they have removed their
  /// work files, removes the empty directories, then ends this process with
  /// the same signal.
  [[noreturn]] void stopAll(int signal) {
    for (const auto& [pid, run] : running) ::kill(pid, signal);
    for (const auto& [pid, run] : running) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      JobsDirectory::release(run.worker);
    }
    directory.removeIfEmpty();
    endWithSignal(signal);
  }

  const std::vector<std::size_t>& waitsFor;
  unsigned jobs;
  const CleanOne& clean;
  const ReportLost& reportLost;
  sigset_t waitSet;
  sigset_t previousMask;
  JobsDirectory directory;
  std::vector<CollectedOutput> outputs;
  std::vector<int> codes;
  /// The tapes whose child did not exit of itself, and the signal that
  /// ended each (0 for none known).
  std::vector<bool> lost;
  std::vector<int> lostTo;
  std::vector<bool> started;
  std::vector<bool> done;
  std::map<pid_t, Running> running;
  std::size_t nextToStart = 0;
  std::size_t nextToPrint = 0;
};

}  // namespace

std::vector<int> runInParallel(const std::vector<std::size_t>& waitsFor, unsigned jobs,
                               const CleanOne& clean, const ReportLost& lost,
                               const WorkDirectories& directories) {
  // The signals are taken one at a time with sigwaitinfo, so they stay
  // blocked here; each child unblocks them before it runs.
  sigset_t waitSet = handledTerminatingSignals();
  sigaddset(&waitSet, SIGCHLD);
  sigset_t previousMask;
  ::sigprocmask(SIG_BLOCK, &waitSet, &previousMask);
  std::vector<int> codes;
  {
    Scheduler scheduler(waitsFor, jobs == 0 ? 1 : jobs, clean, lost, directories, waitSet,
                        previousMask);
    if (scheduler.run()) codes = scheduler.exitCodes();
  }
  ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  if (!codes.empty() || waitsFor.empty()) return codes;

  // No private directory: one tape after the other, here.
  for (std::size_t tape = 0; tape < waitsFor.size(); ++tape) codes.push_back(clean(tape, ""));
  return codes;
}

unsigned jobsFor(unsigned requested) {
  if (requested != 0) return requested;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace kasslint
