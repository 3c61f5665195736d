// output_file.cpp - puts the cleaned tape under a name the user chose.

#include "result/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.h"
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

}  // namespace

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

  // The whole result under a name of its own beside FILE, on disk. A name
  // too long for a directory entry with the suffix gives way to a short one.
  const std::string directory = directoryOf(target);
  const std::string base = baseNameOf(target);
  constexpr std::size_t kAddedLength = sizeof(".") - 1 + sizeof(".kasslint-XXXXXX") - 1;
  std::string temporary = directory + "/." +
                          (base.size() + kAddedLength <= NAME_MAX ? base + "." : std::string()) +
                          "kasslint-XXXXXX";
  UniqueFd out;
  {
    SignalsHeld held;
    out.reset(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.valid()) rememberWorkFile(temporary.c_str(), out.get());
  }
  if (!out.valid()) {
    error = errno;
    descriptors::noteFailure();
    return OutputResult::Failed;
  }
  bool written = copyContents(fd, out.get()) &&
                 ::fchmod(out.get(), tape.st_mode & kCopyModeBits) == 0 && ::fsync(out.get()) == 0;
  if (!written) error = errno;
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
