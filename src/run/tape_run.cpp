// tape_run.cpp - one tape's run, step by step: open the tape, make the first
// work file and reformat into it, make the second and combine into it, then
// put the result where it belongs. Each step answers whether to go on or on
// which outcome the run ends; end() is the one place that prints and cleans
// up.

#include "run/tape_run.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/temporary_file.h"
#include "base/unique_fd.h"
#include "passes/combine_pass.h"
#include "passes/reformat_pass.h"
#include "result/output_file.h"
#include "result/safe_replace.h"
#include "result/tape_content.h"
#include "result/tape_identity.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"
#include "workfiles/directory_lock.h"
#include "workfiles/work_files.h"

namespace kasslint {

namespace {

/// The first work file is only read back by this run (or kept after exit 4
/// as a valid tape), so it is stored, not compressed: compressing it would
/// double the cost of a run for nothing.
constexpr int kFirstWorkFileLevel = 0;

/// The system's text for `error`, or `otherwise` where there is none.
std::string systemError(int error, const char* otherwise = "unknown error") {
  return error != 0 ? std::strerror(error) : otherwise;
}

/// `name` in the current directory as an absolute path, for an error line.
std::string absolutePath(const std::string& name) {
  char* directory = ::getcwd(nullptr, 0);
  if (directory == nullptr) return name;
  std::string path = directory;
  std::free(directory);
  return path == "/" ? path + name : path + "/" + name;
}

/// How a run ends: its outcome, the words for the placeholders of its row,
/// and whether the console broke off inside a line.
struct Ending {
  Outcome outcome;
  std::vector<std::string> words{};
  bool lineOpen = false;
};

/// What a step answers: nothing to go on, or how the run ends.
using Step = std::optional<Ending>;

/// The line of progress the console stands in when a failure ends a step.
constexpr bool kLineOpen = true;

/// Removes, on destruction, every work file still recorded: the one cleanup
/// of a run, however it ends. A file meant to stay is forgotten
/// (work_files.h) before this runs.
struct WorkFileCleanup {
  WorkFileCleanup() = default;
  ~WorkFileCleanup() { removeWorkFiles(); }
  WorkFileCleanup(const WorkFileCleanup&) = delete;
  WorkFileCleanup& operator=(const WorkFileCleanup&) = delete;
};

/// One tape's run. What a step leaves that is not meant to stay is removed
/// by the one cleanup at the end of run().
class TapeRun {
 public:
  TapeRun(const char* path, const CleanOptions& options, RunConsole& console)
      : path(path),
        options(options),
        console(console),
        firstWorkFile(options.workDirectory + kFirstWorkFile),
        secondWorkFile(options.workDirectory + kSecondWorkFile) {}

  TapeResult run() {
    const WorkFileCleanup cleanup;
    clearDescriptorShortage();
    Step ending;
    // Running out of memory anywhere ends the run like any failed write:
    // nothing replaced, no work file left.
    try {
      ending = openTapeFile();
      if (!ending) ending = checkWorkFileNames();
      if (!ending) ending = reformat();
      if (!ending) ending = combine();
      if (!ending) ending = finish();
    } catch (const std::bad_alloc&) {
      ending = Ending{Outcome::OutOfMemory, {systemError(ENOMEM)}, kLineOpen};
    } catch (const TemporaryFileFailed& failed) {
      ending = Ending{
          Outcome::NoTemporaryFile, {temporaryDirectory(), systemError(failed.error)}, kLineOpen};
    }
    end(*ending);
    return result;
  }

 private:
  /// Leaves the tape and its directory open, the tape's header checked;
  /// nothing on disk.
  Step openTapeFile() {
    // A regular file, opened once and read through that one descriptor for
    // the header check and the pass, in a directory opened once.
    errno = 0;
    if (!openTape(path, tape)) return Ending{Outcome::NotOpened, {whyNotOpened(errno)}};
    result.sizeBefore = static_cast<std::uint64_t>(tape.original.st_size);
    const FaultHandling handling = options.salvage ? FaultHandling::Salvage : FaultHandling::Stop;
    errno = 0;
    // The reformatting pass reads the tape twice: inflated once.
    if (!reader.openForReading(tape.fd.get(), maxMinorRead(options.acceptNewer), kInputMaxMajor,
                               handling, Rereading::FromMemory))
      return Ending{Outcome::Refused, {whyRefused(errno)}};
    // A newer tape may hold chunks that 0.5 does not define: it keeps its
    // own version, in both work files and in the result.
    const bool newer = isNewerVersion(reader.versionMinor(), reader.versionMajor());
    outputMinor = newer ? reader.versionMinor() : kOutputMinor;
    outputMajor = newer ? reader.versionMajor() : kOutputMajor;
    return std::nullopt;
  }

  /// Leaves the tape known to be no work file; nothing on disk. A check,
  /// whose work files have no names, has nothing to fear.
  Step checkWorkFileNames() const {
    if (options.check) return std::nullopt;
    // A tape that is itself one of the work files would be truncated while
    // it is read, or deleted with its result: refuse it before touching
    // anything.
    const FileId tapeId = fileIdOf(tape.original);
    if (fileIdOf(firstWorkFile.c_str()) == tapeId)
      return Ending{Outcome::TapeIsFirstWork, {absolutePath(firstWorkFile)}};
    if (fileIdOf(secondWorkFile.c_str()) == tapeId)
      return Ending{Outcome::TapeIsSecondWork, {absolutePath(secondWorkFile)}};
    return std::nullopt;
  }

  /// Reformatting pass, the tape into the first work file. Leaves the first
  /// work file, holding the reformatted tape, and the tape closed. Runs that
  /// share the working directory share the work file names: making the
  /// first one is taking this run's turn (directory_lock.h), which lasts
  /// until both are gone. A check makes its work files unnamed in the
  /// temporary directory (temporary_file.h), so that a tape of any size
  /// costs it no memory, and takes no turn.
  Step reformat() {
    errno = 0;
    const bool made = makeFirstWorkFile();
    // A check has no name to make its work file under: what fails is the
    // temporary directory.
    if (!made && options.check) {
      const int error = errno;
      reader.close();
      return Ending{Outcome::NoTemporaryFile, {temporaryDirectory(), systemError(error)}};
    }
    if (!made || !writer.create(firstFd(), outputMinor, outputMajor, kFirstWorkFileLevel)) {
      const int error = errno;
      reader.close();
      return Ending{Outcome::FirstWorkNotMade, {workFileName(firstWorkFile), systemError(error)}};
    }
    console.progress("Reformatting :\n");
    errno = 0;
    reformatPass(reader, writer, console);
    writer.close();
    const int writeError = errno;
    reader.close();
    if (reader.damaged()) return Ending{Outcome::Damaged, {}, kLineOpen};
    salvagedFault = reader.fault();
    salvagedOffset = reader.faultOffset();
    if (writer.writeFailed())
      return Ending{Outcome::WorkNotWritten,
                    {workFileName(firstWorkFile), systemError(writeError)},
                    kLineOpen};
    return std::nullopt;
  }

  /// Combining pass, the first work file (read back through the descriptor
  /// that wrote it) into the second. Leaves both work files, the second
  /// holding the whole result.
  Step combine() {
    if (!reader.openForReading(firstFd(), outputMinor, outputMajor))
      return Ending{Outcome::FirstWorkNotRead, {workFileName(firstWorkFile)}, kLineOpen};
    errno = 0;
    second = makeWorkFile(secondWorkFile);
    if (!second.valid() && options.check) {
      const int error = errno;
      reader.close();
      return Ending{
          Outcome::NoTemporaryFile, {temporaryDirectory(), systemError(error)}, kLineOpen};
    }
    if (!second.valid() || !writer.create(second.get(), outputMinor, outputMajor)) {
      const int error = errno;
      reader.close();
      if (second.valid()) removeWorkFile(secondWorkFile.c_str());
      return Ending{Outcome::SecondWorkNotMade,
                    {workFileName(secondWorkFile), systemError(error)},
                    kLineOpen};
    }
    console.progress("\n\nCombining chunks where possible");
    errno = 0;
    combinePass(reader, writer, console);
    reader.close();
    writer.close();
    const int writeError = errno;
    // The first work file is this run's own: failing to read it back whole
    // is a failure to write it.
    if (reader.damaged())
      return Ending{Outcome::WorkNotReadBack, {workFileName(firstWorkFile)}, kLineOpen};
    if (writer.writeFailed())
      return Ending{Outcome::WorkNotWritten,
                    {workFileName(secondWorkFile), systemError(writeError)},
                    kLineOpen};
    console.progress("\n");
    return std::nullopt;
  }

  /// Leaves the result where it belongs: in the tape's place, in the output
  /// file, or (checking, or where it would change nothing) nowhere. The
  /// work files go with the one cleanup; a result that could not take the
  /// tape's place stays under a name of its own in the current directory.
  Ending finish() {
    struct stat written {};
    if (::fstat(second.get(), &written) == 0)
      result.sizeAfter = static_cast<std::uint64_t>(written.st_size);
    // The last check that cleaning changes the tape.
    const bool alreadyClean = isAlreadyClean(tape.fd.get(), second.get());
    if (options.check)
      return Ending{alreadyClean ? Outcome::CheckedUnchanged : Outcome::WouldChange};
    if (options.output != nullptr) return noteSalvage(writeOutput());
    if (alreadyClean) return Ending{Outcome::Unchanged};
    return noteSalvage(replace());
  }

  /// Leaves the result in the output file, the tape untouched.
  Ending writeOutput() {
    int error = 0;
    switch (writeOutputFile(second.get(), options.output, tape.original, error)) {
      case OutputResult::Written:
        return Ending{Outcome::Cleaned};
      case OutputResult::NotRegular:
        return Ending{Outcome::OutputNotWritten,
                      {options.output, systemError(error, "not a regular file")}};
      case OutputResult::Failed:
        break;
    }
    return Ending{Outcome::OutputNotWritten, {options.output, systemError(error)}};
  }

  /// Leaves the result in the tape's place in one step (with the tape's
  /// file also under its name and SUFFIX beside it, for a backup), or under
  /// a name of its own in the current directory that no later run takes for
  /// a work file.
  Ending replace() {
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
        return Ending{Outcome::Cleaned};
      case ReplaceResult::NotFlushed:
        return Ending{Outcome::NotFlushed, {systemError(error)}};
      case ReplaceResult::InputChanged:
        return Ending{Outcome::TapeChanged};
      case ReplaceResult::BackupExists:
        return Ending{Outcome::BackupExists, {backupShown}};
      case ReplaceResult::BackupFailed:
        return Ending{Outcome::BackupNotMade, {backupShown, systemError(error)}};
      case ReplaceResult::Failed:
        break;
    }
    if (descriptorsRanOut()) return Ending{Outcome::OutOfDescriptors, {systemError(EMFILE)}};
    std::string leftAs;
    if (!leaveResult(second.get(), path, leftAs))
      return Ending{Outcome::NotReplaced, {systemError(error)}};
    return Ending{Outcome::ResultLeft, {leftAs, systemError(error), leftAs}};
  }

  /// `ending`, and where the tape was cleaned from what could be read of
  /// it, the notice that says so after its console.
  Ending noteSalvage(Ending ending) {
    if (ending.outcome != Outcome::Cleaned || salvagedFault == Fault::None) return ending;
    const char* what = salvagedFault == Fault::Damaged ? "is damaged" : "ends inside a chunk";
    result.notice = std::string("salvaged: the data ") + what + " after " +
                    std::to_string(salvagedOffset) + " bytes";
    return ending;
  }

  /// Records how the run ended and prints its message line; the error line
  /// comes after the tape's console. Where a failure was for want of a
  /// descriptor, that is what the run says, and it ends as a failed write:
  /// nothing of the tape was touched.
  void end(Ending ending) {
    if (ending.lineOpen) console.progress("\n");
    if (hasFailed(codeOf(ending.outcome)) && descriptorsRanOut())
      ending = Ending{Outcome::OutOfDescriptors, {systemError(EMFILE)}};
    const OutcomeRow& row = rowOf(ending.outcome);
    std::size_t word = 0;
    if (row.message != nullptr) console.message(fillForm(row.message, ending.words, word));
    if (row.reason != nullptr) result.reason = fillForm(row.reason, ending.words, word);
    // The first work file stays: it holds the reformatted tape.
    if (row.keepsFirstWorkFile) forgetWorkFile(firstWorkFile.c_str());
    result.outcome = ending.outcome;
  }

  /// Makes the first work file: takes this run's turn, or, checking, makes
  /// it unnamed in the temporary directory.
  bool makeFirstWorkFile() {
    if (!options.check) return turn.acquire(firstWorkFile.c_str());
    unnamedFirst = makeTemporaryFile();
    return unnamedFirst.valid();
  }

  /// The first work file, open for reading and writing.
  int firstFd() const { return options.check ? unnamedFirst.get() : turn.fd(); }

  /// Creates the work file `name` for reading and writing: in the current
  /// directory, or, checking, unnamed in the temporary directory.
  UniqueFd makeWorkFile(const std::string& name) const {
    if (options.check) return makeTemporaryFile();
    return createWorkFile(name.c_str());
  }

  /// The work file `name` as an error line shows it.
  std::string workFileName(const std::string& name) const {
    if (options.check) return name + " in " + temporaryDirectory();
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
    switch (judgeVersion(header.minor, header.major, options.acceptNewer)) {
      case VersionVerdict::NeedsAcceptNewer:
        return version + " tape: clean it with --accept-newer";
      case VersionVerdict::TooNew:
        return version + " is newer than this tool reads";
      case VersionVerdict::Read:
        break;
    }
    return systemError(error, "not a UEF file");
  }

  const char* path;
  const CleanOptions& options;
  RunConsole& console;
  /// The work files' names, in the current directory or in this run's own
  /// work directory.
  const std::string firstWorkFile;
  const std::string secondWorkFile;
  TapeResult result;

  /// The tape, then the first work file read back.
  UefChunkFile reader;
  /// The first work file, then the second.
  UefChunkFile writer;
  TapeFile tape;
  /// The first work file, as this run's turn in the working directory.
  DirectoryLock turn;
  /// The first work file of a check, unnamed.
  UniqueFd unnamedFirst;
  UniqueFd second;
  std::uint8_t outputMinor = kOutputMinor;
  std::uint8_t outputMajor = kOutputMajor;
  /// What a salvaging read met, if anything, and the bytes of data before it.
  Fault salvagedFault = Fault::None;
  std::uint64_t salvagedOffset = 0;
};

}  // namespace

TapeResult cleanTape(const char* path, const CleanOptions& options, RunConsole& console) {
  TapeRun run(path, options, console);
  return run.run();
}

}  // namespace kasslint
