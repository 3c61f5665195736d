// file_attributes_test.cpp - what a new file takes from the tape, called
// directly: the permission bits, the extended attributes and ACL, and never
// more access than the tape gives.

#include "result/file_attributes.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using test::TempDir;

constexpr const char* kAccessAcl = "system.posix_acl_access";

std::map<std::string, std::string> attributesOf(const std::string& path) {
  std::map<std::string, std::string> found;
  std::vector<char> names(4096);
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < size;) {
    const std::string name = names.data() + at;
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(4096);
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) found[name] = std::string(value.data(), static_cast<std::size_t>(got));
  }
  return found;
}

/// An ACL as the kernel stores it (version 2, then entries of tag and
/// permissions, 16 bits each, and id, 32 bits, low byte first) that gives
/// the owner rw-, user `userId` rw-, the group r--, others nothing.
std::string aclFor(unsigned userId) {
  std::string acl;
  const auto add32 = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) acl += static_cast<char>(value >> shift);
  };
  const auto entry = [&](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    add32(tag | (std::uint32_t{permissions} << 16));
    add32(id);
  };
  add32(2);
  entry(0x01, 6, 0xFFFFFFFF);  // owner
  entry(0x02, 6, userId);      // the named user
  entry(0x04, 4, 0xFFFFFFFF);  // owning group
  entry(0x10, 6, 0xFFFFFFFF);  // mask
  entry(0x20, 0, 0xFFFFFFFF);  // others
  return acl;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

/// The tape and a new file beside it, as a replacement starts out (0600).
struct Pair {
  explicit Pair(const TempDir& dir) : tapePath(dir.file("t.uef")), resultPath(dir.file("result")) {
    tapemaker::writeFile(tapePath, {'t'});
    tape = UniqueFd(::open(tapePath.c_str(), O_RDONLY | O_CLOEXEC));
    made = UniqueFd(::open(resultPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  struct stat original() const {
    struct stat info {};
    ::fstat(tape.get(), &info);
    return info;
  }
  std::string tapePath;
  std::string resultPath;
  UniqueFd tape;
  UniqueFd made;
};

// Shows that a new file takes all the tape's permission bits, the
// set-user-ID, set-group-ID and sticky bits included, where the tape's
// owner and group are kept; and nothing of the bits it had before.
TEST(FileAttributesTest, TakesEveryPermissionBitOfTheTape) {
  for (const mode_t mode :
       std::vector<mode_t>{0644, 0600, 0755, 0000, 04755, 02750, 01700, 07777}) {
    std::ostringstream octal;
    octal << std::oct << mode;
    SCOPED_TRACE(octal.str());
    TempDir dir;
    Pair pair(dir);
    ASSERT_EQ(::fchmod(pair.tape.get(), mode), 0);
    copyAttributes(pair.tape.get(), pair.original(), pair.made.get());
    EXPECT_EQ(modeOf(pair.resultPath), mode);
  }
}

// Shows that where the tape's group cannot be kept (the file is made by a
// user who is not in it), the group bits are cleared: the group the file
// has instead gets nothing.
TEST(FileAttributesTest, GroupNotKeptGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tape of another group needs a run as root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string tapePath = dir.file("t.uef");
  tapemaker::writeFile(tapePath, {'t'});
  ASSERT_EQ(::chmod(tapePath.c_str(), 0664), 0);
  const UniqueFd tape(::open(tapePath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat original {};
  ASSERT_EQ(::fstat(tape.get(), &original), 0);
  const std::string resultPath = dir.file("result");
  const int status = test::runAsUser(test::kNobody, [&] {
    const UniqueFd made(::open(resultPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made.valid()) return 1;
    copyAttributes(tape.get(), original, made.get());
    return 0;
  });
  if (status < 0) GTEST_SKIP() << "cannot run as nobody here";
  ASSERT_EQ(status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(resultPath.c_str(), &after), 0);
  EXPECT_NE(after.st_gid, original.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
}

// Shows that a new file takes the tape's extended attributes and access
// ACL, and where the tape has no ACL, loses the one it inherited from a
// default ACL of its directory, which would open it to a user the tape
// keeps out.
TEST(FileAttributesTest, TakesTheTapesAttributesAndNoInheritedAcl) {
  {
    TempDir dir;
    Pair pair(dir);
    const std::string note = "a note";
    const std::string acl = aclFor(test::kNobody);
    if (::fsetxattr(pair.tape.get(), "user.kasslint.note", note.data(), note.size(), 0) != 0 ||
        ::fsetxattr(pair.tape.get(), kAccessAcl, acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no extended attributes or ACL here: " << std::strerror(errno);
    const auto attributes = attributesOf(pair.tapePath);
    ASSERT_EQ(attributes.size(), 2u);
    copyAttributes(pair.tape.get(), pair.original(), pair.made.get());
    EXPECT_EQ(attributesOf(pair.resultPath), attributes);
    EXPECT_EQ(modeOf(pair.resultPath), 0660u) << "the group bits show the ACL's mask";
  }

  TempDir dir;
  const std::string acl = aclFor(test::kNobody);
  if (::setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no default ACL here: " << std::strerror(errno);
  Pair pair(dir);
  ASSERT_EQ(::fremovexattr(pair.tape.get(), kAccessAcl), 0) << "the tape inherited it too";
  ASSERT_EQ(::fchmod(pair.tape.get(), 0640), 0);
  ASSERT_EQ(attributesOf(pair.resultPath).count(kAccessAcl), 1u) << "inherited";
  copyAttributes(pair.tape.get(), pair.original(), pair.made.get());
  EXPECT_TRUE(attributesOf(pair.resultPath).empty());
  EXPECT_EQ(modeOf(pair.resultPath), 0640u);
}

}  // namespace
}  // namespace kasslint
