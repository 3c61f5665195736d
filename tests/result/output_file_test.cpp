// output_file_test.cpp - the result put under a name the user chose, called
// directly: made whole beside FILE and renamed over it, with the tape's
// read, write and execute bits, and nothing made where it cannot be.

#include "result/output_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::entriesOf;
using test::lstatOf;
using test::TempDir;

/// The result, in a directory of its own, open for reading at its end:
/// it is read from its start whatever the offset.
struct Result {
  explicit Result(const Bytes& bytes) {
    tapemaker::writeFile(dir.file("result"), bytes);
    fd = UniqueFd(::open(dir.file("result").c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(fd.get(), 0, SEEK_END);
  }
  TempDir dir;
  UniqueFd fd;
};

struct stat tapeOfMode(mode_t mode) {
  struct stat tape {};
  tape.st_mode = S_IFREG | mode;
  return tape;
}

const Bytes kResult = {'c', 'l', 'e', 'a', 'n', 'e', 'd'};
const Bytes kBefore = {'b', 'e', 'f', 'o', 'r', 'e', ' ', 'a', 'n', 'd', ' ', 'l', 'o', 'n', 'g'};

// Shows that a new FILE holds the result with the tape's read, write and
// execute bits (no set-user-ID, set-group-ID or sticky bit), with nothing
// else left beside it; a name as long as a directory entry takes is made
// too.
TEST(OutputFileTest, NewFileHasTheResultAndTheTapesBits) {
  struct Row {
    const char* name;
    std::string file;
    mode_t tapeMode;
    mode_t expected;
  };
  const std::vector<Row> rows = {
      {"plain bits", "out.uef", 0640, 0640},
      {"executable", "out.uef", 0755, 0755},
      {"set-user-ID and set-group-ID dropped", "out.uef", 06755, 0755},
      {"sticky dropped", "out.uef", 01644, 0644},
      {"the longest name", std::string(NAME_MAX, 'n'), 0600, 0600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Result result(kResult);
    const std::string path = dir.file(row.file);
    int error = -1;
    ASSERT_EQ(writeOutputFile(result.fd.get(), path.c_str(), tapeOfMode(row.tapeMode), error),
              OutputResult::Written)
        << std::strerror(error);
    EXPECT_EQ(tapemaker::readFile(path), kResult);
    EXPECT_EQ(lstatOf(path).st_mode & 07777, row.expected);
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{row.file});
  }
}

// Shows that an existing FILE is replaced whole by a rename (a second link
// to the old file keeps the old bytes), and that through a symbolic link
// the file it names is replaced while the link stays a link.
TEST(OutputFileTest, ExistingFileIsReplacedWhole) {
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "through a symbolic link" : "the file itself");
    TempDir dir;
    const std::string real = dir.file("real.uef");
    tapemaker::writeFile(real, kBefore);
    ASSERT_EQ(::chmod(real.c_str(), 0666), 0);
    ASSERT_EQ(::link(real.c_str(), dir.file("old").c_str()), 0);
    if (throughLink) {
      ASSERT_EQ(::symlink("real.uef", dir.file("out.uef").c_str()), 0);
    }
    const std::string given = throughLink ? dir.file("out.uef") : real;
    const std::set<std::string> before = entriesOf(dir.path());
    const ino_t oldInode = lstatOf(real).st_ino;

    Result result(kResult);
    int error = -1;
    ASSERT_EQ(writeOutputFile(result.fd.get(), given.c_str(), tapeOfMode(0640), error),
              OutputResult::Written)
        << std::strerror(error);
    EXPECT_EQ(tapemaker::readFile(real), kResult);
    EXPECT_NE(lstatOf(real).st_ino, oldInode) << "a new file renamed over the old";
    EXPECT_EQ(lstatOf(real).st_mode & 07777, 0640u);
    EXPECT_EQ(tapemaker::readFile(dir.file("old")), kBefore) << "the old file untouched";
    if (throughLink) {
      EXPECT_TRUE(S_ISLNK(lstatOf(dir.file("out.uef")).st_mode));
    }
    EXPECT_EQ(entriesOf(dir.path()), before);
  }
}

// Shows that FILE that is a directory, a FIFO or a device makes nothing
// (EISDIR for a directory, 0 otherwise), and that a result that cannot be
// made or written leaves FILE and its directory as they were.
TEST(OutputFileTest, NothingMadeWhereFileCannotBeWritten) {
  struct Row {
    const char* name;
    /// Makes what stands at `path`; the result is read through `fd`.
    std::function<void(const std::string& path, UniqueFd& fd)> make;
    const char* file;
    OutputResult expected;
    int error;  // -1: any errno but 0
  };
  const std::vector<Row> rows = {
      {"a directory",
       [](const std::string& path, UniqueFd&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "out.uef", OutputResult::NotRegular, EISDIR},
      {"a FIFO",
       [](const std::string& path, UniqueFd&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "out.uef", OutputResult::NotRegular, 0},
      {"a symbolic link to a FIFO",
       [](const std::string& path, UniqueFd&) {
         ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink((path + ".fifo").c_str(), path.c_str()), 0);
       },
       "out.uef", OutputResult::NotRegular, 0},
      {"a device", [](const std::string&, UniqueFd&) {}, "/dev/null", OutputResult::NotRegular, 0},
      {"a directory that is not there", [](const std::string&, UniqueFd&) {}, "none/out.uef",
       OutputResult::Failed, ENOENT},
      {"a result that cannot be read, over a FILE there",
       [](const std::string& path, UniqueFd& fd) {
         tapemaker::writeFile(path, kBefore);
         fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
       },
       "out.uef", OutputResult::Failed, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = row.file[0] == '/' ? row.file : dir.file(row.file);
    Result result(kResult);
    UniqueFd fd = std::move(result.fd);
    row.make(path, fd);
    const std::set<std::string> before = entriesOf(dir.path());
    const struct stat standing = lstatOf(path);
    int error = 12345;
    EXPECT_EQ(writeOutputFile(fd.get(), path.c_str(), tapeOfMode(0644), error), row.expected);
    if (row.error >= 0) {
      EXPECT_EQ(error, row.error) << std::strerror(error);
    } else {
      EXPECT_NE(error, 0);
    }
    EXPECT_EQ(entriesOf(dir.path()), before) << "nothing left beside FILE";
    const struct stat after = lstatOf(path);
    EXPECT_EQ(after.st_ino, standing.st_ino);
    EXPECT_EQ(after.st_mode, standing.st_mode);
    if (S_ISREG(standing.st_mode)) {
      EXPECT_EQ(tapemaker::readFile(path), kBefore);
    }
  }
}

}  // namespace
}  // namespace kasslint
