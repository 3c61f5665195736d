// work_files_test.cpp - what stands at a work file's name, making a work
// file there, and removing the recorded names, called directly.

#include "workfiles/work_files.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::InDirectory;
using test::lstatOf;
using test::TempDir;

const Bytes kOld = {'o', 'l', 'd'};

/// What stands at a name, each made by `plant` at `path` (with a place
/// `elsewhere` for what it links to); `locker` is left holding a lock
/// through an open file description of its own.
struct Standing {
  const char* name;
  std::function<bool(const std::string& path, const std::string& elsewhere, UniqueFd& locker)>
      plant;
  Leftover expected;
};

const std::vector<Standing>& standingThings() {
  static const std::vector<Standing> rows = {
      {"nothing", [](const std::string&, const std::string&, UniqueFd&) { return true; },
       Leftover::Gone},
      {"this user's file, unlocked",
       [](const std::string& path, const std::string&, UniqueFd&) {
         return tapemaker::writeFile(path, kOld);
       },
       Leftover::Removed},
      {"this user's file, locked by a live run",
       [](const std::string& path, const std::string&, UniqueFd& locker) {
         if (!tapemaker::writeFile(path, kOld)) return false;
         locker.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         return ::flock(locker.get(), LOCK_EX | LOCK_NB) == 0;
       },
       Leftover::Held},
      {"a symbolic link to this user's file",
       [](const std::string& path, const std::string& elsewhere, UniqueFd&) {
         return tapemaker::writeFile(elsewhere, kOld) &&
                ::symlink(elsewhere.c_str(), path.c_str()) == 0;
       },
       Leftover::Foreign},
      {"a FIFO",
       [](const std::string& path, const std::string&, UniqueFd&) {
         return ::mkfifo(path.c_str(), 0600) == 0;
       },
       Leftover::Foreign},
      {"this user's file with a second link",
       [](const std::string& path, const std::string& elsewhere, UniqueFd&) {
         return tapemaker::writeFile(path, kOld) && ::link(path.c_str(), elsewhere.c_str()) == 0;
       },
       Leftover::Foreign},
      {"a directory",
       [](const std::string& path, const std::string&, UniqueFd&) {
         return ::mkdir(path.c_str(), 0700) == 0;
       },
       Leftover::Foreign},
      {"another user's file",
       [](const std::string& path, const std::string&, UniqueFd&) {
         return ::geteuid() == 0 && tapemaker::writeFile(path, kOld) &&
                ::chown(path.c_str(), test::kNobody, test::kNobody) == 0;
       },
       Leftover::Foreign},
  };
  return rows;
}

// Shows what removeLeftover() makes of each thing at a name in a directory
// given by descriptor: only this user's unlocked file of one link goes;
// a locked one is Held and handed over open for the caller to wait on;
// everything else stays exactly as it was.
TEST(WorkFilesTest, RemoveLeftoverRemovesOnlyAnUnheldFileOfThisUser) {
  for (const Standing& row : standingThings()) {
    for (const bool wantHeld : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (wantHeld ? ", held wanted" : ""));
      TempDir dir;
      TempDir elsewhere;
      const std::string path = dir.file("____tmp1.uef");
      UniqueFd locker;
      if (!row.plant(path, elsewhere.file("other"), locker)) {
        std::printf("skipped %s: cannot be made here\n", row.name);
        continue;
      }
      const struct stat before = lstatOf(path);
      const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      UniqueFd held;
      EXPECT_EQ(removeLeftover(directory.get(), "____tmp1.uef", WithoutLocks::Remove,
                               wantHeld ? &held : nullptr),
                row.expected);
      EXPECT_EQ(held.valid(), wantHeld && row.expected == Leftover::Held);
      if (held.valid()) {
        struct stat opened {};
        ASSERT_EQ(::fstat(held.get(), &opened), 0);
        EXPECT_EQ(opened.st_ino, before.st_ino) << "the held file is handed over";
      }
      if (row.expected == Leftover::Removed || row.expected == Leftover::Gone) {
        EXPECT_FALSE(dir.has("____tmp1.uef"));
        continue;
      }
      const struct stat after = lstatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(tapemaker::readFile(path), kOld);
      }
    }
  }
}

// Shows that createWorkFile() makes a new, empty file of mode 0600 in the
// current directory where nothing stands or this user's leftover stood, and
// opens nothing where anything else stands, which stays as it was; the file
// made is recorded.
TEST(WorkFilesTest, CreateWorkFileReplacesOnlyAnOwnLeftover) {
  for (const Standing& row : standingThings()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("____tmp2.uef");
    UniqueFd locker;
    if (!row.plant(path, elsewhere.file("other"), locker)) {
      std::printf("skipped %s: cannot be made here\n", row.name);
      continue;
    }
    const struct stat before = lstatOf(path);
    const bool made = row.expected == Leftover::Removed || row.expected == Leftover::Gone;
    {
      const InDirectory inside(dir.path());
      const UniqueFd fd = createWorkFile("____tmp2.uef");
      ASSERT_EQ(fd.valid(), made);
      if (made) {
        struct stat opened {};
        ASSERT_EQ(::fstat(fd.get(), &opened), 0);
        const struct stat named = lstatOf(path);
        EXPECT_EQ(named.st_ino, opened.st_ino);
        EXPECT_TRUE(S_ISREG(named.st_mode));
        EXPECT_EQ(named.st_mode & 07777, 0600u);
        EXPECT_EQ(named.st_size, 0);
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
      }
      removeWorkFiles();
    }
    if (made) {
      EXPECT_FALSE(dir.has("____tmp2.uef")) << "recorded, and so removed";
      continue;
    }
    const struct stat after = lstatOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(tapemaker::readFile(path), kOld);
    }
  }
}

// Shows that a recorded name is removed, by removeWorkFile() or with the
// rest by removeWorkFiles(), only while it still names the file recorded:
// another file renamed over it, or a symbolic link to the recorded file put
// there, stays; and that a name removed, or forgotten, is out of the record.
TEST(WorkFilesTest, RecordedNamesGoOnlyWhileTheyNameTheirFiles) {
  struct Row {
    const char* name;
    std::function<void(const TempDir& dir)> change;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"untouched", [](const TempDir&) {}, true},
      {"another file renamed over it",
       [](const TempDir& dir) {
         tapemaker::writeFile(dir.file("new"), kOld);
         std::filesystem::rename(dir.file("new"), dir.file("a"));
       },
       false},
      {"a symbolic link to the file put there",
       [](const TempDir& dir) {
         ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("kept").c_str()), 0);
         ASSERT_EQ(::symlink("kept", dir.file("link").c_str()), 0);
         std::filesystem::rename(dir.file("link"), dir.file("a"));
       },
       false},
      {"removed already", [](const TempDir& dir) { std::filesystem::remove(dir.file("a")); }, true},
  };
  for (const Row& row : rows) {
    for (const bool all : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (all ? ", all at once" : ", by name"));
      TempDir dir;
      const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      tapemaker::writeFile(dir.file("a"), {});
      tapemaker::writeFile(dir.file("b"), {});
      // A second name of the recorded file, to put it back with.
      ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("a.orig").c_str()), 0);
      const UniqueFd a(::open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC));
      const UniqueFd b(::open(dir.file("b").c_str(), O_RDONLY | O_CLOEXEC));
      rememberWorkFile("a", a.get(), directory.get());
      rememberWorkFile("b", b.get(), directory.get());
      row.change(dir);
      const bool standing = dir.has("a");
      if (all) {
        removeWorkFiles();
        EXPECT_FALSE(dir.has("b")) << "every recorded name";
      } else {
        removeWorkFile("a");
        EXPECT_TRUE(dir.has("b")) << "only the name given";
      }
      EXPECT_EQ(dir.has("a"), standing && !row.removed);
      // Out of the record: the recorded file put back at its name stays.
      if (!all) {
        std::filesystem::rename(dir.file("a.orig"), dir.file("a"));
        removeWorkFiles();
        EXPECT_TRUE(dir.has("a")) << "out of the record";
      }
      removeWorkFiles();
    }
  }

  // Forgotten: the file stays.
  TempDir dir;
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  tapemaker::writeFile(dir.file("kept"), {});
  const UniqueFd kept(::open(dir.file("kept").c_str(), O_RDONLY | O_CLOEXEC));
  rememberWorkFile("kept", kept.get(), directory.get());
  forgetWorkFile("kept");
  removeWorkFiles();
  EXPECT_TRUE(dir.has("kept"));
}

}  // namespace
}  // namespace kasslint
