// command_line.h - reads the command line and prints the texts it asks for:
// the usage text, the help, the version and the usage errors.
//
// The options are read by getopt_long, in every form its users type:
// bundled short options (-qo FILE), a short option's argument joined or
// apart (-oFILE, -o FILE), a long one's after "=" or apart (--output=FILE,
// --output FILE), and a long name cut to any prefix that names one option.
// getopt_long prints nothing itself: every error is one of this tool's
// own lines. Every argument is read before any tape is touched, so that a
// mistyped option never leaves some tapes cleaned and others not. The
// version comes from the build (the project version), never from a literal
// here.

#ifndef DRIVER_COMMAND_LINE_H_
#define DRIVER_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace kasslint {

/// The version as the banner and the work files' origin chunk show it.
constexpr const char* kVersionText = KASSLINT_VERSION;

/// The suffix of the backup name given by --backup without one.
constexpr const char* kDefaultBackupSuffix = ".orig";

enum class Request {
  CleanTapes,   ///< at least one tape, and the options make sense together
  ShowUsage,    ///< no tape given
  ShowHelp,     ///< `-h` or `--help` came first of the two informative options
  ShowVersion,  ///< `-V` or `--version` came first of the two informative options
  UsageError,   ///< an option unknown, misused, or not to be used with another
};

struct CommandLine {
  Request request = Request::ShowUsage;
  /// The tapes in the order given; they point into argv.
  std::vector<const char*> tapes;
  /// What is wrong, when the request is UsageError, as the error line says
  /// it ("unknown option -x").
  std::string error;
  /// `--accept-newer`: tapes of UEF 0.9 and 0.10 are cleaned too.
  bool acceptNewer = false;
  /// `--salvage`: a damaged tape is cleaned as far as its data goes.
  bool salvage = false;
  /// `--check`: nothing is written; the exit code says whether cleaning
  /// would change the tape.
  bool check = false;
  /// `-q`, `--quiet`: no headings, entries or dots.
  bool quiet = false;
  /// `--summary`: one line of counts after each tape.
  bool summary = false;
  /// `-l`, `--list`: nothing is written; each tape's catalogue is printed
  /// instead of its console.
  bool list = false;
  /// `--json`: each tape's catalogue and counts as one line of JSON on
  /// standard output, and nothing else there.
  bool json = false;
  /// `--map=FILE`: a picture of the tape is written to FILE (with several
  /// tapes, into the directory FILE); null without the option. Points into
  /// argv.
  const char* map = nullptr;
  /// `--output-dir=DIR`: the result of each tape PATH goes to DIR/PATH, the
  /// tape untouched; null without the option. Points into argv.
  const char* outputDir = nullptr;
  /// `--backup[=SUFFIX]`: the suffix of the tape's second name; null
  /// without the option. Points into argv, or is kDefaultBackupSuffix.
  const char* backupSuffix = nullptr;
  /// `-o FILE`, `--output=FILE`: where the result goes instead of the tape;
  /// null without the option. Points into argv.
  const char* output = nullptr;
  /// `-j N`, `--jobs=N`: how many tapes to clean at once; 0 for one per
  /// processor.
  unsigned jobs = 1;
  /// `--with=OTHER`, each time given: other captures to take the blocks a
  /// tape lacks from, in the order given. They point into argv.
  std::vector<const char*> with;
};

/// Reads all of `argv[1..argc)`. `-` alone and every argument after `--`
/// are tapes. The first option that is unknown or misused (an argument
/// missing or not wanted, a bad backup suffix) is the usage error reported,
/// and wins over `-h` and `-V`; either of those wins over everything else.
/// Without a tape the request is ShowUsage; options that cannot go together
/// (`--check`, `--list` or `--backup` with `--output`, `--check` or
/// `--list` with `--backup`,
/// `--output` with two or more tapes) are a usage error only when there are
/// tapes to clean. Keeps no state between calls.
CommandLine parseCommandLine(int argc, const char* const* argv);

/// Every option name the parser takes, short ("-q") and long ("--quiet"),
/// and "--": what the help and the manual page must each list.
std::vector<std::string> optionNames();

/// The text printed when no tape is given: banner, description, usage line.
void printUsage();
/// The banner and description, the usage line of the options, then the
/// options and the exit codes.
void printHelp();
void printVersion();
/// "ERROR : " and `error` (terminalSafe(), as it may echo an argument), then
/// the usage line.
void printUsageError(const std::string& error);

}  // namespace kasslint

#endif  // DRIVER_COMMAND_LINE_H_
