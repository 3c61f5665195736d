// driver.cpp - the command line: reads the arguments, then for each tape
// checks the input, runs both passes through the two work files and puts the
// result in the input's place.

#include "driver/driver.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "base/unique_fd.h"
#include "driver/command_line.h"
#include "driver/directory_lock.h"
#include "driver/safe_replace.h"
#include "driver/tape_identity.h"
#include "driver/terminal_text.h"
#include "driver/work_files.h"
#include "passes/combine_pass.h"
#include "passes/reformat_pass.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Body of the origin chunk at the head of the first work file, with its
/// terminating zero byte: "Kasslint 0.2" for version 0.2.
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
constexpr const char* kOutOfDescriptorsMessage =
    "ERROR : too many open files, input left unchanged";
constexpr const char* kBackupExistsMessage = "ERROR : backup file exists, input left unchanged";
constexpr const char* kNotFlushedMessage =
    "ERROR : cleaned tape replaced the input, but could not be flushed to disk";

/// The first work file is only read back by this run (or kept after exit 4
/// as a valid tape), so it is stored, not compressed: compressing it would
/// double the cost of a run for nothing.
constexpr int kFirstWorkFileLevel = 0;

void printLine(const char* text) { std::printf("%s\n", text); }

/// Ends a run that failed before its console output began. Where the
/// failure was for want of a descriptor, that is what the run says, and it
/// ends as a failed write: nothing of the tape was touched.
ExitCode fail(const char* message, ExitCode code) {
  removeWorkFiles();
  if (descriptorsRanOut()) {
    printLine(kOutOfDescriptorsMessage);
    return ExitCode::WriteFailed;
  }
  printLine(message);
  return code;
}

/// Ends a run that broke off in the middle of its console output, removing
/// the work files it made.
ExitCode abandon(const char* message, ExitCode code) {
  std::printf("\n");
  return fail(message, code);
}

/// What a salvaging read of the tape met, if anything.
struct Salvage {
  Fault fault = Fault::None;
  std::uint64_t offset = 0;
};

/// The line on standard error that says a tape was cleaned from what could
/// be read of it.
void reportSalvage(const char* path, const Salvage& salvage) {
  const char* what = salvage.fault == Fault::Damaged ? "is damaged" : "ends inside a chunk";
  // After the tape's console, where both streams go to one terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "kasslint: %s: salvaged: the data %s after %llu bytes\n",
               terminalSafe(path).c_str(), what, static_cast<unsigned long long>(salvage.offset));
}

/// Cleans the tape at `path`: both passes through the work files, then the
/// replacement. Every outcome is one message line and one exit code.
ExitCode cleanTapeSteps(const char* path, const CleanOptions& options) {
  UefChunkFile input;
  UefChunkFile work;

  // Open and check the input: a regular file, opened once and read through
  // that one descriptor for the header check and the pass, in a directory
  // opened once.
  TapeFile tape;
  const std::uint8_t maxMinor = options.acceptNewer ? kNewerInputMaxMinor : kInputMaxMinor;
  const FaultHandling handling = options.salvage ? FaultHandling::Salvage : FaultHandling::Stop;
  if (!openTape(path, tape) ||
      !input.openForReading(tape.fd.get(), maxMinor, kInputMaxMajor, handling))
    return fail(kBadInputMessage, ExitCode::BadInput);
  // A newer tape may hold chunks that 0.5 does not define: it keeps its own
  // version, in both work files and in the result.
  const bool newer = isNewerVersion(input.versionMinor(), input.versionMajor());
  const std::uint8_t outputMinor = newer ? input.versionMinor() : kOutputMinor;
  const std::uint8_t outputMajor = newer ? input.versionMajor() : kOutputMajor;

  // A tape that is itself one of the work files would be truncated while it
  // is read, or deleted with its result: refuse it before touching anything.
  if (isSameFile(tape.original, kFirstWorkFile))
    return fail(kWorkFileOneMessage, ExitCode::WorkFileOne);
  if (isSameFile(tape.original, kSecondWorkFile))
    return fail(kWorkFileTwoMessage, ExitCode::WorkFileTwo);

  // Runs that share this directory share the work file names: making the
  // first one is taking this run's turn, which lasts until both are gone.
  DirectoryLock turn;
  if (!turn.acquire(kFirstWorkFile) ||
      !work.create(turn.fd(), outputMinor, outputMajor, kFirstWorkFileLevel)) {
    input.close();
    return fail(kWorkFileOneMessage, ExitCode::WorkFileOne);
  }

  // Reformatting pass: the input into the first work file.
  work.writeChunk(kOriginChunkId, sizeof(kOriginText),
                  reinterpret_cast<const std::uint8_t*>(kOriginText));
  printLine("Reformatting :");
  reformatPass(input, work);
  work.close();
  input.close();
  if (input.damaged()) return abandon(kDamagedInputMessage, ExitCode::DamagedInput);
  const Salvage salvage{input.fault(), input.faultOffset()};
  if (work.writeFailed()) return abandon(kWriteFailedMessage, ExitCode::WriteFailed);

  // Combining pass: the first work file, read back through the descriptor
  // that wrote it, into the second.
  if (!input.openForReading(turn.fd(), outputMinor, outputMajor))
    return abandon(kWorkFileOneMessage, ExitCode::WorkFileOne);
  const UniqueFd second = createWorkFile(kSecondWorkFile);
  if (!second.valid() || !work.create(second.get(), outputMinor, outputMajor)) {
    // The first work file stays: it holds the reformatted tape.
    input.close();
    if (second.valid()) removeWorkFile(kSecondWorkFile);
    if (descriptorsRanOut()) return fail(kOutOfDescriptorsMessage, ExitCode::WriteFailed);
    forgetWorkFile(kFirstWorkFile);
    printLine(kWorkFileTwoMessage);
    return ExitCode::WorkFileTwo;
  }
  std::printf("\n\nCombining chunks where possible");
  combinePass(input, work);
  input.close();
  work.close();
  // The first work file is this run's own: failing to read it back whole is
  // a failure to write it.
  if (input.damaged() || work.writeFailed())
    return abandon(kWriteFailedMessage, ExitCode::WriteFailed);
  std::printf("\n");

  // The result, made beside the tape from the second work file's own
  // descriptor, takes the tape's place in one step; or it is left under a
  // name of its own that no later run takes for a work file.
  const ReplaceResult replaced = replaceTape(tape, second.get());
  switch (replaced) {
    case ReplaceResult::Replaced:
    case ReplaceResult::NotFlushed:
      removeWorkFiles();
      if (salvage.fault != Fault::None) reportSalvage(path, salvage);
      if (replaced == ReplaceResult::Replaced) return ExitCode::Success;
      printLine(kNotFlushedMessage);
      return ExitCode::WriteFailed;
    case ReplaceResult::InputChanged:
      return fail(kInputChangedMessage, ExitCode::WriteFailed);
    case ReplaceResult::BackupExists:
      return fail(kBackupExistsMessage, ExitCode::WriteFailed);
    case ReplaceResult::Failed:
      break;
  }
  if (descriptorsRanOut()) return fail(kOutOfDescriptorsMessage, ExitCode::WriteFailed);
  std::string leftAs;
  if (!leaveResult(second.get(), path, leftAs))
    return fail(kWriteFailedMessage, ExitCode::WriteFailed);
  removeWorkFiles();
  std::printf("%s%s\n", kReplaceFailedMessage, terminalSafe(leftAs).c_str());
  return ExitCode::WriteFailed;
}

}  // namespace

ExitCode cleanTape(const char* path, const CleanOptions& options) {
  // Running out of memory anywhere ends the run like any failed write:
  // nothing replaced, no work file left.
  clearDescriptorShortage();
  try {
    const ExitCode code = cleanTapeSteps(path, options);
    // Whatever is left on disk now is meant to stay.
    forgetWorkFiles();
    return code;
  } catch (const std::bad_alloc&) {
    return abandon(kOutOfMemoryMessage, ExitCode::WriteFailed);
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
    if (headed) std::printf("==> %s <==\n", terminalSafe(path).c_str());
    const ExitCode code =
        cleanTape(path, {.acceptNewer = line.acceptNewer, .salvage = line.salvage});
    if (result == ExitCode::Success) result = code;
    // A long batch shows each tape's lines as soon as that tape is done.
    std::fflush(stdout);
  }
  return result;
}

}  // namespace kasslint
