// driver.h - the command line: checks the input, runs both passes through the
// two work files and puts the result in the input's place.
//
// Work files are named relative to the current directory, whatever directory
// the input is in. Every heading and error message goes to standard output,
// and every outcome maps to one exit code.

#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

namespace kasslint {

enum class ExitCode {
  Success = 0,       ///< the input now holds the cleaned tape
  Usage = 1,         ///< no argument given
  BadInput = 2,      ///< cannot be opened, not UEF, or version above 0.8
  WorkFileOne = 3,   ///< "____tmp1.uef" cannot be created or read back
  WorkFileTwo = 4,   ///< "____tmp2.uef" cannot be created
  DamagedInput = 5,  ///< the input's compressed data is damaged
  WriteFailed = 6,   ///< the result could not be written or put in place
};

constexpr const char* kFirstWorkFile = "____tmp1.uef";
constexpr const char* kSecondWorkFile = "____tmp2.uef";

void printUsage();

/// Runs the whole tool on `argv[1]` (further arguments are ignored).
ExitCode runKasslint(int argc, const char* const* argv);

}  // namespace kasslint

#endif  // DRIVER_DRIVER_H_
