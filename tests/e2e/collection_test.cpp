// collection_test.cpp - the built tool as a collection's keeper runs it: a
// tape that cleaning leaves unchanged is not rewritten, --check writes
// nothing, -q and --summary, the error line of each failure on standard
// error, --backup and -o.

#include <filesystem>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/blocks.h"
#include "support/test_support.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::entriesOf;
using test::kNobody;
using test::RunResult;
using test::TempDir;

const char* const kBadInput = "ERROR : cannot open specified file for input, or not UEF\n";

/// A tape whose counts are known: files A (its block 0 recorded twice and a
/// damaged copy of block 1 before the good one), B (block 2 never recorded:
/// unfinished after block 01) and C; 5 blocks kept, 2 dropped.
std::vector<Chunk> countedTape() {
  const Chunk tone = tapemaker::toneChunk(720);
  return {tapemaker::originChunk("Kasslint 0.1"),
          tapemaker::toneChunk(5000),
          test::block("A", 0),
          tone,
          test::block("A", 0),
          test::withBadDataCrc(test::block("A", 1, true)),
          test::block("A", 1, true),
          tapemaker::toneChunk(5000),
          test::block("B", 0),
          tone,
          test::block("B", 1),
          tapemaker::toneChunk(5000),
          test::block("C", 0, true)};
}

/// What the counted tape's reformatting pass prints, ending its last line.
const std::string kCountedReformatting =
    "Reformatting :\n"
    "         A 00\t         A 01\t[\\0]\n"
    "         B 00\t         B 01\t[unfinished]\n"
    "         C 00\t[\\0]\n";
const std::string kCountedConsole = kCountedReformatting + "\n\nCombining chunks where possible.\n";

/// The error line of the counted tape's unfinished file, for the tape `path`.
std::string unfinishedLine(const std::string& path) {
  return "kasslint: " + path + ": \"B\" unfinished after block 01\n";
}

/// What the would-change line of the counted tape says.
const char* const kCountedChanges = "would change: 2 block copies dropped, 1 file given up";

/// A tape that cleaning changes, gzip-compressed.
Bytes dirtyTape() { return tapemaker::gzipBytes(tapemaker::makeTape(countedTape(), 3)); }

/// What identifies a file on disk and what a replacement would change.
struct Identity {
  ino_t inode = 0;
  nlink_t links = 0;
  timespec mtime{};
  timespec ctime{};
  mode_t mode = 0;
  bool operator==(const Identity& other) const {
    return inode == other.inode && links == other.links && mode == other.mode &&
           mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
  }
};

Identity identityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_nlink, info.st_mtim, info.st_ctim, info.st_mode};
}

std::uint64_t sizeOf(const std::string& path) {
  return static_cast<std::uint64_t>(std::filesystem::file_size(path));
}

class CollectionTest : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return test::runTool(args, {.cwd = dir.path(), .timeLimit = 60});
  }
  std::string store(const std::string& name, const Bytes& bytes) {
    tapemaker::writeFile(dir.file(name), bytes);
    return dir.file(name);
  }
  /// The tape as a lone run of the tool leaves it.
  static Bytes cleaned(const Bytes& tape) { return test::cleanedAlone(tape); }

  TempDir dir;
};

// Shows that a chunk longer than any block, which the pass reads only the
// head of, is listed at its whole length and plays its whole time.
TEST_F(CollectionTest, ListShowsALongChunkWhole) {
  const std::size_t length = 300127;
  store("t.uef",
        tapemaker::makeTape({tapemaker::toneChunk(600), tapemaker::dataChunk(Bytes(length, 0x55)),
                             test::block("AFTER", 0, true)}));
  const RunResult result = run({"--list", "t.uef"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("1 chunk, 300127 bytes"), std::string::npos) << result.out;
  // 600 cycles at 2,400 Hz, then 300,127 bytes of 10 bits at 1,200 baud.
  const double seconds = 600.0 / 2400 + static_cast<double>(length) * 10 / 1200;
  const int minutes = static_cast<int>(seconds) / 60;
  char start[16];
  std::snprintf(start, sizeof start, "%2d:%04.1f AFTER", minutes, seconds - minutes * 60);
  EXPECT_NE(result.out.find(start), std::string::npos) << start << "\n" << result.out;
}

// Shows that a gzip tape whose data cleaning leaves as they are is not
// rewritten, whatever compressor level made it: same inode, times and
// links, the console and exit code of any run, no work file. A plain tape
// holding those very data is still replaced (it gets compressed).
TEST_F(CollectionTest, UnchangedTapeIsNotReplaced) {
  const Bytes once = cleaned(dirtyTape());
  const Bytes data = tapemaker::gunzipBytes(once);
  struct Row {
    const char* name;
    Bytes bytes;
    bool unchanged;
  };
  const std::vector<Row> rows = {
      {"cleaned by the tool", once, true},
      {"the same data at level 1", tapemaker::gzipBytes(data, 1), true},
      {"the same data, plain", data, false},
      {"a tape that needs cleaning", dirtyTape(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tape = store("t.uef", row.bytes);
    // A second name shows a split link, an old time a rewrite.
    std::filesystem::remove(dir.file("link.uef"));
    ASSERT_EQ(::link(tape.c_str(), dir.file("link.uef").c_str()), 0);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tape.c_str(), old, 0), 0);
    const Identity before = identityOf(tape);

    const RunResult result = run({"t.uef"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kCountedConsole);
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"t.uef", "link.uef"}));
    EXPECT_EQ(tapemaker::gunzipBytes(tapemaker::readFile(tape)), data);
    if (row.unchanged) {
      EXPECT_TRUE(identityOf(tape) == before) << "the tape was rewritten";
      EXPECT_EQ(tapemaker::readFile(tape), row.bytes);
    } else {
      EXPECT_NE(identityOf(tape).inode, before.inode);
      EXPECT_EQ(tapemaker::readFile(tape), once);
    }
  }
}

// Shows that --check writes nothing anywhere (no work file, no lock, the
// tape untouched, even read-only in a read-only directory), shows the
// console of a normal run, and exits 7 with "would change" on standard
// error where cleaning would change the tape, 0 where it would not, and
// with the code of the first failure where a tape fails.
TEST_F(CollectionTest, CheckWritesNothing) {
  TempDir shelf;
  const Bytes dirty = dirtyTape();
  const Bytes clean = cleaned(dirty);
  tapemaker::writeFile(shelf.file("dirty.uef"), dirty);
  tapemaker::writeFile(shelf.file("clean.uef"), clean);
  tapemaker::writeFile(shelf.file("text.uef"), Bytes{'t', 'e', 'x', 't', '\n'});
  for (const char* name : {"dirty.uef", "clean.uef", "text.uef"})
    ASSERT_EQ(::chmod(shelf.file(name).c_str(), 0444), 0);
  ASSERT_EQ(::chmod(shelf.path().c_str(), 0555), 0);
  // The run works in the read-only directory itself, as nobody where the
  // tests run as root (who would pass every permission check), with a copy
  // of the tool that nobody can reach.
  test::RunOptions options{.cwd = shelf.path(), .timeLimit = 20};
  TempDir binDir;
  test::runAsNobodyWhereRoot(options, binDir);
  // A lock held on the directory would make a run that takes it wait.
  const int lock = ::open(shelf.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  struct Row {
    std::vector<std::string> tapes;
    int exitCode;
    std::string err;
  };
  const std::string dirtyLines =
      unfinishedLine("dirty.uef") + "kasslint: dirty.uef: " + kCountedChanges + "\n";
  const std::vector<Row> rows = {
      {{"dirty.uef"}, 7, dirtyLines},
      {{"clean.uef"}, 0, unfinishedLine("clean.uef")},
      {{"clean.uef", "dirty.uef", "clean.uef"},
       7,
       unfinishedLine("clean.uef") + dirtyLines + unfinishedLine("clean.uef")},
      {{"dirty.uef", "text.uef", "missing.uef"},
       2,
       dirtyLines + "kasslint: text.uef: not a UEF file\n"
                    "kasslint: missing.uef: No such file or directory\n"},
  };
  const std::set<std::string> before = entriesOf(shelf.path());
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), row.tapes.begin(), row.tapes.end());
    SCOPED_TRACE(row.tapes.size() == 1 ? row.tapes[0]
                                       : std::to_string(row.tapes.size()) + " tapes");
    const RunResult result = test::runTool(args, options);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(entriesOf(shelf.path()), before);
  }
  EXPECT_EQ(tapemaker::readFile(shelf.file("dirty.uef")), dirty);

  // The console is that of a run that cleans.
  ::close(lock);
  const RunResult checked = test::runTool({"--check", "dirty.uef"}, options);
  store("dirty.uef", dirty);
  EXPECT_EQ(checked.out, run({"dirty.uef"}).out);
}

// Shows that --list prints what is on the tape instead of the console and
// writes nothing anywhere (the tape read-only in a read-only directory, the
// run as another user), exits 0 whether or not cleaning would change the
// tape (7 with --check), and with the tape's own code where it cannot be
// read; -q leaves only the summary and error lines.
TEST_F(CollectionTest, ListWritesNothing) {
  TempDir shelf;
  const Bytes dirty = dirtyTape();
  tapemaker::writeFile(shelf.file("dirty.uef"), dirty);
  tapemaker::writeFile(shelf.file("text.uef"), Bytes{'t', 'e', 'x', 't', '\n'});
  for (const char* name : {"dirty.uef", "text.uef"})
    ASSERT_EQ(::chmod(shelf.file(name).c_str(), 0444), 0);
  ASSERT_EQ(::chmod(shelf.path().c_str(), 0555), 0);
  test::RunOptions options{.cwd = shelf.path(), .timeLimit = 20};
  TempDir binDir;
  test::runAsNobodyWhereRoot(options, binDir);
  // A lock held on the directory would make a run that takes it wait.
  const int lock = ::open(shelf.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  // A repeats its block 0 and has a damaged copy of block 1; B's block 2 is
  // nowhere; the tones before A, B and C are 5000 cycles (2.08 s), the
  // blocks 44 bytes (0.37 s), the tones inside the files 720 cycles.
  const std::string listing =
      "dirty.uef: UEF 0.3, written by Kasslint 0.1\n"
      "   time name       bk size load     exec     on the tape; cleaning\n"
      " 0:02.1 A          01 0028 00000000 00000000 complete; kept\n"
      " 0:02.8 A          01 0028 00000000 00000000 damaged; 1 used for 0:02.1, 2 dropped\n"
      " 0:05.9 B          01 0028 00000000 00000000 unfinished after 01; given up\n"
      " 0:09.1 C          00 0014 00000000 00000000 complete; kept\n"
      " 0:09.4 total      3 files, 1 unfinished, 5 blocks kept, 2 blocks dropped, 0 chunks "
      "dropped\n";
  const std::string summary =
      "dirty.uef: 3 files, 1 unfinished, 5 blocks kept, 2 blocks dropped, "
      "0 chunks dropped, " +
      std::to_string(dirty.size()) + " -> ";
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"--list", "dirty.uef"}, 0, listing, unfinishedLine("dirty.uef")},
      {{"-l", "--check", "dirty.uef"},
       7,
       listing,
       unfinishedLine("dirty.uef") + "kasslint: dirty.uef: " + kCountedChanges + "\n"},
      {{"--list", "text.uef"}, 2, kBadInput, "kasslint: text.uef: not a UEF file\n"},
  };
  const std::set<std::string> before = entriesOf(shelf.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back() + " with " + row.args.front());
    const RunResult result = test::runTool(row.args, options);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(entriesOf(shelf.path()), before);
  }
  const RunResult quiet = test::runTool({"-lq", "--summary", "dirty.uef"}, options);
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out.substr(0, summary.size()), summary);
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1);
  const RunResult listedAndSummed = test::runTool({"-l", "--summary", "dirty.uef"}, options);
  EXPECT_EQ(listedAndSummed.out.substr(0, listing.size() + summary.size()), listing + summary);
  EXPECT_EQ(tapemaker::readFile(shelf.file("dirty.uef")), dirty);
  ::close(lock);
}

// Shows that the would-change line tells a tape whose data cleaning changes
// (what changes, how many of each) from one that cleaning only normalises
// (tones, gaps, non-tape and origin chunks, version, compression), and that
// a summary line under --check ends with the same words.
TEST_F(CollectionTest, WouldChangeSaysWhy) {
  const std::vector<Chunk> clean = {test::block("A", 0), tapemaker::toneChunk(600),
                                    test::block("A", 1, true)};
  std::vector<Chunk> heldAndData = {test::block("A", 0), tapemaker::dataChunk(Bytes(30, 1)),
                                    Chunk{0x0120, {'x', 0}}, test::block("B", 0, true),
                                    test::block("A", 1, true)};
  struct Row {
    const char* name;
    Bytes tape;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"plain.uef", tapemaker::makeTape(clean, 3), "normalised only"},
      {"notes.uef",
       tapemaker::gzipBytes(tapemaker::makeTape(
           {tapemaker::originChunk("Recorder 1.1"), Chunk{0x0003, {1, 2}}, test::block("A", 0),
            tapemaker::toneChunk(300), tapemaker::gapChunk(20), test::block("A", 1, true)},
           3)),
       "normalised only"},
      {"held.uef", tapemaker::makeTape(heldAndData, 3),
       "1 file held, 1 data chunk and 1 position marker dropped inside files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store(row.name, row.tape);
    const RunResult result = run({"--check", "-q", "--summary", row.name});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.err,
              "kasslint: " + std::string(row.name) + ": would change: " + row.said + "\n");
    EXPECT_TRUE(test::endsWith(result.out, "; would change: " + row.said + "\n")) << result.out;
    EXPECT_EQ(tapemaker::readFile(dir.file(row.name)), row.tape);
  }
}

// Shows that --json prints one line of JSON a tape on standard output and
// nothing else there, errors on standard error as ever; that each name
// comes back byte for byte, whatever bytes it holds; and that a tape that
// failed has an object saying so.
TEST_F(CollectionTest, JsonLinesOneObjectATape) {
  // Names holding every byte value but zero, which no name can hold.
  std::vector<Chunk> chunks = {tapemaker::originChunk("Recorder \x01\xff")};
  std::vector<std::string> names;
  for (int first = 1; first < 256; first += static_cast<int>(kMaxNameLength)) {
    std::string name;
    for (int byte = first; byte < 256 && name.size() < kMaxNameLength; ++byte)
      name += static_cast<char>(byte);
    names.push_back(name);
    chunks.push_back(test::block(name, 0, true));
  }
  store("names.uef", tapemaker::makeTape(chunks, 3));
  store("text.uef", Bytes{'t', 'e', 'x', 't', '\n'});
  const RunResult result = run({"--json", "--list", "names.uef", "text.uef"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "kasslint: text.uef: not a UEF file\n");
  const std::size_t lineEnd = result.out.find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  const nlohmann::json tape = nlohmann::json::parse(result.out.substr(0, lineEnd));
  const nlohmann::json failed = nlohmann::json::parse(result.out.substr(lineEnd + 1));
  // The bytes a string of characters U+0000..U+00FF stands for.
  const auto bytesOf = [](const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto lead = static_cast<unsigned char>(text[i]);
      bytes += lead < 0x80 ? text[i]
                           : static_cast<char>(((lead & 0x03) << 6) |
                                               (static_cast<unsigned char>(text[++i]) & 0x3F));
    }
    return bytes;
  };
  EXPECT_EQ(tape["path"], "names.uef");
  EXPECT_EQ(tape["exit"], 0);
  EXPECT_EQ(tape["files"], names.size());
  EXPECT_EQ(bytesOf(tape["writers"][0]), "Recorder \x01\xff");
  ASSERT_EQ(tape["entries"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytesOf(tape["entries"][i]["name"]), names[i]);
    EXPECT_TRUE(tape["entries"][i]["start"].is_number());
  }
  EXPECT_EQ(failed, nlohmann::json::parse(
                        R"({"path":"text.uef","exit":2,"failed":true,"reason":"not a UEF file"})"));

  // Cleaning with --json: the object of the cleaned tape, no console.
  const RunResult cleaning = run({"--json", "--summary", "names.uef"});
  EXPECT_EQ(cleaning.exitCode, 0);
  EXPECT_EQ(std::count(cleaning.out.begin(), cleaning.out.end(), '\n'), 1);
  EXPECT_EQ(nlohmann::json::parse(cleaning.out)["blocksKept"], names.size());
}

// Shows that --output-dir cleans each tape PATH into DIR/PATH (an absolute
// path under DIR too, directories made as needed), the tapes untouched and
// nothing written to the current directory, even read-only and with -j;
// that a path with a ".." component is refused for that tape alone; and
// that an output that is the tape itself is refused as -o refuses it. -o,
// too, writes nothing to the current directory.
TEST_F(CollectionTest, OutputDirMirrorsTheTapesAndWritesNothingHere) {
  TempDir shelf;
  TempDir out;
  const Bytes dirty = dirtyTape();
  const Bytes clean = cleaned(dirty);
  ASSERT_EQ(::mkdir(shelf.file("sub").c_str(), 0755), 0);
  tapemaker::writeFile(shelf.file("a.uef"), dirty);
  tapemaker::writeFile(shelf.file("sub/b.uef"), dirty);
  tapemaker::writeFile(dir.file("c.uef"), dirty);
  for (const char* name : {"a.uef", "sub/b.uef"})
    ASSERT_EQ(::chmod(shelf.file(name).c_str(), 0444), 0);
  ASSERT_EQ(::chmod(shelf.file("sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(shelf.path().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(out.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::RunOptions options{.cwd = shelf.path(), .timeLimit = 20};
  TempDir binDir;
  test::runAsNobodyWhereRoot(options, binDir);
  const std::set<std::string> before = entriesOf(shelf.path());
  const std::string absolute = dir.file("c.uef");

  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const RunResult result = test::runTool({"-q", "-j", jobs, "--output-dir=" + out.path() + "/m",
                                            "a.uef", "sub/b.uef", absolute, "sub/../a.uef"},
                                           options);
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_EQ(tapemaker::readFile(out.file("m/a.uef")), clean);
    EXPECT_EQ(tapemaker::readFile(out.file("m/sub/b.uef")), clean);
    EXPECT_EQ(tapemaker::readFile(out.path() + "/m" + absolute), clean);
    EXPECT_TRUE(test::endsWith(result.err,
                               "kasslint: sub/../a.uef: its path holds .., and its "
                               "result could land outside " +
                                   out.path() + "/m\n"))
        << result.err;
    EXPECT_EQ(tapemaker::readFile(shelf.file("a.uef")), dirty);
    EXPECT_EQ(tapemaker::readFile(absolute), dirty);
    EXPECT_EQ(entriesOf(shelf.path()), before);
    std::filesystem::remove_all(out.file("m"));
  }

  const RunResult itself = test::runTool({"--output-dir=.", "a.uef"}, options);
  EXPECT_EQ(itself.exitCode, 1);
  EXPECT_EQ(itself.out.rfind("ERROR : output file is the tape itself\n", 0), 0u) << itself.out;

  const RunResult single = test::runTool({"-q", "-o", out.file("one.uef"), "a.uef"}, options);
  EXPECT_EQ(single.exitCode, 0) << single.out << single.err;
  EXPECT_EQ(tapemaker::readFile(out.file("one.uef")), clean);
  EXPECT_EQ(entriesOf(shelf.path()), before);
}

// Shows that -q leaves only the error and summary lines on standard output,
// each tape's heading only before a tape that prints one, and that standard
// error is the same as without it.
TEST_F(CollectionTest, QuietKeepsErrorsAndSummaries) {
  const std::vector<std::string> tapes = {"a.uef", "text.uef", "b.uef"};
  const auto prepare = [&] {
    store("a.uef", dirtyTape());
    store("b.uef", dirtyTape());
    store("text.uef", Bytes{'t', 'e', 'x', 't', '\n'});
  };
  prepare();
  const RunResult loud = run(tapes);
  prepare();
  std::vector<std::string> quietArgs = {"-q"};
  quietArgs.insert(quietArgs.end(), tapes.begin(), tapes.end());
  const RunResult quiet = run(quietArgs);
  EXPECT_EQ(quiet.exitCode, 2);
  EXPECT_EQ(quiet.out, std::string("==> text.uef <==\n") + kBadInput);
  EXPECT_EQ(quiet.err, loud.err);
  EXPECT_EQ(tapemaker::readFile(dir.file("a.uef")), cleaned(dirtyTape()));

  prepare();
  const RunResult summary = run({"-q", "--summary", "text.uef", "a.uef"});
  const std::string aLine = summary.out.substr(summary.out.rfind("a.uef: "));
  // A summary line names its tape: it calls for no heading.
  EXPECT_EQ(summary.out, std::string("==> text.uef <==\n") + kBadInput +
                             "text.uef: failed, exit 2 (not a UEF file)\n" + aLine);
}

// Shows the summary line of a tape whose counts are known, of the same
// tape left unchanged by a second run, of a check and of a failed tape, and
// that "unfinished" stands only in the line of a tape that has such a file.
TEST_F(CollectionTest, SummaryLineGivesTheCounts) {
  const Bytes tape = dirtyTape();
  store("t.uef", tape);
  const RunResult first = run({"--summary", "t.uef"});
  EXPECT_EQ(first.exitCode, 0);
  const std::string sizes =
      std::to_string(tape.size()) + " -> " + std::to_string(sizeOf(dir.file("t.uef"))) + " bytes";
  EXPECT_EQ(first.out, kCountedConsole +
                           "t.uef: 3 files, 1 unfinished, 5 blocks kept, 2 blocks dropped, "
                           "0 chunks dropped, " +
                           sizes + "\n");

  const std::string size = std::to_string(sizeOf(dir.file("t.uef")));
  const RunResult again = run({"-q", "--summary", "t.uef"});
  EXPECT_EQ(again.out,
            "t.uef: 3 files, 1 unfinished, 5 blocks kept, 0 blocks dropped, "
            "0 chunks dropped, " +
                size + " -> " + size + " bytes, unchanged\n");

  store("t.uef", tape);
  const RunResult checked = run({"--check", "-q", "--summary", "t.uef"});
  EXPECT_EQ(checked.exitCode, 7);
  EXPECT_EQ(checked.out,
            "t.uef: 3 files, 1 unfinished, 5 blocks kept, 2 blocks dropped, "
            "0 chunks dropped, " +
                sizes + "; " + kCountedChanges + "\n");
  EXPECT_EQ(tapemaker::readFile(dir.file("t.uef")), tape);

  // A complete tape has no "unfinished" in its line; a failed one says so.
  store("whole.uef", tapemaker::makeTape({test::block("W", 0), test::block("W", 1, true)}));
  const RunResult lines = run({"-q", "--summary", "whole.uef", "missing.uef", "t.uef"});
  EXPECT_EQ(lines.exitCode, 2);
  const std::string whole = std::to_string(sizeOf(dir.file("whole.uef")));
  EXPECT_NE(lines.out.find("whole.uef: 1 file, 2 blocks kept, 0 blocks dropped, 0 chunks "
                           "dropped, "),
            std::string::npos);
  EXPECT_NE(lines.out.find("missing.uef: failed, exit 2 (No such file or directory)\n"),
            std::string::npos);
  // One of each, in the singular; a version too new, its reason as the
  // error line gives it.
  const Bytes one = tapemaker::makeTape({test::block("O", 0, true), Chunk{0x0003, {1}}});
  store("one.uef", one);
  store("newer.uef", tapemaker::makeTape({test::block("O", 0, true)}, 10, 10));
  const RunResult ones = run({"-q", "--summary", "one.uef", "newer.uef"});
  EXPECT_EQ(ones.out.substr(0, ones.out.find(" -> ")),
            "one.uef: 1 file, 1 block kept, 0 blocks dropped, 1 chunk dropped, " +
                std::to_string(one.size()));
  EXPECT_NE(ones.out.find("\nnewer.uef: failed, exit 2 (UEF 10.10 is newer than this tool "
                          "reads)\n"),
            std::string::npos)
      << ones.out;
  std::size_t withUnfinished = 0;
  for (std::size_t at = lines.out.find("unfinished"); at != std::string::npos;
       at = lines.out.find("unfinished", at + 1))
    ++withUnfinished;
  EXPECT_EQ(withUnfinished, 1u) << lines.out;
}

// Shows that the chunks of the input that are not tape chunks and do not
// reach the result are counted (the origin chunk of an earlier run is not).
TEST_F(CollectionTest, SummaryCountsTheChunksDropped) {
  std::vector<Chunk> chunks = countedTape();
  chunks.insert(chunks.begin() + 2, Chunk{0x0001, {'L', 'O', 'A', 'D', 0}});  // instructions
  chunks.insert(chunks.begin() + 5, Chunk{0x0003, Bytes(64, 0x55)});          // inlay scan
  chunks.push_back(Chunk{0x0005, {0x00}});                                    // target machine
  store("t.uef", tapemaker::makeTape(chunks, 3));
  const RunResult result = run({"-q", "--summary", "t.uef"});
  EXPECT_NE(result.out.find(", 3 chunks dropped, "), std::string::npos) << result.out;
}

// Shows that a tape with as many origin chunks as a strict reader takes
// comes out with no more, with none it refuses (empty, or text that is not
// UTF-8), and that the summary counts those left behind.
TEST_F(CollectionTest, ResultHoldsNoMoreOriginChunksThanAStrictReaderTakes) {
  const auto writer = [](int number) {
    std::string text = "writer ";
    text += std::to_string(number);
    return tapemaker::originChunk(text);
  };
  std::vector<Chunk> chunks;
  for (int i = 0; i < 128; ++i) chunks.push_back(writer(i));
  chunks.insert(chunks.begin() + 3, Chunk{kOriginChunkId, {}});
  chunks.insert(chunks.begin() + 7, Chunk{kOriginChunkId, {'x', 0xC0, 0xAF, 0x00}});
  const std::vector<Chunk> files = countedTape();
  chunks.insert(chunks.end(), files.begin() + 1, files.end());
  store("t.uef", tapemaker::makeTape(chunks));
  const RunResult result = run({"-q", "--summary", "t.uef"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find(", 3 chunks dropped, "), std::string::npos) << result.out;
  const std::vector<Chunk> cleaned = test::readResult(dir.file("t.uef"));
  std::vector<Chunk> origins;
  for (const Chunk& chunk : cleaned)
    if (chunk.id == kOriginChunkId) origins.push_back(chunk);
  ASSERT_EQ(origins.size(), 128u);
  EXPECT_EQ(origins.front(), tapemaker::originChunk("Kasslint " KASSLINT_VERSION));
  EXPECT_EQ(origins[1], writer(0));
  EXPECT_EQ(origins.back(), writer(126));
}

// Shows the one error line of each kind of failure, naming the tape as
// given (its control bytes escaped) and the cause, beside the console's own message;
// and the line of each file left unfinished on a tape that was cleaned.
TEST_F(CollectionTest, EachFailureSaysWhichTapeAndWhy) {
  const Bytes tape = dirtyTape();
  std::vector<Chunk> fourFiles;
  for (const char* name : {"P", "Q", "R", "S"}) {
    auto blocks = tapemaker::fileChunks(name, 2000, name[0]);
    fourFiles.insert(fourFiles.end(), blocks.begin(), blocks.end());
  }
  const Bytes damaged =
      test::flippedMiddle(tapemaker::gzipBytes(tapemaker::makeTape(fourFiles)), 0x44);
  const std::string cwd = dir.path();
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const auto storeAs = [&](const std::string& name, const Bytes& bytes) {
    return [&, name, bytes] { store(name, bytes); };
  };
  const std::vector<Row> rows = {
      {"missing", [] {}, {"missing.uef"}, 2, "kasslint: missing.uef: No such file or directory\n"},
      {"control bytes in the name",
       [] {},
       {"a\nb\x1b.uef"},
       2,
       "kasslint: a\\nb\\x1b.uef: No such file or directory\n"},
      {"directory",
       [&] { std::filesystem::create_directory(dir.file("d.uef")); },
       {"d.uef"},
       2,
       "kasslint: d.uef: Is a directory\n"},
      {"FIFO",
       [&] { ::mkfifo(dir.file("f.uef").c_str(), 0600); },
       {"f.uef"},
       2,
       "kasslint: f.uef: not a regular file\n"},
      {"text",
       storeAs("x.uef", {'t', 'e', 'x', 't', '\n'}),
       {"x.uef"},
       2,
       "kasslint: x.uef: not a UEF file\n"},
      {"empty", storeAs("x.uef", {}), {"x.uef"}, 2, "kasslint: x.uef: not a UEF file\n"},
      {"UEF 0.9",
       storeAs("x.uef", tapemaker::makeTape(countedTape(), 9)),
       {"x.uef"},
       2,
       "kasslint: x.uef: UEF 0.9 tape: clean it with --accept-newer\n"},
      {"UEF 0.10",
       storeAs("x.uef", tapemaker::gzipBytes(tapemaker::makeTape(countedTape(), 10))),
       {"x.uef"},
       2,
       "kasslint: x.uef: UEF 0.10 tape: clean it with --accept-newer\n"},
      {"UEF 0.11",
       storeAs("x.uef", tapemaker::makeTape(countedTape(), 11)),
       {"--accept-newer", "x.uef"},
       2,
       "kasslint: x.uef: UEF 0.11 is newer than this tool reads\n"},
      {"UEF 1.0",
       storeAs("x.uef", tapemaker::makeTape(countedTape(), 0, 1)),
       {"x.uef"},
       2,
       "kasslint: x.uef: UEF 1.0 is newer than this tool reads\n"},
      {"damaged",
       storeAs("x.uef", damaged),
       {"x.uef"},
       5,
       "kasslint: x.uef: the data is damaged or ends inside a chunk\n"},
      {"tape is a work file",
       storeAs("____tmp1.uef", tape),
       {"____tmp1.uef"},
       3,
       "kasslint: ____tmp1.uef: the tape is the work file " + cwd + "/____tmp1.uef\n"},
      {"something at the second work file's name",
       [&] {
         store("x.uef", tape);
         std::filesystem::create_directory(dir.file("____tmp2.uef"));
       },
       {"x.uef"},
       4,
       "kasslint: x.uef: cannot make work file " + cwd + "/____tmp2.uef: File exists\n"},
      {"backup exists",
       [&] {
         store("x.uef", tape);
         store("x.uef.orig", {'o', 'l', 'd'});
       },
       {"--backup", "x.uef"},
       6,
       "kasslint: x.uef: backup file " + cwd + "/x.uef.orig exists\n"},
      {"output is a directory",
       [&] {
         store("x.uef", tape);
         std::filesystem::create_directory(dir.file("out"));
       },
       {"-o", "out", "x.uef"},
       6,
       "kasslint: x.uef: cannot write output file out: Is a directory\n"},
      {"cleaned, with a file unfinished",
       storeAs("x.uef", tape),
       {"x.uef"},
       0,
       unfinishedLine("x.uef")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    row.prepare();
    const RunResult result = run(row.args);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.err, row.err);
    if (row.exitCode == 2) {
      EXPECT_EQ(result.out, kBadInput);
    }
    // The first pass has ended its last line: the message follows it at once.
    if (row.exitCode == 4) {
      EXPECT_EQ(result.out, kCountedReformatting + "ERROR : cannot open temporary work file [2]\n");
    }
  }
}

// Shows the error lines of the failures that need another user, a file-size
// limit or a read-only directory: the system's own text for each.
TEST_F(CollectionTest, SystemErrorsAreNamed) {
  constexpr std::size_t kLimit = std::size_t{64} * 1024;
  const Bytes tape = dirtyTape();
  std::vector<Chunk> big;
  for (int file = 0; file < 4; ++file) {
    auto blocks = tapemaker::fileChunks(std::string(1, static_cast<char>('A' + file)), kLimit,
                                        static_cast<std::uint32_t>(file));
    big.insert(big.end(), blocks.begin(), blocks.end());
  }
  store("big.uef", tapemaker::gzipBytes(tapemaker::makeTape(big)));
  const RunResult limited =
      test::runTool({"big.uef"}, {.cwd = dir.path(), .fileSizeLimit = kLimit});
  EXPECT_EQ(limited.exitCode, 6);
  EXPECT_EQ(limited.err, "kasslint: big.uef: cannot write work file " + dir.path() +
                             "/____tmp1.uef: File too large\n");

  // Root passes every permission check: these run as nobody, with a copy of
  // the tool that nobody can reach.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir binDir;
  const std::string binary = binDir.file("kasslint");
  std::filesystem::copy_file(KASSLINT_BINARY, binary);
  ASSERT_EQ(::chmod(binDir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  TempDir readOnly;
  TempDir writable;
  ASSERT_EQ(::chown(writable.path().c_str(), kNobody, kNobody), 0);
  tapemaker::writeFile(readOnly.file("t.uef"), tape);
  tapemaker::writeFile(readOnly.file("secret.uef"), tape);
  ASSERT_EQ(::chmod(readOnly.file("t.uef").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(readOnly.file("secret.uef").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(readOnly.path().c_str(), 0755), 0);
  const test::RunOptions inReadOnly{.cwd = readOnly.path(), .asUser = kNobody, .binary = binary};
  const test::RunOptions inWritable{.cwd = writable.path(), .asUser = kNobody, .binary = binary};

  const RunResult unreadable = test::runTool({readOnly.file("secret.uef")}, inWritable);
  EXPECT_EQ(unreadable.exitCode, 2);
  EXPECT_EQ(unreadable.err, "kasslint: " + readOnly.file("secret.uef") + ": Permission denied\n");

  const RunResult noWorkFile = test::runTool({"t.uef"}, inReadOnly);
  EXPECT_EQ(noWorkFile.exitCode, 3);
  EXPECT_EQ(noWorkFile.err, "kasslint: t.uef: cannot make work file " + readOnly.path() +
                                "/____tmp1.uef: "
                                "Permission denied\n");

  const RunResult notReplaced = test::runTool({readOnly.file("t.uef")}, inWritable);
  EXPECT_EQ(notReplaced.exitCode, 6);
  const std::string left = notReplaced.out.substr(notReplaced.out.rfind(' ') + 1);
  EXPECT_EQ(notReplaced.err, "kasslint: " + readOnly.file("t.uef") +
                                 ": cannot replace it: Permission denied; cleaned tape left in " +
                                 left);
  EXPECT_EQ(tapemaker::readFile(readOnly.file("t.uef")), tape);
}

// Shows that --backup gives the tape's own file a second name right before
// the result takes the first, reuses a name that already links the tape,
// refuses one that names another file, and makes none for a tape left
// unchanged or one that failed.
TEST_F(CollectionTest, BackupIsASecondNameOfTheTape) {
  const Bytes tape = dirtyTape();
  const Bytes result = cleaned(tape);
  struct Row {
    const char* name;
    std::string option;
    std::string backup;
    const char* present;  // what stands at the backup name first: "", "link", "other"
    int exitCode;
  };
  const std::vector<Row> rows = {
      {"default suffix", "--backup", "t.uef.orig", "", 0},
      {"own suffix", "--backup=.bak", "t.uef.bak", "", 0},
      {"left by a killed run", "--backup", "t.uef.orig", "link", 0},
      {"another file", "--backup", "t.uef.orig", "other", 6},
  };
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    const std::string path = store("t.uef", tape);
    const std::string backup = dir.file(row.backup);
    if (std::string(row.present) == "link") {
      ASSERT_EQ(::link(path.c_str(), backup.c_str()), 0);
    }
    if (std::string(row.present) == "other") tapemaker::writeFile(backup, other);
    const ino_t original = identityOf(path).inode;

    const RunResult run = this->run({row.option, "t.uef"});
    EXPECT_EQ(run.exitCode, row.exitCode);
    test::expectNoWorkFiles(dir);
    if (row.exitCode != 0) {
      EXPECT_TRUE(test::endsWith(run.out, "\nERROR : backup file exists, input left unchanged\n"))
          << run.out;
      EXPECT_EQ(tapemaker::readFile(path), tape);
      EXPECT_EQ(identityOf(path).inode, original);
      EXPECT_EQ(tapemaker::readFile(backup), other);
      continue;
    }
    EXPECT_EQ(tapemaker::readFile(path), result);
    EXPECT_EQ(identityOf(backup).inode, original) << "the backup is not the tape's own file";
    EXPECT_EQ(identityOf(backup).links, 1u);
    EXPECT_EQ(tapemaker::readFile(backup), tape);
  }

  // A tape given through a symbolic link, on another file system here: the
  // second name stands beside the tape's file, in its directory; the link
  // stays a link.
  {
    TempDir elsewhere("/dev/shm");
    tapemaker::writeFile(elsewhere.file("t.uef"), tape);
    const ino_t original = identityOf(elsewhere.file("t.uef")).inode;
    std::filesystem::create_symlink(elsewhere.file("t.uef"), dir.file("link.uef"));
    const RunResult run = this->run({"--backup", "link.uef"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(tapemaker::readFile(elsewhere.file("t.uef")), result);
    EXPECT_EQ(identityOf(elsewhere.file("t.uef.orig")).inode, original);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.uef")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("link.uef.orig")));
    test::expectNoWorkFiles(dir);
    std::filesystem::remove(dir.file("link.uef"));
  }

  // Nothing to replace, nothing to back up.
  std::filesystem::remove(dir.file("t.uef.orig"));
  std::filesystem::remove(dir.file("t.uef.bak"));
  store("t.uef", result);
  store("text.uef", {'t', 'e', 'x', 't', '\n'});
  EXPECT_EQ(run({"--backup", "t.uef", "text.uef"}).exitCode, 2);
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"t.uef", "text.uef"}));
}

// Shows that -o puts the result in FILE (made beside it and renamed, over a
// regular FILE, with the tape's permission bits), never writes the tape,
// works for a tape in a read-only directory, and refuses a FILE that is a
// directory, a device or the tape itself.
TEST_F(CollectionTest, OutputGoesToAnotherFile) {
  const Bytes tape = dirtyTape();
  const Bytes result = cleaned(tape);
  TempDir shelf;
  TempDir out;
  tapemaker::writeFile(shelf.file("t.uef"), tape);
  ASSERT_EQ(::chmod(shelf.file("t.uef").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(shelf.path().c_str(), 0555), 0);
  const Identity before = identityOf(shelf.file("t.uef"));
  struct Row {
    const char* name;
    std::string file;
    bool existing;
  };
  for (const Row& row : {Row{"new file", out.file("new.uef"), false},
                         Row{"over a regular file", out.file("old.uef"), true},
                         Row{"in the current directory", "here.uef", false}}) {
    SCOPED_TRACE(row.name);
    if (row.existing) tapemaker::writeFile(row.file, {'o', 'l', 'd'});
    const RunResult run = this->run({"-o", row.file, shelf.file("t.uef")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string written = row.file[0] == '/' ? row.file : dir.file(row.file);
    EXPECT_EQ(tapemaker::readFile(written), result);
    EXPECT_EQ(identityOf(written).mode & 07777, 0640u);
    EXPECT_TRUE(identityOf(shelf.file("t.uef")) == before);
  }
  EXPECT_EQ(entriesOf(out.path()), (std::set<std::string>{"new.uef", "old.uef"}));
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"here.uef"}));

  // Named like a work file, in any directory, the output is refused: a later
  // run there would remove it as a stale work file.
  for (const std::string& file : {std::string("____tmp2.uef"), out.file("____tmp1.uef")}) {
    SCOPED_TRACE(file);
    const RunResult refused = run({"-o", file, shelf.file("t.uef")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out.rfind("ERROR : output file cannot be named ____tmp", 0), 0u)
        << refused.out;
  }
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"here.uef"}));

  for (const std::string& file : {out.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(file);
    const RunResult run = this->run({"--output=" + file, shelf.file("t.uef")});
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_TRUE(
        test::endsWith(run.out, "\nERROR : cannot write output file, input left unchanged\n"))
        << run.out;
  }
  EXPECT_EQ(entriesOf(out.path()), (std::set<std::string>{"new.uef", "old.uef"}));

  // The tape itself, by its name or by another: nothing cleaned.
  ASSERT_EQ(::link(out.file("new.uef").c_str(), out.file("same.uef").c_str()), 0);
  for (const std::string& file : {out.file("new.uef"), out.file("same.uef")}) {
    const RunResult run = this->run({"-o", file, out.file("new.uef")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "ERROR : output file is the tape itself\nUSAGE : kasslint <filename>\n");
  }
  EXPECT_TRUE(identityOf(shelf.file("t.uef")) == before);
}

}  // namespace
}  // namespace kasslint
