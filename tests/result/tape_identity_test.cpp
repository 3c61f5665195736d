// tape_identity_test.cpp - opening the tape and its directory, and the check
// that the tape is still the file that was read, called directly.

#include "result/tape_identity.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::TempDir;

Bytes readFd(int fd) {
  Bytes bytes;
  std::uint8_t buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + got);
  return bytes;
}

// Shows that a regular file is opened for reading with its directory, and
// that a symbolic link (relative, in another directory) is followed: the
// name and directory are those of the file it names, read through the
// descriptor.
TEST(TapeIdentityTest, OpensARegularFileAndWhatALinkNames) {
  TempDir dir;
  const Bytes bytes = {'t', 'a', 'p', 'e'};
  ASSERT_EQ(::mkdir(dir.file("tapes").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("links").c_str(), 0700), 0);
  tapemaker::writeFile(dir.file("tapes/real.uef"), bytes);
  ASSERT_EQ(::symlink("../tapes/real.uef", dir.file("links/link.uef").c_str()), 0);
  struct stat real {};
  ASSERT_EQ(::stat(dir.file("tapes/real.uef").c_str(), &real), 0);
  struct stat tapes {};
  ASSERT_EQ(::stat(dir.file("tapes").c_str(), &tapes), 0);

  for (const char* given : {"tapes/real.uef", "links/link.uef"}) {
    SCOPED_TRACE(given);
    TapeFile tape;
    ASSERT_EQ(openTape(dir.file(given).c_str(), TapeUse::Replace, tape), TapeOpening::Opened);
    EXPECT_EQ(tape.name, "real.uef");
    struct stat shown {};
    ASSERT_EQ(::stat(tape.directoryPath.c_str(), &shown), 0) << tape.directoryPath;
    EXPECT_EQ(shown.st_ino, tapes.st_ino) << "messages name the directory that holds the file";
    EXPECT_TRUE(tape.directoryReadable);
    EXPECT_EQ(tape.original.st_ino, real.st_ino);
    EXPECT_EQ(readFd(tape.fd.get()), bytes);
    EXPECT_EQ(::fcntl(tape.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << "read only";
    struct stat directory {};
    ASSERT_EQ(::fstat(tape.directory.get(), &directory), 0);
    EXPECT_EQ(directory.st_ino, tapes.st_ino) << "the directory that holds the file";
  }
}

// Shows that what is no regular file is refused, and that a FIFO is refused
// without waiting for a writer (the check runs in a child, ended by an alarm
// should it hang).
TEST(TapeIdentityTest, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", dir.file("link-to-fifo").c_str()), 0);
  for (const std::string& path : {dir.file("folder"), dir.file("fifo"), dir.file("link-to-fifo"),
                                  std::string("/dev/null"), dir.file("missing")}) {
    SCOPED_TRACE(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      TapeFile tape;
      ::_exit(openTape(path.c_str(), TapeUse::Replace, tape) == TapeOpening::Opened ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": it waited";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused";
  }
}

/// Makes sure that the next change of any file gets a later change time
/// than `path` has now: change times come from a coarse clock, and a test
/// is quicker than its tick.
void letTheClockPass(const std::string& path, const TempDir& dir) {
  struct stat then {};
  ASSERT_EQ(::stat(path.c_str(), &then), 0);
  const std::string probe = dir.file(".clock");
  tapemaker::writeFile(probe, {});
  for (;;) {
    ASSERT_EQ(::chmod(probe.c_str(), 0600), 0);
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec > then.st_ctim.tv_sec ||
        (now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec > then.st_ctim.tv_nsec))
      break;
  }
  std::filesystem::remove(probe);
}

// Shows that the tape is still as opened only while its name in the
// directory it was opened in names the same file, of the same size and
// modification and change times: a file saved anew by rename, a rewrite of
// the same size with the modification time set back, an append, a removal,
// a change of mode, and a symbolic link put at its name (to the very file)
// all count as changes; its directory renamed away does not.
TEST(TapeIdentityTest, StillAsOpenedOnlyWhileUnchanged) {
  const Bytes bytes = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
  const Bytes other = {'r', 'e', 'w', 'r', 'i', 't', 't', 'n'};
  static constexpr timespec kOld[2] = {{1000000000, 0}, {1000000000, 0}};
  struct Row {
    const char* name;
    std::function<void(const std::string& tapes)> change;
    bool still;
  };
  const std::vector<Row> rows = {
      {"unchanged", [](const std::string&) {}, true},
      {"its directory renamed away",
       [](const std::string& tapes) { std::filesystem::rename(tapes, tapes + "-moved"); }, true},
      {"read", [](const std::string& tapes) { tapemaker::readFile(tapes + "/t.uef"); }, true},
      {"saved anew by rename",
       [&](const std::string& tapes) {
         tapemaker::writeFile(tapes + "/t.new", bytes);
         std::filesystem::rename(tapes + "/t.new", tapes + "/t.uef");
       },
       false},
      {"rewritten in place, same size, modification time set back",
       [&](const std::string& tapes) {
         tapemaker::writeFile(tapes + "/t.uef", other);
         ::utimensat(AT_FDCWD, (tapes + "/t.uef").c_str(), kOld, 0);
       },
       false},
      {"appended to",
       [](const std::string& tapes) {
         const int fd = ::open((tapes + "/t.uef").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "", 1), 1);
         ::close(fd);
       },
       false},
      {"deleted", [](const std::string& tapes) { std::filesystem::remove(tapes + "/t.uef"); },
       false},
      {"mode changed", [](const std::string& tapes) { ::chmod((tapes + "/t.uef").c_str(), 0640); },
       false},
      {"a symbolic link to it put at its name",
       [](const std::string& tapes) {
         ASSERT_EQ(::symlink("second.uef", (tapes + "/t.lnk").c_str()), 0);
         std::filesystem::rename(tapes + "/t.lnk", tapes + "/t.uef");
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string tapes = dir.file("tapes");
    ASSERT_EQ(::mkdir(tapes.c_str(), 0700), 0);
    const std::string path = tapes + "/t.uef";
    tapemaker::writeFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), kOld, 0), 0);
    // A second name, made before the tape is opened, for the link to name.
    ASSERT_EQ(::link(path.c_str(), (tapes + "/second.uef").c_str()), 0);
    TapeFile tape;
    ASSERT_EQ(openTape(path.c_str(), TapeUse::Replace, tape), TapeOpening::Opened);
    letTheClockPass(path, dir);
    row.change(tapes);
    EXPECT_EQ(isStillAsOpened(tape), row.still);
  }
}

}  // namespace
}  // namespace kasslint
