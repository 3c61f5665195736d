// output_file.cpp - puts the cleaned tape under a name the user chose.

#include "result/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/name_letters.h"
#include "base/unique_fd.h"
#include "result/file_attributes.h"
#include "result/link_rule.h"
#include "workfiles/work_files.h"

namespace kasslint {

namespace {

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The result's temporary name beside FILE: this prefix and random letters
/// and digits.
constexpr std::string_view kTemporaryMark = "kasslint-";
constexpr std::size_t kRandomCharacters = 6;
/// Names tried before giving up, should every one be taken.
constexpr int kNameAttempts = 100;

/// What the temporary name of a result bound for the file `base` begins
/// with: ".BASE.kasslint-", or ".kasslint-" where that would make a name
/// too long for a directory entry.
std::string temporaryPrefix(const std::string& base) {
  std::string prefix = ".";
  if (base.size() + 2 + kTemporaryMark.size() + kRandomCharacters <= NAME_MAX) {
    prefix += base;
    prefix += '.';
  }
  prefix += kTemporaryMark;
  return prefix;
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomCharacters || !name.starts_with(prefix)) return false;
  return isNameLetters(name.substr(prefix.size()));
}

/// Removes from `directory` what runs killed (by SIGKILL, which leaves no
/// time to clean up) while writing to the same file left under its
/// temporary names (`prefix` and random characters): files of this user's
/// that no run holds. A live run holds its temporary file locked from
/// before it has a name, so it is never removed; where the file system
/// keeps no locks, the two cannot be told apart, and everything stays.
void removeLeftoverTemporaries(const std::string& directory, const std::string& prefix) {
  UniqueFd listing = openFileAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (!listing.valid()) return;
  DIR* entries = ::fdopendir(listing.get());
  if (entries == nullptr) return;
  listing.release();
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(entries))
    if (isTemporaryName(entry->d_name, prefix)) found.emplace_back(entry->d_name);
  for (const std::string& name : found)
    removeLeftover(::dirfd(entries), name.c_str(), WithoutLocks::Keep);
  ::closedir(entries);
}

/// Makes the result's file in `directory` under a temporary name starting
/// with `prefix`, mode 0600, locked, and records it; `temporary` is its
/// path. Unnamed and locked first where the system allows, so that no other
/// run ever sees it unlocked and takes it for a leftover.
UniqueFd makeTemporary(const std::string& directory, const std::string& prefix,
                       std::string& temporary) {
  SignalsHeld held;
  UniqueFd unnamed = openFileAt(AT_FDCWD, directory.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed.valid()) {
    lockFile(unnamed.get(), LOCK_EX | LOCK_NB);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      temporary = directory + "/" + prefix + randomNameLetters(kRandomCharacters);
      if (linkOpenFile(unnamed.get(), AT_FDCWD, temporary.c_str()) == 0) {
        rememberWorkFile(temporary.c_str(), unnamed.get());
        return unnamed;
      }
      if (errno != EEXIST) break;
    }
  } else if (descriptorsRanOut()) {
    return {};
  }
  // No unnamed file here, or no way to name one: made with its name, and
  // locked at once.
  temporary = directory + "/" + prefix + std::string(kRandomCharacters, 'X');
  UniqueFd named(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!named.valid()) {
    descriptors::noteFailure();
    return {};
  }
  rememberWorkFile(temporary.c_str(), named.get());
  lockFile(named.get(), LOCK_EX | LOCK_NB);
  return named;
}

}  // namespace

void (*beforeOutputRename)() = nullptr;

OutputResult writeOutputFile(int fd, const char* file, const struct stat& tape, int& error,
                             std::string* refusedLink) {
  error = 0;
  struct stat existing {};
  if (::stat(file, &existing) == 0 && !S_ISREG(existing.st_mode)) {
    error = S_ISDIR(existing.st_mode) ? EISDIR : 0;
    return OutputResult::NotRegular;
  }
  // The path the result is renamed to: FILE itself, or the file the links
  // there name, where the link rule follows them.
  const LinkWalk walk = followLinksForWriting(file);
  if (walk.end == LinkWalk::End::Failed) {
    error = errno;
    return OutputResult::Failed;
  }
  if (walk.end == LinkWalk::End::Refused) {
    if (refusedLink != nullptr) *refusedLink = walk.refusedLink;
    return OutputResult::LinkRefused;
  }
  const std::string& target = walk.path;

  // The whole result under a name of its own beside FILE, on disk, once
  // what killed runs left under such names is gone.
  const std::string directory = directoryOf(target);
  const std::string prefix = temporaryPrefix(baseNameOf(target));
  removeLeftoverTemporaries(directory, prefix);
  std::string temporary;
  UniqueFd out = makeTemporary(directory, prefix, temporary);
  if (!out.valid()) {
    error = errno;
    return OutputResult::Failed;
  }
  bool written = copyContents(fd, out.get()) &&
                 ::fchmod(out.get(), tape.st_mode & kCopyModeBits) == 0 && ::fsync(out.get()) == 0;
  if (!written) error = errno;
  // The lock lasts as long as one descriptor of the file is open: this one
  // holds it until the file has FILE's name, and the other is closed to
  // learn of a write that failed late.
  const UniqueFd locked = written ? duplicateFd(out.get()) : UniqueFd();
  if (written && !locked.valid()) {
    written = false;
    error = errno;
  }
  const int closed = ::close(out.release());
  if (written && closed != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    removeWorkFile(temporary.c_str());
    return OutputResult::Failed;
  }

  // Named FILE in one step.
  if (beforeOutputRename != nullptr) beforeOutputRename();
  SignalsHeld held;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
    removeWorkFile(temporary.c_str());
    return OutputResult::Failed;
  }
  forgetWorkFile(temporary.c_str());
  // The new name survives a power cut; a directory that cannot be flushed
  // keeps it all the same.
  const UniqueFd directoryFd = openFileAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (directoryFd.valid()) ::fsync(directoryFd.get());
  return OutputResult::Written;
}

}  // namespace kasslint
