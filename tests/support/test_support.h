// test_support.h - temporary directories, running the built tool, and
// running one pass on a tape made in code. The blocks and the damage done
// to them are in blocks.h.

#ifndef SUPPORT_TEST_SUPPORT_H_
#define SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "base/unique_fd.h"
#include "catalogue/catalogue.h"
#include "driver/console.h"
#include "tape_maker.h"
#include "uef/uef_chunk_file.h"

namespace kasslint::test {

using tapemaker::Bytes;
using tapemaker::Chunk;

/// The user a run is made as where a test must not run as root.
constexpr int kNobody = 65534;

/// What lstat(2) says of `path`; all zero where it says nothing.
struct stat lstatOf(const std::string& path);

/// The names in `directory`.
std::set<std::string> entriesOf(const std::string& directory);

/// Text-like bytes that compress (words of a program and a few others),
/// different for every seed.
Bytes textBytes(std::size_t size, std::uint32_t seed);

/// The current directory is `path` while the object lives.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  UniqueFd before;
};

/// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root; }
  std::string file(const std::string& name) const { return root + "/" + name; }
  bool has(const std::string& name) const;

 private:
  std::string root;
};

struct RunOptions {
  std::string cwd;
  /// RLIMIT_FSIZE for the child, with SIGXFSZ ignored, when not negative.
  long long fileSizeLimit = -1;
  /// Run the child as this user and group (only when the tests run as root).
  int asUser = -1;
  /// The program to run, when not the built kasslint.
  std::string binary{};
  /// With fileSizeLimit: leave SIGXFSZ at its default action, as a shell
  /// does, instead of ignoring it.
  bool defaultSigxfsz = false;
  /// Standard input from this file instead of /dev/null.
  std::string stdinFrom{};
  /// Standard output a pipe nobody reads any more, as after `| head` ended.
  bool stdoutClosed = false;
  /// RLIMIT_AS for the child, in bytes, when not negative.
  long long memoryLimit = -1;
  /// The child is killed by SIGALRM after this many seconds, when not 0.
  unsigned timeLimit = 0;
  /// RLIMIT_NOFILE for the child, when not negative.
  long long openFileLimit = -1;
  /// Variables set in the child's environment, name and value.
  std::vector<std::pair<std::string, std::string>> environment{};
};

struct RunResult {
  int exitCode = -1;  ///< -1 when the child did not exit normally
  std::string out;
  int signal = 0;   ///< the signal that ended the child, if one did
  std::string err;  ///< standard error (runTool only)
};

/// A run started with its standard output and standard error on pipes.
struct RunningTool {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

/// Where the tests run as root (who passes every permission check), makes
/// `options` run the tool as nobody, from a copy of it in `binDir` that
/// nobody can reach wherever the build tree is. Does nothing otherwise.
void runAsNobodyWhereRoot(RunOptions& options, const TempDir& binDir);

/// Runs the built kasslint with `args` and standard input from /dev/null,
/// collecting its standard output and standard error.
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options);
/// Starts kasslint without waiting; its output goes to /dev/null.
pid_t startTool(const std::vector<std::string>& args, const std::string& cwd);
/// Starts kasslint without waiting, its output on pipes.
RunningTool startToolPiped(const std::vector<std::string>& args, const RunOptions& options);
/// Reads the run's standard error into `seen` until it holds `text` (true)
/// or the run closed it (false).
bool waitForError(const RunningTool& tool, const std::string& text, std::string& seen);
/// Waits for the run to end and collects its standard output.
RunResult finishTool(RunningTool& tool);
/// Waits until the run has stopped itself (the test build of the tool
/// stops right before its last check that the tape is unchanged); false if
/// it ended instead.
bool waitUntilStopped(const RunningTool& tool);
/// Lets a stopped run go on.
void resume(const RunningTool& tool);
/// Runs `work` in a child process as the user and group `user`; returns its
/// exit status, or -1 where the child could not take that user.
int runAsUser(int user, const std::function<int()>& work);

/// Expects neither work file (____tmp1.uef, ____tmp2.uef) in `dir`.
void expectNoWorkFiles(const TempDir& dir);

/// What a lone run of the tool, in a directory of its own, makes of `tape`.
Bytes cleanedAlone(const Bytes& tape);

bool endsWith(const std::string& text, const std::string& end);

/// The chunks of a tape file the tool wrote: decompressed, parsed, and
/// checked to be a whole gzip UEF 0.5 file.
std::vector<Chunk> readResult(const std::string& path);

/// Opens the tape file at `path` for reading with `file`, as
/// UefChunkFile::openForReading() does the file open at a descriptor.
bool openTapeFile(UefChunkFile& file, const std::string& path, std::uint8_t maxMinor,
                  std::uint8_t maxMajor, FaultHandling handling = FaultHandling::Stop);
/// Creates (or truncates) the file at `path` and starts writing a tape of
/// version `minor`.`major` into it with `file`.
bool createTapeFile(UefChunkFile& file, const std::string& path, std::uint8_t minor,
                    std::uint8_t major);

/// Takes all that is left of sharedResultBudget() for as long as it lives,
/// so that whatever a pass keeps past its free allowance goes to a file.
class DrainedBudget {
 public:
  DrainedBudget() : taken(sharedResultBudget().available()) { sharedResultBudget().take(taken); }
  ~DrainedBudget() { sharedResultBudget().give(taken); }
  DrainedBudget(const DrainedBudget&) = delete;
  DrainedBudget& operator=(const DrainedBudget&) = delete;

 private:
  std::size_t taken;
};

/// One pass run in this process on a tape made in code.
struct PassRun {
  std::vector<Chunk> chunks;   ///< what the pass wrote, past the origin chunks at its head
  std::string console;         ///< what it printed
  std::vector<Bytes> origins;  ///< the tape's origin chunks the reformatting pass carried
  TapeCounts counts;           ///< what the console counted
  /// The error lines of the blocks recovered, the tape named PATH and each
  /// capture OTHER1, OTHER2, ... (runReformatWith only).
  std::string errors;
  /// The catalogue's lines (for a tape named "tape"), then its totals line.
  std::vector<std::string> listing;
  TapeChanges changes;  ///< what the catalogue found cleaning changes
};
/// `input` is the whole file as read (origin chunk first, if any), stored as
/// a tape of UEF version 0.`minor`.
PassRun runReformat(const std::vector<Chunk>& input, std::uint8_t minor = 5);
/// The reformatting pass on `input` (a tape of UEF 0.`minor`), offered the
/// other captures `others` (each a UEF 0.5 tape), as --with offers them;
/// `chunks` holds the tape chunks only.
PassRun runReformatWith(const std::vector<Chunk>& input,
                        const std::vector<std::vector<Chunk>>& others, std::uint8_t minor = 5);
PassRun runCombine(const std::vector<Chunk>& input);

}  // namespace kasslint::test

namespace kasslint::tapemaker {
/// Shows a chunk in a failed expectation as its ID, length and first bytes.
void PrintTo(const Chunk& chunk, std::ostream* out);
}  // namespace kasslint::tapemaker

#endif  // SUPPORT_TEST_SUPPORT_H_
