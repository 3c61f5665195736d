// directory_lock_test.cpp - taking the turn in a directory, called directly:
// the first work file made locked, a leftover replaced, anything else left,
// and a turn held by another run waited for.

#include "workfiles/directory_lock.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workfiles/work_files.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::InDirectory;
using test::lstatOf;
using test::TempDir;

const Bytes kOld = {'o', 'l', 'd'};

/// Whether another open file description of `path` finds it locked. flock
/// locks belong to the description, so a second open in this process
/// competes as another run would.
bool lockedElsewhere(const std::string& path) {
  const UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return other.valid() && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

/// Checks that the turn is taken: the file at `path` is the one open, a
/// regular file of mode 0600 holding nothing, open for reading and writing,
/// and locked.
void expectTurnTaken(const DirectoryLock& lock, const std::string& path) {
  ASSERT_GE(lock.fd(), 0);
  struct stat opened {};
  ASSERT_EQ(::fstat(lock.fd(), &opened), 0);
  const struct stat named = lstatOf(path);
  EXPECT_EQ(named.st_ino, opened.st_ino);
  EXPECT_TRUE(S_ISREG(named.st_mode));
  EXPECT_EQ(named.st_mode & 07777, 0600u);
  EXPECT_EQ(named.st_size, 0);
  EXPECT_EQ(::fcntl(lock.fd(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(lockedElsewhere(path));
}

// Shows that the turn is taken where nothing stands at the name or this
// user's leftover does (replaced), and refused where anything else stands,
// which is left as it was; the file made is recorded, and its lock goes
// with the object.
TEST(DirectoryLockTest, TakesTheTurnOnlyOverAnOwnLeftover) {
  struct Row {
    const char* name;
    std::function<bool(const std::string& path, const std::string& elsewhere)> plant;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"nothing", [](const std::string&, const std::string&) { return true; }, true},
      {"this user's leftover",
       [](const std::string& path, const std::string&) { return tapemaker::writeFile(path, kOld); },
       true},
      {"a symbolic link",
       [](const std::string& path, const std::string& elsewhere) {
         return tapemaker::writeFile(elsewhere, kOld) &&
                ::symlink(elsewhere.c_str(), path.c_str()) == 0;
       },
       false},
      {"a FIFO",
       [](const std::string& path, const std::string&) {
         return ::mkfifo(path.c_str(), 0600) == 0;
       },
       false},
      {"a file with a second link",
       [](const std::string& path, const std::string& elsewhere) {
         return tapemaker::writeFile(path, kOld) && ::link(path.c_str(), elsewhere.c_str()) == 0;
       },
       false},
      {"a directory",
       [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0700) == 0; },
       false},
      {"another user's file",
       [](const std::string& path, const std::string&) {
         return ::geteuid() == 0 && tapemaker::writeFile(path, kOld) &&
                ::chown(path.c_str(), test::kNobody, test::kNobody) == 0;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file(kFirstWorkFile);
    if (!row.plant(path, elsewhere.file("other"))) {
      std::printf("skipped %s: cannot be made here\n", row.name);
      continue;
    }
    const struct stat before = lstatOf(path);
    const InDirectory inside(dir.path());
    {
      DirectoryLock lock;
      ASSERT_EQ(lock.acquire(kFirstWorkFile), row.taken);
      if (row.taken) {
        expectTurnTaken(lock, path);
        // A second name, to see the lock go with the object.
        ASSERT_EQ(::link(path.c_str(), dir.file("second").c_str()), 0);
        removeWorkFiles();
        EXPECT_FALSE(dir.has(kFirstWorkFile)) << "recorded, and so removed";
      }
    }
    if (row.taken) {
      EXPECT_FALSE(lockedElsewhere(dir.file("second"))) << "the turn given up";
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

/// Whether the thread `tid` of this process is blocked in flock(fd,
/// LOCK_EX), waiting for a lock; true where the system does not show it.
bool waitsForALock(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!file) return true;
  long number = -1;
  std::string fd;
  std::string operation;
  file >> number >> fd >> operation;
  return number == SYS_flock && std::stoul(operation, nullptr, 16) == LOCK_EX;
}

// Shows that a turn held by another run (a lock on its first work file,
// through an open file description of its own) is waited for: the notice
// comes on standard error before the turn is taken, and the turn is taken
// only once the holder has removed its file and let go.
TEST(DirectoryLockTest, WaitsForAHeldTurn) {
  TempDir dir;
  const std::string path = dir.file(kFirstWorkFile);
  tapemaker::writeFile(path, {});
  UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const ino_t held = lstatOf(path).st_ino;

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const UniqueFd readEnd(pipeFds[0]);
  const UniqueFd writeEnd(pipeFds[1]);
  const UniqueFd savedError(::dup(2));
  ASSERT_EQ(::dup2(writeEnd.get(), 2), 2);

  const InDirectory inside(dir.path());
  DirectoryLock lock;
  bool taken = false;
  std::atomic<pid_t> tid = 0;
  // The waiting run; it says on the same pipe when acquire() has returned.
  std::thread waiting([&] {
    tid = ::gettid();
    taken = lock.acquire(kFirstWorkFile);
    if (::write(writeEnd.get(), "|returned", 9) < 0) taken = false;
  });
  // Everything that comes before the holder lets go.
  std::string seen;
  const std::string notice = "kasslint: waiting for another run in this directory to finish\n";
  while (seen.find(notice) == std::string::npos && seen.find('|') == std::string::npos) {
    pollfd wait{readEnd.get(), POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) break;  // only should it never come
    char buffer[256];
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(seen, notice) << "it says that it waits";
  // It must wait until the holder lets go, however long that takes.
  bool returned = false;
  while (!returned && !(tid != 0 && waitsForALock(tid))) {
    pollfd end{readEnd.get(), POLLIN, 0};
    returned = ::poll(&end, 1, 0) == 1;
  }
  EXPECT_FALSE(returned) << "it waits";
  EXPECT_EQ(lstatOf(path).st_ino, held) << "the holder's file kept";
  // The holder is done: its name removed, then its lock let go.
  EXPECT_EQ(::unlink(path.c_str()), 0);
  holder.reset();
  waiting.join();
  ASSERT_EQ(::dup2(savedError.get(), 2), 2);

  EXPECT_TRUE(taken);
  expectTurnTaken(lock, path);
  removeWorkFiles();
}

}  // namespace
}  // namespace kasslint
