// parallel_runs_test.cpp - tapes cleaned at once by child processes: their
// output in the order given, their exit codes, runs of one file one after
// the other, and the private work directories.

#include "parallel/parallel_runs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using test::TempDir;

/// For runs whose children all end by themselves.
const ReportLost kNoneLost = [](std::size_t tape, int signal) {
  ADD_FAILURE() << "tape " << tape << " reported lost to signal " << signal;
  return 0;
};

/// Private work directories, in which a lost child's work files are these.
const WorkDirectories kPrivate{.names = {"____tmp1.uef", "____tmp2.uef"}};

/// Runs `body` with the current directory set to `dir` and standard output
/// and standard error captured; returns what each received.
template <typename Body>
std::pair<std::string, std::string> capturedIn(const TempDir& dir, Body body) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::fflush(nullptr);
  const int out = ::memfd_create("out", 0);
  const int err = ::memfd_create("err", 0);
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  body();
  std::fflush(nullptr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  std::filesystem::current_path(before);
  const auto read = [](int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
  };
  return {read(out), read(err)};
}

TEST(ParallelRunsTest, OutputInTheOrderGivenWhateverOrderTheRunsEnd) {
  TempDir dir;
  const std::vector<std::size_t> independent(6, kNoEarlierRun);
  std::vector<int> codes;
  const auto [out, err] = capturedIn(dir, [&] {
    codes = runInParallel(
        independent, 4,
        [](std::size_t tape, const std::string& work) {
          // The first tapes take longest, so they end last.
          std::this_thread::sleep_for(std::chrono::milliseconds(60 * (6 - tape)));
          std::printf("tape %zu in %s\n", tape, work.empty() ? "." : "a work directory");
          std::fprintf(stderr, "kasslint: tape %zu\n", tape);
          return static_cast<int>(tape % 3);
        },
        kNoneLost, kPrivate);
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  std::string expectedOut;
  std::string expectedErr;
  for (int tape = 0; tape < 6; ++tape) {
    expectedOut += "tape " + std::to_string(tape) + " in a work directory\n";
    expectedErr += "kasslint: tape " + std::to_string(tape) + "\n";
  }
  EXPECT_EQ(out, expectedOut);
  EXPECT_EQ(err, expectedErr);
  // Every work directory, and the one that holds them, is gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Shows that each worker has a private directory of its own, which the
// tapes it cleans share one after the other; a tape that leaves a work file
// there keeps that directory, and no later tape is cleaned in it.
TEST(ParallelRunsTest, WorkDirectoriesArePrivateAndDistinctAndOneLeftInUseStays) {
  TempDir dir;
  constexpr std::size_t kTapes = 8;
  const auto [out, err] = capturedIn(dir, [&] {
    runInParallel(
        std::vector<std::size_t>(kTapes, kNoEarlierRun), 2,
        [](std::size_t tape, const std::string& work) {
          struct stat info {};
          const bool privateDir = ::stat(work.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                                  (info.st_mode & 0777) == 0700;
          // The work directory is "ROOT/N/" with ROOT a ".kasslint-jobs-" directory.
          const bool named = work.rfind(".kasslint-jobs-", 0) == 0 && work.back() == '/';
          // No work file of another tape is ever met.
          const bool empty = std::filesystem::is_empty(work);
          std::printf("%zu %d %d %d %s\n", tape, privateDir, named, empty, work.c_str());
          // Tape 1 leaves a work file behind, as a failure that keeps one does.
          if (tape == 1) std::ofstream(work + "____tmp1.uef") << "kept";
          // Tape 0 lasts until the other worker has cleaned a few.
          if (tape == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return 0;
        },
        kNoneLost, kPrivate);
  });
  std::vector<std::string> works;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.substr(2, 6), "1 1 1 ") << line;
    works.push_back(line.substr(8));
  }
  ASSERT_EQ(works.size(), kTapes);
  EXPECT_NE(works[0], works[1]);
  std::set<std::string> used(works.begin(), works.end());
  for (std::size_t tape = 2; tape < kTapes; ++tape) EXPECT_NE(works[tape], works[1]) << tape;
  // Only the directory holding the kept work file stays.
  EXPECT_TRUE(std::filesystem::exists(dir.file(works[1] + "____tmp1.uef")));
  for (const std::string& work : used) {
    if (work != works[1]) {
      EXPECT_FALSE(std::filesystem::exists(dir.file(work))) << work;
    }
  }
  // Two workers at a time, and a third after the second kept its directory:
  // tapes share directories rather than each making one.
  EXPECT_LE(used.size(), 4u);
}

TEST(ParallelRunsTest, RunsOfOneFileFollowEachOther) {
  TempDir dir;
  // Tapes 0, 2 and 4 are one file; 1 and 3 others.
  const std::vector<std::size_t> waitsFor = {kNoEarlierRun, kNoEarlierRun, 0, kNoEarlierRun, 2};
  const std::string log = dir.file("log");
  capturedIn(dir, [&] {
    runInParallel(
        waitsFor, 5,
        [&](std::size_t tape, const std::string&) {
          const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
          const std::string begin = "begin " + std::to_string(tape) + "\n";
          const std::string end = "end " + std::to_string(tape) + "\n";
          ::write(fd, begin.data(), begin.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(80));
          ::write(fd, end.data(), end.size());
          ::close(fd);
          return 0;
        },
        kNoneLost, kPrivate);
  });
  std::ifstream in(log);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) events.push_back(line);
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  ASSERT_EQ(events.size(), 10u);
  EXPECT_LT(at("end 0"), at("begin 2"));
  EXPECT_LT(at("end 2"), at("begin 4"));
  // The others did not wait for them.
  EXPECT_LT(at("begin 1"), at("end 0"));
  EXPECT_LT(at("begin 3"), at("end 0"));
}

TEST(ParallelRunsTest, WithoutAPrivateDirectoryTheTapesRunHereOneAfterTheOther) {
  TempDir dir;
  const pid_t parent = ::getpid();
  std::vector<int> codes;
  const auto [out, err] = capturedIn(dir, [&] {
    // A current directory that is gone takes no new directory, even as root.
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    std::filesystem::remove(dir.file("gone"));
    codes = runInParallel(
        {kNoEarlierRun, kNoEarlierRun}, 2,
        [&](std::size_t tape, const std::string& work) {
          std::printf("%zu '%s' %d\n", tape, work.c_str(), ::getpid() == parent);
          return 3;
        },
        kNoneLost, kPrivate);
  });
  EXPECT_EQ(out, "0 '' 1\n1 '' 1\n");
  EXPECT_EQ(codes, (std::vector<int>{3, 3}));
}

// Shows that a child ended from outside is reported in its turn, after what
// it printed, and what it left in its work directory goes with it; and that
// runs needing no work directories get none.
TEST(ParallelRunsTest, ChildEndedFromOutsideIsReportedInItsTurn) {
  TempDir dir;
  std::vector<int> codes;
  std::string reported;
  const auto [out, err] = capturedIn(dir, [&] {
    codes = runInParallel(
        {kNoEarlierRun, kNoEarlierRun, kNoEarlierRun}, 3,
        [](std::size_t tape, const std::string& work) {
          // Tape 1's child is ended in the middle of a line.
          std::printf(tape == 1 ? "tape %zu, cut" : "tape %zu\n", tape);
          if (tape == 1) {
            std::ofstream(work + "____tmp1.uef") << "half";
            std::fflush(nullptr);
            ::raise(SIGKILL);
          }
          return 0;
        },
        [&](std::size_t tape, int signal) {
          std::printf("lost %zu to %d\n", tape, signal);
          reported += std::to_string(tape);
          return 9;
        },
        kPrivate);
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 9, 0}));
  EXPECT_EQ(reported, "1");
  EXPECT_EQ(out, "tape 0\ntape 1, cut\nlost 1 to " + std::to_string(SIGKILL) + "\ntape 2\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const auto [checked, none] = capturedIn(dir, [&] {
    runInParallel(
        {kNoEarlierRun, kNoEarlierRun}, 2,
        [&](std::size_t tape, const std::string& work) {
          const bool nothingMade = std::filesystem::is_empty(dir.path());
          std::printf("%zu '%s' %d\n", tape, work.c_str(), nothingMade);
          return 0;
        },
        kNoneLost, WorkDirectories{.wanted = false});
  });
  EXPECT_EQ(checked, "0 '' 1\n1 '' 1\n");
}

/// The descriptors this process holds open.
int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the one that lists them
}

// Shows that a worker holds no descriptor of the parent's beyond its
// standard streams and its one channel to the parent: behind a first tape
// that is not done until the last has started, the output of every tape done
// but not yet shown, and the other worker's files, stay with the parent, and
// a worker that cleans tape after tape holds no more for it.
TEST(ParallelRunsTest, AChildHoldsOnlyItsOwnDescriptors) {
  TempDir dir;
  constexpr std::size_t kTapes = 12;
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<int> codes;
  capturedIn(dir, [&] {
    const int before = openDescriptors();
    codes = runInParallel(
        std::vector<std::size_t>(kTapes, kNoEarlierRun), 2,
        [&](std::size_t tape, const std::string&) {
          char byte = 0;
          if (tape == 0) return ::read(release[0], &byte, 1) == 1 ? 0 : 99;
          const int extra = openDescriptors() - before;
          if (tape == kTapes - 1) (void)::write(release[1], "x", 1);
          return extra;
        },
        kNoneLost, kPrivate);
  });
  ::close(release[0]);
  ::close(release[1]);
  // Tape 0 answers 0 once released; every other tape sees the channel alone.
  std::vector<int> expected(kTapes, 1);
  expected[0] = 0;
  EXPECT_EQ(codes, expected);
}

TEST(ParallelRunsTest, JobsForZeroIsOnePerProcessor) {
  EXPECT_EQ(jobsFor(3), 3u);
  EXPECT_EQ(jobsFor(0), static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace
}  // namespace kasslint
