// command_line.cpp - reads the command line and prints the texts it asks for.

#include "driver/command_line.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <getopt.h>

#include "driver/console.h"
#include "workfiles/work_files.h"

namespace kasslint {

namespace {

constexpr const char* kDescription =
    "A utility for cleaning UEF files which would generate data? or block? errors\n"
    "in their current form, but would still load. This utility attempts not to\n"
    "break non-ROM format data.\n"
    "\n"
    "It has the secondary function of removing all non-tape chunks and lowering the\n"
    "UEF version number to 0.5\n";

/// The usage line of the text printed without a tape and after a usage error.
constexpr const char* kUsageLine = "USAGE : kasslint <filename>";
/// The usage line of the help, which goes on to list the options.
constexpr const char* kHelpUsageLine = "USAGE : kasslint [OPTIONS] TAPE...";

constexpr const char* kOptionsAndExitCodes =
    "\n"
    "Any number of tapes may be given: each is cleaned in turn, and with two or\n"
    "more each tape's output is headed by the line ==> PATH <==.\n"
    "\n"
    "OPTIONS :\n"
    "  -h, --help             print this text and exit\n"
    "  -V, --version          print the version and exit\n"
    "  --accept-newer         clean tapes of UEF 0.9 and 0.10 too; each keeps its own\n"
    "                         version (0.9 or 0.10) instead of becoming 0.5\n"
    "  --check                write nothing; exit 7 where cleaning would change a tape\n"
    "  -l, --list             write nothing; list each recording and stretch of other\n"
    "                         data on the tape, with what cleaning does with it\n"
    "  -q, --quiet            no headings, entries or dots; errors and summaries stay\n"
    "  --summary              after each tape, one line of its counts and sizes\n"
    "  --json                 each tape's list and counts as one line of JSON on\n"
    "                         standard output, and nothing else there (implies -q)\n"
    "  --map=FILE             write an SVG picture of the tape and of its cleaning to\n"
    "                         FILE (several tapes: DIR/001-NAME.svg, ... in DIR)\n"
    "  --output-dir=DIR       write the cleaned tape PATH to DIR/PATH instead\n"
    "  --backup[=SUFFIX]      keep the tape under the name PATH.orig (PATH+SUFFIX) too\n"
    "  -o FILE, --output=FILE write the cleaned tape to FILE, not to the tape\n"
    "  --salvage              clean a damaged or cut tape from what can be read of it\n"
    "  -j N, --jobs=N         clean up to N tapes at once (0: one per processor); the\n"
    "                         output is shown tape by tape, in the order given\n"
    "  --with=OTHER           take the blocks a tape lacks from OTHER, another capture\n"
    "                         of the same tape (read only; may be given again)\n"
    "  --                     end of options: every argument after it is a tape\n"
    "\n"
    "A tape that cleaning leaves unchanged is not rewritten. Errors, and files left\n"
    "unfinished, are also told on standard error, one line each: kasslint: PATH: ...\n"
    "\n"
    "EXIT CODES : (with several tapes, that of the first tape that failed)\n"
    "  0  every tape was cleaned (or, with --check, would be left unchanged)\n"
    "  1  no tape given, or an option unknown or misused: nothing cleaned\n"
    "  2  the tape cannot be opened, is not UEF, or is newer than 0.8\n"
    "     (than 0.10 with --accept-newer)\n"
    "  3  ____tmp1.uef cannot be created or read back\n"
    "  4  ____tmp2.uef cannot be created\n"
    "  5  the tape's data is damaged, or ends inside a chunk\n"
    "  6  the cleaned tape could not be written, or could not replace the tape\n"
    "  7  with --check, and no tape failed: cleaning would change a tape\n";

/// The value getopt_long gives for each option: its letter where it has a
/// short form, and a number above every letter where it has not.
enum OptionValue : int {
  kHelp = 'h',
  kVersion = 'V',
  kQuiet = 'q',
  kOutput = 'o',
  kJobs = 'j',
  kList = 'l',
  kAcceptNewer = 256,
  kSalvage,
  kCheck,
  kSummary,
  kBackup,
  kWith,
  kJson,
  kMap,
  kOutputDir,
};

/// Values below this are a short option's letter as well.
constexpr int kFirstLongOnly = 256;

struct OptionEntry {
  const char* longName;
  int argument;  ///< no_argument, required_argument or optional_argument
  int value;
};

/// Every option, once. The short options and getopt_long's table are both
/// made from this, so that an option is added by one row here and one case
/// in parseCommandLine.
constexpr std::array<OptionEntry, 15> kOptions = {{
    {"help", no_argument, kHelp},
    {"version", no_argument, kVersion},
    {"accept-newer", no_argument, kAcceptNewer},
    {"check", no_argument, kCheck},
    {"quiet", no_argument, kQuiet},
    {"summary", no_argument, kSummary},
    {"backup", optional_argument, kBackup},
    {"output", required_argument, kOutput},
    {"salvage", no_argument, kSalvage},
    {"jobs", required_argument, kJobs},
    {"with", required_argument, kWith},
    {"list", no_argument, kList},
    {"json", no_argument, kJson},
    {"map", required_argument, kMap},
    {"output-dir", required_argument, kOutputDir},
}};

/// More tapes at once than this gain nothing on any machine.
constexpr unsigned long kMaxJobs = 1024;

/// Reads the N of `-j N` into `jobs`; what is wrong with it otherwise.
std::string readJobs(const char* text, unsigned& jobs) {
  std::string bad = "option -j takes a number of tapes from 0 to " + std::to_string(kMaxJobs);
  if (*text < '0' || *text > '9') return bad;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > kMaxJobs) return bad;
  jobs = static_cast<unsigned>(value);
  return "";
}

/// getopt_long's short options: "-" first, so that every tape comes back
/// in its place, whatever POSIXLY_CORRECT says; then ":", so that a missing
/// argument is told from an unknown option and nothing is printed.
std::string shortOptions() {
  std::string options = "-:";
  for (const OptionEntry& entry : kOptions) {
    if (entry.value >= kFirstLongOnly) continue;
    options += static_cast<char>(entry.value);
    // An optional argument of a short option could only be joined to it,
    // which no one expects: no short option here takes one.
    if (entry.argument == required_argument) options += ':';
  }
  return options;
}

std::vector<option> longOptions() {
  std::vector<option> table;
  for (const OptionEntry& entry : kOptions)
    table.push_back({entry.longName, entry.argument, nullptr, entry.value});
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

const OptionEntry* findOption(int value) {
  for (const OptionEntry& entry : kOptions)
    if (entry.value == value) return &entry;
  return nullptr;
}

/// The option `argument` as it was typed: "--name" for a long one, up to
/// any "=", and "-c" for the letter `letter` of a short one.
std::string shownName(const char* argument, int letter) {
  const std::string_view typed = argument;
  if (typed.starts_with("--")) return std::string(typed.substr(0, typed.find('=')));
  return std::string("-") + static_cast<char>(letter);
}

/// What is wrong with the option getopt_long stopped at: `result` is its
/// '?' or ':', `argument` the element it was read from when it was a long
/// option.
std::string describeMisuse(int result, const char* argument) {
  const OptionEntry* known = findOption(optopt);
  if (result == ':') {
    return "option " + shownName(argument, optopt) +
           (optopt == kOutput || optopt == kWith ? " needs a file name" : " needs an argument");
  }
  // A known option that comes back as '?' is a long one given "=VALUE".
  if (known != nullptr) return "option --" + std::string(known->longName) + " takes no argument";
  if (optopt != 0) return "unknown option -" + std::string(1, static_cast<char>(optopt));
  // A long name that is no option, or the start of more than one.
  const std::string_view typed = argument;
  const std::string_view name = typed.substr(2, typed.find('=') - 2);
  int matches = 0;
  for (const OptionEntry& entry : kOptions)
    if (!name.empty() && std::string_view(entry.longName).starts_with(name)) ++matches;
  if (matches > 1) return "ambiguous option --" + std::string(name);
  return "unknown option " + std::string(typed);
}

/// The backup suffix must make a name beside the tape, and another name.
std::string checkBackupSuffix(const char* suffix) {
  if (*suffix == '\0') return "backup suffix is empty";
  if (std::strchr(suffix, '/') != nullptr) return "backup suffix contains /";
  return "";
}

/// The output must not take a work file's name: a later run in its
/// directory would remove it as the leftover of a killed run.
std::string checkOutputName(std::string_view file) {
  if (file.empty()) return "output file name is empty";
  const std::string_view name = file.substr(file.find_last_of('/') + 1);
  if (name == kFirstWorkFile || name == kSecondWorkFile)
    return "output file cannot be named " + std::string(name) + ", a work file's name";
  return "";
}

/// Options that each make sense but not together, or not with these tapes.
std::string checkCombination(const CommandLine& line) {
  if (line.check && line.output != nullptr) return "--check and --output cannot be used together";
  if (line.check && line.backupSuffix != nullptr)
    return "--check and --backup cannot be used together";
  if (line.output != nullptr && line.backupSuffix != nullptr)
    return "--output and --backup cannot be used together";
  if (line.list && line.output != nullptr) return "--list and --output cannot be used together";
  if (line.outputDir != nullptr) {
    if (line.output != nullptr) return "--output-dir and --output cannot be used together";
    if (line.check) return "--check and --output-dir cannot be used together";
    if (line.list) return "--list and --output-dir cannot be used together";
    if (line.backupSuffix != nullptr) return "--output-dir and --backup cannot be used together";
  }
  if (line.list && line.backupSuffix != nullptr)
    return "--list and --backup cannot be used together";
  if (line.output != nullptr && line.tapes.size() > 1)
    return "--output takes one tape, not " + std::to_string(line.tapes.size());
  return "";
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  const std::string shortList = shortOptions();
  const std::vector<option> longList = longOptions();
  // getopt_long keeps its place in globals: start afresh, and silently.
  optind = 0;
  opterr = 0;
  // getopt_long takes argv as non-const only to reorder it, which "-" at the
  // head of the short options rules out.
  char* const* args = const_cast<char* const*>(argv);
  bool informative = false;  // -h or -V seen: it decides the request
  std::string error;
  while (error.empty()) {
    const int value = ::getopt_long(argc, args, shortList.c_str(), longList.data(), nullptr);
    if (value == -1) break;
    switch (value) {
      case 1:  // an argument that is no option: a tape
        line.tapes.push_back(optarg);
        break;
      case '?':
      case ':':
        error = describeMisuse(value, argv[optind - 1]);
        break;
      case kHelp:
      case kVersion:
        if (!informative) line.request = value == kHelp ? Request::ShowHelp : Request::ShowVersion;
        informative = true;
        break;
      case kAcceptNewer:
        line.acceptNewer = true;
        break;
      case kSalvage:
        line.salvage = true;
        break;
      case kCheck:
        line.check = true;
        break;
      case kQuiet:
        line.quiet = true;
        break;
      case kSummary:
        line.summary = true;
        break;
      case kList:
        line.list = true;
        break;
      case kJson:
        line.json = true;
        break;
      case kMap:
        line.map = optarg;
        if (*optarg == '\0') error = "map file name is empty";
        break;
      case kOutputDir:
        line.outputDir = optarg;
        if (*optarg == '\0') error = "output directory name is empty";
        break;
      case kBackup:
        line.backupSuffix = optarg != nullptr ? optarg : kDefaultBackupSuffix;
        error = checkBackupSuffix(line.backupSuffix);
        break;
      case kJobs:
        error = readJobs(optarg, line.jobs);
        break;
      case kWith:
        line.with.push_back(optarg);
        if (*optarg == '\0') error = "--with file name is empty";
        break;
      case kOutput:
        line.output = optarg;
        error = checkOutputName(optarg);
        break;
      default:
        break;
    }
  }
  if (!error.empty()) {
    line.request = Request::UsageError;
    line.error = error;
    return line;
  }
  // Everything after "--" is a tape.
  for (int i = optind; i < argc; ++i) line.tapes.push_back(argv[i]);
  if (informative) return line;
  if (line.tapes.empty()) {
    line.request = Request::ShowUsage;
    return line;
  }
  line.error = checkCombination(line);
  line.request = line.error.empty() ? Request::CleanTapes : Request::UsageError;
  return line;
}

std::vector<std::string> optionNames() {
  std::vector<std::string> names;
  for (const OptionEntry& entry : kOptions) {
    if (entry.value < kFirstLongOnly)
      names.push_back(std::string("-") + static_cast<char>(entry.value));
    names.push_back(std::string("--") + entry.longName);
  }
  names.emplace_back("--");
  return names;
}

void printUsage() {
  std::printf("Kasslint v%s\n\n", kVersionText);
  std::printf("%s\n", kDescription);
  std::printf("%s\n", kUsageLine);
}

void printHelp() {
  std::printf("Kasslint v%s\n\n", kVersionText);
  std::printf("%s\n", kDescription);
  std::printf("%s\n", kHelpUsageLine);
  std::printf("%s", kOptionsAndExitCodes);
}

void printVersion() { std::printf("Kasslint v%s\n", kVersionText); }

void printUsageError(const std::string& error) {
  // The error may echo an argument, and an argument may be a crafted file
  // name: shown as paths are.
  std::printf("ERROR : %s\n", terminalSafe(error).c_str());
  std::printf("%s\n", kUsageLine);
}

}  // namespace kasslint
