// tape_run.h - the run of one tape: checks the input, runs both passes
// through the two work files and puts the result in the input's place (or in
// the output file, or, when checking, nowhere).
//
// The work files are named relative to the current directory (or to a
// parallel run's own work directory), whatever directory the input is in; a
// check makes them unnamed in the temporary directory. Every way the run
// ends is a row of the table of outcomes (outcomes.h): its message goes to
// the console, and what its error line says comes back to the caller.

#ifndef RUN_TAPE_RUN_H_
#define RUN_TAPE_RUN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "passes/pass_report.h"
#include "run/outcomes.h"

namespace kasslint {

class BlockRecovery;

/// What one tape's run shows: what the passes report, and the run's own
/// progress text and message lines.
class RunConsole : public PassReport {
 public:
  /// Progress text, printed as it stands (no line end added).
  virtual void progress(std::string_view text) = 0;
  /// A message line (an error): printed even when quiet, followed by a
  /// line end.
  virtual void message(std::string_view line) = 0;

 protected:
  RunConsole() = default;
  ~RunConsole() = default;
  RunConsole(const RunConsole&) = default;
  RunConsole& operator=(const RunConsole&) = default;
};

struct CleanOptions {
  /// Tapes of UEF 0.9 and 0.10 are cleaned too, and keep their version.
  bool acceptNewer = false;
  /// A tape whose data is damaged or ends inside a chunk is cleaned from
  /// what can be read of it, and replaced; standard error says so.
  bool salvage = false;
  /// No named file is written anywhere: the work files have no names (they
  /// are made in the temporary directory), no turn is taken, and the result
  /// is only compared with the tape.
  bool check = false;
  /// The tape also gets the name of its file plus this suffix, right before
  /// it is replaced; null for no backup.
  const char* backupSuffix = nullptr;
  /// The result goes to this file, and the tape is not written; null to
  /// replace the tape.
  const char* output = nullptr;
  /// The work files are kept in memory and no turn is taken, as when
  /// checking, though the result is written (to the output file).
  bool workInMemory = false;
  /// Where the work files are made: a directory ending in '/' (a parallel
  /// run's private one), or empty for the current directory.
  std::string workDirectory{};
  /// Offered the tape's blocks, and hands back those it lacks (the other
  /// captures of --with); null for none.
  const BlockRecovery* recovery = nullptr;
  /// Called once the result is made, before it is put anywhere or compared:
  /// writes what is asked besides (a picture of the tape). Answers true, or
  /// false with the file and the system's reason, which end the run with
  /// nothing replaced.
  std::function<bool(std::string& file, std::string& reason)> beforeFinish{};
};

/// How the run of one tape ended.
struct TapeResult {
  Outcome outcome = Outcome::Cleaned;
  /// What the tape's error line says after "kasslint: PATH: " (the row's
  /// reason, filled in); empty for none.
  std::string reason;
  /// What the tape's notice line says after "kasslint: PATH: " (a tape
  /// cleaned from what could be read of it); empty otherwise.
  std::string notice;
  /// Files beside the tape at a result's name that were left as they are,
  /// since they may hold a save the tape got that a killed run took out of
  /// its place: each gets a notice line.
  std::vector<std::string> leftAlone;
  /// The tape's size on disk when it was opened.
  std::uint64_t sizeBefore = 0;
  /// The size of the result as written (or, checking, as it would be).
  std::uint64_t sizeAfter = 0;

  ExitCode code() const { return codeOf(outcome); }
  /// The tape was (or would be) left as it was, its data being what
  /// cleaning makes.
  bool unchanged() const {
    return outcome == Outcome::Unchanged || outcome == Outcome::CheckedUnchanged;
  }
};

/// A seam for tests: when set, called with the result's descriptor right
/// before the result is read back to prove itself. The tool never sets it.
extern void (*beforeResultCheck)(int resultFd);

/// Cleans the one tape at `path`, showing its output on `console`. Leaves
/// no work file behind, but where the outcome's row keeps the first.
TapeResult cleanTape(const char* path, const CleanOptions& options, RunConsole& console);

}  // namespace kasslint

#endif  // RUN_TAPE_RUN_H_
