// command_line.cpp - reads the command line and prints the texts it asks for.

#include "driver/command_line.h"

#include <cstdio>
#include <cstring>

namespace kasslint {

namespace {

constexpr const char* kDescription =
    "A utility for cleaning UEF files which would generate data? or block? errors\n"
    "in their current form, but would still load. This utility attempts not to\n"
    "break non-ROM format data.\n"
    "\n"
    "It has the secondary function of removing all non-tape chunks and lowering the\n"
    "UEF version number to 0.5\n";

constexpr const char* kUsageLine = "USAGE : kasslint <filename>";

constexpr const char* kOptionsAndExitCodes =
    "\n"
    "Any number of tapes may be given: each is cleaned in turn, and with two or\n"
    "more each tape's output is headed by the line ==> PATH <==.\n"
    "\n"
    "OPTIONS :\n"
    "  -h, --help      print this text and exit\n"
    "  -V, --version   print the version and exit\n"
    "  --accept-newer  clean tapes of UEF 0.9 and 0.10 too; each keeps its version\n"
    "  --salvage       clean a damaged or cut tape from what can be read of it\n"
    "  --              end of options: every argument after it is a tape\n"
    "\n"
    "EXIT CODES : (with several tapes, that of the first tape that failed)\n"
    "  0  every tape was cleaned and replaced\n"
    "  1  no tape given, or an unknown option: nothing cleaned\n"
    "  2  the tape cannot be opened, is not UEF, or is newer than 0.8\n"
    "     (than 0.10 with --accept-newer)\n"
    "  3  ____tmp1.uef cannot be created or read back\n"
    "  4  ____tmp2.uef cannot be created\n"
    "  5  the tape's data is damaged, or ends inside a chunk\n"
    "  6  the cleaned tape could not be written, or could not replace the tape\n";

bool isOption(const char* argument, const char* shortName, const char* longName) {
  return std::strcmp(argument, shortName) == 0 || std::strcmp(argument, longName) == 0;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  bool informative = false;  // -h or -V seen: it decides the request
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // "-" alone is a tape: a file of that name, since no tape is read from
    // standard input.
    if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
      line.tapes.push_back(argument);
      continue;
    }
    if (std::strcmp(argument, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (std::strcmp(argument, "--accept-newer") == 0) {
      line.acceptNewer = true;
      continue;
    }
    if (std::strcmp(argument, "--salvage") == 0) {
      line.salvage = true;
      continue;
    }
    const bool help = isOption(argument, "-h", "--help");
    if (help || isOption(argument, "-V", "--version")) {
      if (!informative) line.request = help ? Request::ShowHelp : Request::ShowVersion;
      informative = true;
      continue;
    }
    // The first unknown option is the one reported; nothing else counts.
    line.request = Request::UnknownOption;
    line.unknownOption = argument;
    return line;
  }
  if (!informative) line.request = line.tapes.empty() ? Request::ShowUsage : Request::CleanTapes;
  return line;
}

void printUsage() {
  std::printf("Kasslint v%s\n\n", kVersionText);
  std::printf("%s\n", kDescription);
  std::printf("%s\n", kUsageLine);
}

void printHelp() {
  printUsage();
  std::printf("%s", kOptionsAndExitCodes);
}

void printVersion() { std::printf("Kasslint v%s\n", kVersionText); }

void printUnknownOption(const char* option) {
  std::printf("ERROR : unknown option %s\n", option);
  std::printf("%s\n", kUsageLine);
}

}  // namespace kasslint
