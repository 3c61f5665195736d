// tape_identity.h - the tape being cleaned: the file and its directory, each
// opened once, and the test that the tape is still the file, and holds the
// bytes, that were read.
//
// The user's tape is often their only copy. It is opened once, as a regular
// file, and read through that one descriptor; its directory is opened once
// too, and everything done there later (the unchanged check, making the
// result, the exchange, the flush) goes through that descriptor. A directory
// swapped for a link during the run, or renamed away, then changes nothing:
// the run works in the directory that held the tape when it was opened.
// A run that replaces the tape follows the links to it only as the link
// rule allows (link_rule.h); one that only reads follows them all.

#ifndef RESULT_TAPE_IDENTITY_H_
#define RESULT_TAPE_IDENTITY_H_

#include <optional>
#include <string>

#include <sys/stat.h>

#include "base/byte_digest.h"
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
  /// The directory's path, for messages only: absolute where the current
  /// directory's path can be had.
  std::string directoryPath;
  /// The digest of the tape's bytes as the run read them, once it has: the
  /// tape is replaced only while it still holds exactly these.
  std::optional<ByteDigest> bytesRead;
  /// Where opening stopped at a link the rule does not follow: that link.
  std::string refusedLink;
};

/// What the run does with the tape, which decides the links it follows.
enum class TapeUse {
  Replace,  ///< the result may be written in its place
  Read,     ///< it is only read
};

enum class TapeOpening {
  Opened,
  Failed,             ///< the tape or its directory cannot be opened (errno)
  NotRegular,         ///< a device, FIFO, socket or directory
  LinkRefused,        ///< a link on the way is not followed (refusedLink)
  ReplacedMeanwhile,  ///< the path named another file by the time its directory was open
};

/// Opens the tape at `path` for reading without waiting on it, and its
/// directory, and fills `tape`. Running out of descriptors shows in
/// descriptorsRanOut().
TapeOpening openTape(const char* path, TapeUse use, TapeFile& tape);

/// Whether the tape's entry in its directory still names the file opened, as
/// it was then (device and inode, size, modification and change time), and
/// the file still holds the bytes read (bytesRead, where set). A program that
/// saved a new version meanwhile made a new file or rewrote this one, and
/// one that changed its bytes without a trace in its times (a shared mapping,
/// a file system of whole-second times) changed the bytes.
bool isStillAsOpened(const TapeFile& tape);

/// The first half of isStillAsOpened(): the entry names the file opened, as
/// it was then, its bytes not read again.
bool namesTapeAsOpened(const TapeFile& tape);

/// Whether the file open at `fd` is the tape as read: the same file, and
/// the bytes read.
bool holdsTapeAsRead(const TapeFile& tape, int fd);

}  // namespace kasslint

#endif  // RESULT_TAPE_IDENTITY_H_
