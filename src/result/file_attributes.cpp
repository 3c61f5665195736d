// file_attributes.cpp - gives a new file what the tape had, never more open
// than the tape.

#include "result/file_attributes.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kasslint {

namespace {

/// The bits of the owning group.
constexpr mode_t kGroupBits = 00070;
/// What is left of the permission bits where the ACL is not sure: the
/// owner's, with nothing for the group or others.
constexpr mode_t kOwnerOnlyBits = 07700;

constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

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
/// `to`, and says whether `to` now has exactly the access ACL of `from`:
/// that one, or none where `from` has none (an inherited one removed).
/// Attributes of other kinds that cannot be set are passed over.
bool copyExtendedAttributes(int from, int to) {
  const ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) return false;
  std::vector<char> names(size > 0 ? static_cast<std::size_t>(size) : 0);
  const ssize_t listed = size > 0 ? ::flistxattr(from, names.data(), names.size()) : 0;
  if (listed < 0) return false;
  bool aclCarried = true;
  bool aclFound = false;
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const bool isAcl = std::strcmp(name, kAccessAclAttribute) == 0;
    aclFound = aclFound || isAcl;
    const bool copied = readAttribute(from, name, value) &&
                        ::fsetxattr(to, name, value.data(), value.size(), 0) == 0;
    if (isAcl && !copied) aclCarried = false;
  }
  if (aclFound) return aclCarried;
  // No ACL on the tape: none on the result either, whatever it inherited.
  return ::fremovexattr(to, kAccessAclAttribute) == 0 || errno == ENODATA || errno == ENOTSUP;
}

}  // namespace

void copyAttributes(int from, const struct stat& original, int to) {
  // The owner can only be given away where the system allows it (as root);
  // the group also where this user belongs to it.
  mode_t mode = original.st_mode & kReplacementModeBits;
  if (::fchown(to, original.st_uid, original.st_gid) != 0 &&
      ::fchown(to, static_cast<uid_t>(-1), original.st_gid) != 0) {
    // The file keeps a group the tape did not have: that group gets nothing.
    mode &= ~kGroupBits;
  }
  // The ACL first, while the file is still the owner's alone: an ACL it
  // inherited from its directory must be gone before the bits open it, or
  // for that moment whoever that ACL names could open it. The bits then set
  // the ACL's mask as they set the tape's: a group not kept gets in through
  // the ACL no more than through the bits.
  if (!copyExtendedAttributes(from, to)) mode &= kOwnerOnlyBits;
  ::fchmod(to, mode);
}

}  // namespace kasslint
