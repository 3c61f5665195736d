// output_file.h - puts the cleaned tape under a name the user chose
// (-o FILE), leaving the tape itself as it is.
//
// FILE is made whole under another name in its own directory and renamed
// over FILE in one step, so that FILE is never half written: it holds
// either what it held before or the whole result. The new file belongs to
// the user running the tool and has the tape's permission bits, as a copy
// made by that user would. The other name (".FILE.kasslint-" and random
// characters) is locked while it stands, so that a run that finds one
// unlocked knows it for the leftover of a killed run, and removes it.

#ifndef RESULT_OUTPUT_FILE_H_
#define RESULT_OUTPUT_FILE_H_

#include <string>

#include <sys/stat.h>

namespace kasslint {

enum class OutputResult {
  Written,      ///< FILE holds the result
  NotRegular,   ///< FILE is a directory, device, FIFO or socket: nothing made
  LinkRefused,  ///< a link at FILE is not followed (link_rule.h): nothing made
  Failed,       ///< the result could not be made or named FILE: nothing made
};

/// Writes the result open at `fd` (read from its start) to `file`, with the
/// permission bits of `tape`. FILE may be missing, or a regular file (a
/// symbolic link to one is followed where the link rule allows: the file it
/// names is replaced; a link it does not follow goes into `refusedLink`).
/// Where the result is not Written, `error` is the errno of the step that
/// failed (EISDIR for a directory, 0 for another kind of file). Leftovers of
/// killed runs under the temporary names of FILE are removed first.
OutputResult writeOutputFile(int fd, const char* file, const struct stat& tape, int& error,
                             std::string* refusedLink = nullptr);

/// A test seam: where set, called right before the result takes FILE's
/// name.
extern void (*beforeOutputRename)();

}  // namespace kasslint

#endif  // RESULT_OUTPUT_FILE_H_
