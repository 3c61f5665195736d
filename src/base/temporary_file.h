// temporary_file.h - unnamed files in the temporary directory, for bytes a
// run must keep somewhere and may not keep in memory: the work files of a
// check, which writes no named file, and whatever outgrows the memory budget.
//
// The temporary directory is $TMPDIR where it is set and not empty, else
// /tmp. A file is made there with O_TMPFILE: it has no name at any moment,
// so nothing else can open it, and it goes when its last descriptor closes,
// however the run ends.

#ifndef BASE_TEMPORARY_FILE_H_
#define BASE_TEMPORARY_FILE_H_

#include <exception>
#include <string>

#include "base/unique_fd.h"

namespace kasslint {

/// The directory unnamed files are made in: $TMPDIR, or /tmp.
std::string temporaryDirectory();

/// Makes an unnamed file, mode 0600, open for reading and writing, in
/// temporaryDirectory(). None where it cannot be made (errno says why).
UniqueFd makeTemporaryFile();

/// Thrown where bytes must go to an unnamed file and none can be made, or
/// it cannot be written: the run ends there, nothing written.
class TemporaryFileFailed : public std::exception {
 public:
  explicit TemporaryFileFailed(int error) : error(error) {}
  const char* what() const noexcept override { return "cannot write a temporary file"; }
  /// The errno of the failed call.
  int error;
};

}  // namespace kasslint

#endif  // BASE_TEMPORARY_FILE_H_
