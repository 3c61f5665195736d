// driver.h - the command line: reads the arguments, then for each tape checks
// the input, runs both passes through the two work files and puts the result
// in the input's place (or in the output file, or, when checking, nowhere).
//
// Work files are named relative to the current directory, whatever directory
// the input is in; a check keeps them in memory. Every heading and message
// goes to the console, every failing tape gets one error line naming the
// cause, and every outcome maps to one exit code.

#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

#include <cstdint>
#include <string>

namespace kasslint {

class Console;
struct TapeCounts;

enum class ExitCode {
  Success = 0,       ///< the input holds the cleaned tape (or, checking, already did)
  Usage = 1,         ///< no tape given, or an option unknown or misused
  BadInput = 2,      ///< cannot be opened, not UEF, or version above 0.8
  WorkFileOne = 3,   ///< "____tmp1.uef" cannot be created or read back
  WorkFileTwo = 4,   ///< "____tmp2.uef" cannot be created
  DamagedInput = 5,  ///< the input's data is damaged, or ends inside a chunk
  WriteFailed = 6,   ///< the result could not be written or put in place, or
                     ///< memory or descriptors ran out
  WouldChange = 7,   ///< checking: cleaning would change the tape
};

constexpr const char* kFirstWorkFile = "____tmp1.uef";
constexpr const char* kSecondWorkFile = "____tmp2.uef";

struct CleanOptions {
  /// Tapes of UEF 0.9 and 0.10 are cleaned too, and keep their version.
  bool acceptNewer = false;
  /// A tape whose data is damaged or ends inside a chunk is cleaned from
  /// what can be read of it, and replaced; standard error says so.
  bool salvage = false;
  /// Nothing is written anywhere: the work files are kept in memory, no
  /// lock is taken, and the result is only compared with the tape.
  bool check = false;
  /// The tape also gets the name of its file plus this suffix, right before
  /// it is replaced; null for no backup.
  const char* backupSuffix = nullptr;
  /// The result goes to this file, and the tape is not written; null to
  /// replace the tape.
  const char* output = nullptr;
  /// Where the work files are made: a directory ending in '/' (a parallel
  /// run's private one), or empty for the current directory.
  std::string workDirectory{};
};

/// How the cleaning of one tape ended.
struct TapeOutcome {
  ExitCode code = ExitCode::Success;
  /// What the tape's error line says after "kasslint: PATH: ": why it
  /// failed, or that it would change; empty otherwise.
  std::string reason;
  /// What the tape's notice line says after "kasslint: PATH: " (a tape
  /// cleaned from what could be read of it); empty otherwise.
  std::string notice;
  /// The tape was left as it was, its data being what cleaning makes.
  bool unchanged = false;
  /// The tape's size on disk when it was opened.
  std::uint64_t sizeBefore = 0;
  /// The size of the result as written (or, checking, as it would be).
  std::uint64_t sizeAfter = 0;
};

/// Cleans the one tape at `path`, showing its output on `console`. Leaves
/// no work file behind, except the first after WorkFileTwo.
TapeOutcome cleanTape(const char* path, const CleanOptions& options, Console& console);

/// The summary line of a tape: "PATH: F files, K blocks kept, D blocks
/// dropped, C chunks dropped, A -> B bytes", with ", U unfinished" after the
/// files where there are any and ", unchanged" at the end (B then A) for a
/// tape left as it was, or "PATH: failed, exit N". `path` as shown.
std::string summaryLine(const std::string& path, const TapeOutcome& outcome,
                        const TapeCounts& counts);

/// Runs the whole tool: reads every argument first, then cleans each tape in
/// the order given, each as if by a run of its own, and heads each tape's
/// output with "==> PATH <==" when there are two or more. Returns the code
/// of the first tape that failed; failing that, WouldChange when a check
/// found a tape that cleaning would change; failing that, Success. With
/// `-j N`, up to N tapes are cleaned at once (parallel_runs.h), each exactly
/// as by a lone run, and their output is shown as a run one tape after the
/// other would show it. Keeps no state between calls.
ExitCode runKasslint(int argc, const char* const* argv);

}  // namespace kasslint

#endif  // DRIVER_DRIVER_H_
