// driver.cpp - the command line: reads the arguments, then for each tape
// checks the input, runs both passes through the two work files and puts the
// result in the input's place.

#include "driver/driver.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include <unistd.h>

#include "driver/command_line.h"
#include "driver/safe_replace.h"
#include "driver/work_files.h"
#include "passes/combine_pass.h"
#include "passes/console.h"
#include "passes/reformat_pass.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Body of the origin chunk at the head of both work files and the result,
/// with its terminating zero byte: "Kasslint 0.2" for version 0.2.
constexpr char kOriginText[] = "Kasslint " KASSLINT_VERSION;

constexpr const char* kBadInputMessage = "ERROR : cannot open specified file for input, or not UEF";
constexpr const char* kWorkFileOneMessage = "ERROR : cannot open temporary work file [1]";
constexpr const char* kWorkFileTwoMessage = "ERROR : cannot open temporary work file [2]";
constexpr const char* kDamagedInputMessage = "ERROR : input file is damaged, left unchanged";
constexpr const char* kWriteFailedMessage =
    "ERROR : cannot write cleaned file, input left unchanged";
/// Followed by the name the cleaned tape was left under.
constexpr const char* kReplaceFailedMessage =
    "ERROR : cannot replace specified file, cleaned tape left in ";
constexpr const char* kInputChangedMessage =
    "ERROR : input file changed during cleaning, left unchanged";
constexpr const char* kOutOfMemoryMessage = "ERROR : not enough memory, input left unchanged";

/// The first work file is only read back by this run (or kept after exit 4
/// as a valid tape), so it is stored, not compressed: compressing it would
/// double the cost of a run for nothing.
constexpr int kFirstWorkFileLevel = 0;

/// A work file's descriptor, closed on destruction. The file itself is
/// recorded in work_files.h, which decides whether it is removed.
struct WorkFile {
  int fd = -1;

  WorkFile() = default;
  ~WorkFile() { close(); }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

/// Ends a run that broke off in the middle of its console output, removing
/// the work files it made.
ExitCode abandon(Console& console, const char* message, ExitCode code) {
  console.progress("\n");
  console.message(message);
  removeWorkFiles();
  return code;
}

/// Cleans the tape at `path`: both passes through the work files, then the
/// replacement. Every outcome is one message line and one exit code.
ExitCode cleanTapeSteps(const char* path, const CleanOptions& options, Console& console) {
  UefChunkFile input;
  UefChunkFile work;

  // Open and check the input: a regular file, opened once and read through
  // that one descriptor for the header check and the pass.
  TapeFile tape;
  const std::uint8_t maxMinor = options.acceptNewer ? kNewerInputMaxMinor : kInputMaxMinor;
  if (!openTape(path, tape) || !input.openForReading(tape.fd, maxMinor, kInputMaxMajor)) {
    console.message(kBadInputMessage);
    return ExitCode::BadInput;
  }
  // A newer tape may hold chunks that 0.5 does not define: it keeps its own
  // version, in both work files and in the result.
  const bool newer = isNewerVersion(input.versionMinor(), input.versionMajor());
  const std::uint8_t outputMinor = newer ? input.versionMinor() : kOutputMinor;
  const std::uint8_t outputMajor = newer ? input.versionMajor() : kOutputMajor;

  // Runs that share this directory share the work file names: take turns.
  // A tape that is itself one of the work files would be truncated while it
  // is read, or deleted with its result: refuse it before touching anything.
  DirectoryLock lock;
  if (!lock.acquire(".") || isSameFile(tape.original, kFirstWorkFile)) {
    console.message(kWorkFileOneMessage);
    return ExitCode::WorkFileOne;
  }
  if (isSameFile(tape.original, kSecondWorkFile)) {
    console.message(kWorkFileTwoMessage);
    return ExitCode::WorkFileTwo;
  }

  // Reformatting pass: the input into the first work file.
  WorkFile first;
  first.fd = createWorkFile(kFirstWorkFile);
  if (first.fd < 0 || !work.create(first.fd, outputMinor, outputMajor, kFirstWorkFileLevel)) {
    input.close();
    removeWorkFiles();
    console.message(kWorkFileOneMessage);
    return ExitCode::WorkFileOne;
  }
  work.writeChunk(kOriginChunkId, sizeof(kOriginText),
                  reinterpret_cast<const std::uint8_t*>(kOriginText));
  console.progress("Reformatting :\n");
  const OriginBodies origins = reformatPass(input, work, console);
  work.close();
  input.close();
  if (input.damaged()) return abandon(console, kDamagedInputMessage, ExitCode::DamagedInput);
  if (work.writeFailed()) return abandon(console, kWriteFailedMessage, ExitCode::WriteFailed);

  // Combining pass: the first work file, read back through the descriptor
  // that wrote it, into the second.
  if (!input.openForReading(first.fd, outputMinor, outputMajor))
    return abandon(console, kWorkFileOneMessage, ExitCode::WorkFileOne);
  WorkFile second;
  second.fd = createWorkFile(kSecondWorkFile);
  if (second.fd < 0 || !work.create(second.fd, outputMinor, outputMajor)) {
    // The first work file stays: it holds the reformatted tape.
    input.close();
    if (second.fd >= 0) removeWorkFile(kSecondWorkFile);
    forgetWorkFile(kFirstWorkFile);
    console.message(kWorkFileTwoMessage);
    return ExitCode::WorkFileTwo;
  }
  // The result names its writers: this tool, then the tape's own.
  work.writeChunk(kOriginChunkId, sizeof(kOriginText),
                  reinterpret_cast<const std::uint8_t*>(kOriginText));
  writeOriginChunks(work, origins);
  console.progress("\n\nCombining chunks where possible");
  combinePass(input, work, console);
  input.close();
  work.close();
  // The first work file is this run's own: failing to read it back whole is
  // a failure to write it.
  if (input.damaged() || work.writeFailed() || !finishFile(second.fd, tape))
    return abandon(console, kWriteFailedMessage, ExitCode::WriteFailed);
  console.progress("\n");

  // Put the result in the input's place in one step, or leave it under a
  // name of its own that no later run takes for a work file.
  removeWorkFile(kFirstWorkFile);
  first.close();
  switch (replaceFile(second.fd, kSecondWorkFile, tape)) {
    case ReplaceResult::Replaced:
      return ExitCode::Success;
    case ReplaceResult::InputChanged:
      removeWorkFiles();
      console.message(kInputChangedMessage);
      return ExitCode::WriteFailed;
    case ReplaceResult::Failed:
      break;
  }
  std::string leftAs;
  if (!leaveResult(kSecondWorkFile, path, leftAs)) {
    removeWorkFiles();
    console.message(kWriteFailedMessage);
    return ExitCode::WriteFailed;
  }
  console.message(kReplaceFailedMessage + terminalSafe(leftAs));
  return ExitCode::WriteFailed;
}

}  // namespace

ExitCode cleanTape(const char* path, const CleanOptions& options, Console& console) {
  // Running out of memory anywhere ends the run like any failed write:
  // nothing replaced, no work file left.
  try {
    const ExitCode code = cleanTapeSteps(path, options, console);
    // Whatever is left on disk now is meant to stay.
    forgetWorkFiles();
    return code;
  } catch (const std::bad_alloc&) {
    return abandon(console, kOutOfMemoryMessage, ExitCode::WriteFailed);
  }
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
    Console console(stdout);
    if (headed) console.setHeading("==> " + terminalSafe(path) + " <==");
    const ExitCode code = cleanTape(path, {.acceptNewer = line.acceptNewer}, console);
    if (result == ExitCode::Success) result = code;
    // A long batch shows each tape's lines as soon as that tape is done.
    console.flush();
  }
  return result;
}

}  // namespace kasslint
