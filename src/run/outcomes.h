// outcomes.h - every way the run of one tape can end, each with its exit
// code, the message line it prints on standard output and the form of what
// its `kasslint: PATH: ` line on standard error says.
//
// One table holds them all (outcomes.cpp): a step of the run answers which
// row it ended on and with what words for its placeholders, and the one
// place that ends a run prints from the table. The help and the manual page
// list the exit codes the table holds; a test holds them against it.

#ifndef RUN_OUTCOMES_H_
#define RUN_OUTCOMES_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kasslint {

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

enum class Outcome {
  Cleaned,            ///< the result is in the tape's place, or in the output file
  Unchanged,          ///< the tape was left as it was: its data is what cleaning makes
  CheckedUnchanged,   ///< checking: cleaning would leave the tape as it is
  WouldChange,        ///< checking: cleaning would change the tape
  NotOpened,          ///< the tape cannot be opened, or is no regular file
  Refused,            ///< not UEF, or a version this run does not read
  TapeIsFirstWork,    ///< the tape is the first work file itself
  TapeIsSecondWork,   ///< the tape is the second work file itself
  FirstWorkNotMade,   ///< the first work file cannot be made
  FirstWorkNotRead,   ///< the first work file cannot be read back whole
  SecondWorkNotMade,  ///< the second work file cannot be made
  Damaged,            ///< the tape's data is damaged or ends inside a chunk
  WorkNotWritten,     ///< a work file cannot be written
  WorkNotReadBack,    ///< the first work file, written, breaks off when read back
  ResultUnsound,      ///< the result does not read back as a whole tape: a fault of the tool
  NoTemporaryFile,    ///< bytes that may not stay in memory found no temporary file
  OutputNotWritten,   ///< the output file (-o) cannot be written
  NotFlushed,         ///< the result replaced the tape, but its directory was not flushed
  TapeChanged,        ///< the tape changed during the run: nothing replaced
  BackupExists,       ///< something else stands at the backup's name
  BackupNotMade,      ///< the backup's name cannot be made
  ResultLeft,         ///< the result cannot replace the tape; it was left under a name
  NotReplaced,        ///< the result can neither replace the tape nor be left
  OutOfMemory,        ///< memory ran out
  OutOfDescriptors,   ///< descriptors ran out
  WorkerLost,         ///< the worker of a parallel run was ended from outside
  MapNotWritten,      ///< the picture of the tape (--map) cannot be written
  PathClimbsOut,      ///< --output-dir: the tape's path has a ".." component
};

/// One row of the table.
struct OutcomeRow {
  Outcome outcome;
  ExitCode code;
  /// The message line on standard output, or null for none; "{}" stands
  /// for the words the step gives, in order.
  const char* message;
  /// What the `kasslint: PATH: ` line says, or null for no line; "{}" as
  /// in the message, after those the message took.
  const char* reason;
  /// The first work file stays behind, holding the reformatted tape.
  bool keepsFirstWorkFile = false;
};

/// The row of `outcome`.
const OutcomeRow& rowOf(Outcome outcome);

/// Every row, in the order of the enumeration.
std::span<const OutcomeRow> outcomeTable();

/// The exit code of `outcome`.
inline ExitCode codeOf(Outcome outcome) { return rowOf(outcome).code; }

/// Whether a tape with this exit code failed, as opposed to being cleaned
/// or checked.
bool hasFailed(ExitCode code);

/// `form` with each "{}" replaced by the next of `words`, starting at
/// `first`; `first` is moved past the words used.
std::string fillForm(std::string_view form, std::span<const std::string> words, std::size_t& first);

}  // namespace kasslint

#endif  // RUN_OUTCOMES_H_
