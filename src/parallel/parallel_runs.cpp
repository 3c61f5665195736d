// parallel_runs.cpp - cleans several tapes at once, each in a process of its
// own, and shows their output as a run one tape after the other would.

#include "parallel/parallel_runs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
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

/// A worker's standard output and standard error: memory files the parent
/// reads each tape's part of, in its turn, and shares with the tapes whose
/// part is not shown yet.
struct OutputFiles {
  UniqueFd out;
  UniqueFd err;
};

/// What the worker says of each tape it cleaned; short enough for one
/// message on its channel.
struct TapeDone {
  std::uint64_t tape;
  std::int64_t outEnd;  ///< where its standard output stands after the tape
  std::int64_t errEnd;
  std::int32_t code;
  /// The tape left a work file in the worker's directory, on purpose: the
  /// worker takes no more tapes, and the directory stays.
  std::int32_t keptWorkFile;
};

/// Marks a worker with no tape.
constexpr std::size_t kNoTape = static_cast<std::size_t>(-1);

/// One worker: a child process that cleans one tape at a time, as it is
/// told on its channel (a socket pair: the tape's number one way, a
/// TapeDone the other), with its work files in a private directory of its
/// own, for as long as there are tapes.
struct Worker {
  pid_t pid = -1;
  UniqueFd channel;
  std::shared_ptr<OutputFiles> output;
  std::string directory;
  std::size_t tape = kNoTape;
  /// Where the output of its present tape begins: where its last tape's
  /// ended, since it writes nothing between tapes.
  off_t outStart = 0;
  off_t errStart = 0;
  /// It takes no more tapes (its channel is closed, or it left a work file).
  bool retiring = false;
};

/// One tape's part of a worker's output.
struct TapeOutput {
  std::shared_ptr<OutputFiles> files;
  off_t outStart = 0;
  off_t outEnd = 0;
  off_t errStart = 0;
  off_t errEnd = 0;
};

/// The size of the file open at `fd`; 0 where it cannot be had.
off_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_size : 0;
}

/// Whether the bytes [start, end) of the memory file `fd` end inside a line.
bool endsInsideLine(int fd, off_t start, off_t end) {
  char last = '\n';
  return end > start && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n';
}

/// Gives back the memory of the bytes [start, end) of the memory file `fd`,
/// once shown.
void forget(int fd, off_t start, off_t end) {
  if (end > start) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, end - start);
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

/// Whether a work file named in `names` stands in `directory`.
bool holdsWorkFile(const std::string& directory, const std::vector<std::string>& names) {
  struct stat info {};
  for (const std::string& name : names)
    if (::lstat((directory + name).c_str(), &info) == 0) return true;
  return false;
}

/// The worker's life: cleans each tape it is told of, and ends when its
/// channel closes, or after a tape that left a work file in its directory.
[[noreturn]] void workerMain(int channel, const CleanOne& clean, const std::string& directory,
                             const std::vector<std::string>& names) {
  for (;;) {
    std::uint64_t tape = 0;
    ssize_t got = 0;
    do {
      got = ::recv(channel, &tape, sizeof tape, 0);
    } while (got < 0 && errno == EINTR);
    if (got != sizeof tape) ::_exit(0);
    TapeDone done{};
    done.tape = tape;
    done.code = clean(static_cast<std::size_t>(tape), directory);
    std::fflush(nullptr);
    done.outEnd = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    done.errEnd = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
    done.keptWorkFile = !directory.empty() && holdsWorkFile(directory, names) ? 1 : 0;
    while (::send(channel, &done, sizeof done, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (done.keptWorkFile != 0) ::_exit(0);
  }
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
        names(directories.names),
        directory(directories),
        outputs(waitsFor.size()),
        codes(waitsFor.size(), 0),
        lost(waitsFor.size(), false),
        lostTo(waitsFor.size(), 0),
        started(waitsFor.size(), false),
        done(waitsFor.size(), false) {}

  /// Runs every tape; false, with nothing started, when the directory for
  /// the work files, or the way to wait for the workers, cannot be made.
  bool run() {
    if (!directory.made()) return false;
    signals.reset(::signalfd(-1, &waitSet, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.valid()) return false;
    while (nextToPrint < waitsFor.size()) {
      startWhatCan();
      if (workers.empty()) {
        // Not even one worker could be started: the next tape is cleaned
        // here, with its work files in the current directory, as a lone
        // run's are.
        printReady();
        runHere(nextToPrint);
        continue;
      }
      waitForWorkers();
      printReady();
    }
    endWorkers();
    return true;
  }

  const std::vector<int>& exitCodes() const { return codes; }

 private:
  bool canStart(std::size_t tape) const {
    const std::size_t earlier = waitsFor[tape];
    return !started[tape] && (earlier == kNoEarlierRun || done[earlier]);
  }

  /// The next tape that may start now, in order; one that waits for an
  /// earlier run of its file lets the later ones go first.
  std::size_t nextStartable() {
    while (nextToStart < waitsFor.size() && started[nextToStart]) ++nextToStart;
    for (std::size_t tape = nextToStart; tape < waitsFor.size(); ++tape)
      if (canStart(tape)) return tape;
    return kNoTape;
  }

  /// Gives each idle worker a tape while there are tapes that may start,
  /// starting workers while there is room; once every tape has started,
  /// idle workers are let go.
  void startWhatCan() {
    for (std::size_t tape = nextStartable(); tape != kNoTape; tape = nextStartable()) {
      Worker* idle = idleWorker();
      if (idle == nullptr) break;
      if (!give(*idle, tape)) idle->retiring = true;
    }
    if (nextToStart < waitsFor.size()) return;
    for (Worker& worker : workers)
      if (worker.tape == kNoTape) letGo(worker);
  }

  /// A worker with no tape, started where there is none and room for one.
  Worker* idleWorker() {
    for (Worker& worker : workers)
      if (worker.tape == kNoTape && !worker.retiring) return &worker;
    if (workers.size() >= jobs || startFailed) return nullptr;
    if (startWorker()) return &workers.back();
    // With none running, the tape is cleaned here; else the ones running
    // take the tapes until one ends.
    startFailed = !workers.empty();
    return nullptr;
  }

  bool give(Worker& worker, std::size_t tape) {
    const std::uint64_t number = tape;
    ssize_t sent = 0;
    do {
      sent = ::send(worker.channel.get(), &number, sizeof number, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != sizeof number) return false;
    started[tape] = true;
    worker.tape = tape;
    return true;
  }

  /// Closes the channel of a worker with no tape: it ends.
  static void letGo(Worker& worker) {
    worker.channel.reset();
    worker.retiring = true;
  }

  bool startWorker() {
    auto output = std::make_shared<OutputFiles>();
    output->out.reset(::memfd_create("kasslint-out", MFD_CLOEXEC));
    output->err.reset(::memfd_create("kasslint-err", MFD_CLOEXEC));
    if (!output->out.valid() || !output->err.valid()) return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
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
      // at the parent's death waits until this worker can clean up after it.
      endWithParent(parent);
      ::dup2(output->out.get(), STDOUT_FILENO);
      ::dup2(output->err.get(), STDERR_FILENO);
      // What the other workers printed, their channels and the parent's own
      // descriptors stay the parent's: a worker holds only its standard
      // streams and its channel.
      output.reset();
      ours.reset();
      holdNothingOfTheParents();
      ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
      workerMain(theirs.get(), clean, worker, names);
    }
    workers.push_back(Worker{
        .pid = pid, .channel = std::move(ours), .output = std::move(output), .directory = worker});
    return true;
  }

  /// In a new worker: closes what the parent holds.
  void holdNothingOfTheParents() {
    signals.reset();
    for (Worker& other : workers) {
      other.channel.reset();
      other.output.reset();
    }
    for (TapeOutput& output : outputs) output.files.reset();
  }

  void runHere(std::size_t tape) {
    std::fflush(nullptr);
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    codes[tape] = clean(tape, "");
    std::fflush(nullptr);
    ::sigprocmask(SIG_BLOCK, &waitSet, nullptr);
    started[tape] = true;
    done[tape] = true;
    nextToPrint = tape + 1;
  }

  /// Waits until a worker says a tape is done, or a signal comes, and takes
  /// what came.
  void waitForWorkers() {
    std::vector<pollfd> waited;
    waited.push_back({.fd = signals.get(), .events = POLLIN, .revents = 0});
    for (const Worker& worker : workers)
      if (worker.channel.valid())
        waited.push_back({.fd = worker.channel.get(), .events = POLLIN, .revents = 0});
    if (::poll(waited.data(), waited.size(), -1) < 0) return;  // EINTR
    for (Worker& worker : workers) takeReports(worker);
    signalfd_siginfo info{};
    bool childEnded = false;
    while (::read(signals.get(), &info, sizeof info) == sizeof info) {
      if (static_cast<int>(info.ssi_signo) != SIGCHLD) stopAll(static_cast<int>(info.ssi_signo));
      childEnded = true;
    }
    if (childEnded) reap();
  }

  /// Takes what `worker` said of its tape, if it said it.
  void takeReports(Worker& worker) {
    if (!worker.channel.valid() || worker.tape == kNoTape) return;
    TapeDone report{};
    const ssize_t got = ::recv(worker.channel.get(), &report, sizeof report, MSG_DONTWAIT);
    if (got != sizeof report || report.tape != worker.tape) return;
    const std::size_t tape = worker.tape;
    codes[tape] = report.code;
    outputs[tape] = {.files = worker.output,
                     .outStart = worker.outStart,
                     .outEnd = static_cast<off_t>(report.outEnd),
                     .errStart = worker.errStart,
                     .errEnd = static_cast<off_t>(report.errEnd)};
    done[tape] = true;
    worker.tape = kNoTape;
    worker.outStart = static_cast<off_t>(report.outEnd);
    worker.errStart = static_cast<off_t>(report.errEnd);
    if (report.keptWorkFile != 0) letGo(worker);
  }

  /// Collects every worker that has ended; the tape one was cleaning when
  /// it ended was cut short.
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      const auto found = std::find_if(workers.begin(), workers.end(),
                                      [pid](const Worker& worker) { return worker.pid == pid; });
      if (found == workers.end()) continue;
      // What it said before it ended counts.
      takeReports(*found);
      // What it held of the memory the workers share is theirs again, even
      // where it was ended before it could give it back.
      sharedResultBudget().forgetProcess(pid);
      if (found->tape != kNoTape) {
        const std::size_t tape = found->tape;
        outputs[tape] = {.files = found->output,
                         .outStart = found->outStart,
                         .outEnd = sizeOf(found->output->out.get()),
                         .errStart = found->errStart,
                         .errEnd = sizeOf(found->output->err.get())};
        if (WIFEXITED(status)) {
          codes[tape] = WEXITSTATUS(status);
        } else {
          lostTo[tape] = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
          lost[tape] = true;
        }
        done[tape] = true;
      }
      if (WIFEXITED(status))
        JobsDirectory::release(found->directory);
      else
        directory.clearLost(found->directory);
      workers.erase(found);
      // Room for another worker, should tapes be left.
      startFailed = false;
    }
  }

  void printReady() {
    while (nextToPrint < waitsFor.size() && done[nextToPrint]) {
      TapeOutput& output = outputs[nextToPrint];
      if (output.files) {
        copyRange(output.files->out.get(), output.outStart, output.outEnd, STDOUT_FILENO);
        copyRange(output.files->err.get(), output.errStart, output.errEnd, STDERR_FILENO);
      }
      if (lost[nextToPrint]) {
        // A worker cut off inside a line of its console has that line ended,
        // so that what is said of it stands on a line of its own.
        if (output.files && endsInsideLine(output.files->out.get(), output.outStart, output.outEnd))
          writeAll(STDOUT_FILENO, "\n", 1);
        codes[nextToPrint] = reportLost(nextToPrint, lostTo[nextToPrint]);
        // What it printed through the standard streams goes out before the
        // next tape's collected output is written past them.
        std::fflush(nullptr);
      }
      if (output.files) {
        forget(output.files->out.get(), output.outStart, output.outEnd);
        forget(output.files->err.get(), output.errStart, output.errEnd);
      }
      output = {};
      ++nextToPrint;
    }
  }

  /// Lets every worker go once all tapes are shown, and waits for them.
  void endWorkers() {
    for (Worker& worker : workers) letGo(worker);
    for (const Worker& worker : workers) {
      int status = 0;
      while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
      sharedResultBudget().forgetProcess(worker.pid);
      JobsDirectory::release(worker.directory);
    }
    workers.clear();
  }

  /// Passes `signal` on to every worker, waits until they have removed their
  /// work files, removes the empty directories, then ends this process with
  /// the same signal.
  [[noreturn]] void stopAll(int signal) {
    for (const Worker& worker : workers) ::kill(worker.pid, signal);
    for (const Worker& worker : workers) {
      int status = 0;
      while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
      JobsDirectory::release(worker.directory);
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
  const std::vector<std::string>& names;
  JobsDirectory directory;
  UniqueFd signals;
  std::vector<Worker> workers;
  /// Starting a worker failed, and none has ended since.
  bool startFailed = false;
  std::vector<TapeOutput> outputs;
  std::vector<int> codes;
  /// The tapes whose worker did not say it was done with them, and the
  /// signal that ended it (0 for none known).
  std::vector<bool> lost;
  std::vector<int> lostTo;
  std::vector<bool> started;
  std::vector<bool> done;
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
