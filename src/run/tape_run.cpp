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
#include <span>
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
#include "result/link_rule.h"
#include "result/output_file.h"
#include "result/safe_replace.h"
#include "result/tape_content.h"
#include "result/tape_identity.h"
#include "run/result_check.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"
#include "workfiles/directory_lock.h"
#include "workfiles/work_files.h"

namespace kasslint {

void (*beforeResultCheck)(int resultFd) = nullptr;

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

/// What the passes report, every call passed on to the console, and the names of the
/// files the tape holds a complete recording of, kept for the result check.
class RunReport final : public PassReport {
 public:
  explicit RunReport(RunConsole& console) : console(console) {}

  void blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) override {
    console.blockEntry(name, number);
  }
  void fileComplete() override { console.fileComplete(); }
  void fileGivenUp() override { console.fileGivenUp(); }
  void nonRomNotice() override { console.nonRomNotice(); }
  void progressDot() override { console.progressDot(); }
  void blockDropped() override { console.blockDropped(); }
  void chunksDropped(std::uint64_t count) override { console.chunksDropped(count); }
  void blockRecovered(std::span<const std::uint8_t> name, std::uint32_t number,
                      std::string_view from) override {
    console.blockRecovered(name, number, from);
  }
  void tapeVersion(std::uint8_t minor, std::uint8_t major) override {
    console.tapeVersion(minor, major);
  }
  void originMet(std::span<const std::uint8_t> body) override { console.originMet(body); }
  void tapeChunkMet(const TapeChunkNote& note) override { console.tapeChunkMet(note); }
  void settingWrittenAgain(std::uint64_t index) override { console.settingWrittenAgain(index); }
  void recordingComplete(std::span<const std::uint8_t> name) override {
    completeNames.emplace_back(name.begin(), name.end());
    console.recordingComplete(name);
  }

  std::vector<std::string> completeNames;

 private:
  RunConsole& console;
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
      if (!ending) ending = writeBesides();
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
    // Only a run that replaces the tape writes through the links to it.
    const bool replaces = !options.check && options.output == nullptr;
    const TapeOpening opening = openTape(path, replaces ? TapeUse::Replace : TapeUse::Read, tape);
    if (opening != TapeOpening::Opened)
      return Ending{Outcome::NotOpened, {whyNotOpened(opening, errno)}};
    result.sizeBefore = static_cast<std::uint64_t>(tape.original.st_size);
    const FaultHandling handling = options.salvage ? FaultHandling::Salvage : FaultHandling::Stop;
    errno = 0;
    // The reformatting pass reads the tape twice: from the file once, where
    // its data fits in memory.
    if (!tapeReader.openForReading(tape.fd.get(), maxMinorRead(options.acceptNewer), kInputMaxMajor,
                                   handling, Rereading::FromMemory)) {
      // Damaged before even its header: nothing to salvage either.
      if (tapeReader.fault() == Fault::Damaged) return Ending{Outcome::Damaged};
      return Ending{Outcome::Refused, {whyRefused(errno)}};
    }
    // A newer tape may hold chunks that 0.5 does not define: it keeps its
    // own version, in both work files and in the result.
    const bool newer = isNewerVersion(tapeReader.versionMinor(), tapeReader.versionMajor());
    outputMinor = newer ? tapeReader.versionMinor() : kOutputMinor;
    outputMajor = newer ? tapeReader.versionMajor() : kOutputMajor;
    return std::nullopt;
  }

  /// Leaves the tape known to be no work file; nothing on disk. A check,
  /// whose work files have no names, has nothing to fear.
  Step checkWorkFileNames() const {
    if (inMemory()) return std::nullopt;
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
  /// until both are gone. A run that writes nothing in the current
  /// directory (a check, a list, an output elsewhere) makes its work files
  /// unnamed in the temporary directory (temporary_file.h), so that a tape
  /// of any size costs it no memory, and takes no turn.
  Step reformat() {
    errno = 0;
    const bool made = makeFirstWorkFile();
    // Such a run has no name to make its work file under: what fails is the
    // temporary directory.
    if (!made && inMemory()) {
      const int error = errno;
      tapeReader.close();
      return Ending{Outcome::NoTemporaryFile, {temporaryDirectory(), systemError(error)}};
    }
    if (!made || !writer.create(firstFd(), outputMinor, outputMajor, kFirstWorkFileLevel)) {
      const int error = errno;
      tapeReader.close();
      return Ending{Outcome::FirstWorkNotMade, {workFileName(firstWorkFile), systemError(error)}};
    }
    console.progress("Reformatting :\n");
    errno = 0;
    reformatPass(tapeReader, writer, report, options.recovery);
    writer.close();
    const int writeError = errno;
    if (tapeReader.damaged()) return Ending{Outcome::Damaged, {}, kLineOpen};
    salvagedFault = tapeReader.fault();
    salvagedOffset = tapeReader.faultOffset();
    if (writer.writeFailed())
      return Ending{Outcome::WorkNotWritten,
                    {workFileName(firstWorkFile), systemError(writeError)},
                    kLineOpen};
    // The pass read what the first look read (from memory, or from the file
    // again with the same bytes), and the tape is replaced only while it
    // still holds those bytes.
    tape.bytesRead = tapeReader.fileDigest();
    if (!tapeReader.readingsAgree() || !tape.bytesRead)
      return Ending{Outcome::TapeChanged, {}, kLineOpen};
    tapeDataEnd = tapeReader.dataEnd();
    // Its memory goes back before the result is written: what a result
    // holds must not depend on what the tape held.
    tapeReader.close();
    return std::nullopt;
  }

  /// Combining pass, the first work file (read back through the descriptor
  /// that wrote it) into the second. Leaves both work files, the second
  /// holding the whole result.
  Step combine() {
    if (!workReader.openForReading(firstFd(), outputMinor, outputMajor))
      return Ending{Outcome::FirstWorkNotRead, {workFileName(firstWorkFile)}, kLineOpen};
    errno = 0;
    second = makeSecondWorkFile();
    if (!second.valid() && inMemory()) {
      const int error = errno;
      workReader.close();
      return Ending{
          Outcome::NoTemporaryFile, {temporaryDirectory(), systemError(error)}, kLineOpen};
    }
    if (!second.valid() || !writer.create(second.get(), outputMinor, outputMajor)) {
      const int error = errno;
      workReader.close();
      if (second.valid() && !secondUnnamed()) removeWorkFile(secondWorkFile.c_str());
      // The first pass has ended its last line: the message follows at once.
      return Ending{Outcome::SecondWorkNotMade, {workFileName(secondWorkFile), systemError(error)}};
    }
    console.progress("\n\nCombining chunks where possible");
    errno = 0;
    combinePass(workReader, writer, report);
    workReader.close();
    writer.close();
    resultLength = writer.bytesWritten();
    const int writeError = errno;
    // The first work file is this run's own: failing to read it back whole
    // is a failure to write it.
    if (workReader.damaged())
      return Ending{Outcome::WorkNotReadBack, {workFileName(firstWorkFile)}, kLineOpen};
    if (writer.writeFailed())
      return Ending{Outcome::WorkNotWritten,
                    {workFileName(secondWorkFile), systemError(writeError)},
                    kLineOpen};
    console.progress("\n");
    return std::nullopt;
  }

  /// Writes what is asked besides the result; nothing else is touched.
  Step writeBesides() const {
    std::string file;
    std::string reason;
    if (!options.beforeFinish || options.beforeFinish(file, reason)) return std::nullopt;
    return Ending{Outcome::MapNotWritten, {file, reason}};
  }

  /// Leaves the result where it belongs: in the tape's place, in the output
  /// file, or (checking, or where it would change nothing) nowhere. The
  /// work files go with the one cleanup; a result that could not take the
  /// tape's place stays under a name of its own in the current directory.
  Ending finish() {
    struct stat written {};
    if (::fstat(second.get(), &written) == 0)
      result.sizeAfter = static_cast<std::uint64_t>(written.st_size);
    // The last check that cleaning changes the tape: only data of the
    // tape's length can be the tape's, and only such is read again.
    const bool alreadyClean = tapeDataEnd && tapeDataEnd->length == resultLength &&
                              isAlreadyClean(tape.fd.get(), second.get());
    if (options.check)
      return Ending{alreadyClean ? Outcome::CheckedUnchanged : Outcome::WouldChange};
    if (alreadyClean && options.output == nullptr) return Ending{Outcome::Unchanged};
    // Nothing is written anywhere but a result that proves itself.
    if (beforeResultCheck != nullptr) beforeResultCheck(second.get());
    if (!provesItself(second.get(), outputMinor, outputMajor, report.completeNames))
      return Ending{Outcome::ResultUnsound};
    if (options.output != nullptr) return noteSalvage(writeOutput());
    return noteSalvage(replace());
  }

  /// Leaves the result in the output file, the tape untouched.
  Ending writeOutput() {
    int error = 0;
    std::string refusedLink;
    switch (writeOutputFile(second.get(), options.output, tape.original, error, &refusedLink)) {
      case OutputResult::Written:
        return Ending{Outcome::Cleaned};
      case OutputResult::LinkRefused:
        return Ending{Outcome::OutputNotWritten, {options.output, refusalOf(refusedLink)}};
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
    replacing.resultBesideTape = secondBesideTape;
    std::vector<std::string> leftAlone;
    replacing.leftAlone = &leftAlone;
    // The name as the user sees it: beside the path given, where the
    // tape's file is not behind a symbolic link.
    const std::string backupShown = tape.directoryPath + "/" + tape.name + replacing.backupSuffix;
    errno = 0;
    const ReplaceResult replaced = replaceTape(tape, second.get(), replacing);
    const int error = errno;
    for (const std::string& name : leftAlone)
      result.leftAlone.push_back(tape.directoryPath + "/" + name);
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

  /// The work files are kept in memory, and no turn is taken.
  bool inMemory() const { return options.check || options.workInMemory; }

  /// Makes the first work file: takes this run's turn, or, checking, makes
  /// it unnamed in the temporary directory.
  bool makeFirstWorkFile() {
    if (!inMemory()) return firstWork.acquire(firstWorkFile.c_str());
    unnamedFirst = makeTemporaryFile();
    return unnamedFirst.valid();
  }

  /// The first work file, open for reading and writing.
  int firstFd() const { return inMemory() ? unnamedFirst.get() : firstWork.fd(); }

  /// Creates the second work file for reading and writing: checking,
  /// unnamed in the temporary directory; replacing the tape, unnamed in the
  /// tape's directory, where it takes the tape's place without a copy. Where
  /// that directory takes no such file, or anything stands at the second
  /// work file's name (which the run then meets as before), it is made
  /// under that name in the current directory.
  UniqueFd makeSecondWorkFile() {
    if (inMemory()) return makeTemporaryFile();
    struct stat standing {};
    if (::lstat(secondWorkFile.c_str(), &standing) != 0 && errno == ENOENT) {
      UniqueFd beside = makeResultBesideTape(tape);
      secondBesideTape = beside.valid();
      if (secondBesideTape) return beside;
    }
    errno = 0;
    return createWorkFile(secondWorkFile.c_str());
  }

  /// The second work file has no name.
  bool secondUnnamed() const { return inMemory() || secondBesideTape; }

  /// The work file `name` as an error line shows it.
  std::string workFileName(const std::string& name) const {
    if (inMemory()) return name + " in " + temporaryDirectory();
    // Unnamed beside the tape, it is no file of the work directory.
    if (secondBesideTape && name == secondWorkFile)
      return std::string(kSecondWorkFile) + " in " + tape.directoryPath;
    return absolutePath(name);
  }

  /// Why openTape() failed, `error` being its errno.
  std::string whyNotOpened(TapeOpening opening, int error) const {
    switch (opening) {
      case TapeOpening::NotRegular:
        return S_ISDIR(tape.original.st_mode) ? systemError(EISDIR) : "not a regular file";
      case TapeOpening::LinkRefused:
        return refusalOf(tape.refusedLink);
      case TapeOpening::ReplacedMeanwhile:
        return "replaced by another file while it was being opened";
      case TapeOpening::Opened:
      case TapeOpening::Failed:
        break;
    }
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
  RunReport report{console};
  /// The work files' names, in the current directory or in this run's own
  /// work directory.
  const std::string firstWorkFile;
  const std::string secondWorkFile;
  TapeResult result;

  /// The tape, read by the first pass.
  UefChunkFile tapeReader;
  /// The first work file read back.
  UefChunkFile workReader;
  /// The first work file, then the second.
  UefChunkFile writer;
  TapeFile tape;
  /// The first work file, held as this run's turn in the working directory.
  DirectoryLock firstWork;
  /// The first work file of a run that writes nothing in the current
  /// directory, unnamed.
  UniqueFd unnamedFirst;
  UniqueFd second;
  /// The second work file is unnamed in the tape's directory.
  bool secondBesideTape = false;
  std::uint8_t outputMinor = kOutputMinor;
  std::uint8_t outputMajor = kOutputMajor;
  /// The end of the tape's data as the pass met it, and the bytes of data
  /// in the result.
  std::optional<UefChunkFile::DataEnd> tapeDataEnd;
  std::uint64_t resultLength = 0;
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
