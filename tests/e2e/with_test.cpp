// with_test.cpp - the built tool with --with: other captures read before
// any tape, never written, and the blocks they recover shown on standard
// error and in the summary, alone, with several tapes, -j and --check.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::expectNoWorkFiles;
using test::RunResult;
using test::TempDir;

const std::vector<Chunk> kGame = tapemaker::fileChunks("GAME", 600, 1);

/// GAME with block `lost` damaged (none for -1), as one capture has it.
Bytes capture(int lost, std::uint8_t minor = 5) {
  std::vector<Chunk> tape = {tapemaker::toneChunk(3000)};
  for (std::size_t number = 0; number < kGame.size(); ++number) {
    tape.push_back(static_cast<int>(number) == lost ? test::withBadDataCrc(kGame[number])
                                                    : kGame[number]);
    tape.push_back(tapemaker::toneChunk(720));
  }
  return tapemaker::gzipBytes(tapemaker::makeTape(tape, minor));
}

class WithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tapemaker::writeFile(dir.file("a.uef"), capture(2));
    tapemaker::writeFile(dir.file("b.uef"), capture(1));
    tapemaker::writeFile(dir.file("whole.uef"), capture(-1));
  }
  RunResult run(const std::vector<std::string>& args) const {
    return test::runTool(args, {.cwd = dir.path()});
  }
  Bytes read(const std::string& name) const { return tapemaker::readFile(dir.file(name)); }

  TempDir dir;
};

// Shows that a capture damaged elsewhere completes the tape, as cleaning the
// undamaged tape would, says so on standard error and in the summary, and is
// itself left as it was.
TEST_F(WithTest, BlockTakenFromTheOtherCapture) {
  const Bytes other = read("b.uef");
  const RunResult result = run({"--summary", "--with=b.uef", "a.uef"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "kasslint: a.uef: \"GAME\" block 02 taken from b.uef\n");
  EXPECT_NE(result.out.find("a.uef: 1 file, 3 blocks kept, 1 block recovered, 0 blocks dropped"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(read("a.uef"), test::cleanedAlone(capture(-1)));
  EXPECT_EQ(read("b.uef"), other);
  expectNoWorkFiles(dir);
}

// Shows that every capture is offered to every tape, and that -j gives what
// one tape after the other gives; --check then says the tapes would change.
TEST_F(WithTest, EveryCaptureOfferedToEveryTapeAlsoInParallel) {
  tapemaker::writeFile(dir.file("c.uef"), capture(0));
  const RunResult check = run({"--check", "--with", "whole.uef", "a.uef", "b.uef", "c.uef"});
  EXPECT_EQ(check.exitCode, 7) << check.out << check.err;
  EXPECT_EQ(read("a.uef"), capture(2));

  const RunResult serial = run({"--with=whole.uef", "a.uef", "b.uef", "c.uef"});
  ASSERT_EQ(serial.exitCode, 0) << serial.out << serial.err;
  EXPECT_EQ(serial.err,
            "kasslint: a.uef: \"GAME\" block 02 taken from whole.uef\n"
            "kasslint: b.uef: \"GAME\" block 01 taken from whole.uef\n"
            "kasslint: c.uef: \"GAME\" block 00 taken from whole.uef\n");
  const Bytes cleaned = test::cleanedAlone(capture(-1));
  for (const char* tape : {"a.uef", "b.uef", "c.uef"}) EXPECT_EQ(read(tape), cleaned) << tape;

  for (const char* tape : {"a.uef", "b.uef"})
    tapemaker::writeFile(dir.file(tape), capture(tape[0] == 'a' ? 2 : 1));
  tapemaker::writeFile(dir.file("c.uef"), capture(0));
  const RunResult parallel = run({"-j", "3", "--with=whole.uef", "a.uef", "b.uef", "c.uef"});
  EXPECT_EQ(parallel.exitCode, serial.exitCode);
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_EQ(parallel.err, serial.err);
  for (const char* tape : {"a.uef", "b.uef", "c.uef"}) EXPECT_EQ(read(tape), cleaned) << tape;
}

// Shows that a capture that cannot be read fails the whole call before any
// tape is touched, and that a capture that is also a tape is a usage error.
TEST_F(WithTest, CaptureThatCannotBeReadStopsTheCall) {
  tapemaker::writeFile(dir.file("text.uef"), Bytes{'n', 'o', 't', '\n'});
  tapemaker::writeFile(dir.file("newer.uef"), capture(-1, 9));
  const std::string tail = "ERROR : cannot open specified file for input, or not UEF\n";
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"--with=missing.uef", "a.uef", "b.uef"},
       2,
       tail,
       "kasslint: missing.uef: No such file or directory\n"},
      {{"--with=whole.uef", "--with=text.uef", "a.uef"},
       2,
       tail,
       "kasslint: text.uef: not a UEF file\n"},
      {{"--with=newer.uef", "a.uef"},
       2,
       tail,
       "kasslint: newer.uef: UEF 0.9 capture: read it with --accept-newer\n"},
      {{"--with=./a.uef", "a.uef"},
       1,
       "ERROR : --with ./a.uef is also a tape\nUSAGE : kasslint <filename>\n",
       ""},
      {{"--with=", "a.uef"},
       1,
       "ERROR : --with file name is empty\nUSAGE : kasslint <filename>\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const RunResult result = run(row.args);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(read("a.uef"), capture(2));
    EXPECT_EQ(read("b.uef"), capture(1));
    expectNoWorkFiles(dir);
  }
  // The newer capture is read where the call reads newer tapes.
  EXPECT_EQ(run({"--accept-newer", "--with=newer.uef", "a.uef"}).exitCode, 0);
  EXPECT_EQ(read("a.uef"), test::cleanedAlone(capture(-1)));
}

// Shows that a hostile capture changes nothing: a block that claims to be
// the one needed with a wrong data CRC, and a chunk that claims 4 GiB the
// file never holds, cost what cleaning the capture would and leave the tape
// as cleaning it alone leaves it.
TEST_F(WithTest, HostileCaptureChangesNothing) {
  std::vector<Chunk> chunks = {kGame[0], test::withBadDataCrc(kGame[2])};
  Bytes hostile = tapemaker::makeTape(chunks);
  const Bytes claim = test::chunkHeader(kTapeDataChunkId, test::kLargestDeclaredLength);
  hostile.insert(hostile.end(), claim.begin(), claim.end());
  hostile.insert(hostile.end(), {0x2A, 'G', 'A', 'M', 'E', 0});
  tapemaker::writeFile(dir.file("hostile.uef"), tapemaker::gzipBytes(hostile));
  test::RunOptions options{.cwd = dir.path()};
#ifndef KASSLINT_SANITIZED
  options.memoryLimit = 512LL << 20;
#endif
  const RunResult result = test::runTool({"--with=hostile.uef", "a.uef"}, options);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "kasslint: a.uef: \"GAME\" unfinished after block 01\n");
  EXPECT_EQ(read("a.uef"), test::cleanedAlone(capture(2)));
}

// Shows that nothing a call reads is written over: an output (-o, or under
// --output-dir) or a picture (--map, also through a link in its directory)
// that is a tape or a capture of the call is a usage error, before anything
// is written.
TEST_F(WithTest, NothingReadIsWrittenOver) {
  ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0700), 0);
  tapemaker::writeFile(dir.file("out/a.uef"), capture(-1));
  ASSERT_EQ(::mkdir(dir.file("maps").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../whole.uef", dir.file("maps/001-a.uef.svg").c_str()), 0);
  struct Row {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Row> rows = {
      {{"-o", "b.uef", "--with=b.uef", "a.uef"}, "output file is a tape or a capture of this call"},
      {{"--output-dir=out", "--with=out/a.uef", "a.uef"},
       "output file is a tape or a capture of this call"},
      {{"--output-dir=out", "a.uef", "out/a.uef"},
       "output file is a tape or a capture of this call"},
      {{"--list", "--map=a.uef", "a.uef"}, "map file is a tape or a capture of this call"},
      {{"--check", "--map=b.uef", "--with=b.uef", "a.uef"},
       "map file is a tape or a capture of this call"},
      {{"--map=maps", "a.uef", "whole.uef"}, "map file is a tape or a capture of this call"},
      {{"-o", "c.uef", "--map=c.uef", "a.uef"}, "map file is the output file"},
  };
  const std::vector<std::string> names = {"a.uef", "b.uef", "whole.uef", "out/a.uef"};
  std::vector<Bytes> before;
  for (const std::string& name : names) before.push_back(read(name));
  tapemaker::writeFile(dir.file("c.uef"), {'c'});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const RunResult result = run(row.args);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.out.find(row.error), std::string::npos) << result.out;
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read(names[i]), before[i]) << names[i];
    EXPECT_EQ(read("c.uef"), Bytes{'c'});
  }
}

// Shows that a hostile capture holding one chunk far larger than the memory
// there is costs no more than a tape of it would: it holds no block, is
// passed over, and the tape is checked as without it.
TEST_F(WithTest, CaptureOfOneHugeChunkIsPassedOver) {
#ifdef KASSLINT_SANITIZED
  GTEST_SKIP() << "the sanitizers do not run under a memory limit";
#endif
  Bytes huge = tapemaker::makeTape({});
  const Bytes header = test::chunkHeader(kTapeDataChunkId, 160u << 20);
  huge.insert(huge.end(), header.begin(), header.end());
  huge.resize(huge.size() + (std::size_t{160} << 20), 0);
  tapemaker::writeFile(dir.file("huge.uef"), huge);
  const RunResult result = test::runTool({"--check", "--with=huge.uef", "a.uef"},
                                         {.cwd = dir.path(), .memoryLimit = 128LL << 20});
  EXPECT_EQ(result.exitCode, 7) << result.out << result.err;
  EXPECT_EQ(result.signal, 0);
}

// Shows that under --check a block recovered is a change of the tape's data,
// not a normalising one, and that --json counts it.
TEST_F(WithTest, CheckCountsARecoveredBlockAsAChange) {
  const RunResult result = run({"--check", "--with=b.uef", "a.uef"});
  EXPECT_EQ(result.exitCode, 7);
  EXPECT_NE(result.err.find("kasslint: a.uef: would change: 1 block recovered"), std::string::npos)
      << result.err;
  const RunResult json = run({"--json", "--check", "--with=b.uef", "a.uef"});
  EXPECT_NE(json.out.find("\"blocksRecovered\":1"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"changes\":\"1 block recovered\""), std::string::npos) << json.out;
}

// Shows that with --json a capture that cannot be read leaves standard
// output empty, its reason a line of its own on standard error.
TEST_F(WithTest, CaptureThatCannotBeReadUnderJsonLeavesStandardOutputEmpty) {
  const RunResult result = run({"--json", "--with=missing.uef", "a.uef"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "kasslint: missing.uef: No such file or directory\n");
}

}  // namespace
}  // namespace kasslint
