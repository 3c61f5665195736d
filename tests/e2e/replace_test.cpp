// replace_test.cpp - the user's tape is never lost, and nobody else gets in:
// failed writes, other file systems, read-only directories, work files that
// are the tape, planted links, runs sharing a directory and the lock they
// take turns with, runs killed or interrupted at random moments, a tape, its
// directory or a work file changed at the last moment, the tape's attributes
// and ACL, inherited ACLs, groups that cannot be kept, leftovers beside the
// tape, and long names.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/byte_digest.h"
#include "result/safe_replace.h"
#include "result/tape_identity.h"
#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::cleanedAlone;
using test::endsWith;
using test::entriesOf;
using test::kNobody;
using test::RunResult;
using test::TempDir;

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

/// A second writable file system for the tape, or an empty string.
std::string otherFileSystem(const std::string& here) {
  struct stat cwdStat {
  }, shm{};
  if (::stat(here.c_str(), &cwdStat) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      cwdStat.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    return "";
  return "/dev/shm";
}

/// Every extended attribute of `path`, by name.
/// Room for the list of attribute names, and for one attribute's value.
constexpr std::size_t kAttributeRoom = std::size_t{64} * 1024;

std::map<std::string, std::string> attributesOf(const std::string& path) {
  std::map<std::string, std::string> found;
  std::vector<char> names(kAttributeRoom);
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < size;) {
    const std::string name = names.data() + at;
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(kAttributeRoom);
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) found[name] = std::string(value.data(), static_cast<std::size_t>(got));
  }
  return found;
}

/// An access ACL as the kernel stores it: version 2, then entries of tag,
/// permissions (both 16 bits) and id (32 bits), low byte first.
std::string accessAcl(unsigned userId) {
  std::string acl;
  const auto add32 = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) acl += static_cast<char>(value >> shift);
  };
  const auto entry = [&](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    add32(tag | (std::uint32_t{permissions} << 16));
    add32(id);
  };
  add32(2);
  entry(0x01, 6, 0xFFFFFFFF);  // owner rw-
  entry(0x02, 6, userId);      // the named user rw-
  entry(0x04, 4, 0xFFFFFFFF);  // owning group r--
  entry(0x10, 6, 0xFFFFFFFF);  // mask rw-
  entry(0x20, 0, 0xFFFFFFFF);  // others ---
  return acl;
}

class ReplaceTest : public testing::Test {
 protected:
  void expectNoWorkFiles() const { test::expectNoWorkFiles(cwd); }
  TempDir cwd;
};

// Shows that a write that fails (file-size limit) leaves the tape unchanged,
// whether SIGXFSZ is ignored or left at its default, which would kill the run.
constexpr std::size_t kFileSizeLimit = std::size_t{64} * 1024;

TEST_F(ReplaceTest, FailedWriteLeavesInputUnchanged) {
  const Bytes tape = bigTape(4, kFileSizeLimit, 1);
  ASSERT_GT(tape.size(), 128u * 1024);
  for (const bool defaultSigxfsz : {false, true}) {
    SCOPED_TRACE(defaultSigxfsz ? "SIGXFSZ at its default" : "SIGXFSZ ignored");
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    const RunResult result = test::runTool(
        {"t.uef"},
        {.cwd = cwd.path(), .fileSizeLimit = kFileSizeLimit, .defaultSigxfsz = defaultSigxfsz});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_TRUE(endsWith(result.out, "\nERROR : cannot write cleaned file, input left unchanged\n"))
        << result.out;
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
    expectNoWorkFiles();
    EXPECT_EQ(entriesOf(cwd.path()), std::set<std::string>{"t.uef"});
  }
}

// Shows that a result that cannot be written in the tape's own directory
// (its file system full) leaves the tape as it was, and that the error line
// names the second work file as it is there, the same with -j as without.
// The full file system is a small one mounted over the tape's directory in
// a mount namespace of the run's own, which needs root.
TEST_F(ReplaceTest, AResultThatDoesNotFitBesideTheTapeIsNamedAlike) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const Bytes tape = bigTape(4, 40000, 31);
  TempDir tapeDir;
  const std::string staged = cwd.file("staged.uef");
  tapemaker::writeFile(staged, tape);
  // Room for the tape, and a few pages more than it.
  constexpr std::size_t kPage = 4096;
  const std::size_t room = (tape.size() + kPage - 1) / kPage * kPage + 4 * kPage;
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    // The mount lives as long as the run's namespace: nothing to undo here.
    const std::string script =
        "unshare -m --propagation private true 2>/dev/null || exit 99; "
        "exec unshare -m --propagation private sh -c '"
        "mount -t tmpfs -o size=" +
        std::to_string(room) +
        " none \"$0\" || exit 99; "
        "cp \"$1\" \"$0/t.uef\" || exit 98; "
        "\"$2\" -j \"$3\" \"$0/t.uef\"; code=$?; cmp -s \"$1\" \"$0/t.uef\" || exit 97; exit "
        "$code' "
        "\"$0\" \"$@\"";
    const RunResult result =
        test::runTool({"-c", script, tapeDir.path(), staged, KASSLINT_BINARY, jobs},
                      {.cwd = cwd.path(), .binary = "/bin/sh"});
    if (result.exitCode == 99) GTEST_SKIP() << "no mount namespace or small file system here";
    EXPECT_EQ(result.exitCode, 6) << result.out << result.err;
    EXPECT_EQ(result.err, "kasslint: " + tapeDir.file("t.uef") +
                              ": cannot write work file ____tmp2.uef in " + tapeDir.path() +
                              ": No space left on device\n");
  }
  std::filesystem::remove(staged);
  expectNoWorkFiles();
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// Shows that a tape on another file system is replaced, keeping its mode.
TEST_F(ReplaceTest, ReplacesAcrossFileSystems) {
  if (otherFileSystem(cwd.path()).empty())
    GTEST_SKIP() << "no second writable file system (/dev/shm) on this machine";
  TempDir other(otherFileSystem(cwd.path()));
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
// cleaned tape waits under a name of its own in the current directory,
// readable by its owner alone, which no later run touches.
TEST_F(ReplaceTest, ReadOnlyDirectoryKeepsInputAndLeavesResult) {
  TempDir inputDir;
  const Bytes tape = bigTape(2, 3000, 4);
  const std::string path = inputDir.file("t.uef");
  tapemaker::writeFile(path, tape);
  tapemaker::writeFile(cwd.file("other.uef"), tape);
  test::RunOptions options{.cwd = cwd.path()};
  // Root passes every permission check, so the run is made as nobody, with
  // a copy of the tool that nobody can reach wherever the build tree is.
  TempDir binDir;
  test::runAsNobodyWhereRoot(options, binDir);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(cwd.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(cwd.file("other.uef").c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(inputDir.path().c_str(), 0555), 0);
  const Bytes cleaned = cleanedAlone(tape);
  const std::regex leftName(R"(t\.uef\.cleaned-[A-Za-z0-9]{6}\.uef)");

  std::set<std::string> left;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunResult result = test::runTool({path}, options);
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_EQ(tapemaker::readFile(path), tape);
    expectNoWorkFiles();
    std::set<std::string> now = entriesOf(cwd.path());
    now.erase("other.uef");
    for (const std::string& earlier : left) {
      EXPECT_EQ(now.erase(earlier), 1u) << "an earlier run's result was removed";
      EXPECT_EQ(tapemaker::readFile(cwd.file(earlier)), cleaned) << "an earlier result changed";
    }
    ASSERT_EQ(now.size(), 1u);
    const std::string name = *now.begin();
    EXPECT_TRUE(std::regex_match(name, leftName)) << name;
    EXPECT_TRUE(endsWith(
        result.out, "\nERROR : cannot replace specified file, cleaned tape left in " + name + "\n"))
        << result.out;
    EXPECT_EQ(tapemaker::readFile(cwd.file(name)), cleaned);
    struct stat leftStat {};
    ASSERT_EQ(::stat(cwd.file(name).c_str(), &leftStat), 0);
    EXPECT_EQ(leftStat.st_mode & 07777, 0600u);
    left.insert(name);
  }
  // A run on another tape in the same directory leaves the results alone.
  EXPECT_EQ(test::runTool({"other.uef"}, options).exitCode, 0);
  for (const std::string& name : left) EXPECT_EQ(tapemaker::readFile(cwd.file(name)), cleaned);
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
  for (const auto& [workFile, exitCode] :
       {std::pair{"____tmp1.uef", 3}, std::pair{"____tmp2.uef", 4}}) {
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
  children.reserve(kRuns);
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

// Shows that a run killed or interrupted at any moment leaves the tape
// either as it was or completely cleaned; that an interrupted run removes its
// work files and ends with the signal's own status; and that a run killed
// while it makes the result beside the tape leaves nothing there that the
// next run does not remove.
TEST_F(ReplaceTest, KilledRunLeavesOriginalOrResult) {
  const Bytes tape = bigTape(20, 40000, 7);
  const Bytes result = cleanedAlone(tape);
  ASSERT_NE(tape, result);
  const std::string elsewhere = otherFileSystem(cwd.path());
  struct Row {
    const char* name;
    int signal;
    bool acrossFileSystems;
    int attempts;
  };
  const std::vector<Row> rows = {
      {"SIGKILL", SIGKILL, false, 30},
      {"SIGTERM", SIGTERM, false, 20},
      {"SIGINT", SIGINT, false, 20},
      {"SIGKILL, tape on another file system", SIGKILL, true, 60},
      {"SIGTERM, tape on another file system", SIGTERM, true, 20},
  };
  // The moments of the kills come from this seed; a failure is replayed by
  // giving the seed printed here in the environment.
  const char* given = std::getenv("KASSLINT_KILL_SEED");
  const unsigned seed = given != nullptr && *given != '\0'
                            ? static_cast<unsigned>(std::stoul(given))
                            : std::random_device{}();
  std::printf("KASSLINT_KILL_SEED=%u\n", seed);
  SCOPED_TRACE("KASSLINT_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int cleanedInAll = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.acrossFileSystems && elsewhere.empty()) continue;
    std::filesystem::remove_all(cwd.path());
    std::filesystem::create_directory(cwd.path());
    TempDir tapeDir(row.acrossFileSystems ? elsewhere : cwd.path());
    const std::string path = tapeDir.file("t.uef");

    // The time of one whole run in this setting bounds the moment of the kill.
    tapemaker::writeFile(path, tape);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::runTool({path}, {.cwd = cwd.path()}).exitCode, 0);
    const auto lone = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::uniform_int_distribution<long> delay(0, lone.count() * 6 / 5);

    int original = 0;
    int cleaned = 0;
    int resultsLeft = 0;
    const std::regex resultName(R"(\.kasslint-[A-Za-z0-9]{8})");
    for (int attempt = 0; attempt < row.attempts; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      tapemaker::writeFile(path, tape);
      const pid_t child = test::startTool({path}, cwd.path());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ::kill(child, row.signal);
      int status = 0;
      ::waitpid(child, &status, 0);
      const Bytes after = tapemaker::readFile(path);
      if (after == tape) {
        ++original;
      } else {
        EXPECT_EQ(after, result) << "tape neither original nor cleaned";
        ++cleaned;
      }
      // The result beside the tape has a name only between the two calls
      // that name it and rename it over the tape: a kill right there leaves
      // it, which the next run to get that far removes.
      std::set<std::string> beside = entriesOf(tapeDir.path());
      beside.erase("t.uef");
      for (const std::string& name : beside) {
        EXPECT_TRUE(std::regex_match(name, resultName)) << "left beside the tape: " << name;
        ++resultsLeft;
      }
      if (row.signal == SIGKILL) continue;
      // Caught: the work files go, and the run ends as the signal would end it.
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == row.signal) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << "status " << status;
      expectNoWorkFiles();
    }
    std::printf("%s: %d left the original, %d the cleaned tape, %d a result beside it\n", row.name,
                original, cleaned, resultsLeft);
    cleanedInAll += cleaned;
    tapemaker::writeFile(path, tape);
    EXPECT_EQ(test::runTool({path}, {.cwd = cwd.path()}).exitCode, 0);
    EXPECT_EQ(entriesOf(tapeDir.path()), std::set<std::string>{"t.uef"})
        << "a run left what killed runs left beside the tape";
  }
  // Some kill must come after the run replaced the tape, or the times above
  // never reached the end of a run and the cleaned outcome went unchecked.
  EXPECT_GT(cleanedInAll, 0) << "no run lived to replace the tape";
}

// Shows that the tape's extended attributes and ACL come over to the result,
// whichever road the replacement takes, so that its permissions never widen.
TEST_F(ReplaceTest, KeepsExtendedAttributesAndAcl) {
  const Bytes tape = bigTape(1, 3000, 8);
  const std::string elsewhere = otherFileSystem(cwd.path());
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "another file system" : "same file system");
    if (across && elsewhere.empty()) continue;
    TempDir tapeDir(across ? elsewhere : cwd.path());
    const std::string path = tapeDir.file("t.uef");
    tapemaker::writeFile(path, tape);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string note = "shelf 4, side B";
    const std::string acl = accessAcl(kNobody);
    if (::setxattr(path.c_str(), "user.kasslint.note", note.data(), note.size(), 0) != 0 ||
        ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no extended attributes or ACL here: " << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, 0660u) << "the group bits show the ACL's mask";
    const auto attributes = attributesOf(path);
    ASSERT_EQ(attributes.size(), 2u);

    const RunResult result = test::runTool({path}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the tape was not replaced";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(attributesOf(path), attributes);
    EXPECT_EQ(entriesOf(tapeDir.path()), std::set<std::string>{"t.uef"});
  }
}

/// A run of the test build of the tool, which stops itself right before
/// its last check that the tape is unchanged.
class PausedRun {
 public:
  PausedRun(const std::vector<std::string>& args, test::RunOptions options) {
    if (options.binary.empty()) options.binary = KASSLINT_PAUSED_BINARY;
    if (options.timeLimit == 0) options.timeLimit = 60;
    tool = test::startToolPiped(args, options);
    stopped = test::waitUntilStopped(tool);
  }
  ~PausedRun() {
    if (tool.pid > 0) finish();
  }
  PausedRun(const PausedRun&) = delete;
  PausedRun& operator=(const PausedRun&) = delete;

  /// Whether the run reached the moment before its last check.
  bool atFinalCheck() const { return stopped; }
  /// Ends the run with SIGKILL, which leaves it no time to clean up.
  void kill() {
    ::kill(tool.pid, SIGKILL);
    stopped = false;
    test::finishTool(tool);
  }
  /// Lets the run go on and collects its end.
  RunResult finish() {
    if (stopped) test::resume(tool);
    stopped = false;
    return test::finishTool(tool);
  }

 private:
  test::RunningTool tool;
  bool stopped = false;
};

/// A copy of `binary` that another user can run, wherever the build tree is.
std::string reachableCopy(const TempDir& binDir, const std::string& binary) {
  std::string copy = binDir.file(std::filesystem::path(binary).filename().string());
  std::filesystem::copy_file(binary, copy);
  ::chmod(binDir.path().c_str(), 0755);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

/// Whether another user can open `path` for reading.
bool nobodyCanRead(const std::string& path) {
  return test::runAsUser(kNobody, [&] {
           const int fd = ::open(path.c_str(), O_RDONLY);
           return fd >= 0 ? 0 : 1;
         }) == 0;
}

// Shows that a tape saved anew while a run cleans it keeps the new version:
// the run replaces nothing, says why, and removes its work files. The change
// comes at the last moment, right before the run's final check; a rewrite
// of the same size with the modification time set back is seen too, as is a
// change of mode.
TEST_F(ReplaceTest, TapeChangedDuringTheRunIsKept) {
  const Bytes tape = bigTape(2, 3000, 9);
  // Another version of the same size: a different time in the gzip header.
  Bytes saved = tape;
  saved[4] ^= 0x01;
  const std::string path = cwd.file("t.uef");
  Bytes padded = tape;
  padded.push_back(0);
  const Bytes cleaned = cleanedAlone(tape);
  // An old modification time, so that a rewrite is seen on any clock.
  static constexpr timespec kOld[2] = {{1000000000, 0}, {1000000000, 0}};
  struct Row {
    const char* name;
    void (*change)(const std::string& path, const Bytes& saved);
    const Bytes* after;  // what the path holds afterwards; none where deleted
  };
  const std::vector<Row> rows = {
      {"unchanged", [](const std::string&, const Bytes&) {}, &cleaned},
      {"new version saved by rename",
       [](const std::string& at, const Bytes& bytes) {
         tapemaker::writeFile(at + ".new", bytes);
         std::filesystem::rename(at + ".new", at);
       },
       &saved},
      {"rewritten in place, same size",
       [](const std::string& at, const Bytes& bytes) { tapemaker::writeFile(at, bytes); }, &saved},
      {"rewritten in place, same size, modification time set back",
       [](const std::string& at, const Bytes& bytes) {
         tapemaker::writeFile(at, bytes);
         ::utimensat(AT_FDCWD, at.c_str(), kOld, 0);
       },
       &saved},
      {"appended to",
       [](const std::string& at, const Bytes&) {
         const int fd = ::open(at.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "", 1), 1);
         ::close(fd);
       },
       &padded},
      {"mode changed", [](const std::string& at, const Bytes&) { ::chmod(at.c_str(), 0640); },
       &tape},
      {"deleted", [](const std::string& at, const Bytes&) { std::filesystem::remove(at); },
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(path, tape);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), kOld, 0), 0);
    PausedRun run({"t.uef"}, {.cwd = cwd.path()});
    ASSERT_TRUE(run.atFinalCheck());
    row.change(path, saved);
    const RunResult result = run.finish();
    expectNoWorkFiles();
    if (row.after == &cleaned) {
      EXPECT_EQ(result.exitCode, 0) << result.out;
      EXPECT_EQ(tapemaker::readFile(path), cleaned);
      EXPECT_EQ(entriesOf(cwd.path()), std::set<std::string>{"t.uef"});
      continue;
    }
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_TRUE(
        endsWith(result.out, "\nERROR : input file changed during cleaning, left unchanged\n"))
        << result.out;
    EXPECT_EQ(entriesOf(cwd.path()),
              row.after != nullptr ? std::set<std::string>{"t.uef"} : std::set<std::string>{});
    if (row.after != nullptr) {
      EXPECT_EQ(tapemaker::readFile(path), *row.after);
    }
  }
}

// Shows that a run writes through a symbolic link only where every link on
// the way belongs to the user running it or to the file's owner: root,
// cleaning a directory another user owns, neither replaces its own private
// tape through her link nor writes an output there; a check only reads, and
// follows it; her link to her own tape is followed.
TEST_F(ReplaceTest, LinksOfOtherUsersAreNotWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs a run as root";
  const Bytes master = bigTape(2, 3000, 33);
  TempDir privateDir;
  const std::string masterPath = privateDir.file("master.uef");
  tapemaker::writeFile(masterPath, master);
  ASSERT_EQ(::chmod(masterPath.c_str(), 0600), 0);
  ASSERT_EQ(::chown(cwd.path().c_str(), test::kNobody, test::kNobody), 0);
  const auto plantLink = [&](const std::string& name, const std::string& to) {
    ASSERT_EQ(::symlink(to.c_str(), cwd.file(name).c_str()), 0);
    ASSERT_EQ(::lchown(cwd.file(name).c_str(), test::kNobody, test::kNobody), 0);
  };
  plantLink("evil.uef", masterPath);
  plantLink("out.uef", masterPath);
  tapemaker::writeFile(cwd.file("t.uef"), master);
  const auto masterUntouched = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(masterPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(tapemaker::readFile(masterPath), master);
  };

  RunResult result = test::runTool({"--backup", "evil.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 2) << result.out;
  EXPECT_NE(result.err.find("kasslint: evil.uef: will not write through the symbolic link "
                            "evil.uef: it belongs to neither you nor the file's owner\n"),
            std::string::npos)
      << result.err;
  masterUntouched();
  EXPECT_EQ(entriesOf(privateDir.path()), std::set<std::string>{"master.uef"});

  result = test::runTool({"-o", "out.uef", "t.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 6) << result.out;
  EXPECT_NE(result.err.find("will not write through the symbolic link out.uef"), std::string::npos)
      << result.err;
  masterUntouched();
  EXPECT_TRUE(std::filesystem::is_symlink(cwd.file("out.uef")));

  plantLink("map.svg", masterPath);
  result = test::runTool({"--check", "--map=map.svg", "t.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 6) << result.out;
  EXPECT_NE(result.err.find("will not write through the symbolic link map.svg"), std::string::npos)
      << result.err;
  masterUntouched();

  result = test::runTool({"--check", "evil.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 7) << result.out << result.err;
  masterUntouched();

  // Her link to her own tape is hers to have cleaned.
  const std::string hers = privateDir.file("hers.uef");
  tapemaker::writeFile(hers, master);
  ASSERT_EQ(::chown(hers.c_str(), test::kNobody, test::kNobody), 0);
  plantLink("link.uef", hers);
  result = test::runTool({"link.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(tapemaker::readFile(hers), cleanedAlone(master));
  EXPECT_TRUE(std::filesystem::is_symlink(cwd.file("link.uef")));
}

// Shows that a result that does not read back whole (a fault of the tool,
// planted here by cutting it short) replaces nothing and writes no output:
// exit 6, with its own message and error line, the tape as it was.
TEST_F(ReplaceTest, ResultThatFailsItsOwnCheckReplacesNothing) {
  const Bytes tape = bigTape(2, 3000, 34);
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  const test::RunOptions spoiled = {.cwd = cwd.path(),
                                    .binary = KASSLINT_PAUSED_BINARY,
                                    .environment = {{"KASSLINT_SPOIL_RESULT", "1"}}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"t.uef"}, std::vector<std::string>{"-o", "out.uef", "t.uef"}}) {
    SCOPED_TRACE(args.size());
    const RunResult result = test::runTool(args, spoiled);
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_TRUE(
        endsWith(result.out, "\nERROR : cleaned tape failed its own check, input left unchanged\n"))
        << result.out;
    EXPECT_NE(result.err.find("kasslint: t.uef: the cleaned tape does not read back whole"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
    EXPECT_EQ(entriesOf(cwd.path()), std::set<std::string>{"t.uef"});
  }
}

// Shows that a save the tape gets after the last check, right before the
// result takes its place, is never lost: what comes out of the tape's place
// is checked to be the tape as read, and goes back where it is not; no
// backup is made of it.
TEST_F(ReplaceTest, SaveRightAfterTheLastCheckIsKept) {
  const Bytes tape = bigTape(2, 3000, 31);
  Bytes saved = tape;
  saved[4] ^= 0x01;
  const std::string path = cwd.file("t.uef");
  struct Row {
    const char* name;
    bool byRename;
  };
  for (const Row& row : {Row{"saved by rename", true}, Row{"rewritten in place", false}}) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(path, tape);
    PausedRun run({"--backup", "t.uef"},
                  {.cwd = cwd.path(), .environment = {{"KASSLINT_PAUSE_AFTER_CHECK", "1"}}});
    ASSERT_TRUE(run.atFinalCheck());
    if (row.byRename) {
      tapemaker::writeFile(path + ".new", saved);
      std::filesystem::rename(path + ".new", path);
    } else {
      tapemaker::writeFile(path, saved);
    }
    const RunResult result = run.finish();
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_TRUE(
        endsWith(result.out, "\nERROR : input file changed during cleaning, left unchanged\n"))
        << result.out;
    EXPECT_EQ(tapemaker::readFile(path), saved);
    EXPECT_EQ(entriesOf(cwd.path()), std::set<std::string>{"t.uef"});
  }
}

// Shows that a change of the tape's bytes that leaves its size and times as
// they were (through a shared mapping whose pages were already dirty, as on
// a file system of whole-second times) is seen before the tape is replaced.
TEST_F(ReplaceTest, ChangeWithoutATraceInTheTimesIsSeen) {
  const Bytes tape = bigTape(2, 3000, 32);
  const std::string path = cwd.file("t.uef");
  tapemaker::writeFile(path, tape);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* mapped = static_cast<std::uint8_t*>(
      ::mmap(nullptr, tape.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  // Dirtied before the run: a later write to the page moves no time.
  mapped[4] = tape[4];
  PausedRun run({"t.uef"}, {.cwd = cwd.path()});
  ASSERT_TRUE(run.atFinalCheck());
  mapped[4] ^= 0x01;
  const RunResult result = run.finish();
  const Bytes after(mapped, mapped + tape.size());
  ::munmap(mapped, tape.size());
  ::close(fd);
  EXPECT_EQ(result.exitCode, 6) << result.out;
  Bytes changed = tape;
  changed[4] ^= 0x01;
  EXPECT_EQ(after, changed);
  EXPECT_EQ(tapemaker::readFile(path), changed);
}

// Shows that the run works in the directory that held the tape when it was
// opened: swapped for a link to another directory at the last moment (as a
// user can do with a directory of hers while a run as root goes on), the
// file of the same name there is left alone, and the tape is replaced where
// it now stands, its backup beside it.
TEST_F(ReplaceTest, TapeDirectorySwappedForALinkChangesNothingElsewhere) {
  const Bytes tape = bigTape(2, 3000, 10);
  const Bytes precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
  TempDir parent;
  TempDir victimDir;
  const std::string tapeDir = parent.file("tapes");
  ASSERT_EQ(::mkdir(tapeDir.c_str(), 0755), 0);
  tapemaker::writeFile(tapeDir + "/t.uef", tape);
  tapemaker::writeFile(victimDir.file("t.uef"), precious);
  ASSERT_EQ(::chmod(victimDir.file("t.uef").c_str(), 0600), 0);
  struct stat victimBefore {};
  ASSERT_EQ(::stat(victimDir.file("t.uef").c_str(), &victimBefore), 0);

  PausedRun run({"--backup", tapeDir + "/t.uef"}, {.cwd = cwd.path()});
  ASSERT_TRUE(run.atFinalCheck());
  std::filesystem::rename(tapeDir, parent.file("moved"));
  ASSERT_EQ(::symlink(victimDir.path().c_str(), tapeDir.c_str()), 0);
  const RunResult result = run.finish();

  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(tapemaker::readFile(parent.file("moved/t.uef")), cleanedAlone(tape));
  EXPECT_EQ(tapemaker::readFile(victimDir.file("t.uef")), precious);
  struct stat victimAfter {};
  ASSERT_EQ(::stat(victimDir.file("t.uef").c_str(), &victimAfter), 0);
  EXPECT_EQ(victimAfter.st_ino, victimBefore.st_ino);
  EXPECT_EQ(entriesOf(victimDir.path()), std::set<std::string>{"t.uef"});
  EXPECT_EQ(entriesOf(parent.file("moved")), (std::set<std::string>{"t.uef", "t.uef.orig"}));
  EXPECT_EQ(tapemaker::readFile(parent.file("moved/t.uef.orig")), tape);
  expectNoWorkFiles();
}

// Shows that the result is made beside the tape from this run's own bytes:
// it is written there unnamed, so nothing at ____tmp2.uef is ever read for
// it, and a file put there at the last moment (as a member of the group can
// do in a group-writable directory) does not become the tape, and is not
// removed either; no file of the current directory is renamed over the
// tape. While the first work file exists, it is readable by its owner
// alone, whatever the tape's mode.
TEST_F(ReplaceTest, WorkFileSwappedDuringTheRunIsNotTheResult) {
  const Bytes tape = bigTape(2, 3000, 11);
  const Bytes planted = {'h', 'e', 'r', 's'};
  ASSERT_EQ(::chmod(cwd.path().c_str(), 0775), 0);
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  ASSERT_EQ(::chmod(cwd.file("t.uef").c_str(), 0644), 0);
  tapemaker::writeFile(cwd.file("hers"), planted);

  PausedRun run({"t.uef"}, {.cwd = cwd.path()});
  ASSERT_TRUE(run.atFinalCheck());
  struct stat work {};
  ASSERT_EQ(::stat(cwd.file("____tmp1.uef").c_str(), &work), 0);
  EXPECT_EQ(work.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_FALSE(nobodyCanRead(cwd.file("____tmp1.uef")));
  }
  EXPECT_FALSE(std::filesystem::exists(cwd.file("____tmp2.uef")));
  std::filesystem::rename(cwd.file("hers"), cwd.file("____tmp2.uef"));
  const RunResult result = run.finish();

  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), cleanedAlone(tape));
  struct stat after {};
  ASSERT_EQ(::stat(cwd.file("t.uef").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, work.st_ino) << "the work file itself became the tape";
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(tapemaker::readFile(cwd.file("____tmp2.uef")), planted) << "her file stays hers";
  EXPECT_EQ(entriesOf(cwd.path()), (std::set<std::string>{"t.uef", "____tmp2.uef"}));
}

// Shows that runs sharing a working directory take turns through a lock on
// the first work file, which only this user can open: a run finding that
// file locked waits, saying so on standard error, and goes on once the
// holder is done; another user who locks the directory itself (anyone who
// can read it could, and stall every run) holds no run up.
TEST_F(ReplaceTest, RunsTakeTurnsThroughTheFirstWorkFile) {
  const Bytes tape = bigTape(2, 3000, 12);
  const Bytes cleaned = cleanedAlone(tape);
  const std::string notice = "kasslint: waiting for another run in this directory to finish\n";

  // A live run's turn: its first work file, locked.
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  const int held =
      ::open(cwd.file("____tmp1.uef").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  test::RunningTool waiting = test::startToolPiped({"t.uef"}, {.cwd = cwd.path(), .timeLimit = 60});
  std::string err;
  EXPECT_TRUE(test::waitForError(waiting, notice, err)) << err;
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape) << "it waited before writing";
  std::filesystem::remove(cwd.file("____tmp1.uef"));
  ::close(held);
  RunResult result = test::finishTool(waiting);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), cleaned);
  expectNoWorkFiles();

  if (::geteuid() != 0) GTEST_SKIP() << "another user's lock needs a run as root";
  // Another user locks the directory, and keeps the lock.
  ASSERT_EQ(::chmod(cwd.path().c_str(), 0755), 0);
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t locker = ::fork();
  if (locker == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    const int fd = ::open(cwd.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not lock the directory";
  ::close(ready[0]);
  result = test::runTool({"t.uef"}, {.cwd = cwd.path(), .timeLimit = 30});
  ::kill(locker, SIGKILL);
  ::waitpid(locker, nullptr, 0);
  EXPECT_EQ(result.signal, 0) << "the run was held up";
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), cleaned);
}

// Shows that a run finding the turn held by a live run waits for it: the
// holder (stopped before its last check) keeps its first work file, the
// second tape is not touched until the holder is done, and both end cleaned.
TEST_F(ReplaceTest, HeldTurnIsWaitedFor) {
  const Bytes first = bigTape(2, 3000, 21);
  const Bytes second = bigTape(2, 3000, 22);
  tapemaker::writeFile(cwd.file("a.uef"), first);
  tapemaker::writeFile(cwd.file("b.uef"), second);
  PausedRun holder({"a.uef"}, {.cwd = cwd.path()});
  ASSERT_TRUE(holder.atFinalCheck());
  struct stat held {};
  ASSERT_EQ(::stat(cwd.file("____tmp1.uef").c_str(), &held), 0);

  test::RunningTool waiting = test::startToolPiped({"b.uef"}, {.cwd = cwd.path(), .timeLimit = 60});
  std::string err;
  EXPECT_TRUE(test::waitForError(
      waiting, "kasslint: waiting for another run in this directory to finish\n", err))
      << err;
  struct stat after {};
  ASSERT_EQ(::stat(cwd.file("____tmp1.uef").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, held.st_ino) << "the holder's work file was taken for a leftover";
  EXPECT_EQ(tapemaker::readFile(cwd.file("b.uef")), second);

  const RunResult holderEnd = holder.finish();
  EXPECT_EQ(holderEnd.exitCode, 0) << holderEnd.out;
  const RunResult waited = test::finishTool(waiting);
  EXPECT_EQ(waited.exitCode, 0) << waited.out;
  EXPECT_EQ(tapemaker::readFile(cwd.file("a.uef")), cleanedAlone(first));
  EXPECT_EQ(tapemaker::readFile(cwd.file("b.uef")), cleanedAlone(second));
  expectNoWorkFiles();
}

// Shows the order in which a replacement reaches the disk: the result's data
// flushed, then the result renamed over the tape, then the tape's directory
// flushed, so that a crash leaves the tape or the whole result, never a name
// for data not yet written.
TEST_F(ReplaceTest, ResultIsFlushedBeforeItIsRenamedOverTheTape) {
  const Bytes tape = bigTape(2, 3000, 23);
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  const std::string log = cwd.file("calls.log");
  const RunResult result =
      test::runTool({"t.uef"}, {.cwd = cwd.path(),
                                .environment = {{"LD_PRELOAD", KASSLINT_CALL_LOG_LIBRARY},
                                                {"KASSLINT_CALL_LOG", log},
                                                {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), cleanedAlone(tape));
  struct stat placed {};
  struct stat directory {};
  ASSERT_EQ(::stat(cwd.file("t.uef").c_str(), &placed), 0);
  ASSERT_EQ(::stat(cwd.path().c_str(), &directory), 0);
  std::vector<std::string> calls;
  const Bytes logged = tapemaker::readFile(log);
  std::istringstream lines(std::string(logged.begin(), logged.end()));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  const auto at = [&](const std::string& call, std::size_t from) {
    return std::find(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())),
                     calls.end(), call) -
           calls.begin();
  };
  const auto flushed = static_cast<std::size_t>(at("fsync " + std::to_string(placed.st_ino), 0));
  const auto renamed =
      static_cast<std::size_t>(at("rename " + std::to_string(placed.st_ino), flushed));
  const auto settled =
      static_cast<std::size_t>(at("fsync " + std::to_string(directory.st_ino), renamed));
  EXPECT_LT(flushed, calls.size()) << "the result was never flushed";
  EXPECT_LT(renamed, calls.size()) << "no rename after the result's flush";
  EXPECT_LT(settled, calls.size()) << "the directory was not flushed after the rename";
}

// Shows that a default ACL of the directories never lets anyone into a work
// file or the result whom the tape does not let in: the work files stay
// closed to the named user, and the result takes the tape's own ACL, or
// none where the tape has none.
TEST_F(ReplaceTest, InheritedAclNeverWidensAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "trying another user's access needs a run as root";
  const Bytes tape = bigTape(1, 3000, 13);
  TempDir tapeDir;
  const std::string path = tapeDir.file("t.uef");
  tapemaker::writeFile(path, tape);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(attributesOf(path).empty());
  const std::string acl = accessAcl(kNobody);
  for (const std::string& directory : {cwd.path(), tapeDir.path()}) {
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    if (::setxattr(directory.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no default ACL here: " << std::strerror(errno);
  }

  PausedRun run({path}, {.cwd = cwd.path()});
  ASSERT_TRUE(run.atFinalCheck());
  for (const char* name : {"____tmp1.uef", "____tmp2.uef"}) {
    EXPECT_FALSE(nobodyCanRead(cwd.file(name))) << name;
  }
  const RunResult result = run.finish();
  EXPECT_EQ(result.exitCode, 0) << result.out;
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(attributesOf(path).empty()) << "the result inherited an ACL the tape lacks";
  EXPECT_FALSE(nobodyCanRead(path));

  // Not for a moment either: the inherited ACL is gone before the bits
  // open the result to the tape's group.
  tapemaker::writeFile(path, tape);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string log = cwd.file("calls.log");
  const RunResult logged =
      test::runTool({path}, {.cwd = cwd.path(),
                             .environment = {{"LD_PRELOAD", KASSLINT_CALL_LOG_LIBRARY},
                                             {"KASSLINT_CALL_LOG", log},
                                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
  ASSERT_EQ(logged.exitCode, 0) << logged.out << logged.err;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  const std::string inode = std::to_string(after.st_ino);
  const Bytes calls = tapemaker::readFile(log);
  std::istringstream lines(std::string(calls.begin(), calls.end()));
  bool aclGone = false;
  bool opened = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "acl " + inode) aclGone = true;
    if (line.rfind("fchmod " + inode + " ", 0) == 0) {
      const unsigned mode = std::stoul(line.substr(line.rfind(' ') + 1), nullptr, 8);
      if ((mode & 077) != 0) {
        opened = true;
        EXPECT_TRUE(aclGone) << "the result was opened to its group before its inherited ACL went";
      }
    }
  }
  EXPECT_TRUE(aclGone && opened) << std::string(calls.begin(), calls.end());
}

// Shows that where the tape's group cannot be kept (the user running the
// tool is not in it), the result's group permission bits are cleared, so
// that the group it gets instead gains nothing.
TEST_F(ReplaceTest, GroupNotKeptLosesItsBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tape of another group needs a run as root";
  const Bytes tape = bigTape(1, 3000, 14);
  TempDir tapeDir;
  TempDir binDir;
  const std::string path = tapeDir.file("t.uef");
  tapemaker::writeFile(path, tape);
  for (const std::string& owned : {cwd.path(), tapeDir.path()})
    ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  const RunResult result = test::runTool(
      {path},
      {.cwd = cwd.path(), .asUser = kNobody, .binary = reachableCopy(binDir, KASSLINT_BINARY)});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, static_cast<uid_t>(kNobody));
  EXPECT_EQ(after.st_gid, static_cast<gid_t>(kNobody));
  EXPECT_EQ(after.st_mode & 07777, 0604u);
}

// Shows what a run does with what a killed run on the same tape left at
// the result's name beside the tape: a result of this tool, or the tape's
// own bytes as read (left right after the exchange), goes; a file a live run
// holds (locked) stays, and the run names its result otherwise; anything
// else may be a save the tape got, and stays, named on standard error.
TEST_F(ReplaceTest, LeftoverBesideTheTapeGoesOnlyWhereProvablyNoSave) {
  const Bytes tape = bigTape(1, 3000, 15);
  const Bytes cleaned = cleanedAlone(tape);
  struct Row {
    const char* name;
    Bytes leftover;
    bool held;
    bool stays;
  };
  const std::vector<Row> rows = {
      {"a result of this tool", cleaned, false, false},
      {"the tape as read", tape, false, false},
      {"a result held by a live run", cleaned, true, true},
      {"something else", {'o', 'l', 'd'}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tapeDir;
    tapemaker::writeFile(tapeDir.file("t.uef"), tape);
    TapeFile opened;
    ASSERT_EQ(openTape(tapeDir.file("t.uef").c_str(), TapeUse::Read, opened), TapeOpening::Opened);
    opened.bytesRead = digestOfFile(opened.fd.get());
    const std::string leftover = resultNameFor(opened);
    tapemaker::writeFile(tapeDir.file(leftover), row.leftover);
    const int lock = ::open(tapeDir.file(leftover).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, row.held ? LOCK_EX : LOCK_UN), 0);
    const RunResult result = test::runTool({tapeDir.file("t.uef")}, {.cwd = cwd.path()});
    ::close(lock);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(tapemaker::readFile(tapeDir.file("t.uef")), cleaned);
    const std::set<std::string> expected =
        row.stays ? std::set<std::string>{"t.uef", leftover} : std::set<std::string>{"t.uef"};
    EXPECT_EQ(entriesOf(tapeDir.path()), expected);
    if (row.stays) {
      EXPECT_EQ(tapemaker::readFile(tapeDir.file(leftover)), row.leftover);
    }
    const std::string named = "kasslint: " + tapeDir.file("t.uef") + ": left " +
                              tapeDir.file(leftover) + " beside it as it is";
    EXPECT_EQ(result.err.find(named) != std::string::npos, row.stays && !row.held) << result.err;
  }
}

// Shows that the output file's temporary name, left by a run killed with
// SIGKILL, is removed by the next run that writes that output, and that a
// live run's is not, whatever directory that run works in; nor is anything
// at such a name that cannot be a leftover of this user's.
TEST_F(ReplaceTest, OutputLeftoverOfAKilledRunIsRemovedAndALiveOnesIsNot) {
  const Bytes tape = bigTape(2, 3000, 17);
  TempDir otherCwd;
  TempDir outDir;
  tapemaker::writeFile(cwd.file("t.uef"), tape);
  const std::string out = outDir.file("o.uef");
  const auto temporaries = [&] {
    std::set<std::string> found;
    for (const std::string& name : entriesOf(outDir.path()))
      if (name.starts_with(".o.uef.kasslint-")) found.insert(name);
    return found;
  };
  // What stands there and is no leftover of this user's: a file with another
  // link, and a name of another form.
  const std::string linked = ".o.uef.kasslint-Ab12Cd";
  const std::string otherForm = ".o.uef.kasslint-abc";
  tapemaker::writeFile(outDir.file("kept"), {'k'});
  ASSERT_EQ(::link(outDir.file("kept").c_str(), outDir.file(linked).c_str()), 0);
  tapemaker::writeFile(outDir.file(otherForm), {'k'});
  const std::set<std::string> planted = {linked, otherForm};

  {
    PausedRun live({"-o", out, "t.uef"}, {.cwd = cwd.path()});
    ASSERT_TRUE(live.atFinalCheck());
    const std::set<std::string> during = temporaries();
    ASSERT_EQ(during.size(), planted.size() + 1);
    // Another run writing the same output from another directory.
    const RunResult other = test::runTool({"-o", out, cwd.file("t.uef")}, {.cwd = otherCwd.path()});
    EXPECT_EQ(other.exitCode, 0) << other.out;
    EXPECT_EQ(temporaries(), during) << "the live run's temporary file stays";
    const RunResult finished = live.finish();
    EXPECT_EQ(finished.exitCode, 0) << finished.out;
    EXPECT_EQ(temporaries(), planted);
  }
  const Bytes result = tapemaker::readFile(out);
  {
    PausedRun killed({"-o", out, "t.uef"}, {.cwd = cwd.path()});
    ASSERT_TRUE(killed.atFinalCheck());
    killed.kill();
  }
  ASSERT_EQ(temporaries().size(), planted.size() + 1) << "the killed run's temporary file";
  const RunResult next = test::runTool({"-o", out, "t.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_EQ(temporaries(), planted);
  EXPECT_EQ(tapemaker::readFile(out), result);
  EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
  expectNoWorkFiles();
}

// Shows that a tape of the longest name a directory takes is replaced, on
// its own file system and across file systems.
TEST_F(ReplaceTest, TapeOfTheLongestNameIsReplaced) {
  const Bytes tape = bigTape(1, 3000, 16);
  const std::string name = std::string(251, 'n') + ".uef";
  ASSERT_EQ(name.size(), 255u);
  const std::string elsewhere = otherFileSystem(cwd.path());
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "another file system" : "same file system");
    if (across && elsewhere.empty()) continue;
    TempDir tapeDir(across ? elsewhere : cwd.path());
    tapemaker::writeFile(tapeDir.file(name), tape);
    const RunResult result = test::runTool({tapeDir.file(name)}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(tapemaker::readFile(tapeDir.file(name)), cleanedAlone(tape));
    EXPECT_EQ(entriesOf(tapeDir.path()), std::set<std::string>{name});
  }
}

}  // namespace
}  // namespace kasslint
