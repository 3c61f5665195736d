// file_attributes.h - gives a new file what the tape had: owner, group,
// permission bits, ACL and extended attributes, never more open than the
// tape.
//
// A file made in a directory with a default ACL inherits that ACL; the
// permission bits set afterwards would then open the inherited entries to
// whoever they name. The result therefore takes the tape's own ACL, or none
// where the tape has none, and where neither can be made sure of, nor the
// tape's group kept, the bits that would let others in are cleared.

#ifndef RESULT_FILE_ATTRIBUTES_H_
#define RESULT_FILE_ATTRIBUTES_H_

#include <sys/stat.h>

namespace kasslint {

/// The permission bits a replacement of the tape keeps: all of them, the
/// set-user-ID, set-group-ID and sticky bits included. It is the tape saved
/// anew, with the tape's own owner and group (or, where those cannot be
/// kept, fewer bits: copyAttributes()).
constexpr mode_t kReplacementModeBits = 07777;

/// The permission bits an output file (-o) takes from the tape: read, write
/// and execute only. The output belongs to the user running the tool, as a
/// copy that user made would: set-user-ID or set-group-ID taken from another
/// owner's tape would hand that owner's rights to this user's file (cp drops
/// them for the same reason), and the sticky bit means nothing on a file.
constexpr mode_t kCopyModeBits = 0777;

/// Gives the file open at `to` the owner and group of `original` (where the
/// system allows; a group that cannot be kept clears the group bits), its
/// permission bits, and the extended attributes of the file open at `from`
/// that this process can read, access ACL included. Where the access ACL
/// cannot be carried over, or an inherited one removed, the group and other
/// bits are cleared.
void copyAttributes(int from, const struct stat& original, int to);

}  // namespace kasslint

#endif  // RESULT_FILE_ATTRIBUTES_H_
