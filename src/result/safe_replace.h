// safe_replace.h - puts a cleaned tape in the tape's place without ever
// leaving that place empty or half written, or letting anyone else's file
// in.
//
// The result is made in the tape's own directory (tape_identity.h), from the
// bytes this run wrote, read back through the descriptor that wrote them:
// no file is ever opened by a name in the current directory again, and none
// there is renamed over the tape. It is an unnamed file while it is written
// where the system allows it, or else a file of a short random name beside
// the tape, locked while this run lives; either way it has the tape's
// owner, group, mode, ACL and extended attributes, and is flushed to disk,
// before it is renamed over the tape in one step, and only while the tape is
// still the file that was read, as it was. So a run killed at any moment, or
// a power cut after the flush, leaves either the original or the complete
// cleaned tape, and a version saved meanwhile by another program is never
// lost. Where the tape's directory takes no new file, the cleaned tape is
// left in the current directory under a name of its own.

#ifndef RESULT_SAFE_REPLACE_H_
#define RESULT_SAFE_REPLACE_H_

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "result/tape_identity.h"

namespace kasslint {

struct ReplaceOptions {
  /// Where not empty: the tape as it was is kept under its own name with
  /// this suffix, in its own directory (the one opened once), as a hard
  /// link made after the last check that the tape is unchanged, right
  /// before the rename. A name that already stands there and is not a link
  /// to the tape itself stops the replacement; one that is, is used as it
  /// is.
  std::string backupSuffix;
  /// Where given: the names of the files found beside the tape at a result's
  /// name that were left as they are, since they may hold a save the tape
  /// got that a killed run took out of its place.
  std::vector<std::string>* leftAlone = nullptr;
  /// The result is an unnamed file in the tape's own directory that this
  /// run made for it (makeResultBesideTape()): that file itself takes the
  /// tape's place, rather than a copy of it.
  bool resultBesideTape = false;
};

enum class ReplaceResult {
  Replaced,      ///< the tape's name now holds the result, flushed to disk
  NotFlushed,    ///< the same, but its directory could not be flushed: a
                 ///< power cut may still bring the old tape back
  InputChanged,  ///< the tape is no longer the file read, as it was; nothing replaced
  BackupExists,  ///< something else stands at the backup's name; nothing replaced
  BackupFailed,  ///< the backup's name could not be made; nothing replaced
  Failed,        ///< the result could not be made or named beside the tape;
                 ///< nothing replaced
};

/// Puts the bytes of the file open at `result` (all of them, from its
/// start; the descriptor's position is not used) in the tape's place, as
/// the header describes. Leaves no file of its own beside the tape, whatever
/// the outcome.
ReplaceResult replaceTape(const TapeFile& tape, int result, const ReplaceOptions& options = {});

/// A new unnamed file in the tape's own directory, mode 0600, for the run
/// to write its result into, so that it can take the tape's place without
/// being copied (ReplaceOptions::resultBesideTape); invalid where the
/// directory takes no such file. Nothing is left of it if the run ends
/// without naming it.
UniqueFd makeResultBesideTape(const TapeFile& tape);

/// The name the result of `tape` takes beside it first: '.kasslint-' and
/// eight letters or digits, given by the bytes read (bytesRead), or failing
/// those by its name: the same in every run, so that a run finds what a
/// killed run on the same tape left there, and the tape as read, should a
/// run be killed right after the exchange, stands under a name that proves
/// what it is.
std::string resultNameFor(const TapeFile& tape);

/// Removes every result file beside the tape ('.kasslint-' and eight
/// letters or digits) of this user's that no run holds locked and that is
/// provably no one's save: a result of this tool, or the bytes its name was
/// given for. Others stay, and go into `leftAlone` where given. Done by
/// every run that makes its result under such a name from the start; a run
/// whose result is unnamed until the exchange removes only what a killed run
/// on the same tape left, since only the instant between naming and
/// exchanging can leave one.
void removeLeftoverResults(const TapeFile& tape, std::vector<std::string>* leftAlone = nullptr);

/// Copies the bytes of the file open at `result` to a new file of its own
/// in the current directory, "NAME.cleaned-XXXXXX.uef" with NAME the last
/// part of `tapePath`, mode 0600, and stores that name in `leftAs`. Returns
/// false, leaving nothing, if no such file can be made.
bool leaveResult(int result, const char* tapePath, std::string& leftAs);

/// A seam for tests: when set, called right before the last check that the
/// tape is unchanged, so that a test can change the world at that moment.
/// The tool itself never sets it.
extern void (*beforeFinalCheck)();
/// The same, called right after that check passed, before the result and
/// the tape are exchanged.
extern void (*afterFinalCheck)();

}  // namespace kasslint

#endif  // RESULT_SAFE_REPLACE_H_
