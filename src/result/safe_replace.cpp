// safe_replace.cpp - puts a cleaned tape in the tape's place without ever
// leaving that place empty or half written, or letting anyone else's file
// in.

#include "result/safe_replace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/byte_digest.h"
#include "base/byte_order.h"
#include "base/file_io.h"
#include "base/fnv_hash.h"
#include "base/name_letters.h"
#include "result/file_attributes.h"
#include "uef/data_stream.h"
#include "uef/uef_format.h"
#include "workfiles/work_files.h"

namespace kasslint {

void (*beforeFinalCheck)() = nullptr;
void (*afterFinalCheck)() = nullptr;

namespace {

/// The name of the result while it stands beside the tape: this prefix and
/// random characters. Short and of one length, so that it fits wherever the
/// tape's own name does.
constexpr std::string_view kResultPrefix = ".kasslint-";
constexpr std::size_t kRandomCharacters = 8;
/// Names tried before giving up, should every one be taken.
constexpr int kNameAttempts = 100;

std::string randomResultName() {
  return std::string(kResultPrefix) + randomNameLetters(kRandomCharacters);
}

/// Eight letters or digits for `value`.
std::string lettersFor(std::uint64_t value) {
  std::string letters;
  for (std::size_t i = 0; i < kRandomCharacters; ++i, value /= kNameLetters.size())
    letters += kNameLetters[value % kNameLetters.size()];
  return letters;
}

/// The letters of the name given beside a tape of these bytes.
std::string lettersFor(const ByteDigest& bytes) {
  Fnv1a64 mixed;
  for (std::uint64_t part : {bytes.value(), bytes.size()})
    for (int shift = 0; shift < 64; shift += 8) mixed.add(static_cast<std::uint8_t>(part >> shift));
  return lettersFor(mixed.value());
}

/// Whether the file open at `fd` is a result of this tool: a gzip UEF file
/// whose first chunk is this tool's own origin chunk.
bool isResultOfThisTool(int fd) {
  DataStream data;
  if (!data.open(fd) || !data.compressed()) return false;
  std::array<std::uint8_t, kUefHeaderSize + kChunkHeaderSize + kOwnOriginPrefix.size()> head{};
  if (data.read(head.data(), head.size()) != head.size()) return false;
  const std::uint8_t* origin = head.data() + kUefHeaderSize + kChunkHeaderSize;
  return std::equal(kUefMagic.begin(), kUefMagic.end(), head.begin()) &&
         readLe16(head.data() + kUefHeaderSize) == kOriginChunkId &&
         std::equal(kOwnOriginPrefix.begin(), kOwnOriginPrefix.end(), origin);
}

/// Whether a leftover beside a tape may go: a result of this tool, which a
/// run killed before its exchange left, or a file of exactly the bytes its
/// name was given for (the tape as a run read it, which a run killed right
/// after its exchange left). Anything else may be a save the tape got that
/// a killed run took out of its place.
bool mayLeftoverGo(int fd, const char* name) {
  if (isResultOfThisTool(fd)) return true;
  const std::optional<ByteDigest> bytes = digestOfFile(fd);
  return bytes && std::string_view(name).substr(kResultPrefix.size()) == lettersFor(*bytes);
}

/// Whether `name` is one this tool gives the result beside the tape.
bool isResultName(std::string_view name) {
  if (name.size() != kResultPrefix.size() + kRandomCharacters || !name.starts_with(kResultPrefix))
    return false;
  return isNameLetters(name.substr(kResultPrefix.size()));
}

/// The result beside the tape while it is made: open, and named once it is
/// whole (recorded as a work file from then on).
struct ResultFile {
  UniqueFd fd;
  std::string name;
};

/// Fills the new file open at `out` with the result, where it is not the
/// result itself, gives it the tape's attributes, and flushes it.
bool fill(int result, const TapeFile& tape, int out) {
  // Locked, so that no other run takes it for a leftover once it has a name.
  ::flock(out, LOCK_EX | LOCK_NB);
  if (result != out && !copyContents(result, out)) return false;
  copyAttributes(tape.fd.get(), tape.original, out);
  return ::fsync(out) == 0;
}

enum class Made {
  Yes,
  Unsupported,  ///< no unnamed file, or no way to name one, here
  Failed,       ///< it could not be written, flushed or named
};

/// The result as an unnamed file, filled (or, where the run wrote it beside
/// the tape, that file); it gets its name only right before the rename
/// (nameUnnamed()). Where it is not made, nothing is left.
Made makeUnnamed(int result, const TapeFile& tape, bool besideTape, ResultFile& made) {
  if (besideTape) {
    UniqueFd out = duplicateFd(result);
    if (!out.valid() || !fill(out.get(), tape, out.get())) return Made::Failed;
    made = {std::move(out), {}};
    return Made::Yes;
  }
  UniqueFd out = makeResultBesideTape(tape);
  if (!out.valid()) {
    // Where the directory takes no new file at all, neither way will do.
    const bool unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    return unsupported && !descriptorsRanOut() ? Made::Unsupported : Made::Failed;
  }
  if (!fill(result, tape, out.get())) return Made::Failed;
  made = {std::move(out), {}};
  return Made::Yes;
}

/// Removes the result file `name` in `directory` if it is a leftover of a
/// killed run that may go (mayLeftoverGo()); one that may not is noted in
/// `leftAlone`, where given. Where the file system keeps no locks, a live
/// run's result cannot be told from one, and stays. Returns whether it was
/// removed.
bool removeIfLeftover(int directory, const char* name, std::vector<std::string>* leftAlone) {
  const Leftover found =
      removeLeftover(directory, name, WithoutLocks::Keep, nullptr, mayLeftoverGo);
  if (found == Leftover::Unproven && leftAlone != nullptr) leftAlone->push_back(name);
  return found == Leftover::Removed;
}

/// Gives the unnamed result a name beside the tape, recorded as a
/// work file; the signals are held by the caller. Answers Unsupported where
/// no unnamed file can be named here.
Made nameUnnamed(const TapeFile& tape, ResultFile& made, std::vector<std::string>* leftAlone) {
  std::string name = resultNameFor(tape);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (linkOpenFile(made.fd.get(), tape.directory.get(), name.c_str()) == 0) {
      rememberWorkFile(name.c_str(), made.fd.get(), tape.directory.get());
      made.name = std::move(name);
      return Made::Yes;
    }
    if (errno != EEXIST) return Made::Unsupported;
    // Taken: by what a killed run on this tape left, which goes, or by a
    // run on this tape now, whose name stays its own.
    if (attempt > 0 || !removeIfLeftover(tape.directory.get(), name.c_str(), leftAlone))
      name = randomResultName();
  }
  return Made::Failed;
}

/// The result under a random name from the start, where no unnamed file can
/// be had, after the leftovers of such files are removed. False, with
/// nothing left, if it cannot be made.
bool makeNamed(int result, const TapeFile& tape, ResultFile& made,
               std::vector<std::string>* leftAlone) {
  removeLeftoverResults(tape, leftAlone);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // The name of the tape's bytes first, so that a run killed right after
    // the exchange leaves the tape under a name that proves what it is.
    std::string name = attempt == 0 ? resultNameFor(tape) : randomResultName();
    UniqueFd out;
    {
      SignalsHeld held;
      out = openFileAt(tape.directory.get(), name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
      if (out.valid()) rememberWorkFile(name.c_str(), out.get(), tape.directory.get());
    }
    if (!out.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!fill(result, tape, out.get())) {
      removeWorkFile(name.c_str());
      return false;
    }
    made = {std::move(out), std::move(name)};
    return true;
  }
  return false;
}

enum class BackupResult { Made, Reused, Exists, Failed };

/// Links the file that was read at `name` in the tape's directory (the one
/// opened once, whatever its path names by now), so that a file put at the
/// tape's name since the check cannot be linked instead.
BackupResult makeBackup(const TapeFile& tape, const std::string& name) {
  int linked = linkOpenFile(tape.fd.get(), tape.directory.get(), name.c_str());
  if (linked != 0 && errno != EEXIST)
    linked =
        ::linkat(tape.directory.get(), tape.name.c_str(), tape.directory.get(), name.c_str(), 0);
  if (linked == 0) return BackupResult::Made;
  if (errno != EEXIST) return BackupResult::Failed;
  struct stat found {};
  if (::fstatat(tape.directory.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      found.st_dev == tape.original.st_dev && found.st_ino == tape.original.st_ino)
    return BackupResult::Reused;
  return BackupResult::Exists;
}

/// Whether renameat2 cannot exchange two names on this file system.
bool isExchangeUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

/// Exchanges the names of the file at `name` beside the tape and the tape.
int exchangeWithTape(const TapeFile& tape, const std::string& name) {
  return ::renameat2(tape.directory.get(), name.c_str(), tape.directory.get(), tape.name.c_str(),
                     RENAME_EXCHANGE);
}

/// After the exchange: what came out of the tape's place stands at the
/// result's name. It must be the tape as read, or it goes back; then the
/// backup is linked to it, and its name beside the tape removed.
ReplaceResult settleExchange(const TapeFile& tape, ResultFile& made,
                             const ReplaceOptions& options) {
  struct stat out {};
  const bool asRead =
      ::fstatat(tape.directory.get(), made.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
      fileIdOf(out) == fileIdOf(tape.original) && holdsTapeAsRead(tape, tape.fd.get());
  if (!asRead) {
    // A save came in at the last moment: it goes back in its place, and the
    // result, back at its own name, goes with the cleanup.
    exchangeWithTape(tape, made.name);
    return ReplaceResult::InputChanged;
  }
  if (!options.backupSuffix.empty()) {
    const std::string backupName = tape.name + options.backupSuffix;
    if (::linkat(tape.directory.get(), made.name.c_str(), tape.directory.get(), backupName.c_str(),
                 0) != 0) {
      const int error = errno;
      struct stat found {};
      const bool reused =
          error == EEXIST &&
          ::fstatat(tape.directory.get(), backupName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
          fileIdOf(found) == fileIdOf(tape.original);
      if (!reused) {
        exchangeWithTape(tape, made.name);
        errno = error;
        return error == EEXIST ? ReplaceResult::BackupExists : ReplaceResult::BackupFailed;
      }
    }
  }
  ::unlinkat(tape.directory.get(), made.name.c_str(), 0);
  forgetWorkFile(made.name.c_str());
  return ReplaceResult::Replaced;
}

/// Where the file system cannot exchange: the check of the tape's bytes,
/// the backup, then the rename.
ReplaceResult renameWithoutExchange(const TapeFile& tape, ResultFile& made,
                                    const ReplaceOptions& options) {
  if (!holdsTapeAsRead(tape, tape.fd.get())) return ReplaceResult::InputChanged;
  BackupResult backup = BackupResult::Reused;
  const std::string backupName = tape.name + options.backupSuffix;
  if (!options.backupSuffix.empty()) {
    backup = makeBackup(tape, backupName);
    if (backup == BackupResult::Exists) return ReplaceResult::BackupExists;
    if (backup == BackupResult::Failed) return ReplaceResult::BackupFailed;
  }
  if (::renameat(tape.directory.get(), made.name.c_str(), tape.directory.get(),
                 tape.name.c_str()) != 0) {
    const int error = errno;
    if (backup == BackupResult::Made) ::unlinkat(tape.directory.get(), backupName.c_str(), 0);
    errno = error;
    return ReplaceResult::Failed;
  }
  forgetWorkFile(made.name.c_str());
  return ReplaceResult::Replaced;
}

/// The last steps, with the signals held so that the exchange, its check
/// and forgetting the result's name are one: the check that the tape is
/// unchanged, naming an unnamed result, the exchange of the result and the
/// tape, the check of what came out, the backup. An unnamed result has its
/// name for those calls alone, so that a run killed meanwhile is all but
/// certain to leave nothing beside the tape (and a later run removes what it
/// did leave, where that is provably no one's save). Where an unnamed result
/// cannot be named here at all, `nameable` is cleared.
ReplaceResult renameOverTape(const TapeFile& tape, ResultFile& made, const ReplaceOptions& options,
                             bool& nameable) {
  SignalsHeld held;
  // The bytes are read again once: in what comes out of the exchange, or,
  // without one, right before the rename.
  if (!namesTapeAsOpened(tape)) return ReplaceResult::InputChanged;
  if (afterFinalCheck != nullptr) afterFinalCheck();
  if (!options.backupSuffix.empty()) {
    // Something else at the backup's name stops the run before the exchange.
    const std::string backupName = tape.name + options.backupSuffix;
    struct stat found {};
    if (::fstatat(tape.directory.get(), backupName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        fileIdOf(found) != fileIdOf(tape.original))
      return ReplaceResult::BackupExists;
  }
  if (made.name.empty()) {
    const Made named = nameUnnamed(tape, made, options.leftAlone);
    nameable = named != Made::Unsupported;
    if (named != Made::Yes) return ReplaceResult::Failed;
  }
  if (exchangeWithTape(tape, made.name) == 0) return settleExchange(tape, made, options);
  if (!isExchangeUnsupported(errno)) return ReplaceResult::Failed;
  return renameWithoutExchange(tape, made, options);
}

/// From the last check on: the rename over the tape, and the flush of the
/// directory that makes it last; or, where it does not come to that, the
/// result removed.
ReplaceResult finishReplacement(const TapeFile& tape, ResultFile& made,
                                const ReplaceOptions& options, bool& nameable) {
  if (beforeFinalCheck != nullptr) beforeFinalCheck();
  const ReplaceResult renamed = renameOverTape(tape, made, options, nameable);
  if (renamed != ReplaceResult::Replaced) {
    if (!made.name.empty()) removeWorkFile(made.name.c_str());
    return renamed;
  }
  // The rename stands once the directory is on disk. A directory that
  // cannot be opened for reading cannot be flushed, and a file system that
  // cannot flush one (EINVAL) keeps it all the same.
  if (tape.directoryReadable && ::fsync(tape.directory.get()) != 0 && errno != EINVAL)
    return ReplaceResult::NotFlushed;
  return ReplaceResult::Replaced;
}

}  // namespace

ReplaceResult replaceTape(const TapeFile& tape, int result, const ReplaceOptions& options) {
  bool nameable = true;
  ResultFile made;
  const Made unnamed = makeUnnamed(result, tape, options.resultBesideTape, made);
  if (unnamed == Made::Failed) return ReplaceResult::Failed;
  if (unnamed == Made::Yes) {
    const ReplaceResult replaced = finishReplacement(tape, made, options, nameable);
    if (nameable) return replaced;
  }
  // No unnamed file here, or no way to name one: a named file from the start.
  if (!makeNamed(result, tape, made, options.leftAlone)) return ReplaceResult::Failed;
  return finishReplacement(tape, made, options, nameable);
}

UniqueFd makeResultBesideTape(const TapeFile& tape) {
  return openFileAt(tape.directory.get(), ".", O_TMPFILE | O_RDWR, 0600);
}

std::string resultNameFor(const TapeFile& tape) {
  if (tape.bytesRead) return std::string(kResultPrefix) + lettersFor(*tape.bytesRead);
  Fnv1a64 nameHash;
  nameHash.addAll(tape.name);
  return std::string(kResultPrefix) + lettersFor(nameHash.value());
}

void removeLeftoverResults(const TapeFile& tape, std::vector<std::string>* leftAlone) {
  if (!tape.directoryReadable) return;
  UniqueFd listing = openFileAt(tape.directory.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!listing.valid()) return;
  DIR* entries = ::fdopendir(listing.get());
  if (entries == nullptr) return;
  listing.release();
  while (const dirent* entry = ::readdir(entries))
    if (isResultName(entry->d_name))
      removeIfLeftover(tape.directory.get(), entry->d_name, leftAlone);
  ::closedir(entries);
}

bool leaveResult(int result, const char* tapePath, std::string& leftAs) {
  static constexpr char kSuffix[] = ".cleaned-XXXXXX.uef";
  constexpr int kSuffixKept = 4;  // ".uef" after the six characters mkstemps fills
  // The whole name must fit in one directory entry.
  const std::string_view path = tapePath;
  const std::size_t slash = path.find_last_of('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::size_t room = NAME_MAX - (sizeof kSuffix - 1);
  if (name.size() > room) name.resize(room);
  leftAs = name + kSuffix;
  UniqueFd out;
  {
    SignalsHeld held;
    out = UniqueFd(::mkostemps(leftAs.data(), kSuffixKept, O_CLOEXEC));
    if (!out.valid()) {
      descriptors::noteFailure();
      return false;
    }
    rememberWorkFile(leftAs.c_str(), out.get());
  }
  if (!copyContents(result, out.get()) || !out.close()) {
    removeWorkFile(leftAs.c_str());
    return false;
  }
  forgetWorkFile(leftAs.c_str());
  return true;
}

}  // namespace kasslint
