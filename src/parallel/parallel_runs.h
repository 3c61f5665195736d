// parallel_runs.h - cleans several tapes at once, in worker processes, and
// shows their output as a run one tape after the other would.
//
// Up to N workers are started, each a child process that runs the one-tape
// path as it stands for one tape at a time, as the parent hands them out,
// with its work files in a private directory of its own
// (".kasslint-jobs-XXXXXX/N", mode 0700, made in the current directory), so
// that the fixed names of the work files never collide. A tape that leaves a
// work file there on purpose keeps the directory, and its worker takes no
// more tapes. What a worker prints on standard output and standard error
// for each tape is collected and written out whole, tape after tape in the
// order given, as soon as every tape before it has been. A terminating
// signal (SIGINT, SIGTERM, SIGHUP) is passed on to the workers, which remove
// their work files as a lone run does; the parent then removes the empty
// directories and ends with that signal. A parent ended by a signal it
// cannot pass on (SIGKILL) takes its workers with it: each is sent a
// terminating signal it handles at the parent's death. A worker ended from
// outside loses the tape it was cleaning, which is reported in its turn;
// another worker takes the tapes left. A worker holds no descriptor of the
// parent's but its standard streams and its channel to the parent: the
// output collected for other tapes stays with the parent. What a worker
// held of the memory budget the workers share (gzip_writer.h) is given back
// to the others when it has ended, however it ended.

#ifndef PARALLEL_PARALLEL_RUNS_H_
#define PARALLEL_PARALLEL_RUNS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kasslint {

/// Marks a tape that need not wait for an earlier one.
constexpr std::size_t kNoEarlierRun = static_cast<std::size_t>(-1);

/// Cleans tape `index` with its work files in `workDirectory` (a path ending
/// in '/', or empty for the current directory), printing its console on
/// standard output and standard error; returns its exit status.
using CleanOne = std::function<int(std::size_t index, const std::string& workDirectory)>;

/// Shows, in its turn, that the child cleaning tape `index` was ended by
/// `signal` from outside before it could say anything more itself; returns
/// the exit status that tape gets.
using ReportLost = std::function<int(std::size_t index, int signal)>;

/// Where the children make their work files: each in a private directory,
/// whose files named `names` a child ended from outside leaves behind and
/// the parent removes; or, for runs that keep their work files in memory (a
/// check), nowhere.
struct WorkDirectories {
  bool wanted = true;
  std::vector<std::string> names{};
};

/// Runs `clean` for the tapes 0 .. `waitsFor.size()` - 1, up to `jobs` at
/// once. `waitsFor[i]` is an earlier tape that names the same file as tape
/// i (which then starts only after that one has ended, as in a run one
/// after the other), or kNoEarlierRun. Returns each tape's exit status
/// (for a child ended by a signal, what `lost` gave when it showed it, its
/// work files removed). Where no private directory can be made for the
/// work files, the tapes are cleaned one after the other in this process,
/// with their work files in the current directory.
std::vector<int> runInParallel(const std::vector<std::size_t>& waitsFor, unsigned jobs,
                               const CleanOne& clean, const ReportLost& lost,
                               const WorkDirectories& directories);

/// The number of tapes to clean at once for `-j N`: N, or for 0 the number
/// of processors online.
unsigned jobsFor(unsigned requested);

}  // namespace kasslint

#endif  // PARALLEL_PARALLEL_RUNS_H_
