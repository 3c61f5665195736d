// driver.h - the command line: reads the arguments, then for each tape checks
// the input, runs both passes through the two work files and puts the result
// in the input's place.
//
// Work files are named relative to the current directory, whatever directory
// the input is in. Every heading and error message goes to standard output,
// and every outcome maps to one exit code.

#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

namespace kasslint {

enum class ExitCode {
  Success = 0,       ///< the input now holds the cleaned tape
  Usage = 1,         ///< no tape given, or an unknown option
  BadInput = 2,      ///< cannot be opened, not UEF, or version above 0.8
  WorkFileOne = 3,   ///< "____tmp1.uef" cannot be created or read back
  WorkFileTwo = 4,   ///< "____tmp2.uef" cannot be created
  DamagedInput = 5,  ///< the input's data is damaged, or ends inside a chunk
  WriteFailed = 6,   ///< the result could not be written or put in place, or
                     ///< memory or descriptors ran out
};

constexpr const char* kFirstWorkFile = "____tmp1.uef";
constexpr const char* kSecondWorkFile = "____tmp2.uef";

struct CleanOptions {
  /// Tapes of UEF 0.9 and 0.10 are cleaned too, and keep their version.
  bool acceptNewer = false;
  /// A tape whose data is damaged or ends inside a chunk is cleaned from
  /// what can be read of it, and replaced; standard error says so.
  bool salvage = false;
};

/// Cleans the one tape at `path` in place, printing its console output.
ExitCode cleanTape(const char* path, const CleanOptions& options = {});

/// Runs the whole tool: reads every argument first, then cleans each tape in
/// the order given, each as if by a run of its own, and heads each tape's
/// output with "==> PATH <==" when there are two or more. Returns Success
/// when every tape was cleaned, otherwise the code of the first that failed.
/// Keeps no state between calls.
ExitCode runKasslint(int argc, const char* const* argv);

}  // namespace kasslint

#endif  // DRIVER_DRIVER_H_
