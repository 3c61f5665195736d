// tape_identity.h - the tape being cleaned: the file and its directory, each
// opened once, and the test that the tape is still the file that was read.
//
// The user's tape is often their only copy. It is opened once, as a regular
// file, and read through that one descriptor; its directory is opened once
// too, and everything done there later (the unchanged check, making the
// result, the rename, the flush) goes through that descriptor. A directory
// swapped for a link during the run, or renamed away, then changes nothing:
// the run works in the directory that held the tape when it was opened.

#ifndef RESULT_TAPE_IDENTITY_H_
#define RESULT_TAPE_IDENTITY_H_

#include <string>

#include <sys/stat.h>

#include "base/unique_fd.h"

namespace kasslint {

/// The tape being cleaned: the file open for reading, what it was when it
/// was opened, and the directory entry it is (links resolved), which the
/// result replaces.
struct TapeFile {
  UniqueFd fd;
  struct stat original {};
  /// The directory that holds the tape: open for reading where it can be
  /// (then it can be listed and flushed), otherwise only as a place.
  UniqueFd directory;
  bool directoryReadable = false;
  /// The tape's name in that directory.
  std::string name;
  /// The directory's path as it was resolved, for messages only.
  std::string directoryPath;
};

/// Opens the tape at `path` for reading without waiting on it, and its
/// directory, and fills `tape`. Returns false if either cannot be opened,
/// if the tape is not a regular file (a device, FIFO, socket or directory),
/// or if the path no longer names the file opened by the time its directory
/// is. A symbolic link is followed: `name` and `directory` are those of the
/// file it points to. Running out of descriptors shows in
/// descriptorsRanOut().
bool openTape(const char* path, TapeFile& tape);

/// Whether the tape's entry in its directory still names the file opened, as
/// it was then: the same file (device and inode), size, modification time
/// and change time. A program that saved a new version meanwhile made a new
/// file, or rewrote this one; one that set the modification time back
/// still moved the change time.
bool isStillAsOpened(const TapeFile& tape);

}  // namespace kasslint

#endif  // RESULT_TAPE_IDENTITY_H_
