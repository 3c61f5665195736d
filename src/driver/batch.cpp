// batch.cpp - the whole call: the arguments, each tape's run shown in turn,
// and the one exit code.

#include "driver/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "captures/other_captures.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_json.h"
#include "catalogue/tape_map.h"
#include "driver/command_line.h"
#include "driver/console.h"
#include "parallel/parallel_runs.h"
#include "result/link_rule.h"
#include "uef/gzip_writer.h"
#include "workfiles/work_files.h"

namespace kasslint {

namespace {

constexpr const char* kSameOutputError = "output file is the tape itself";
constexpr const char* kOutputIsReadError = "output file is a tape or a capture of this call";
constexpr const char* kMapIsReadError = "map file is a tape or a capture of this call";
constexpr const char* kMapIsOutputError = "map file is the output file";
/// How the would-change line's reason begins, before what would change.
constexpr std::string_view kWouldChange = "would change: ";

/// Where each tape's console ends up: whether standard output is a
/// terminal, looked at once, before any output is collected.
struct Terminals {
  bool out = false;
};

/// "PATH: failed, exit N (REASON)", the summary line of a tape that failed,
/// REASON as its error line gives it (none where there is none).
std::string failedLine(const std::string& path, ExitCode code, const std::string& reason) {
  std::string line = path + ": failed, exit " + std::to_string(static_cast<int>(code));
  if (reason.empty()) return line;
  return line + " (" + terminalSafe(reason) + ")";
}

/// The tape's one line of JSON on standard output.
void showJson(const char* path, const TapeResult& result, ExitCode code, const TapeCounts& counts,
              const Catalogue& catalogue) {
  const bool failed = hasFailed(code);
  const JsonTape tape = {
      .path = path,
      .exitCode = static_cast<int>(code),
      .failed = failed,
      .reason = failed ? std::string_view(result.reason) : "",
      .changes = code == ExitCode::WouldChange
                     ? std::string_view(result.reason).substr(kWouldChange.size())
                     : "",
      .unchanged = result.unchanged(),
      .files = counts.files,
      .unfinished = counts.unfinished,
      .blocksKept = counts.blocksKept,
      .blocksRecovered = counts.blocksRecovered,
      .blocksDropped = counts.blocksDropped,
      .chunksDropped = counts.chunksDropped,
      .sizeBefore = result.sizeBefore,
      .sizeAfter = result.unchanged() ? result.sizeBefore : result.sizeAfter};
  writeJsonLine(tape, catalogue,
                [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); });
  std::fputc('\n', stdout);
}

/// Where --output-dir puts the result of the tape at `path`: DIR/PATH, a
/// leading '/' of PATH dropped; nothing where a ".." component of PATH could
/// climb out of DIR.
std::optional<std::string> outputPathFor(const char* directory, std::string_view path) {
  std::string relative;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, slash - at);
    if (component == "..") return std::nullopt;
    if (!component.empty()) {
      if (!relative.empty()) relative += '/';
      relative += component;
    }
    at = slash + 1;
  }
  return std::string(directory) + "/" + relative;
}

/// Makes the directories that `file` stands in, as mkdir -p does; what
/// cannot be made shows when the file is written.
void makeParents(const std::string& file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1))
    ::mkdir(file.substr(0, slash).c_str(), 0777);
}

/// Where the picture of the tape at `path`, the `place`-th given (from 0),
/// goes: the file --map names, or, with several tapes or where it names a
/// directory, "NNN-NAME.svg" in it, NNN its place from 001 and NAME its
/// file's name.
std::string mapPathFor(const CommandLine& line, std::size_t place, const char* path) {
  struct stat info {};
  const bool directory =
      line.tapes.size() > 1 || (::stat(line.map, &info) == 0 && S_ISDIR(info.st_mode));
  if (!directory) return line.map;
  const std::string_view given = path;
  const std::size_t slash = given.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? given : given.substr(slash + 1);
  char number[32];
  std::snprintf(number, sizeof number, "%03zu-", place + 1);
  return std::string(line.map) + "/" + number + std::string(name) + ".svg";
}

/// Writes the picture `map` of the tape shown as `shown` to `file`; false,
/// with the system's reason, where it cannot be written whole.
bool writeMap(const TapeMap& map, const std::string& shown, const std::string& counts,
              const std::string& file, std::string& reason) {
  // Written through a link only as the link rule allows.
  const LinkWalk walk = followLinksForWriting(file);
  if (walk.end != LinkWalk::End::Followed) {
    reason =
        walk.end == LinkWalk::End::Refused ? refusalOf(walk.refusedLink) : std::strerror(errno);
    return false;
  }
  const UniqueFd fd(
      ::open(walk.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    reason = std::strerror(errno);
    return false;
  }
  std::string buffer;
  bool written = true;
  const auto flush = [&] {
    if (written && !buffer.empty() && !writeAll(fd.get(), buffer.data(), buffer.size())) {
      reason = std::strerror(errno);
      written = false;
    }
    buffer.clear();
  };
  map.writeSvg(shown, counts, [&](std::string_view text) {
    buffer += text;
    if (buffer.size() >= 65536) flush();
  });
  flush();
  return written;
}

/// Cleans the tape at `path`, the `place`-th given (from 0), as a run of
/// its own and shows all it has to show: its console, its summary line,
/// then its error lines. Returns its outcome's code.
ExitCode cleanAndShow(const char* path, std::size_t place, const CommandLine& line,
                      const CleanOptions& given, bool headed, Terminals terminals) {
  const std::string shown = terminalSafe(path);
  // A list shows the catalogue instead of the console's progress; JSON
  // leaves standard output to its one line.
  const std::string errorPath = errorSafe(path);
  Console console(line.json ? nullptr : stdout, line.quiet || line.list || line.json, stderr,
                  terminals.out);
  const bool listed = line.list && !line.quiet && !line.json;
  Catalogue catalogue(listed || line.json);
  console.alsoTell(catalogue);
  TapeMap map;
  CleanOptions options = given;
  std::string outputPath;
  if (line.outputDir != nullptr) {
    const std::optional<std::string> into = outputPathFor(line.outputDir, path);
    if (!into) {
      // Refused before it is even opened: nothing is made for it.
      const OutcomeRow& row = rowOf(Outcome::PathClimbsOut);
      const std::string words[] = {line.outputDir};
      std::size_t word = 0;
      console.message(fillForm(row.message, words, word));
      const std::string reason = fillForm(row.reason, words, word);
      if (line.summary) console.namedLine(failedLine(shown, row.code, reason));
      console.flush();
      console.errorLine(errorPath + ": " + errorSafe(reason));
      return row.code;
    }
    outputPath = *into;
    makeParents(outputPath);
    options.output = outputPath.c_str();
    options.workInMemory = true;
  }
  if (line.map != nullptr) {
    console.alsoTell(map);
    // The picture is written before the result is put anywhere: one that
    // cannot be written leaves the tape as it was.
    options.beforeFinish = [&](std::string& file, std::string& reason) {
      file = mapPathFor(line, place, path);
      if (writeMap(map, shown, countsText(console.counts()), file, reason)) return true;
      file = terminalSafe(file);
      return false;
    };
  }
  if (headed) console.setHeading("==> " + shown + " <==");
  TapeResult result = cleanTape(path, options, console);
  ExitCode code = result.code();
  // A list alone only looks: whether the tape would change is not its question.
  if (line.list && !line.check && code == ExitCode::WouldChange) {
    code = ExitCode::Success;
    result.reason.clear();
  }
  // Why it would change: loading problems mended, or normalising only.
  std::string wouldChange;
  if (code == ExitCode::WouldChange) {
    wouldChange = std::string(kWouldChange) + catalogue.changes().describe();
    result.reason = wouldChange;
  }
  if (listed && !hasFailed(result.code()) && catalogue.heard()) {
    for (const std::string& listLine : catalogue.lines(shown)) console.namedLine(listLine);
    console.namedLine(catalogue.totalsLine(countsText(console.counts())));
  }
  if (line.json) showJson(path, result, code, console.counts(), catalogue);
  if (line.summary && !line.json) {
    std::string summary = summaryLine(shown, result, console.counts());
    if (!wouldChange.empty()) summary += "; " + wouldChange;
    console.namedLine(summary);
  }
  // A long batch shows each tape's lines as soon as that tape is done, and
  // its error lines after them.
  console.flush();
  if (!hasFailed(result.code())) console.reportRecovered(errorPath);
  if (!hasFailed(result.code())) console.reportUnfinished(errorPath);
  if (!result.notice.empty()) console.errorLine(errorPath + ": " + result.notice);
  for (const std::string& name : result.leftAlone)
    console.errorLine(errorPath + ": left " + errorSafe(name) +
                      " beside it as it is: it may hold what a killed run took out of the "
                      "tape's place");
  // The words of a reason are paths and the system's texts: escaped as the
  // tape's path is.
  if (!result.reason.empty()) console.errorLine(errorPath + ": " + errorSafe(result.reason));
  return code;
}

/// For each tape, an earlier one that names the same file, or kNoEarlierRun:
/// two runs on one file must follow each other.
std::vector<std::size_t> earlierRunsOfSameFile(const std::vector<const char*>& tapes) {
  std::vector<std::size_t> waitsFor(tapes.size(), kNoEarlierRun);
  std::map<FileId, std::size_t> lastRun;
  for (std::size_t tape = 0; tape < tapes.size(); ++tape) {
    const std::optional<FileId> file = fileIdOf(tapes[tape]);
    if (!file) continue;
    const auto [found, added] = lastRun.try_emplace(*file, tape);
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

/// Whether `one` and `other` both name files, and the same one.
bool isSameFile(const std::optional<FileId>& one, const std::optional<FileId>& other) {
  return one && other && *one == *other;
}

/// What the call would write over that it also reads, as its usage error,
/// or none: a file written (the output, each tape's output under
/// --output-dir, each picture) that is a tape or a capture would be read
/// while it is written over, or lost before it is read.
std::optional<std::string> writtenOverRead(const CommandLine& line) {
  std::vector<FileId> read;
  for (const char* tape : line.tapes)
    if (const std::optional<FileId> file = fileIdOf(tape)) read.push_back(*file);
  for (const char* other : line.with)
    if (const std::optional<FileId> file = fileIdOf(other)) read.push_back(*file);
  const auto isRead = [&read](const std::string& path) {
    const std::optional<FileId> file = fileIdOf(path.c_str());
    return file && std::find(read.begin(), read.end(), *file) != read.end();
  };
  // No output: a path that names nothing.
  const std::optional<FileId> output = fileIdOf(line.output != nullptr ? line.output : "");
  if (line.output != nullptr) {
    if (isSameFile(output, fileIdOf(line.tapes.front()))) return kSameOutputError;
    if (isRead(line.output)) return kOutputIsReadError;
  }
  for (std::size_t place = 0; place < line.tapes.size(); ++place) {
    const char* tape = line.tapes[place];
    if (line.outputDir != nullptr) {
      if (const std::optional<std::string> into = outputPathFor(line.outputDir, tape)) {
        if (isSameFile(fileIdOf(into->c_str()), fileIdOf(tape))) return kSameOutputError;
        if (isRead(*into)) return kOutputIsReadError;
      }
    }
    if (line.map != nullptr) {
      const std::string map = mapPathFor(line, place, tape);
      if (isRead(map)) return kMapIsReadError;
      if (isSameFile(fileIdOf(map.c_str()), output)) return kMapIsOutputError;
    }
  }
  return std::nullopt;
}

/// Reads every capture of --with into `captures`; the exit code of the
/// call where one is also a tape (a usage error) or cannot be read.
std::optional<ExitCode> readCaptures(const CommandLine& line, OtherCaptures& captures) {
  for (const char* other : line.with) {
    const std::optional<FileId> capture = fileIdOf(other);
    if (!capture) continue;
    for (const char* tape : line.tapes) {
      if (fileIdOf(tape) != capture) continue;
      printUsageError(std::string("--with ") + terminalSafe(other) + " is also a tape");
      return ExitCode::Usage;
    }
  }
  for (const char* other : line.with) {
    std::string reason;
    if (captures.add(other, line.acceptNewer, reason)) continue;
    const OutcomeRow& row = rowOf(Outcome::Refused);
    // JSON leaves standard output to its objects.
    Console console(line.json ? nullptr : stdout, line.quiet, stderr);
    console.message(row.message);
    console.flush();
    console.errorLine(errorSafe(other) + ": " + errorSafe(reason));
    return row.code;
  }
  return std::nullopt;
}

}  // namespace

std::string countsText(const TapeCounts& counts) {
  std::string text = countOf(counts.files, "file", "files");
  if (counts.unfinished != 0) text += ", " + std::to_string(counts.unfinished) + " unfinished";
  text += ", " + countOf(counts.blocksKept, "block", "blocks") + " kept";
  if (counts.blocksRecovered != 0)
    text += ", " + countOf(counts.blocksRecovered, "block", "blocks") + " recovered";
  return text + ", " + countOf(counts.blocksDropped, "block", "blocks") + " dropped, " +
         countOf(counts.chunksDropped, "chunk", "chunks") + " dropped";
}

std::string summaryLine(const std::string& path, const TapeResult& result,
                        const TapeCounts& counts) {
  using std::to_string;
  if (hasFailed(result.code())) return failedLine(path, result.code(), result.reason);
  std::string line = path + ": " + countsText(counts) + ", " + to_string(result.sizeBefore);
  if (result.unchanged()) return line + " -> " + to_string(result.sizeBefore) + " bytes, unchanged";
  return line + " -> " + to_string(result.sizeAfter) + " bytes";
}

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
  // Nothing the call reads is written over.
  if (const std::optional<std::string> error = writtenOverRead(line)) {
    printUsageError(*error);
    return ExitCode::Usage;
  }
  // Every other capture is read before any tape is touched.
  OtherCaptures captures;
  if (const std::optional<ExitCode> failed = readCaptures(line, captures)) return *failed;
  const CleanOptions options = {.acceptNewer = line.acceptNewer,
                                .salvage = line.salvage,
                                .check = line.check || line.list,
                                .backupSuffix = line.backupSuffix,
                                .output = line.output,
                                // Nothing is written to the current directory.
                                .workInMemory = line.output != nullptr || line.outputDir != nullptr,
                                .recovery = captures.empty() ? nullptr : &captures};
  const Terminals terminals = {.out = ::isatty(STDOUT_FILENO) == 1};
  // A failed tape does not stop the others: each tape stands on its own, and
  // the first failure is the one the exit code reports.
  const bool headed = line.tapes.size() > 1;
  // With several tapes the pictures go into one directory, made if need be.
  if (line.map != nullptr && line.tapes.size() > 1) ::mkdir(line.map, 0777);
  std::vector<ExitCode> codes;
  // With -j N even a lone tape is cleaned by a worker, its work files in a
  // private directory, as the manual says of every tape cleaned that way.
  const unsigned jobs = jobsFor(line.jobs);
  if (jobs <= 1) {
    for (std::size_t tape = 0; tape < line.tapes.size(); ++tape)
      codes.push_back(cleanAndShow(line.tapes[tape], tape, line, options, headed, terminals));
    return batchCode(codes);
  }
  // The workers share one bound on what they hold in memory (the tapes'
  // data and their results), each counting the whole of it as a lone run
  // does, so that its results are a lone run's. Where that bound cannot be
  // shared, one worker at a time has it all.
  unsigned workers = std::min<std::size_t>(jobs, line.tapes.size());
  if (!shareResultBudgetWithChildren(workers)) workers = 1;
  const CleanOne cleanInWorker = [&](std::size_t tape, const std::string& workDirectory) {
    CleanOptions own = options;
    own.workDirectory = workDirectory;
    return static_cast<int>(cleanAndShow(line.tapes[tape], tape, line, own, headed, terminals));
  };
  // A worker ended from outside said nothing of its tape: the parent does.
  const ReportLost reportLost = [&](std::size_t tape, int signal) {
    const OutcomeRow& row = rowOf(Outcome::WorkerLost);
    const std::string shown = terminalSafe(line.tapes[tape]);
    Console console(stdout, line.quiet, stderr, terminals.out);
    const std::string words[] = {std::to_string(signal)};
    std::size_t word = 0;
    const std::string reason = fillForm(row.reason, words, word);
    if (line.json) {
      const JsonTape lost = {.path = line.tapes[tape],
                             .exitCode = static_cast<int>(row.code),
                             .failed = true,
                             .reason = reason};
      console.namedLine(jsonLine(lost, Catalogue(false)));
    } else if (line.summary) {
      console.namedLine(failedLine(shown, row.code, reason));
    }
    console.flush();
    console.errorLine(errorSafe(line.tapes[tape]) + ": " + errorSafe(reason));
    return static_cast<int>(row.code);
  };
  WorkDirectories directories{.wanted = !options.check && !options.workInMemory};
  if (directories.wanted) directories.names = {kFirstWorkFile, kSecondWorkFile};
  for (const int code : runInParallel(earlierRunsOfSameFile(line.tapes), workers, cleanInWorker,
                                      reportLost, directories))
    codes.push_back(static_cast<ExitCode>(code));
  return batchCode(codes);
}

}  // namespace kasslint
