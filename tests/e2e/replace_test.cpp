// replace_test.cpp - the user's tape is never lost: failed writes, other file
// systems, read-only directories, work files that are the tape, planted links,
// runs sharing a directory, and runs killed at random moments.

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::RunResult;
using test::TempDir;

constexpr int kNobody = 65534;

/// A tape of `files` files of `fileSize` bytes each, recorded with a repeated
/// block 0 so that cleaning changes it.
Bytes bigTape(int files, std::size_t fileSize, std::uint32_t seed) {
  std::vector<Chunk> chunks = {tapemaker::originChunk("test")};
  for (int file = 0; file < files; ++file) {
    const std::string name(1, static_cast<char>('A' + file % 26));
    auto blocks = tapemaker::fileChunks(name, fileSize, seed + static_cast<std::uint32_t>(file));
    chunks.push_back(tapemaker::toneChunk(5000));
    chunks.push_back(blocks.front());
    for (const Chunk& block : blocks) {
      chunks.push_back(block);
      chunks.push_back(tapemaker::toneChunk(720));
    }
  }
  return tapemaker::gzipBytes(tapemaker::makeTape(chunks, 3, 0), 1);
}

/// What a lone run in a directory of its own makes of `tape`.
Bytes cleanedAlone(const Bytes& tape) {
  TempDir dir;
  tapemaker::writeFile(dir.file("t.uef"), tape);
  EXPECT_EQ(test::runTool({"t.uef"}, {.cwd = dir.path()}).exitCode, 0);
  return tapemaker::readFile(dir.file("t.uef"));
}

std::string tail(const std::string& text, std::size_t size) {
  return text.size() < size ? text : text.substr(text.size() - size);
}

class ReplaceTest : public testing::Test {
 protected:
  void expectNoWorkFiles() {
    EXPECT_FALSE(cwd.has("____tmp1.uef"));
    EXPECT_FALSE(cwd.has("____tmp2.uef"));
  }
  TempDir cwd;
};

// Shows that a write that fails (file-size limit) leaves the tape unchanged.
TEST_F(ReplaceTest, FailedWriteLeavesInputUnchanged) {
  const Bytes tape = bigTape(4, 64 * 1024, 1);
  ASSERT_GT(tape.size(), 128u * 1024);
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  const RunResult result =
      test::runTool({"t.uef"}, {.cwd = cwd.path(), .fileSizeLimit = 64 * 1024});
  EXPECT_EQ(result.exitCode, 6);
  const std::string message = "\nERROR : cannot write cleaned file, input left unchanged\n";
  EXPECT_EQ(tail(result.out, message.size()), message);
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
  expectNoWorkFiles();
}

// Shows that a tape on another file system is replaced, keeping its mode.
TEST_F(ReplaceTest, ReplacesAcrossFileSystems) {
  struct stat here {}, shm {};
  if (::stat(cwd.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system (/dev/shm) on this machine";
  TempDir other("/dev/shm");
  const Bytes tape = bigTape(2, 3000, 2);
  const std::string path = other.file("t.uef");
  tapemaker::writeFile(path, tape);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const RunResult result = test::runTool({path}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(tapemaker::readFile(path), cleanedAlone(tape));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  expectNoWorkFiles();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary copy left beside the tape";
}

// Shows that the mode of a tape replaced by rename is kept too.
TEST_F(ReplaceTest, KeepsModeOnTheSameFileSystem) {
  const Bytes tape = bigTape(1, 3000, 3);
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  ASSERT_EQ(::chmod(cwd.file("t.uef").c_str(), 0604), 0);
  ASSERT_EQ(test::runTool({"t.uef"}, {.cwd = cwd.path()}).exitCode, 0);
  struct stat after {};
  ASSERT_EQ(::stat(cwd.file("t.uef").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
}

// Shows that a tape whose directory is read-only stays as it was, and the
// cleaned tape waits in the second work file.
TEST_F(ReplaceTest, ReadOnlyDirectoryKeepsInputAndLeavesResult) {
  TempDir inputDir;
  const Bytes tape = bigTape(2, 3000, 4);
  const std::string path = inputDir.file("t.uef");
  tapemaker::writeFile(path, tape);
  test::RunOptions options{.cwd = cwd.path()};
  // Root passes every permission check, so the run is made as nobody, with
  // a copy of the tool that nobody can reach wherever the build tree is.
  TempDir binDir;
  if (::geteuid() == 0) {
    options.asUser = kNobody;
    options.binary = binDir.file("kasslint");
    std::filesystem::copy_file(KASSLINT_BINARY, options.binary);
    ASSERT_EQ(::chmod(binDir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(options.binary.c_str(), 0755), 0);
    ASSERT_EQ(::chown(cwd.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(inputDir.path().c_str(), 0555), 0);
  const RunResult result = test::runTool({path}, options);
  EXPECT_EQ(result.exitCode, 6);
  EXPECT_EQ(tail(result.out, 73),
            "ERROR : cannot replace specified file, cleaned tape left in ____tmp2.uef\n");
  EXPECT_EQ(tapemaker::readFile(path), tape);
  EXPECT_FALSE(cwd.has("____tmp1.uef"));
  EXPECT_EQ(tapemaker::readFile(cwd.file("____tmp2.uef")), cleanedAlone(tape));
}

// Shows that a tape that is itself a work file is refused before anything is
// written, by whatever path or link it is named.
TEST_F(ReplaceTest, RefusesTapeThatIsAWorkFile) {
  const Bytes tape = bigTape(1, 3000, 5);
  TempDir elsewhere;
  const std::string inTmp1 = cwd.file("____tmp1.uef");
  const std::string inTmp2 = cwd.file("____tmp2.uef");
  const std::string outside = elsewhere.file("t.uef");
  const std::string link = elsewhere.file("link.uef");
  struct Row {
    const char* name;
    std::string stored;    // where the tape's bytes are
    std::string linkFrom;  // a link made to them, if any
    bool hardLink;
    std::string argument;
    int exitCode;
  };
  const std::vector<Row> rows = {
      {"relative path", inTmp1, "", false, "____tmp1.uef", 3},
      {"absolute path", inTmp2, "", false, inTmp2, 4},
      {"hard link", outside, inTmp2, true, outside, 4},
      {"work file is a link to the tape", outside, inTmp1, false, outside, 3},
      {"tape is a link to the work file", inTmp2, link, false, link, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(cwd.path());
    std::filesystem::create_directory(cwd.path());
    std::filesystem::remove(outside);
    std::filesystem::remove(link);
    tapemaker::writeFile(row.stored, tape);
    if (!row.linkFrom.empty()) {
      const int made = row.hardLink ? ::link(row.stored.c_str(), row.linkFrom.c_str())
                                    : ::symlink(row.stored.c_str(), row.linkFrom.c_str());
      ASSERT_EQ(made, 0);
    }

    const RunResult result = test::runTool({row.argument}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, "ERROR : cannot open temporary work file [" +
                              std::to_string(row.exitCode - 2) + "]\n");
    EXPECT_EQ(tapemaker::readFile(row.stored), tape);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing created in the working directory";
  }
}

// Shows that a symbolic link planted at a work file's name is not followed.
TEST_F(ReplaceTest, PlantedLinksAreNotFollowed) {
  TempDir elsewhere;
  const Bytes tape = bigTape(1, 3000, 6);
  const Bytes victim = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
  for (const auto& [workFile, exitCode] : {std::pair{"____tmp1.uef", 3}, std::pair{"____tmp2.uef", 4}}) {
    SCOPED_TRACE(workFile);
    std::filesystem::remove_all(cwd.path());
    std::filesystem::create_directory(cwd.path());
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    tapemaker::writeFile(elsewhere.file("victim"), victim);
    ASSERT_EQ(::symlink(elsewhere.file("victim").c_str(), cwd.file(workFile).c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.file("absent").c_str(), cwd.file("dangling").c_str()), 0);
    const RunResult result = test::runTool({"t.uef"}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, exitCode);
    EXPECT_EQ(tapemaker::readFile(elsewhere.file("victim")), victim);
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
    EXPECT_TRUE(std::filesystem::is_symlink(cwd.file(workFile)));
    if (exitCode == 4) {
      // The first work file stays behind with the reformatted tape.
      EXPECT_FALSE(test::readResult(cwd.file("____tmp1.uef")).empty());
    }
  }
  // A dangling link does not get its target created either.
  std::filesystem::remove_all(cwd.path());
  std::filesystem::create_directory(cwd.path());
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  ASSERT_EQ(::symlink(elsewhere.file("absent").c_str(), cwd.file("____tmp1.uef").c_str()), 0);
  EXPECT_EQ(test::runTool({"t.uef"}, {.cwd = cwd.path()}).exitCode, 3);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("absent")));
}

// Shows that runs sharing a working directory take turns: eight at once on
// eight tapes leave each tape as a lone run would.
TEST_F(ReplaceTest, ConcurrentRunsInOneDirectoryTakeTurns) {
  constexpr int kRuns = 8;
  std::vector<Bytes> tapes;
  std::vector<Bytes> expected;
  for (int run = 0; run < kRuns; ++run) {
    tapes.push_back(bigTape(6, 20000, static_cast<std::uint32_t>(100 + run * 10)));
    expected.push_back(cleanedAlone(tapes.back()));
    tapemaker::writeFile(cwd.file("tape" + std::to_string(run) + ".uef"), tapes.back());
  }
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run)
    children.push_back(test::startTool({"tape" + std::to_string(run) + ".uef"}, cwd.path()));
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int run = 0; run < kRuns; ++run)
    EXPECT_EQ(tapemaker::readFile(cwd.file("tape" + std::to_string(run) + ".uef")), expected[run])
        << "tape " << run;
  expectNoWorkFiles();
}

// Shows that a run killed at any moment leaves the tape either as it was or
// completely cleaned.
TEST_F(ReplaceTest, KilledRunLeavesOriginalOrResult) {
  const Bytes tape = bigTape(20, 40000, 7);
  const auto started = std::chrono::steady_clock::now();
  const Bytes result = cleanedAlone(tape);
  const auto lone = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_NE(tape, result);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, lone.count() * 6 / 5);
  int original = 0;
  int cleaned = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    const pid_t child = test::startTool({"t.uef"}, cwd.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const Bytes after = tapemaker::readFile(cwd.file("t.uef"));
    if (after == tape) {
      ++original;
    } else {
      EXPECT_EQ(after, result) << "attempt " << attempt << ": tape neither original nor cleaned";
      ++cleaned;
    }
  }
  std::printf("killed runs: %d left the original, %d the cleaned tape\n", original, cleaned);
}

}  // namespace
}  // namespace kasslint
