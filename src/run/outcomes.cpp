// outcomes.cpp - the table of the ways a tape's run ends.

#include "run/outcomes.h"

#include <array>

namespace kasslint {

namespace {

// Turns an outcome into its exit code and the texts a run prints. The constant table is indexed by
// the outcome's numeric value, which two compile-time checks make valid. At the end of a run,
// end() in tape_run.cpp looks up the row, then fills its message and after that its reason with
// one shared word counter. That order matters, because the reason takes up the words where the
// message stopped.
constexpr const char* kBadInputMessage = "ERROR : cannot open specified file for input, or not UEF";
constexpr const char* kFirstWorkMessage = "ERROR : cannot open temporary work file [1]";
constexpr const char* kSecondWorkMessage = "ERROR : cannot open temporary work file [2]";
// Holds no placeholder, as do the three texts above, so in rows that use them every word goes to
// the reason.
constexpr const char* kWriteFailedMessage =
    "ERROR : cannot write cleaned file, input left unchanged";

using enum Outcome;

// The array's size is deduced from the rows, so a forgotten row is no error here; the assertions
// below catch it. ExitCode stays qualified because both enumerations have a WouldChange. Rows that
// leave out the last field get false and lose the first work file in the cleanup.
constexpr std::array kTable = {
    OutcomeRow{Cleaned, ExitCode::Success, nullptr, nullptr},
    OutcomeRow{Unchanged, ExitCode::Success, nullptr, nullptr},
    OutcomeRow{CheckedUnchanged, ExitCode::Success, nullptr, nullptr},
    OutcomeRow{WouldChange, ExitCode::WouldChange, nullptr, "would change"},
    OutcomeRow{NotOpened, ExitCode::BadInput, kBadInputMessage, "{}"},
    OutcomeRow{Refused, ExitCode::BadInput, kBadInputMessage, "{}"},
    OutcomeRow{TapeIsFirstWork, ExitCode::WorkFileOne, kFirstWorkMessage,
               "the tape is the work file {}"},
    OutcomeRow{TapeIsSecondWork, ExitCode::WorkFileTwo, kSecondWorkMessage,
               "the tape is the work file {}"},
    OutcomeRow{FirstWorkNotMade, ExitCode::WorkFileOne, kFirstWorkMessage,
               "cannot make work file {}: {}"},
    OutcomeRow{FirstWorkNotRead, ExitCode::WorkFileOne, kFirstWorkMessage,
               "cannot read back work file {}"},
    OutcomeRow{SecondWorkNotMade, ExitCode::WorkFileTwo, kSecondWorkMessage,
               "cannot make work file {}: {}", true},
    OutcomeRow{Damaged, ExitCode::DamagedInput, "ERROR : input file is damaged, left unchanged",
               "the data is damaged or ends inside a chunk"},
    OutcomeRow{WorkNotWritten, ExitCode::WriteFailed, kWriteFailedMessage,
               "cannot write work file {}: {}"},
    OutcomeRow{WorkNotReadBack, ExitCode::WriteFailed, kWriteFailedMessage,
               "cannot read back work file {}"},
    OutcomeRow{ResultUnsound, ExitCode::WriteFailed,
               "ERROR : cleaned tape failed its own check, input left unchanged",
               "the cleaned tape does not read back whole, with every complete file of the "
               "tape: a fault of this tool, please report it"},
    OutcomeRow{NoTemporaryFile, ExitCode::WriteFailed, kWriteFailedMessage,
               "cannot write a temporary file in {}: {}"},
    OutcomeRow{OutputNotWritten, ExitCode::WriteFailed,
               "ERROR : cannot write output file, input left unchanged",
               "cannot write output file {}: {}"},
    OutcomeRow{NotFlushed, ExitCode::WriteFailed,
               "ERROR : cleaned tape replaced the input, but could not be flushed to disk",
               "cannot flush the tape's directory: {}"},
    OutcomeRow{TapeChanged, ExitCode::WriteFailed,
               "ERROR : input file changed during cleaning, left unchanged",
               "changed during cleaning"},
    OutcomeRow{BackupExists, ExitCode::WriteFailed,
               "ERROR : backup file exists, input left unchanged", "backup file {} exists"},
    OutcomeRow{BackupNotMade, ExitCode::WriteFailed,
               "ERROR : cannot make backup file, input left unchanged",
               "cannot make backup file {}: {}"},
    OutcomeRow{ResultLeft, ExitCode::WriteFailed,
               "ERROR : cannot replace specified file, cleaned tape left in {}",
               "cannot replace it: {}; cleaned tape left in {}"},
    OutcomeRow{NotReplaced, ExitCode::WriteFailed, kWriteFailedMessage, "cannot replace it: {}"},
    OutcomeRow{OutOfMemory, ExitCode::WriteFailed,
               "ERROR : not enough memory, input left unchanged", "{}"},
    OutcomeRow{OutOfDescriptors, ExitCode::WriteFailed,
               "ERROR : too many open files, input left unchanged", "{}"},
    OutcomeRow{WorkerLost, ExitCode::WriteFailed, nullptr,
               "its cleaning was ended by signal {}; the tape is as it was, or whole and cleaned"},
    OutcomeRow{MapNotWritten, ExitCode::WriteFailed,
               "ERROR : cannot write map file, input left unchanged", "cannot write map {}: {}"},
    OutcomeRow{PathClimbsOut, ExitCode::BadInput, kBadInputMessage,
               "its path holds .., and its result could land outside {}"},
};

// Compares each row's outcome with its index, so a swapped, doubled or skipped row stops the
// build. Rows absent at the end would go unnoticed, since the loop stops at the table's own size.
constexpr bool isInEnumOrder() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].outcome) != i) return false;
  return true;
}
static_assert(isInEnumOrder(), "one row an outcome, in the order of the enumeration");
// Covers the end of the table, provided the outcome named here is the last enumerator.
static_assert(kTable.back().outcome == PathClimbsOut, "a row for every outcome");

}  // namespace

// The index is not checked at run time: the argument must be a declared enumerator. The reference
// stays valid for the whole program.
const OutcomeRow& rowOf(Outcome outcome) { return kTable[static_cast<std::size_t>(outcome)]; }

std::span<const OutcomeRow> outcomeTable() { return kTable; }

// WouldChange is nonzero, yet it is a check's answer: end() therefore keeps it even when
// descriptors ran out, where a failure would be turned into OutOfDescriptors.
bool hasFailed(ExitCode code) { return code != ExitCode::Success && code != ExitCode::WouldChange; }

std::string fillForm(std::string_view form, std::span<const std::string> words,
                     std::size_t& first) {
  std::string filled;
  for (std::size_t at = 0;;) {
    const std::size_t mark = form.find("{}", at);
    // Searching goes on in the form only, so a "{}" inside an inserted word, such as a file name,
    // is left as it is.
    filled += form.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at);
    if (mark == std::string_view::npos) return filled;
    // With ResultLeft's words {name, error, name}, the message takes word 0 and leaves the counter
    // at 1; the reason then takes words 1 and 2. Once the words run out, a placeholder becomes
    // empty text.
    if (first < words.size()) filled += words[first++];
    at = mark + 2;
  }
}

}  // namespace kasslint
