// driver.cpp - the command line: reads the arguments, then for each tape
// checks the input, runs both passes through the two work files and puts the
// result in the input's place.

#include "driver/driver.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "driver/safe_replace.h"
#include "passes/combine_pass.h"
#include "passes/reformat_pass.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Body of the origin chunk at the head of the first work file, with its
/// terminating zero byte: "Kasslint 0.2" for version 0.2.
constexpr char kOriginText[] = "Kasslint " KASSLINT_VERSION;

constexpr const char* kBadInputMessage =
    "ERROR : cannot open specified file for input, or not UEF";
constexpr const char* kWorkFileOneMessage = "ERROR : cannot open temporary work file [1]";
constexpr const char* kWorkFileTwoMessage = "ERROR : cannot open temporary work file [2]";
constexpr const char* kDamagedInputMessage =
    "ERROR : input file is damaged, left unchanged";
constexpr const char* kWriteFailedMessage =
    "ERROR : cannot write cleaned file, input left unchanged";
constexpr const char* kReplaceFailedMessage =
    "ERROR : cannot replace specified file, cleaned tape left in ____tmp2.uef";

/// The first work file is only read back by this run (or kept after exit 4
/// as a valid tape), so it is stored, not compressed: compressing it would
/// double the cost of a run for nothing.
constexpr int kFirstWorkFileLevel = 0;

void printLine(const char* text) { std::printf("%s\n", text); }

/// The work files this run has created, so that a failed run removes its
/// own and never a cleaned tape an earlier run left behind.
struct WorkFiles {
  bool first = false;
  bool second = false;

  void removeAll() {
    if (first) ::unlink(kFirstWorkFile);
    if (second) ::unlink(kSecondWorkFile);
    first = second = false;
  }
};

/// Ends a run that broke off in the middle of its console output.
ExitCode abandon(WorkFiles& files, const char* message, ExitCode code) {
  std::printf("\n");
  printLine(message);
  files.removeAll();
  return code;
}

}  // namespace

ExitCode cleanTape(const char* path, const CleanOptions& options) {
  UefChunkFile input;
  UefChunkFile work;
  WorkFiles files;

  // Open and check the input.
  struct stat original {};
  const std::uint8_t maxMinor = options.acceptNewer ? kNewerInputMaxMinor : kInputMaxMinor;
  if (!input.open(path, "r", maxMinor, kInputMaxMajor) || ::stat(path, &original) != 0) {
    printLine(kBadInputMessage);
    return ExitCode::BadInput;
  }
  // A newer tape may hold chunks that 0.5 does not define: it keeps its own
  // version, in both work files and in the result.
  const bool newer = input.major() > 0 || input.minor() >= kFirstNewerMinor;
  const std::uint8_t outputMinor = newer ? input.minor() : kOutputMinor;
  const std::uint8_t outputMajor = newer ? input.major() : kOutputMajor;

  // Runs that share this directory share the work file names: take turns.
  // A tape that is itself one of the work files would be truncated while it
  // is read, or deleted with its result: refuse it before touching anything.
  DirectoryLock lock;
  if (!lock.acquire(".") || isSameFile(original, kFirstWorkFile)) {
    printLine(kWorkFileOneMessage);
    return ExitCode::WorkFileOne;
  }
  if (isSameFile(original, kSecondWorkFile)) {
    printLine(kWorkFileTwoMessage);
    return ExitCode::WorkFileTwo;
  }

  // Reformatting pass: the input into the first work file.
  if (!work.open(kFirstWorkFile, "w", outputMinor, outputMajor, kFirstWorkFileLevel)) {
    input.close();
    printLine(kWorkFileOneMessage);
    return ExitCode::WorkFileOne;
  }
  files.first = true;
  work.writeChunk(kOriginChunkId, sizeof(kOriginText),
                  reinterpret_cast<const std::uint8_t*>(kOriginText));
  printLine("Reformatting :");
  reformatPass(input, work);
  work.close();
  input.close();
  if (input.damaged()) return abandon(files, kDamagedInputMessage, ExitCode::DamagedInput);
  if (work.writeFailed()) return abandon(files, kWriteFailedMessage, ExitCode::WriteFailed);

  // Combining pass: the first work file into the second.
  if (!input.open(kFirstWorkFile, "r", outputMinor, outputMajor))
    return abandon(files, kWorkFileOneMessage, ExitCode::WorkFileOne);
  if (!work.open(kSecondWorkFile, "w", outputMinor, outputMajor)) {
    // The first work file stays: it holds the reformatted tape.
    input.close();
    printLine(kWorkFileTwoMessage);
    return ExitCode::WorkFileTwo;
  }
  files.second = true;
  std::printf("\n\nCombining chunks where possible");
  combinePass(input, work);
  input.close();
  work.close();
  // The first work file is this run's own: failing to read it back whole is
  // a failure to write it.
  if (input.damaged() || work.writeFailed() || !finishFile(kSecondWorkFile, original))
    return abandon(files, kWriteFailedMessage, ExitCode::WriteFailed);
  std::printf("\n");

  // Put the result in the input's place in one step.
  ::unlink(kFirstWorkFile);
  files.first = false;
  if (!replaceFile(kSecondWorkFile, path, original)) {
    printLine(kReplaceFailedMessage);
    return ExitCode::WriteFailed;
  }
  return ExitCode::Success;
}

ExitCode runKasslint(int argc, const char* const* argv) {
  const CommandLine line = parseCommandLine(argc, argv);
  switch (line.request) {
    case Request::ShowUsage:
      printUsage();
      return ExitCode::Usage;
    case Request::UnknownOption:
      printUnknownOption(line.unknownOption);
      return ExitCode::Usage;
    case Request::ShowHelp:
      printHelp();
      return ExitCode::Success;
    case Request::ShowVersion:
      printVersion();
      return ExitCode::Success;
    case Request::CleanTapes:
      break;
  }
  // A failed tape does not stop the others: each tape stands on its own, and
  // the first failure is the one the exit code reports.
  const bool headed = line.tapes.size() > 1;
  ExitCode result = ExitCode::Success;
  for (const char* path : line.tapes) {
    if (headed) std::printf("==> %s <==\n", path);
    const ExitCode code = cleanTape(path, {.acceptNewer = line.acceptNewer});
    if (result == ExitCode::Success) result = code;
    // A long batch shows each tape's lines as soon as that tape is done.
    std::fflush(stdout);
  }
  return result;
}

}  // namespace kasslint
