// input_test.cpp - what the tool takes as a tape and how it ends on odd
// inputs and in odd conditions: nodes that are not regular files, tapes given
// through links or /dev/stdin, data cut short or ending inside a chunk, what
// follows a gzip member, salvaging what can be read, a console that is gone,
// paths that are no text for a terminal, too little memory and too few
// descriptors.

#include <climits>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/unique_fd.h"
#include "passes/reformat_pass.h"
#include "support/blocks.h"
#include "support/test_support.h"
#include "tape/tape_block.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::endsWith;
using test::RunResult;
using test::TempDir;

const char* const kBadInput = "ERROR : cannot open specified file for input, or not UEF\n";
/// The whole console of a run that finds its tape damaged.
const char* const kDamagedConsole =
    "Reformatting :\n\nERROR : input file is damaged, left unchanged\n";
/// The whole console of a run that finds its tape damaged before the
/// tape's header can be read.
const char* const kDamagedAtOnce = "ERROR : input file is damaged, left unchanged\n";

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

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
// twelve header bytes can be read is damaged before anything is begun, and
// --salvage finds nothing to clean in it. Only a file too short to show the
// gzip magic is not taken for a tape at all.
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
    if (cut < 2) {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_EQ(result.out, kBadInput);
    } else if (tapemaker::gunzipBytes(stored).size() < kUefHeaderSize) {
      EXPECT_EQ(result.exitCode, 5);
      EXPECT_EQ(result.out, kDamagedAtOnce);
      EXPECT_EQ(run({"--salvage", "t.uef"}, {.cwd = cwd.path()}).exitCode, 5);
    } else {
      EXPECT_EQ(result.exitCode, 5) << result.out;
      EXPECT_EQ(result.out, kDamagedConsole);
    }
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), stored);
    EXPECT_EQ(entryCount(cwd.path()), 1u);
  }
}

// Shows that damage in the first gzip member's header or its first deflate
// block, before the tape's header can be read, is damage, not another kind
// of file: exit 5, also with --salvage (there is nothing to clean) and
// under --check, the tape untouched and nothing made. A file whose magic
// is not gzip's is plain, and not a UEF file.
TEST_F(InputTest, DamageBeforeTheHeaderIsDamage) {
  const Bytes packed = tapemaker::gzipBytes(tapemaker::gunzipBytes(sampleTape(9)), 9);
  ASSERT_EQ(packed[3], 0) << "no optional header fields";
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes bytes = packed;
    bytes[at] = value;
    return bytes;
  };
  const struct {
    const char* name;
    Bytes stored;
  } rows[] = {
      {"compression method", changed(2, 7)},
      {"reserved flag bits", changed(3, 0xE0)},
      {"header CRC that does not match", changed(3, 0x02)},
      {"first block of a type that does not exist", changed(10, packed[10] | 0x06)},
  };
  const std::string damagedLine = "kasslint: t.uef: the data is damaged or ends inside a chunk\n";
  for (const auto& row : rows) {
    for (const char* option : {"", "--salvage", "--check"}) {
      SCOPED_TRACE(std::string(row.name) + " " + option);
      tapemaker::writeFile(cwd.file("t.uef"), row.stored);
      std::vector<std::string> args = {"t.uef"};
      if (*option != '\0') args.insert(args.begin(), option);
      const RunResult result = run(args, {.cwd = cwd.path()});
      EXPECT_EQ(result.exitCode, 5);
      EXPECT_EQ(result.out, kDamagedAtOnce);
      EXPECT_EQ(result.err, damagedLine);
      EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), row.stored);
      EXPECT_EQ(entryCount(cwd.path()), 1u);
    }
  }
  Bytes notGzip = changed(1, 0x8C);
  tapemaker::writeFile(cwd.file("t.uef"), notGzip);
  const RunResult plain = run({"--salvage", "t.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_EQ(plain.err, "kasslint: t.uef: not a UEF file\n");
}

// Shows that data ending inside a chunk, at any offset of its header or body,
// plain or as what a whole gzip stream gives, is damage: exit 5 with the
// console of damaged data, the tape untouched, nothing left; while data
// that ends exactly where a chunk ends is a whole tape, cleaned as such.
TEST_F(InputTest, DataEndingInsideAChunkIsDamaged) {
  const std::vector<Chunk> chunks = {tapemaker::originChunk("x"), tapemaker::toneChunk(5000),
                                     test::block("A", 0), test::block("A", 1, true)};
  const Bytes whole = tapemaker::makeTape(chunks);
  std::set<std::size_t> boundaries;
  for (std::size_t at = kUefHeaderSize; const Chunk& chunk : chunks)
    boundaries.insert(at += tapemaker::chunkBytes(chunk).size());
  int cleaned = 0;
  for (std::size_t length = kUefHeaderSize + 1; length < whole.size(); ++length) {
    const Bytes cut = test::prefix(whole, length);
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE("cut to " + std::to_string(length) + (gzip ? ", gzip" : ", plain"));
      const Bytes stored = gzip ? tapemaker::gzipBytes(cut) : cut;
      tapemaker::writeFile(cwd.file("t.uef"), stored);
      const RunResult result = run({"t.uef"}, {.cwd = cwd.path()});
      EXPECT_EQ(entryCount(cwd.path()), 1u) << "nothing but the tape";
      if (boundaries.contains(length)) {
        EXPECT_EQ(result.exitCode, 0) << result.out;
        test::readResult(cwd.file("t.uef"));
        ++cleaned;
        continue;
      }
      EXPECT_EQ(result.exitCode, 5);
      EXPECT_EQ(result.out, kDamagedConsole);
      EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), stored);
    }
  }
  EXPECT_EQ(cleaned, 2 * 3) << "three inner chunk boundaries, plain and gzip";
}

/// A gzip tape of two members, split where the chunk `at` begins.
struct TwoMembers {
  Bytes firstData;
  Bytes first;
  Bytes second;
};

TwoMembers splitIntoMembers(const std::vector<Chunk>& chunks, std::size_t at) {
  Bytes firstData = tapemaker::makeTape({chunks.begin(), chunks.begin() + static_cast<long>(at)});
  Bytes rest;
  for (std::size_t i = at; i < chunks.size(); ++i) {
    const Bytes bytes = tapemaker::chunkBytes(chunks[i]);
    rest.insert(rest.end(), bytes.begin(), bytes.end());
  }
  return {firstData, tapemaker::gzipBytes(firstData), tapemaker::gzipBytes(rest)};
}

/// Two recorded files, so that a tape split between them holds one in each
/// member.
std::vector<Chunk> twoFiles() {
  std::vector<Chunk> chunks = {tapemaker::originChunk("x"), tapemaker::toneChunk(5000)};
  for (const char* name : {"ONE", "TWO"}) {
    auto blocks = tapemaker::fileChunks(name, 1000, 7);
    chunks.insert(chunks.end(), blocks.begin(), blocks.end());
  }
  return chunks;
}

// Shows that after a gzip member the file may hold only more members or
// zero bytes (padding): a member whose magic rotted, or any other byte, is
// damage (exit 5, the tape untouched), where it used to end the tape there
// and replace it with what came before. A file cut exactly after a member
// cannot be told from a whole one.
TEST_F(InputTest, OnlyMembersOrZeroPaddingFollowAGzipMember) {
  const std::vector<Chunk> chunks = twoFiles();
  const Bytes plain = tapemaker::makeTape(chunks);
  const Bytes cleaned = test::cleanedAlone(tapemaker::gzipBytes(plain));
  const TwoMembers split = splitIntoMembers(chunks, 2 + 5);
  struct Row {
    const char* name;
    Bytes stored;
    int exitCode;
    Bytes expected;  // the tape afterwards, where it was cleaned
  };
  const std::vector<Row> rows = {
      {"two members", joined({split.first, split.second}), 0, cleaned},
      {"zero padding", joined({tapemaker::gzipBytes(plain), Bytes(512, 0)}), 0, cleaned},
      {"two members and zero padding", joined({split.first, split.second, Bytes(3, 0)}), 0,
       cleaned},
      {"second member's magic rotted",
       joined({split.first, test::flipped(split.second, 1)}),
       5,
       {}},
      {"a byte after the padding",
       joined({tapemaker::gzipBytes(plain), Bytes(9, 0), Bytes{7}}),
       5,
       {}},
      {"text after the member", joined({tapemaker::gzipBytes(plain), Bytes{'e', 'n', 'd'}}), 5, {}},
      {"cut after the first member", split.first, 0,
       test::cleanedAlone(tapemaker::gzipBytes(split.firstData))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(cwd.file("t.uef"), row.stored);
    const RunResult result = run({"t.uef"}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out;
    EXPECT_EQ(entryCount(cwd.path()), 1u) << "nothing but the tape";
    if (row.exitCode == 0) {
      EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), row.expected);
      continue;
    }
    EXPECT_EQ(result.out, kDamagedConsole);
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), row.stored);
  }
}
/// Standard error without the lines of files left unfinished.
std::string withoutUnfinishedLines(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" unfinished after block ") == std::string::npos) kept += line + "\n";
  return kept;
}

// Shows that --salvage cleans a damaged tape from what can be read of it and
// replaces it, exit 0, saying on standard error where the data ended and
// why: a header cut short ends the data, a body cut short keeps the bytes
// present, a damaged gzip stream ends at the damage. A whole tape comes out
// as without the option, and nothing is said.
TEST_F(InputTest, SalvageCleansWhatCanBeRead) {
  const std::vector<Chunk> chunks = twoFiles();
  const Bytes plain = tapemaker::makeTape(chunks);
  const std::size_t lastChunk = plain.size() - tapemaker::chunkBytes(chunks.back()).size();
  // The last body cut short, and the same tape with that chunk's length
  // made to fit: the salvage reads the one as the other.
  const Bytes bodyCut = test::withoutTail(plain, 5);
  Bytes bodyFitted = bodyCut;
  writeLe32(bodyFitted.data() + lastChunk + 2,
            static_cast<std::uint32_t>(bodyCut.size() - lastChunk - kChunkHeaderSize));
  const Bytes headerCut = test::prefix(plain, lastChunk + 3);
  // The same with a last body longer than any block, copied through.
  std::vector<Chunk> withLong = chunks;
  withLong.push_back(tapemaker::dataChunk(Bytes(3 * kLargestBlock, 0x5A)));
  const Bytes longPlain = tapemaker::makeTape(withLong);
  const Bytes longCut = test::withoutTail(longPlain, 5);
  Bytes longFitted = longCut;
  writeLe32(longFitted.data() + plain.size() + 2,
            static_cast<std::uint32_t>(longCut.size() - plain.size() - kChunkHeaderSize));
  const TwoMembers split = splitIntoMembers(chunks, 2 + 5);
  const Bytes rotted = joined({split.first, test::flipped(split.second, 0)});
  const std::string ends = "the data ends inside a chunk after ";
  const std::string damaged = "the data is damaged after ";
  const Bytes cleaned = test::cleanedAlone(tapemaker::gzipBytes(plain));
  struct Row {
    const char* name;
    Bytes stored;
    std::string said;  // after "salvaged: ", with the count; empty: nothing said
    Bytes expected;    // the tape afterwards; empty: any whole cleaned tape
  };
  const std::vector<Row> rows = {
      {"whole tape", tapemaker::gzipBytes(plain), "",
       test::cleanedAlone(tapemaker::gzipBytes(plain))},
      {"header cut short", headerCut, ends + std::to_string(headerCut.size()) + " bytes",
       test::cleanedAlone(test::prefix(plain, lastChunk))},
      {"body cut short", bodyCut, ends + std::to_string(bodyCut.size()) + " bytes",
       test::cleanedAlone(bodyFitted)},
      {"body cut short, gzip", tapemaker::gzipBytes(bodyCut),
       ends + std::to_string(bodyCut.size()) + " bytes", test::cleanedAlone(bodyFitted)},
      {"long body cut short", longCut, ends + std::to_string(longCut.size()) + " bytes",
       test::cleanedAlone(longFitted)},
      {"long body cut short, gzip", tapemaker::gzipBytes(longCut),
       ends + std::to_string(longCut.size()) + " bytes", test::cleanedAlone(longFitted)},
      {"second member's magic rotted", rotted,
       damaged + std::to_string(split.firstData.size()) + " bytes",
       test::cleanedAlone(split.first)},
      {"damaged deflate data", test::flippedMiddle(sampleTape(5), 0x44), damaged, {}},
      // Its data is what cleaning makes, but the file holds more: replaced.
      {"a cleaned tape, bytes after its member", joined({cleaned, Bytes{'x', 'y', 'z'}}),
       damaged + std::to_string(tapemaker::gunzipBytes(cleaned).size()) + " bytes", cleaned},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(cwd.file("t.uef"), row.stored);
    const RunResult result = run({"--salvage", "t.uef"}, {.cwd = cwd.path()});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(entryCount(cwd.path()), 1u) << "nothing but the tape";
    EXPECT_FALSE(test::readResult(cwd.file("t.uef")).empty());
    if (!row.expected.empty()) {
      EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), row.expected);
    }
    // The salvage line comes last, after the lines of files left
    // unfinished where the data ended inside one.
    const std::string err = withoutUnfinishedLines(result.err);
    if (row.said.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string prefix = "kasslint: t.uef: salvaged: ";
    if (endsWith(row.said, " bytes")) {
      EXPECT_EQ(err, prefix + row.said + "\n");
      continue;
    }
    EXPECT_TRUE(std::regex_match(err, std::regex(prefix + row.said + "[0-9]+ bytes\n"))) << err;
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
  // Eight million copies of one block: what the first look records of them
  // (about 16 bytes each) is more than the limit, and is the part of a run's
  // memory that grows with the tape.
  const Chunk copied = test::block("X", 0, true, 0);
  const Bytes piece = tapemaker::chunkBytes(copied);
  const Bytes records = tapemaker::gzipRepeated(tapemaker::makeTape({tapemaker::toneChunk(5000)}),
                                                piece, 8u << 20, 1);
  // A body that claims 4 GiB but holds half a MiB of data that does not
  // compress: room for the claim cannot be had, room for the data can, when
  // it is salvaged.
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
       {std::tuple{"records past the limit", records, 6}, std::tuple{"small", small, 0},
        std::tuple{"claims 4 GiB", tapemaker::gzipBytes(liar), 0}}) {
    SCOPED_TRACE(name);
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    // The claim runs past the end of the data: only a salvage cleans it.
    const RunResult result =
        run({"--salvage", "t.uef"}, {.cwd = cwd.path(), .memoryLimit = kLimit});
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

// Shows that a tape in a directory deeper than PATH_MAX, given by a short
// path from there, is cleaned where it is: the run works relative to the
// directories it holds open, never through one long path.
TEST_F(InputTest, TapeDeeperThanPathMaxIsCleaned) {
  const Bytes tape = sampleTape(7);
  const std::string level(200, 'd');
  std::string deep = cwd.path();
  UniqueFd directory(::open(cwd.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  while (deep.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(directory.get(), level.c_str(), 0700), 0);
    directory.reset(::openat(directory.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.valid());
    deep += "/" + level;
  }
  const auto writeAt = [&](const Bytes& bytes) {
    UniqueFd out(
        ::openat(directory.get(), "t.uef", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  writeAt(tape);
  const RunResult result = run({"t.uef"}, {.cwd = deep});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  UniqueFd in(::openat(directory.get(), "t.uef", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  Bytes cleaned(std::size_t{1} << 20);
  const ssize_t got = ::read(in.get(), cleaned.data(), cleaned.size());
  ASSERT_GT(got, 0);
  cleaned.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(cleaned, test::cleanedAlone(tape));
}

/// The blocks of the file `name`, `count` blocks of `dataSize` bytes, the
/// last flagged.
std::vector<Chunk> fileOfBlocks(const std::string& name, int count, std::size_t dataSize) {
  std::vector<Chunk> blocks;
  for (int number = 0; number < count; ++number)
    blocks.push_back(
        test::block(name, static_cast<std::uint16_t>(number), number + 1 == count, dataSize));
  return blocks;
}

// Shows that the memory a run takes does not follow the lengths of a tape's
// chunks: one chunk larger than the memory there is (as non-ROM data, and
// beginning like a block), a run of chunks joined into one that large, and
// a file held that long behind another, are each cleaned whole under a
// limit below their size, with or without --check. Each ran out of memory
// before: the chunk and the joined run were held whole, and so were the
// held file's blocks.
TEST_F(InputTest, MemoryDoesNotFollowChunkLengths) {
#ifdef KASSLINT_SANITIZED
  GTEST_SKIP() << "the sanitizers do not run under a memory limit";
#endif
  constexpr long long kLimit = 96ll * 1024 * 1024;
  constexpr std::size_t kLarge = std::size_t{128} << 20;
  const Chunk tone = tapemaker::toneChunk(5000);
  const Chunk between = tapemaker::toneChunk(kInterBlockToneCycles);
  Bytes likeABlock(kLarge, 0x11);
  likeABlock[0] = kSyncByte;
  likeABlock[4] = 0;  // the name ends: a block's header, of no length a block has
  const Bytes piece(std::size_t{64} << 10, 0x22);
  const std::vector<Chunk> held = fileOfBlocks("HELD", 2048, 0xFFFF);
  struct Row {
    const char* name;
    std::vector<Chunk> in;
    std::vector<Chunk> out;
  };
  std::vector<Row> rows = {
      {"one chunk", {tone, tapemaker::dataChunk(Bytes(kLarge, 0x11))}, {}},
      {"one chunk like a block", {tone, tapemaker::dataChunk(likeABlock)}, {}},
      {"joined chunks", {tone}, {tone, tapemaker::dataChunk(Bytes(kLarge, 0x22))}},
      {"held file", {test::block("FIRST", 0)}, {test::block("FIRST", 0), between}},
  };
  rows[0].out = rows[0].in;
  rows[1].out = rows[1].in;
  for (std::size_t done = 0; done < kLarge; done += piece.size())
    rows[2].in.push_back(tapemaker::dataChunk(piece));
  // FIRST is in progress while HELD is met whole: HELD waits for FIRST's
  // last block, at the end of the tape.
  rows[3].in.insert(rows[3].in.end(), held.begin(), held.end());
  rows[3].in.push_back(test::block("FIRST", 1, true));
  rows[3].out.push_back(test::block("FIRST", 1, true));
  for (const Chunk& block : held) {
    rows[3].out.push_back(between);
    rows[3].out.push_back(block);
  }
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes tape = tapemaker::gzipBytes(tapemaker::makeTape(row.in), 1);
    row.in.clear();
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    const RunResult checked = run({"--check", "t.uef"}, {.cwd = cwd.path(), .memoryLimit = kLimit});
    EXPECT_EQ(checked.exitCode, 7) << checked.out << checked.err;
    const RunResult result = run({"t.uef"}, {.cwd = cwd.path(), .memoryLimit = kLimit});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    expectNoWorkFiles();
    if (result.exitCode != 0) continue;
    std::vector<Chunk> chunks = test::readResult(cwd.file("t.uef"));
    ASSERT_FALSE(chunks.empty());
    chunks.erase(chunks.begin());  // the tool's own origin chunk
    EXPECT_TRUE(chunks == row.out) << chunks.size() << " chunks";
  }
}

// Shows that bytes a run may not keep in memory go to an unnamed file in the
// temporary directory ($TMPDIR), and that where none can be made there the
// run ends with exit 6 and its reason, the tape untouched and nothing left:
// a run joining more chunks than the budget holds, and every check, whose
// work files have no name (they were kept in memory, however large). A
// tape that needs no such file is cleaned whatever the directory.
TEST_F(InputTest, WhatMayNotStayInMemoryGoesToTheTemporaryDirectory) {
  const TempDir temporary;
  const std::string missing = temporary.file("missing");
  Bytes joinedRun = tapemaker::makeTape({tapemaker::toneChunk(5000)});
  const Bytes piece = tapemaker::chunkBytes(tapemaker::dataChunk(Bytes(std::size_t{64} << 10, 7)));
  for (int i = 0; i < 1280; ++i) joinedRun.insert(joinedRun.end(), piece.begin(), piece.end());
  const Bytes large = tapemaker::gzipBytes(joinedRun, 1);
  const Bytes small = sampleTape(5);
  const std::string noFile = "kasslint: t.uef: cannot write a temporary file in " + missing +
                             ": No such file or directory\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const Bytes& tape;
    std::string directory;
    int exitCode;
  };
  const std::vector<Row> rows = {
      {"large, no directory", {"t.uef"}, large, missing, 6},
      {"large", {"t.uef"}, large, temporary.path(), 0},
      {"small, no directory", {"t.uef"}, small, missing, 0},
      {"check, no directory", {"--check", "t.uef"}, small, missing, 6},
      {"check", {"--check", "t.uef"}, small, temporary.path(), 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tapemaker::writeFile(cwd.file("t.uef"), row.tape);
    const RunResult result =
        run(row.args, {.cwd = cwd.path(), .environment = {{"TMPDIR", row.directory}}});
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    EXPECT_EQ(entryCount(cwd.path()), 1u) << "nothing but the tape";
    EXPECT_EQ(entryCount(temporary.path()), 0u) << "no file with a name";
    if (row.exitCode != 6) continue;
    EXPECT_TRUE(endsWith(result.out, "ERROR : cannot write cleaned file, input left unchanged\n"))
        << result.out;
    EXPECT_EQ(result.err, noFile);
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), row.tape);
  }
}

// Shows that running out of descriptors, at whatever step a low limit makes
// it happen, ends the run with its own message and exit 6, the tape
// untouched and nothing left, never with the message of a tape or a work
// file that cannot be opened; with enough of them the run cleans the tape.
TEST_F(InputTest, TooFewDescriptorsIsItsOwnFailure) {
  const Bytes tape = sampleTape(6);
  int failed = 0;
  int lastExit = -1;
  for (long long limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE("descriptors " + std::to_string(limit));
    tapemaker::writeFile(cwd.file("t.uef"), tape);
    const RunResult result = run({"t.uef"}, {.cwd = cwd.path(), .openFileLimit = limit});
    lastExit = result.exitCode;
    EXPECT_EQ(entryCount(cwd.path()), 1u) << "nothing but the tape";
    if (result.exitCode == 0) continue;
    ++failed;
    EXPECT_EQ(result.exitCode, 6) << result.out;
    EXPECT_TRUE(endsWith(result.out, "ERROR : too many open files, input left unchanged\n"))
        << result.out;
    EXPECT_EQ(tapemaker::readFile(cwd.file("t.uef")), tape);
  }
  EXPECT_GT(failed, 0) << "no limit was low enough to be felt";
  EXPECT_EQ(lastExit, 0);
}

// Shows that a path printed in the "==> PATH <==" heading or in a message
// shows its control bytes (below 0x20, 0x7F, the C1 controls written in
// UTF-8) as '?', and in a line on standard error escaped as C writes them,
// every other byte, UTF-8 letters included, as it is, so that a name cannot
// split a line or send the terminal a control sequence.
TEST_F(InputTest, PathsArePrintedTerminalSafe) {
  const std::string name = "a\nb\x1b[31m\x7f\xc2\x85\xc3\xa9\\\".uef";
  const std::string shown = "a?b?[31m??\xc3\xa9\\\".uef";
  const std::string inErrorLine = "a\\nb\\x1b[31m\\x7f\\xc2\\x85\xc3\xa9\\\\\\\".uef";
  const Bytes cut = test::withoutTail(tapemaker::gunzipBytes(sampleTape(7)), 3);
  tapemaker::writeFile(cwd.file(name), cut);
  tapemaker::writeFile(cwd.file("other.uef"), sampleTape(8));
  const RunResult result = run({"--salvage", name, "other.uef"}, {.cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.out.rfind("==> " + shown + " <==\n", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\n==> other.uef <==\n"), std::string::npos) << result.out;
  EXPECT_EQ(withoutUnfinishedLines(result.err),
            "kasslint: " + inErrorLine + ": salvaged: the data ends inside a chunk after " +
                std::to_string(cut.size()) + " bytes\n");
}

}  // namespace
}  // namespace kasslint
