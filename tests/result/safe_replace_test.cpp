// safe_replace_test.cpp - putting a result in the tape's place, called
// directly: the backup kept as a link to the tape as it was, and what a
// change at the last moment stops.

#include "result/safe_replace.h"

#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workfiles/work_files.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::entriesOf;
using test::TempDir;

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

/// What the last moment before the final check brings, for the seam.
std::string lastMomentTape;
void saveNewVersionAtLastMoment() {
  tapemaker::writeFile(lastMomentTape + ".new", {'n', 'e', 'w'});
  std::filesystem::rename(lastMomentTape + ".new", lastMomentTape);
}

// Shows that a backup name gets the tape as it was, as a hard link made only
// once the tape is known unchanged: a name already there that is a link to
// the tape is used as it is; anything else there stops the replacement with
// the tape, the backup name and the tape's directory as they were.
TEST(SafeReplaceTest, BackupIsTheTapeAsItWas) {
  const Bytes original = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
  const Bytes result = {'c', 'l', 'e', 'a', 'n', 'e', 'd'};
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  struct Row {
    const char* name;
    const char* backup;    // the backup's name beside the tape; none if empty
    const char* standing;  // what stands at it before: "", "link", "file", "symlink"
    bool changeAtLastMoment;
    ReplaceResult expected;
  };
  const std::vector<Row> rows = {
      {"no backup", "", "", false, ReplaceResult::Replaced},
      {"new backup", "t.uef~", "", false, ReplaceResult::Replaced},
      {"backup already a link to the tape", "t.uef~", "link", false, ReplaceResult::Replaced},
      {"another file at the backup's name", "t.uef~", "file", false, ReplaceResult::BackupExists},
      {"a symbolic link to the tape there", "t.uef~", "symlink", false,
       ReplaceResult::BackupExists},
      {"tape saved anew at the last moment", "t.uef~", "", true, ReplaceResult::InputChanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string tapePath = dir.file("t.uef");
    const std::string backupPath = *row.backup != '\0' ? dir.file(row.backup) : "";
    tapemaker::writeFile(tapePath, original);
    const ino_t tapeInode = inodeOf(tapePath);
    const std::string standing = row.standing;
    if (standing == "link") {
      ASSERT_EQ(::link(tapePath.c_str(), backupPath.c_str()), 0);
    } else if (standing == "file") {
      tapemaker::writeFile(backupPath, other);
    } else if (standing == "symlink") {
      ASSERT_EQ(::symlink("t.uef", backupPath.c_str()), 0);
    }
    const std::set<std::string> before = entriesOf(dir.path());

    TempDir work;
    tapemaker::writeFile(work.file("result"), result);
    const UniqueFd resultFd(::open(work.file("result").c_str(), O_RDONLY | O_CLOEXEC));
    TapeFile tape;
    ASSERT_EQ(openTape(tapePath.c_str(), TapeUse::Replace, tape), TapeOpening::Opened);
    lastMomentTape = tapePath;
    beforeFinalCheck = row.changeAtLastMoment ? saveNewVersionAtLastMoment : nullptr;
    // The backup's name is the tape's with a suffix.
    const std::string suffix = backupPath.empty() ? "" : std::string(row.backup).substr(5);
    const ReplaceResult replaced = replaceTape(tape, resultFd.get(), {.backupSuffix = suffix});
    beforeFinalCheck = nullptr;

    EXPECT_EQ(replaced, row.expected);
    if (row.expected != ReplaceResult::Replaced) {
      EXPECT_EQ(entriesOf(dir.path()), before) << "nothing made or removed beside the tape";
      if (row.changeAtLastMoment) {
        EXPECT_EQ(tapemaker::readFile(tapePath), (Bytes{'n', 'e', 'w'}));
      } else {
        EXPECT_EQ(tapemaker::readFile(tapePath), original);
        EXPECT_EQ(inodeOf(tapePath), tapeInode);
      }
      if (standing == "file") {
        EXPECT_EQ(tapemaker::readFile(backupPath), other);
      }
      continue;
    }
    EXPECT_EQ(tapemaker::readFile(tapePath), result);
    std::set<std::string> expected = {"t.uef"};
    if (!backupPath.empty()) {
      expected.insert(row.backup);
      EXPECT_EQ(inodeOf(backupPath), tapeInode) << "the backup is the file that was read";
      EXPECT_EQ(tapemaker::readFile(backupPath), original);
    }
    EXPECT_EQ(entriesOf(dir.path()), expected);
  }
}

// Shows that the result files beside the tape that are this user's, of the
// right name, held by no run and provably results of this tool, are
// removed, and whatever else bears such a name stays: a file of other bytes
// is named as left alone.
TEST(SafeReplaceTest, LeftoverResultsOfThisUserAreRemoved) {
  TempDir dir;
  const Bytes old =
      tapemaker::gzipBytes(tapemaker::makeTape({tapemaker::originChunk("Kasslint 0.1")}));
  tapemaker::writeFile(dir.file("t.uef"), {'t'});
  std::set<std::string> kept = {"t.uef"};
  const auto make = [&](const std::string& name, bool stays) {
    tapemaker::writeFile(dir.file(name), old);
    if (stays) kept.insert(name);
  };
  tapemaker::writeFile(dir.file(".kasslint-OtherSav"), {'s', 'a', 'v', 'e'});
  kept.insert(".kasslint-OtherSav");
  make(".kasslint-Leftover", false);
  make(".kasslint-0a1B2c3D", false);
  make(".kasslint-LockedUp", true);
  make(".kasslint-TwoLinks", true);
  ASSERT_EQ(::link(dir.file(".kasslint-TwoLinks").c_str(), dir.file("second").c_str()), 0);
  kept.insert("second");
  make(".kasslint-toolonganame", true);
  make(".kasslint-short", true);
  make(".kasslint-Punct.ed", true);
  make("kasslint-NoDotAtAl", true);
  ASSERT_EQ(::mkdir(dir.file(".kasslint-AFolder0").c_str(), 0700), 0);
  kept.insert(".kasslint-AFolder0");
  ASSERT_EQ(::symlink("t.uef", dir.file(".kasslint-SymLink0").c_str()), 0);
  kept.insert(".kasslint-SymLink0");
  if (::geteuid() == 0) {
    make(".kasslint-Others00", true);
    ASSERT_EQ(::chown(dir.file(".kasslint-Others00").c_str(), test::kNobody, test::kNobody), 0);
  }
  const UniqueFd locked(::open(dir.file(".kasslint-LockedUp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(locked.get(), LOCK_EX), 0);

  TapeFile tape;
  ASSERT_EQ(openTape(dir.file("t.uef").c_str(), TapeUse::Replace, tape), TapeOpening::Opened);
  std::vector<std::string> leftAlone;
  removeLeftoverResults(tape, &leftAlone);
  EXPECT_EQ(entriesOf(dir.path()), kept);
  EXPECT_EQ(leftAlone, std::vector<std::string>{".kasslint-OtherSav"});
}

}  // namespace
}  // namespace kasslint
