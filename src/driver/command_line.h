// command_line.h - reads the command line and prints the texts it asks for:
// the usage text, the help, the version and the unknown-option error.
//
// Every argument is read before any tape is touched, so that a mistyped
// option never leaves some tapes cleaned and others not. The version comes
// from the build (the project version), never from a literal here.

#ifndef DRIVER_COMMAND_LINE_H_
#define DRIVER_COMMAND_LINE_H_

#include <vector>

namespace kasslint {

/// The version as the banner and the work files' origin chunk show it.
constexpr const char* kVersionText = KASSLINT_VERSION;

enum class Request {
  CleanTapes,     ///< at least one tape and no option other than `--`
  ShowUsage,      ///< no tape given
  ShowHelp,       ///< `-h` or `--help` came first of the two informative options
  ShowVersion,    ///< `-V` or `--version` came first of the two informative options
  UnknownOption,  ///< an argument that looks like an option but is none
};

struct CommandLine {
  Request request = Request::ShowUsage;
  /// The tapes in the order given, when the request is CleanTapes; they point
  /// into argv.
  std::vector<const char*> tapes;
  /// The first unknown option, when the request is UnknownOption.
  const char* unknownOption = nullptr;
  /// `--accept-newer`: tapes of UEF 0.9 and 0.10 are cleaned too.
  bool acceptNewer = false;
  /// `--salvage`: a damaged tape is cleaned from what can be read of it.
  bool salvage = false;
};

/// Reads all of `argv[1..argc)`. Before `--`, an argument of two or more
/// characters beginning with `-` is an option; `-` alone and everything
/// after `--` are tapes. An unknown option anywhere wins over `-h` and `-V`,
/// and either of those wins over the tapes.
CommandLine parseCommandLine(int argc, const char* const* argv);

/// The text printed when no tape is given: banner, description, usage line.
void printUsage();
/// The usage text, then the options and the exit codes.
void printHelp();
void printVersion();
/// The error line for `option`, then the usage line.
void printUnknownOption(const char* option);

}  // namespace kasslint

#endif  // DRIVER_COMMAND_LINE_H_
