// safe_replace.cpp - opens the user's tape, makes the work files, and puts a
// cleaned tape in the tape's place without ever leaving that place empty or
// half written.

#include "driver/safe_replace.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "driver/work_files.h"

namespace kasslint {

namespace {

/// Bytes moved per read and write when the result is copied across file systems.
constexpr std::size_t kCopyBufferSize = std::size_t{256} * 1024;

constexpr mode_t kPermissionBits = 07777;
/// What is left of the permission bits where an ACL could not be carried
/// over: the owner's, with nothing for the group or others.
constexpr mode_t kOwnerOnlyBits = 07700;

constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

constexpr const char* kLockWaitNotice =
    "kasslint: waiting for another run in this directory to finish\n";

/// The directory part of `path`, as rename() will resolve it.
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

/// Makes a rename in `directory` survive a power cut. File systems that
/// cannot flush a directory are not an error: the rename itself stands.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

/// Whether the tape's path still names the file read, as it was then. A
/// program that saved a new version meanwhile made a new file (another inode)
/// or rewrote this one (another size or modification time).
bool isUnchanged(const TapeFile& tape) {
  struct stat now {};
  if (::stat(tape.target.c_str(), &now) != 0) return false;
  const struct stat& then = tape.original;
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

/// Reads one extended attribute of `fd` into `value`; false if it cannot.
bool readAttribute(int fd, const char* name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew in between
  }
  return false;
}

/// Copies the extended attributes of `from` that this process can read onto
/// `to`. Returns false when `from` may hold an access ACL that `to` did not
/// get; attributes of other kinds that cannot be set are passed over.
bool copyAttributes(int from, int to) {
  const ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size == 0) return true;
  if (size < 0) return errno == ENOTSUP;  // no attributes on that file system
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t listed = ::flistxattr(from, names.data(), names.size());
  if (listed < 0) return false;
  bool aclCarried = true;
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const bool isAcl = std::strcmp(name, kAccessAclAttribute) == 0;
    const bool copied = readAttribute(from, name, value) &&
                        ::fsetxattr(to, name, value.data(), value.size(), 0) == 0;
    if (isAcl && !copied) aclCarried = false;
  }
  return aclCarried;
}

void applyAttributes(int fd, const TapeFile& tape) {
  const struct stat& original = tape.original;
  // The owner can only be kept where the system allows it (as root, or when
  // it is already ours); the permission bits always can.
  if (::fchown(fd, original.st_uid, original.st_gid) != 0) {
    // Not ours to give away: the file stays with the user running the tool.
  }
  // The bits first: setting the ACL afterwards brings the group bits back
  // in line with its mask.
  ::fchmod(fd, original.st_mode & kPermissionBits);
  if (!copyAttributes(tape.fd, fd)) ::fchmod(fd, original.st_mode & kOwnerOnlyBits);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyContents(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) != 0) return false;
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

/// The whole result in `out`, with the tape's attributes, on disk.
bool fillCopy(int from, int out, const TapeFile& tape) {
  if (!copyContents(from, out)) return false;
  applyAttributes(out, tape);
  return ::fsync(out) == 0;
}

/// Gives the unnamed file open at `fd` a fresh name `prefix` + six random
/// characters, recorded as a work file. False if no name can be given.
bool nameUnnamedFile(int fd, const std::string& prefix, std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    SignalsHeld held;
    // Through /proc where it is mounted; otherwise by the descriptor itself,
    // which needs a privilege.
    int linked = ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno != EEXIST)
      linked = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0) {
      rememberWorkFile(name.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

/// Makes the full copy of the result in the tape's directory, flushed, and
/// stores its name in `temporary`. Where the system has O_TMPFILE the copy
/// is an unnamed file while it is written, so that a run killed meanwhile
/// leaves nothing behind; elsewhere it is a hidden file beside the tape.
bool makeCopyBesideTape(int from, const TapeFile& tape, std::string& temporary) {
  const std::string directory = directoryOf(tape.target);
  const std::string prefix = directory + "/." + baseNameOf(tape.target) + ".kasslint-";
  const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    bool done = fillCopy(from, unnamed, tape) && nameUnnamedFile(unnamed, prefix, temporary);
    done = ::close(unnamed) == 0 && done;
    if (done) return true;
    if (!temporary.empty()) removeWorkFile(temporary.c_str());
    temporary.clear();
  }

  temporary = prefix + "XXXXXX";
  int out = -1;
  {
    SignalsHeld held;
    out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out >= 0) rememberWorkFile(temporary.c_str());
  }
  if (out < 0) return false;
  bool done = fillCopy(from, out, tape);
  done = ::close(out) == 0 && done;
  if (!done) removeWorkFile(temporary.c_str());
  return done;
}

/// Renames `from` over the tape, unless the tape changed meanwhile, and
/// forgets `from` as a work file in the same step. Where the rename fails,
/// `error` is its errno.
ReplaceResult renameOverTape(const char* from, const TapeFile& tape, int& error) {
  SignalsHeld held;
  if (!isUnchanged(tape)) return ReplaceResult::InputChanged;
  if (::rename(from, tape.target.c_str()) != 0) {
    error = errno;
    return ReplaceResult::Failed;
  }
  forgetWorkFile(from);
  return ReplaceResult::Replaced;
}

}  // namespace

TapeFile::~TapeFile() {
  if (fd >= 0) ::close(fd);
}

bool openTape(const char* path, TapeFile& tape) {
  // Without waiting: opening a FIFO for reading would block until a writer
  // comes. Only a regular file goes on; for it the flag changes nothing.
  tape.fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (tape.fd < 0) return false;
  if (::fstat(tape.fd, &tape.original) != 0 || !S_ISREG(tape.original.st_mode)) return false;
  const int flags = ::fcntl(tape.fd, F_GETFL);
  if (flags < 0 || ::fcntl(tape.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  // The file itself is replaced, not a link to it: the link stays a link.
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return false;
  tape.target = resolved;
  std::free(resolved);
  return true;
}

DirectoryLock::~DirectoryLock() {
  if (fd >= 0) ::close(fd);
}

bool DirectoryLock::acquire(const char* directory) {
  fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int operation = LOCK_EX | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && operation != LOCK_EX) {
      // Another run holds it, or anyone who can read the directory: say why
      // this run is silent, then wait. Standard error, so that the console
      // on standard output stays the same.
      std::fputs(kLockWaitNotice, stderr);
      operation = LOCK_EX;
      continue;
    }
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF;
  }
}

bool isSameFile(const struct stat& original, const char* path) {
  struct stat other {};
  if (::stat(path, &other) != 0) return false;
  return other.st_dev == original.st_dev && other.st_ino == original.st_ino;
}

int createWorkFile(const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      SignalsHeld held;
      const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        rememberWorkFile(name);
        return fd;
      }
    }
    if (errno != EEXIST || attempt > 0) return -1;
    // Only a file that can be nothing but this user's own leftover is
    // removed; whatever else stands there is someone's, and stays.
    struct stat found {};
    if (::lstat(name, &found) != 0 || !S_ISREG(found.st_mode) || found.st_uid != ::geteuid() ||
        found.st_nlink != 1)
      return -1;
    if (::unlink(name) != 0) return -1;
  }
  return -1;
}

bool finishFile(int fd, const TapeFile& tape) {
  applyAttributes(fd, tape);
  return ::fsync(fd) == 0;
}

ReplaceResult replaceFile(int fd, const char* from, const TapeFile& tape) {
  int error = 0;
  const ReplaceResult renamed = renameOverTape(from, tape, error);
  if (renamed != ReplaceResult::Failed || error != EXDEV) {
    if (renamed == ReplaceResult::Replaced) syncDirectory(directoryOf(tape.target));
    return renamed;
  }

  // Another file system: a full copy beside the tape, renamed over it.
  std::string temporary;
  if (!makeCopyBesideTape(fd, tape, temporary)) return ReplaceResult::Failed;
  const ReplaceResult copied = renameOverTape(temporary.c_str(), tape, error);
  if (copied != ReplaceResult::Replaced) {
    removeWorkFile(temporary.c_str());
    return copied;
  }
  syncDirectory(directoryOf(tape.target));
  removeWorkFile(from);
  return ReplaceResult::Replaced;
}

bool leaveResult(const char* from, const char* tapePath, std::string& leftAs) {
  static constexpr char kSuffix[] = ".cleaned-XXXXXX.uef";
  constexpr int kSuffixKept = 4;  // ".uef" after the six characters mkstemps fills
  // The whole name must fit in one directory entry.
  std::string name = baseNameOf(tapePath);
  const std::size_t room = NAME_MAX - (sizeof kSuffix - 1);
  if (name.size() > room) name.resize(room);
  leftAs = name + kSuffix;
  SignalsHeld held;
  const int fd = ::mkstemps(leftAs.data(), kSuffixKept);
  if (fd < 0) return false;
  ::close(fd);
  if (::rename(from, leftAs.c_str()) != 0) {
    ::unlink(leftAs.c_str());
    return false;
  }
  forgetWorkFile(from);
  return true;
}

}  // namespace kasslint
