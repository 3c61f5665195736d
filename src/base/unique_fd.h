// unique_fd.h - one open file descriptor, owned: closed when its owner goes.
//
// Every descriptor the program opens and keeps is held in a UniqueFd, so
// that no path out of a function leaks one. Also here: the record that the
// process or the system ran out of descriptors (EMFILE, ENFILE), which a
// caller far from the failed open must tell from an ordinary failure to
// open a file, and the calls that open or duplicate a descriptor and keep
// that record.

#ifndef BASE_UNIQUE_FD_H_
#define BASE_UNIQUE_FD_H_

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace kasslint {

class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes ownership of `fd`; a negative value holds nothing.
  explicit UniqueFd(int fd) : fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }

  /// Gives up ownership without closing; returns the descriptor.
  int release() { return std::exchange(fd, -1); }

  /// Closes what is held (errors of close are of no use for a file only
  /// read, or already flushed) and takes `other`.
  void reset(int other = -1) {
    if (fd >= 0) ::close(fd);
    fd = other;
  }

  /// Closes what is held and reports whether close succeeded, for a file
  /// just written, where close is the last chance to hear of a failed write.
  bool close() {
    if (fd < 0) return true;
    return ::close(std::exchange(fd, -1)) == 0;
  }

 private:
  int fd = -1;
};

/// Whether `error` (an errno value) says that no descriptor was to be had.
constexpr bool isOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

namespace descriptors {

/// Set once an open or duplicate failed for want of a descriptor; cleared by
/// clearShortage(). One flag for the process: the run is single-threaded and
/// asks after each step that failed.
inline bool& shortageFlag() {
  static bool shortage = false;
  return shortage;
}

/// Records the failure of a call that would have made a descriptor; leaves
/// errno as it was.
inline void noteFailure() {
  if (isOutOfDescriptors(errno)) shortageFlag() = true;
}

}  // namespace descriptors

/// Whether some open or duplicate since the last clearDescriptorShortage()
/// failed because the process or the system had no descriptor left.
inline bool descriptorsRanOut() { return descriptors::shortageFlag(); }
inline void clearDescriptorShortage() { descriptors::shortageFlag() = false; }

/// openat(2), owned, close-on-exec, recording a shortage of descriptors.
inline UniqueFd openFileAt(int directory, const char* path, int flags, mode_t mode = 0) {
  const int fd = ::openat(directory, path, flags | O_CLOEXEC, mode);
  if (fd < 0) descriptors::noteFailure();
  return UniqueFd(fd);
}

/// A second descriptor of the same open file, close-on-exec, recording a
/// shortage of descriptors.
inline UniqueFd duplicateFd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) descriptors::noteFailure();
  return UniqueFd(copy);
}

}  // namespace kasslint

#endif  // BASE_UNIQUE_FD_H_
