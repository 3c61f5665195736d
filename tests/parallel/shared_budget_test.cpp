// shared_budget_test.cpp - the memory budget the workers of a parallel run
// share: each writes what a lone run writes, however much of the budget the
// others hold, and a worker ended from outside gives its part back.

#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "parallel/parallel_runs.h"
#include "support/test_support.h"
#include "uef/gzip_writer.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::textBytes;

constexpr std::size_t kKiB = 1024;
/// The whole budget in these tests: a few results of some hundred KiB
/// each fit in it alone, not together.
constexpr std::size_t kBudget = 512 * kKiB;

/// What a writer with `budget` makes of `data`, written 64 KiB at a time;
/// `beforeClose` runs once all is written, before the member is completed.
Bytes written(
    const Bytes& data, MemoryBudget& budget, const std::function<void()>& beforeClose = [] {}) {
  const int fd = ::memfd_create("written", MFD_CLOEXEC);
  GzipWriter writer;
  if (!writer.open(fd, kLevelByData, budget)) return {};
  for (std::size_t at = 0; at < data.size(); at += 64 * kKiB)
    writer.write(data.data() + at, std::min(64 * kKiB, data.size() - at));
  beforeClose();
  if (!writer.close()) return {};
  Bytes bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  return bytes;
}

// Shows that a worker's result is what a lone run with the whole budget
// writes, whatever the other workers hold of it: every worker writes all
// its bytes, then all complete their members, so that each holds (or would
// hold) its bytes while the others hold theirs. A result larger than the
// whole budget streams, as alone, and keeps no one waiting for ever.
TEST(SharedBudgetTest, EachResultIsALoneRunsWhateverTheOthersHold) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Row rows[] = {
      {"four that fit alone, not together", {300 * kKiB, 300 * kKiB, 350 * kKiB, 250 * kKiB}},
      {"one larger than the whole budget", {300 * kKiB, 768 * kKiB, 150 * kKiB, 450 * kKiB}},
  };
  // The process's own budget, cut down to kBudget, is what the children share.
  const std::size_t cut = sharedResultBudget().available() - kBudget;
  ASSERT_TRUE(sharedResultBudget().take(cut));
  ASSERT_TRUE(shareResultBudgetWithChildren(4));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> data;
    std::vector<Bytes> alone;
    for (std::size_t worker = 0; worker < row.sizes.size(); ++worker) {
      data.push_back(textBytes(row.sizes[worker], static_cast<std::uint32_t>(worker + 1)));
      MemoryBudget lone(kBudget);
      alone.push_back(written(data.back(), lone));
      ASSERT_FALSE(alone.back().empty());
    }
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (std::size_t worker = 0; worker < data.size(); ++worker) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        const Bytes result = written(data[worker], sharedResultBudget(), [&] {
          (void)::write(ready[1], "r", 1);
          char byte = 0;
          (void)::read(go[0], &byte, 1);  // the end of the pipe: all are ready
        });
        ::_exit(result == alone[worker] ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    for (std::size_t worker = 0; worker < children.size(); ++worker)
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(go[1]);
    ::close(ready[0]);
    for (std::size_t worker = 0; worker < children.size(); ++worker) {
      int status = 0;
      ::waitpid(children[worker], &status, 0);
      sharedResultBudget().forgetProcess(children[worker]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "worker " << worker << " wrote what a lone run does not";
    }
    EXPECT_EQ(sharedResultBudget().available(), kBudget);
  }
  // The whole budget again, for what follows in this process.
  sharedResultBudget().give(cut);
  ASSERT_TRUE(shareResultBudgetWithChildren());
}

// Shows that what a worker ended from outside held of the shared budget
// comes back to the workers after it.
TEST(SharedBudgetTest, AWorkerEndedFromOutsideGivesItsPartBack) {
  ASSERT_TRUE(shareResultBudgetWithChildren());
  const std::size_t whole = sharedResultBudget().available();
  const std::vector<int> codes = runInParallel(
      {kNoEarlierRun, kNoEarlierRun}, 1,
      [&](std::size_t tape, const std::string&) {
        if (tape == 0 && sharedResultBudget().take(whole)) ::raise(SIGKILL);
        return sharedResultBudget().take(whole) ? 0 : 1;
      },
      [](std::size_t, int) { return 9; }, WorkDirectories{.wanted = false});
  EXPECT_EQ(codes, (std::vector<int>{9, 0}));
  EXPECT_EQ(sharedResultBudget().available(), whole);
}

}  // namespace
}  // namespace kasslint
