// input_test.cpp - what the tool takes as a tape and how it ends on odd
// inputs and in odd conditions: nodes that are not regular files, tapes given
// through links or /dev/stdin, gzip tapes cut short, a console that is gone,
// and too little memory.

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::endsWith;
using test::RunResult;
using test::TempDir;

const char* const kBadInput = "ERROR : cannot open specified file for input, or not UEF\n";

std::size_t entryCount(const std::string& directory) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                                std::filesystem::directory_iterator()));
}

/// A tape that cleaning changes: two files, block 0 of each recorded twice.
Bytes sampleTape(std::uint32_t seed) {
  std::vector<Chunk> chunks = {tapemaker::originChunk("test")};
  for (const char* name : {"INTRO", "GAME"}) {
    auto blocks = tapemaker::fileChunks(name, 6000, seed++);
    chunks.push_back(tapemaker::toneChunk(5000));
    chunks.push_back(blocks.front());
    chunks.insert(chunks.end(), blocks.begin(), blocks.end());
  }
  return tapemaker::gzipBytes(tapemaker::makeTape(chunks, 3, 0));
}

class InputTest : public testing::Test {
 protected:
  /// Runs in the working directory, killed if it hangs.
  RunResult run(const std::vector<std::string>& args, test::RunOptions options) {
    if (options.timeLimit == 0) options.timeLimit = 60;
    return test::runTool(args, options);
  }
  void expectNoWorkFiles() const { test::expectNoWorkFiles(cwd); }

  TempDir cwd;
  TempDir nodes;
};

// Shows that only a regular file is taken as a tape: a device node, FIFO,
// socket or directory is refused at once (a FIFO used to hang the run while
// it held the directory lock, and a device node was replaced by a file).
TEST_F(InputTest, OnlyARegularFileIsATape) {
  struct Row {
    const char* name;
    std::function<bool(const std::string&)> make;
  };
  const std::vector<Row> rows = {
      {"block device",
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
       }},
      {"character device",
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
      {"FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"socket",
       [](const std::string& path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         const bool bound =
             ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
      {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = nodes.file(std::string(row.name).substr(0, 4) + ".uef");
    if (!row.make(path)) {
      std::printf("skipped %s: cannot be made here\n", row.name);
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const RunResult result = run({path}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, kBadInput);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(entryCount(cwd.path()), 0u);
  }
}

// Shows that a tape given through a symbolic link (or a chain of them, or as
// /dev/stdin redirected from it) is cleaned where it is, with its own mode,
// and every link stays a link.
TEST_F(InputTest, TapeThroughALinkIsCleanedWhereItIs) {
  const Bytes tape = sampleTape(1);
  const Bytes result = test::cleanedAlone(tape);
  TempDir tapeDir;
  TempDir linkDir;
  const std::string target = tapeDir.file("t.uef");
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
    std::string argument;
    bool asStdin;
  };
  const std::vector<Row> rows = {
      {"link beside the tape",
       {{tapeDir.file("link.uef"), "t.uef"}},
       tapeDir.file("link.uef"),
       false},
      {"link in another directory",
       {{linkDir.file("link.uef"), target}},
       linkDir.file("link.uef"),
       false},
      {"chain of two links",
       {{linkDir.file("first.uef"), linkDir.file("second.uef")},
        {linkDir.file("second.uef"), target}},
       linkDir.file("first.uef"),
       false},
      {"/dev/stdin", {}, "/dev/stdin", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(target, tape);
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    for (const auto& [link, to] : row.links) ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);

    const RunResult outcome =
        run({row.argument}, {.cwd = cwd.path(), .stdinFrom = row.asStdin ? target : ""});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
    EXPECT_EQ(tapemaker::readFile(target), result);
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    for (const auto& [link, to] : row.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
      EXPECT_EQ(std::filesystem::read_symlink(link).string(), to);
    }
    // Nothing made beside the links or the tape.
    EXPECT_EQ(entryCount(tapeDir.path()),
              row.name == std::string("link beside the tape") ? 2u : 1u);
    for (const auto& [link, to] : row.links) std::filesystem::remove(link);
    EXPECT_EQ(entryCount(linkDir.path()), 0u);
    expectNoWorkFiles();
  }
}

// Shows that a gzip tape cut short anywhere (a partial download) is damaged:
// the exit-5 message, the tape untouched, no work file; one cut before its
// twelve header bytes can be read is not taken as a UEF tape at all. A plain
// tape cut short is still cleaned as far as it goes.
TEST_F(InputTest, GzipTapeCutShortIsDamaged) {
  const Bytes packed = sampleTape(2);
  std::vector<std::size_t> cuts = {
      1, 2, 10, 12, 16, 20, 30, packed.size() - 8, packed.size() - 4, packed.size() - 1};
  for (std::size_t i = 1; i < 40; ++i) cuts.push_back(packed.size() * i / 40);
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(packed.size()));
    const Bytes stored = test::prefix(packed, cut);
    tapemaker::writeFile(cwd.file("t.uef"), stored);
    const RunResult result = run({"t.uef"}, {.cwd = cwd.path()});
    if (tapemaker::gunzipBytes(stored).size() < kUefHeaderSize) {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_EQ(result.out, kBadInput);
    } else {
      EXPECT_EQ(result.exitCode, 5) << result.out;
      EXPECT_TRUE(endsWith(result.out, "\nERROR : input file is damaged, left unchanged\n"))
          << result.out;
    }
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), stored);
    EXPECT_EQ(entryCount(cwd.path()), 1u);
  }

  const Bytes plain = tapemaker::gunzipBytes(packed);
  for (std::size_t i = 1; i < 10; ++i) {
    const std::size_t cut = kUefHeaderSize + (plain.size() - kUefHeaderSize) * i / 10;
    SCOPED_TRACE("plain cut to " + std::to_string(cut));
    tapemaker::writeFile(cwd.file("t.uef"), test::prefix(plain, cut));
    EXPECT_EQ(run({"t.uef"}, {.cwd = cwd.path()}).exitCode, 0);
    expectNoWorkFiles();
  }
}

// Shows that a run whose console is gone (as `kasslint tape.uef | head` after
// head has ended) still does all its work and ends with the same exit code.
TEST_F(InputTest, ConsoleGoneChangesNothing) {
  const Bytes tape = sampleTape(3);
  const Bytes damaged = test::flippedMiddle(tape, 0x44);
  struct Row {
    const char* name;
    Bytes bytes;
    int exitCode;
  };
  const std::vector<Row> rows = {
      {"tape", tape, 0},
      {"not a tape", {'t', 'e', 'x', 't', '\n'}, 2},
      {"damaged tape", damaged, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(cwd.file("t.uef"), row.bytes);
    const RunResult result = run({"t.uef"}, {.cwd = cwd.path(), .stdoutClosed = true});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")),
              row.exitCode == 0 ? test::cleanedAlone(tape) : row.bytes);
    expectNoWorkFiles();
  }
}

// Shows that running out of memory ends the run with its own message and
// exit 6, the tape untouched and no work file left (it used to abort), while
// a tape that only claims more than the memory there is still gets cleaned.
TEST_F(InputTest, OutOfMemoryLeavesTheTapeUnchanged) {
#ifdef KASSLINT_SANITIZED
  GTEST_SKIP() << "the sanitizers do not run under a memory limit";
#endif
  constexpr long long kLimit = 96ll * 1024 * 1024;
  // Non-ROM data far larger than the limit, which must be held whole.
  const Bytes huge =
      tapemaker::gzipBytes(tapemaker::makeTape({tapemaker::toneChunk(5000),
                                                tapemaker::dataChunk(Bytes(160u << 20, 0x11))}),
                           1);
  // A body that claims 4 GiB but holds half a MiB of data that does not
  // compress: room for the claim cannot be had, room for the data can.
  Bytes liar = tapemaker::makeTape({tapemaker::toneChunk(5000)});
  const Bytes claim = test::chunkHeader(kTapeDataChunkId, test::kLargestDeclaredLength);
  liar.insert(liar.end(), claim.begin(), claim.end());
  std::uint32_t state = 12345;
  for (int i = 0; i < 512 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    liar.push_back(static_cast<std::uint8_t>(state >> 23));
  }
  const Bytes small = sampleTape(4);
  for (const auto& [name, tape, exitCode] :
       {std::tuple{"too large", huge, 6}, std::tuple{"small", small, 0},
        std::tuple{"claims 4 GiB", tapemaker::gzipBytes(liar), 0}}) {
    SCOPED_TRACE(name);
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    const RunResult result = run({"t.uef"}, {.cwd = cwd.path(), .memoryLimit = kLimit});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, exitCode) << result.out;
    expectNoWorkFiles();
    if (exitCode == 0) continue;
    EXPECT_TRUE(endsWith(result.out, "\nERROR : not enough memory, input left unchanged\n"))
        << result.out;
    EXPECT_EQ(result.err, "kasslint: t.uef: Cannot allocate memory\n");
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
  }
}

}  // namespace
}  // namespace kasslint
