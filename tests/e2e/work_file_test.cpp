// work_file_test.cpp - the work files are the run's own: whatever else stands
// at their names is neither written through nor removed, only this user's
// stale work file is replaced, and they are readable by their owner alone.

#include <filesystem>
#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::endsWith;
using test::kNobody;
using test::RunResult;
using test::TempDir;

bool makeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

/// What identifies a directory entry and what it holds.
struct Entry {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  Bytes bytes;

  bool operator==(const Entry&) const = default;
};

Entry entryAt(const std::string& path) {
  struct stat info {};
  Entry entry;
  if (::lstat(path.c_str(), &info) != 0) return entry;
  entry = {info.st_dev, info.st_ino, info.st_mode, info.st_uid, info.st_nlink, {}};
  if (S_ISREG(info.st_mode)) entry.bytes = tapemaker::readFile(path);
  return entry;
}

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "inode " << entry.inode << " mode " << std::oct << entry.mode << std::dec
             << " owner " << entry.owner << " links " << entry.links << " bytes "
             << entry.bytes.size();
}

/// A tape that cleaning changes: block 0 recorded twice.
Bytes sampleTape() {
  std::vector<tapemaker::Chunk> chunks = tapemaker::fileChunks("GAME", 3000, 11);
  chunks.insert(chunks.begin() + 1, chunks.front());
  return tapemaker::gzipBytes(tapemaker::makeTape(chunks));
}

// Shows that what stands at a work file's name is refused and left exactly as
// it is, in a shared sticky directory, while the tape stays untouched (this
// used to hand root's tape to another user, hang on a FIFO and truncate a hard
// link); and that this user's own stale work file is replaced.
TEST(WorkFileTest, WhatStandsAtAWorkFileNameIsLeftAlone) {
  const Bytes tape = sampleTape();
  const Bytes victim = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
  struct Row {
    const char* name;
    /// Makes the thing at `path`; false where this machine cannot.
    std::function<bool(const std::string& path, const std::string& elsewhere)> plant;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"another user's file",
       [&](const std::string& path, const std::string&) {
         return ::geteuid() == 0 && tapemaker::writeFile(path, victim) &&
                ::chown(path.c_str(), kNobody, kNobody) == 0;
       },
       true},
      {"hard link",
       [&](const std::string& path, const std::string& elsewhere) {
         return tapemaker::writeFile(elsewhere, victim) &&
                ::link(elsewhere.c_str(), path.c_str()) == 0;
       },
       true},
      {"symbolic link",
       [&](const std::string& path, const std::string& elsewhere) {
         return tapemaker::writeFile(elsewhere, victim) &&
                ::symlink(elsewhere.c_str(), path.c_str()) == 0;
       },
       true},
      {"FIFO",
       [](const std::string& path, const std::string&) {
         return ::mkfifo(path.c_str(), 0666) == 0;
       },
       true},
      {"socket", [](const std::string& path, const std::string&) { return makeSocket(path); },
       true},
      {"directory",
       [&](const std::string& path, const std::string&) {
         return ::mkdir(path.c_str(), 0777) == 0 && tapemaker::writeFile(path + "/inside", victim);
       },
       true},
      {"this user's stale work file",
       [&](const std::string& path, const std::string&) {
         return tapemaker::writeFile(path, victim);
       },
       false},
  };
  for (const auto& [workFile, exitCode] :
       {std::pair{"____tmp1.uef", 3}, std::pair{"____tmp2.uef", 4}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(workFile) + ", " + row.name);
      TempDir shared;
      TempDir tapeDir;
      TempDir elsewhere;
      ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
      ASSERT_EQ(::chmod(tapeDir.path().c_str(), 0700), 0);
      const std::string tapePath = tapeDir.file("t.uef");
      tapemaker::writeFile(tapePath, tape);
      const std::string planted = shared.file(workFile);
      if (!row.plant(planted, elsewhere.file("victim"))) {
        std::printf("skipped %s at %s: cannot be made here\n", row.name, workFile);
        continue;
      }
      const Entry before = entryAt(planted);
      const Entry tapeBefore = entryAt(tapePath);

      const RunResult result = test::runTool({tapePath}, {.cwd = shared.path(), .timeLimit = 60});
      if (!row.refused) {
        EXPECT_EQ(result.exitCode, 0) << result.out;
        test::expectNoWorkFiles(shared);
        EXPECT_NE(tapemaker::readFile(tapePath), tape);
        continue;
      }
      EXPECT_EQ(result.exitCode, exitCode) << result.out;
      EXPECT_TRUE(endsWith(result.out, "ERROR : cannot open temporary work file [" +
                                           std::to_string(exitCode - 2) + "]\n"))
          << result.out;
      EXPECT_EQ(entryAt(planted), before);
      EXPECT_EQ(entryAt(tapePath), tapeBefore);
      if (std::filesystem::exists(elsewhere.file("victim"))) {
        EXPECT_EQ(tapemaker::readFile(elsewhere.file("victim")), victim);
      }
      if (exitCode == 3) {
        EXPECT_FALSE(shared.has("____tmp2.uef"));
        continue;
      }
      // After exit 4 the first work file stays, holding the reformatted tape,
      // readable by its owner alone.
      EXPECT_FALSE(test::readResult(shared.file("____tmp1.uef")).empty());
      struct stat first {};
      ASSERT_EQ(::stat(shared.file("____tmp1.uef").c_str(), &first), 0);
      EXPECT_EQ(first.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace
}  // namespace kasslint
