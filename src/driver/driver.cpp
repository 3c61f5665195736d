// driver.cpp - the command line: reads the arguments, then for each tape
// checks the input, runs both passes through the two work files and puts the
// result in the input's place.

#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "driver/command_line.h"
#include "driver/directory_lock.h"
#include "driver/output_file.h"
#include "driver/parallel_runs.h"
#include "driver/safe_replace.h"
#include "driver/tape_content.h"
#include "driver/tape_identity.h"
#include "driver/work_files.h"
#include "passes/combine_pass.h"
#include "passes/console.h"
#include "passes/reformat_pass.h"
#include "uef/gzip_writer.h"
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
constexpr const char* kBackupExistsMessage = "ERROR : backup file exists, input left unchanged";
constexpr const char* kBackupFailedMessage =
    "ERROR : cannot make backup file, input left unchanged";
constexpr const char* kOutOfDescriptorsMessage =
    "ERROR : too many open files, input left unchanged";
constexpr const char* kNotFlushedMessage =
    "ERROR : cleaned tape replaced the input, but could not be flushed to disk";
constexpr const char* kOutputFailedMessage =
    "ERROR : cannot write output file, input left unchanged";
constexpr const char* kSameOutputError = "output file is the tape itself";

/// The first work file is only read back by this run (or kept after exit 4
/// as a valid tape), so it is stored, not compressed: compressing it would
/// double the cost of a run for nothing.
constexpr int kFirstWorkFileLevel = 0;

/// Removes, on destruction, every work file still recorded: the one cleanup
/// of a run, however it ends. A step that means a file to stay forgets it
/// (work_files.h) before this runs.
struct WorkFileCleanup {
  WorkFileCleanup() = default;
  ~WorkFileCleanup() { removeWorkFiles(); }
  WorkFileCleanup(const WorkFileCleanup&) = delete;
  WorkFileCleanup& operator=(const WorkFileCleanup&) = delete;
};

/// The system's text for `error`, or `otherwise` where there is none.
std::string systemError(int error, const char* otherwise = "unknown error") {
  return error != 0 ? std::strerror(error) : otherwise;
}

/// `name` in the current directory as an absolute path, for an error line.
std::string absolutePath(const char* name) {
  char* directory = ::getcwd(nullptr, 0);
  if (directory == nullptr) return name;
  std::string path = directory;
  std::free(directory);
  return terminalSafe(path == "/" ? path + name : path + "/" + name);
}

/// Whether a tape with this outcome failed, as opposed to being cleaned or
/// checked.
bool hasFailed(ExitCode code) { return code != ExitCode::Success && code != ExitCode::WouldChange; }

/// Whether the console broke off inside a line when a failure ended the run.
enum class ConsoleLine { Ended, Open };

/// One tape's cleaning, step by step. Each step returns true to go on, or
/// false once it has recorded how the run ended; each says what it leaves
/// behind. What a step leaves that is not meant to stay is removed by the
/// one cleanup at the end of run().
class TapeCleaning {
 public:
  TapeCleaning(const char* path, const CleanOptions& options, Console& console)
      : path(path),
        options(options),
        console(console),
        firstWorkFile(options.workDirectory + kFirstWorkFile),
        secondWorkFile(options.workDirectory + kSecondWorkFile) {}

  TapeOutcome run() {
    const WorkFileCleanup cleanup;
    clearDescriptorShortage();
    // Running out of memory anywhere ends the run like any failed write:
    // nothing replaced, no work file left.
    try {
      if (openInput() && checkWorkFileNames() && reformat() && combine()) finish();
    } catch (const std::bad_alloc&) {
      fail(ExitCode::WriteFailed, kOutOfMemoryMessage, systemError(ENOMEM), ConsoleLine::Open);
    }
    return outcome;
  }

 private:
  /// Leaves the tape and its directory open, the tape's header checked;
  /// nothing on disk.
  bool openInput() {
    // A regular file, opened once and read through that one descriptor for
    // the header check and the pass, in a directory opened once.
    errno = 0;
    if (!openTape(path, tape)) {
      const int error = errno;
      return fail(ExitCode::BadInput, kBadInputMessage, whyNotOpened(error));
    }
    outcome.sizeBefore = static_cast<std::uint64_t>(tape.original.st_size);
    const std::uint8_t maxMinor = options.acceptNewer ? kNewerInputMaxMinor : kInputMaxMinor;
    const FaultHandling handling = options.salvage ? FaultHandling::Salvage : FaultHandling::Stop;
    errno = 0;
    // The reformatting pass reads the tape twice: inflated once.
    if (!input.openForReading(tape.fd.get(), maxMinor, kInputMaxMajor, handling,
                              Rereading::FromMemory)) {
      const int error = errno;
      return fail(ExitCode::BadInput, kBadInputMessage, whyRefused(error));
    }
    // A newer tape may hold chunks that 0.5 does not define: it keeps its
    // own version, in both work files and in the result.
    const bool newer = isNewerVersion(input.versionMinor(), input.versionMajor());
    outputMinor = newer ? input.versionMinor() : kOutputMinor;
    outputMajor = newer ? input.versionMajor() : kOutputMajor;
    return true;
  }

  /// Leaves the tape known to be no work file; nothing on disk. A check,
  /// whose work files have no names, has nothing to fear.
  bool checkWorkFileNames() {
    if (options.check) return true;
    // A tape that is itself one of the work files would be truncated while
    // it is read, or deleted with its result: refuse it before touching
    // anything.
    if (isSameFile(tape.original, firstWorkFile.c_str()))
      return fail(ExitCode::WorkFileOne, kWorkFileOneMessage,
                  "the tape is the work file " + absolutePath(firstWorkFile.c_str()));
    if (isSameFile(tape.original, secondWorkFile.c_str()))
      return fail(ExitCode::WorkFileTwo, kWorkFileTwoMessage,
                  "the tape is the work file " + absolutePath(secondWorkFile.c_str()));
    return true;
  }

  /// Reformatting pass, the input into the first work file. Leaves the
  /// first work file, holding the reformatted tape, and the tape closed.
  /// Runs that share the working directory share the work file names:
  /// making the first one is taking this run's turn (directory_lock.h),
  /// which lasts until both are gone. A check makes its work files in
  /// memory and takes no turn.
  bool reformat() {
    errno = 0;
    if (!makeFirstWorkFile() ||
        !work.create(firstFd(), outputMinor, outputMajor, kFirstWorkFileLevel)) {
      const int error = errno;
      input.close();
      return fail(ExitCode::WorkFileOne, kWorkFileOneMessage,
                  "cannot make work file " + workFileName(firstWorkFile.c_str()) + ": " +
                      systemError(error));
    }
    work.writeChunk(kOriginChunkId, sizeof(kOriginText),
                    reinterpret_cast<const std::uint8_t*>(kOriginText));
    console.progress("Reformatting :\n");
    errno = 0;
    origins = reformatPass(input, work, console);
    work.close();
    const int writeError = errno;
    input.close();
    if (input.damaged())
      return fail(ExitCode::DamagedInput, kDamagedInputMessage,
                  "the data is damaged or ends inside a chunk", ConsoleLine::Open);
    salvagedFault = input.fault();
    salvagedOffset = input.faultOffset();
    if (work.writeFailed())
      return fail(ExitCode::WriteFailed, kWriteFailedMessage,
                  "cannot write work file " + workFileName(firstWorkFile.c_str()) + ": " +
                      systemError(writeError),
                  ConsoleLine::Open);
    return true;
  }

  /// Combining pass, the first work file (read back through the descriptor
  /// that wrote it) into the second. Leaves both work files, the second
  /// holding the whole result; after WorkFileTwo the first stays for good.
  bool combine() {
    if (!input.openForReading(firstFd(), outputMinor, outputMajor))
      return fail(ExitCode::WorkFileOne, kWorkFileOneMessage,
                  "cannot read back work file " + workFileName(firstWorkFile.c_str()),
                  ConsoleLine::Open);
    errno = 0;
    second = makeWorkFile(secondWorkFile.c_str());
    if (!second.valid() || !work.create(second.get(), outputMinor, outputMajor)) {
      const int error = errno;
      input.close();
      if (second.valid()) removeWorkFile(secondWorkFile.c_str());
      // The first work file stays: it holds the reformatted tape.
      if (!descriptorsRanOut()) forgetWorkFile(firstWorkFile.c_str());
      return fail(ExitCode::WorkFileTwo, kWorkFileTwoMessage,
                  "cannot make work file " + workFileName(secondWorkFile.c_str()) + ": " +
                      systemError(error),
                  ConsoleLine::Open);
    }
    // The result names its writers: this tool, then the tape's own.
    work.writeChunk(kOriginChunkId, sizeof(kOriginText),
                    reinterpret_cast<const std::uint8_t*>(kOriginText));
    writeOriginChunks(work, origins);
    console.progress("\n\nCombining chunks where possible");
    errno = 0;
    combinePass(input, work, console);
    input.close();
    work.close();
    const int writeError = errno;
    // The first work file is this run's own: failing to read it back whole
    // is a failure to write it.
    if (input.damaged())
      return fail(ExitCode::WriteFailed, kWriteFailedMessage,
                  "cannot read back work file " + workFileName(firstWorkFile.c_str()),
                  ConsoleLine::Open);
    if (work.writeFailed())
      return fail(ExitCode::WriteFailed, kWriteFailedMessage,
                  "cannot write work file " + workFileName(secondWorkFile.c_str()) + ": " +
                      systemError(writeError),
                  ConsoleLine::Open);
    console.progress("\n");
    return true;
  }

  /// Leaves the result where it belongs: in the tape's place, in the output
  /// file, or (checking, or where it would change nothing) nowhere. The
  /// work files go with the one cleanup; a result that could not take the
  /// tape's place stays under a name of its own in the current directory.
  bool finish() {
    struct stat result {};
    if (::fstat(second.get(), &result) == 0)
      outcome.sizeAfter = static_cast<std::uint64_t>(result.st_size);
    // The last check that cleaning changes the tape.
    const bool unchanged = isUnchangedBy(tape.fd.get(), second.get());
    if (options.check) {
      outcome.unchanged = unchanged;
      if (!unchanged) {
        outcome.code = ExitCode::WouldChange;
        outcome.reason = "would change";
      }
      return true;
    }
    if (options.output != nullptr) return writeOutput() && noteSalvage();
    if (unchanged) {
      outcome.unchanged = true;
      return true;
    }
    return replace() && noteSalvage();
  }

  /// Leaves the result in the output file, the tape untouched.
  bool writeOutput() {
    int error = 0;
    const std::string shown = terminalSafe(options.output);
    switch (writeOutputFile(second.get(), options.output, tape.original, error)) {
      case OutputResult::Written:
        return true;
      case OutputResult::NotRegular:
        return fail(
            ExitCode::WriteFailed, kOutputFailedMessage,
            "cannot write output file " + shown + ": " + systemError(error, "not a regular file"));
      case OutputResult::Failed:
        break;
    }
    return fail(ExitCode::WriteFailed, kOutputFailedMessage,
                "cannot write output file " + shown + ": " + systemError(error));
  }

  /// Leaves the result in the tape's place in one step (with the tape's
  /// file also under its name and SUFFIX beside it, for a backup), or under
  /// a name of its own in the current directory that no later run takes for
  /// a work file.
  bool replace() {
    ReplaceOptions replacing;
    if (options.backupSuffix != nullptr) replacing.backupSuffix = options.backupSuffix;
    // The name as the user sees it: beside the path given, where the
    // tape's file is not behind a symbolic link.
    const std::string backupShown = tape.directoryPath + "/" + tape.name + replacing.backupSuffix;
    errno = 0;
    const ReplaceResult replaced = replaceTape(tape, second.get(), replacing);
    const int error = errno;
    switch (replaced) {
      case ReplaceResult::Replaced:
        return true;
      case ReplaceResult::NotFlushed:
        return fail(ExitCode::WriteFailed, kNotFlushedMessage,
                    "cannot flush the tape's directory: " + systemError(error));
      case ReplaceResult::InputChanged:
        return fail(ExitCode::WriteFailed, kInputChangedMessage, "changed during cleaning");
      case ReplaceResult::BackupExists:
        return fail(ExitCode::WriteFailed, kBackupExistsMessage,
                    "backup file " + terminalSafe(backupShown) + " exists");
      case ReplaceResult::BackupFailed:
        return fail(
            ExitCode::WriteFailed, kBackupFailedMessage,
            "cannot make backup file " + terminalSafe(backupShown) + ": " + systemError(error));
      case ReplaceResult::Failed:
        break;
    }
    if (descriptorsRanOut())
      return fail(ExitCode::WriteFailed, kWriteFailedMessage, systemError(EMFILE));
    std::string leftAs;
    if (!leaveResult(second.get(), path, leftAs))
      return fail(ExitCode::WriteFailed, kWriteFailedMessage,
                  "cannot replace it: " + systemError(error));
    return fail(ExitCode::WriteFailed, kReplaceFailedMessage + terminalSafe(leftAs),
                "cannot replace it: " + systemError(error) + "; cleaned tape left in " +
                    terminalSafe(leftAs));
  }

  /// A tape cleaned from what could be read of it says so, after its
  /// console. Returns true.
  bool noteSalvage() {
    if (salvagedFault == Fault::None) return true;
    const char* what = salvagedFault == Fault::Damaged ? "is damaged" : "ends inside a chunk";
    outcome.notice = std::string("salvaged: the data ") + what + " after " +
                     std::to_string(salvagedOffset) + " bytes";
    return true;
  }

  /// Makes the first work file: takes this run's turn, or, checking, makes
  /// it in memory.
  bool makeFirstWorkFile() {
    if (!options.check) return turn.acquire(firstWorkFile.c_str());
    memoryFirst.reset(::memfd_create(kFirstWorkFile, MFD_CLOEXEC));
    return memoryFirst.valid();
  }

  /// The first work file, open for reading and writing.
  int firstFd() const { return options.check ? memoryFirst.get() : turn.fd(); }

  /// Creates the work file `name` for reading and writing: in the current
  /// directory, or, checking, in memory, where it has no name at all.
  UniqueFd makeWorkFile(const char* name) const {
    if (options.check) return UniqueFd(::memfd_create(name, MFD_CLOEXEC));
    return createWorkFile(name);
  }

  /// The work file `name` as an error line shows it.
  std::string workFileName(const char* name) const {
    if (options.check) return std::string(name) + " in memory";
    return absolutePath(name);
  }

  /// Why openTape() failed, `error` being its errno.
  std::string whyNotOpened(int error) const {
    if (!tape.fd.valid()) return systemError(error);
    if (S_ISDIR(tape.original.st_mode)) return systemError(EISDIR);
    if (!S_ISREG(tape.original.st_mode)) return "not a regular file";
    return systemError(error, "cannot be opened");
  }

  /// Why the tape's reader refused it, `error` being its errno.
  std::string whyRefused(int error) const {
    const TapeHeader header = readTapeHeader(tape.fd.get());
    if (!header.complete || !header.uefMagic) return "not a UEF file";
    const std::string version =
        "UEF " + std::to_string(header.major) + "." + std::to_string(header.minor);
    const bool readWithOption = header.major <= kInputMaxMajor &&
                                header.minor <= kNewerInputMaxMinor &&
                                isNewerVersion(header.minor, header.major);
    if (readWithOption && !options.acceptNewer)
      return version + " tape: clean it with --accept-newer";
    const std::uint8_t maxMinor = options.acceptNewer ? kNewerInputMaxMinor : kInputMaxMinor;
    if (header.major > kInputMaxMajor || header.minor > maxMinor)
      return version + " is newer than this tool reads";
    return systemError(error, "not a UEF file");
  }

  /// Records how the run ended and prints its message line; the error line
  /// with `reason` comes after the tape's console. Returns false. Where the
  /// failure was for want of a descriptor, that is what the run says, and it
  /// ends as a failed write: nothing of the tape was touched.
  bool fail(ExitCode code, const std::string& message, std::string reason,
            ConsoleLine line = ConsoleLine::Ended) {
    if (line == ConsoleLine::Open) console.progress("\n");
    if (descriptorsRanOut()) {
      console.message(kOutOfDescriptorsMessage);
      outcome.code = ExitCode::WriteFailed;
      outcome.reason = systemError(EMFILE);
      return false;
    }
    console.message(message);
    outcome.code = code;
    outcome.reason = std::move(reason);
    return false;
  }

  const char* path;
  const CleanOptions& options;
  Console& console;
  /// The work files' names, in the current directory or in this run's own
  /// work directory.
  const std::string firstWorkFile;
  const std::string secondWorkFile;
  TapeOutcome outcome;

  UefChunkFile input;
  UefChunkFile work;
  TapeFile tape;
  /// The first work file, as this run's turn in the working directory.
  DirectoryLock turn;
  /// The first work file of a check, in memory.
  UniqueFd memoryFirst;
  UniqueFd second;
  std::uint8_t outputMinor = kOutputMinor;
  std::uint8_t outputMajor = kOutputMajor;
  /// The tape's own origin chunks that the result carries.
  OriginBodies origins;
  /// What a salvaging read met, if anything, and the bytes of data before it.
  Fault salvagedFault = Fault::None;
  std::uint64_t salvagedOffset = 0;
};

}  // namespace

TapeOutcome cleanTape(const char* path, const CleanOptions& options, Console& console) {
  TapeCleaning cleaning(path, options, console);
  return cleaning.run();
}

std::string summaryLine(const std::string& path, const TapeOutcome& outcome,
                        const TapeCounts& counts) {
  using std::to_string;
  if (hasFailed(outcome.code))
    return path + ": failed, exit " + to_string(static_cast<int>(outcome.code));
  std::string line = path + ": " + to_string(counts.files) + " files";
  if (counts.unfinished != 0) line += ", " + to_string(counts.unfinished) + " unfinished";
  line += ", " + to_string(counts.blocksKept) + " blocks kept, " + to_string(counts.blocksDropped) +
          " blocks dropped, " + to_string(counts.chunksDropped) + " chunks dropped, " +
          to_string(outcome.sizeBefore);
  if (outcome.unchanged) return line + " -> " + to_string(outcome.sizeBefore) + " bytes, unchanged";
  return line + " -> " + to_string(outcome.sizeAfter) + " bytes";
}

namespace {

/// Where each tape's console ends up: whether standard output and standard
/// error are terminals, looked at once, before any output is collected.
struct Terminals {
  bool out = false;
  bool err = false;
};

/// Cleans the tape at `path` as a run of its own and shows all it has to
/// show: its console, its summary line, then its error lines. Returns its
/// outcome's code.
ExitCode cleanAndShow(const char* path, const CommandLine& line, const CleanOptions& options,
                      bool headed, Terminals terminals) {
  const std::string shown = terminalSafe(path);
  Console console(stdout, line.quiet, stderr, terminals.out, terminals.err);
  if (headed) console.setHeading("==> " + shown + " <==");
  const TapeOutcome outcome = cleanTape(path, options, console);
  if (line.summary) console.namedLine(summaryLine(shown, outcome, console.counts()));
  // A long batch shows each tape's lines as soon as that tape is done, and
  // its error lines after them.
  console.flush();
  if (!hasFailed(outcome.code)) console.reportUnfinished(shown);
  if (!outcome.notice.empty()) console.errorLine(shown + ": " + outcome.notice);
  if (!outcome.reason.empty()) console.errorLine(shown + ": " + outcome.reason);
  return outcome.code;
}

/// For each tape, an earlier one that names the same file, or kNoEarlierRun:
/// two runs on one file must follow each other.
std::vector<std::size_t> earlierRunsOfSameFile(const std::vector<const char*>& tapes) {
  std::vector<std::size_t> waitsFor(tapes.size(), kNoEarlierRun);
  std::map<std::pair<dev_t, ino_t>, std::size_t> lastRun;
  for (std::size_t tape = 0; tape < tapes.size(); ++tape) {
    struct stat info {};
    if (::stat(tapes[tape], &info) != 0) continue;
    const auto [found, added] = lastRun.try_emplace({info.st_dev, info.st_ino}, tape);
    if (!added) {
      waitsFor[tape] = found->second;
      found->second = tape;
    }
  }
  return waitsFor;
}

/// The code of a batch: the first tape that failed; failing that,
/// WouldChange when a check found a tape that cleaning would change.
ExitCode batchCode(const std::vector<ExitCode>& codes) {
  bool anyWouldChange = false;
  for (const ExitCode code : codes) {
    if (hasFailed(code)) return code;
    anyWouldChange = anyWouldChange || code == ExitCode::WouldChange;
  }
  return anyWouldChange ? ExitCode::WouldChange : ExitCode::Success;
}

}  // namespace

ExitCode runKasslint(int argc, const char* const* argv) {
  const CommandLine line = parseCommandLine(argc, argv);
  switch (line.request) {
    case Request::ShowUsage:
      printUsage();
      return ExitCode::Usage;
    case Request::UsageError:
      printUsageError(line.error);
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
  // The tape would be read while its own result is written over it.
  if (line.output != nullptr && isSameFileAs(line.output, line.tapes.front())) {
    printUsageError(kSameOutputError);
    return ExitCode::Usage;
  }
  const CleanOptions options = {.acceptNewer = line.acceptNewer,
                                .salvage = line.salvage,
                                .check = line.check,
                                .backupSuffix = line.backupSuffix,
                                .output = line.output};
  const Terminals terminals = {.out = ::isatty(STDOUT_FILENO) == 1,
                               .err = ::isatty(STDERR_FILENO) == 1};
  // A failed tape does not stop the others: each tape stands on its own, and
  // the first failure is the one the exit code reports.
  const bool headed = line.tapes.size() > 1;
  std::vector<ExitCode> codes;
  const unsigned jobs = std::min<std::size_t>(jobsFor(line.jobs), line.tapes.size());
  if (jobs <= 1) {
    for (const char* path : line.tapes)
      codes.push_back(cleanAndShow(path, line, options, headed, terminals));
    return batchCode(codes);
  }
  // The workers share one bound on what they hold in memory (the tapes'
  // data and their results): in memory they all see, or else split evenly.
  const bool budgetShared = shareResultBudgetWithChildren();
  const CleanOne cleanInWorker = [&](std::size_t tape, const std::string& workDirectory) {
    if (!budgetShared)
      sharedResultBudget().take(kDefaultResultBudget - kDefaultResultBudget / jobs);
    CleanOptions own = options;
    own.workDirectory = workDirectory;
    return static_cast<int>(cleanAndShow(line.tapes[tape], line, own, headed, terminals));
  };
  // A worker ended from outside said nothing of its tape: the parent does.
  const ReportLost reportLost = [&](std::size_t tape, int signal) {
    const std::string shown = terminalSafe(line.tapes[tape]);
    Console console(stdout, line.quiet, stderr, terminals.out, terminals.err);
    if (line.summary) console.namedLine(shown + ": failed, exit " + std::to_string(kChildLost));
    console.flush();
    console.errorLine(shown + ": its cleaning was ended by signal " + std::to_string(signal) +
                      "; the tape is as it was, or whole and cleaned");
  };
  const WorkDirectories directories =
      options.check ? WorkDirectories::None : WorkDirectories::Private;
  for (const int code : runInParallel(earlierRunsOfSameFile(line.tapes), jobs, cleanInWorker,
                                      reportLost, directories))
    codes.push_back(static_cast<ExitCode>(code));
  return batchCode(codes);
}

}  // namespace kasslint
