// cli_test.cpp - the built tool on tapes made in code: console, exit codes,
// files left behind and the decompressed result.

#include <filesystem>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/tape_stories.h"
#include "support/test_support.h"
#include "tape/tape_block.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::RunResult;
using test::TempDir;

const char* const kUsage =
    "Kasslint v0.2\n"
    "\n"
    "A utility for cleaning UEF files which would generate data? or block? errors\n"
    "in their current form, but would still load. This utility attempts not to\n"
    "break non-ROM format data.\n"
    "\n"
    "It has the secondary function of removing all non-tape chunks and lowering the\n"
    "UEF version number to 0.5\n"
    "\n"
    "USAGE : kasslint <filename>\n";
const char* const kBadInput = "ERROR : cannot open specified file for input, or not UEF\n";

/// Blocks of 200 data bytes: a tape of a few files is a few kilobytes.
constexpr std::size_t kBlockData = 200;

Chunk block(const std::string& name, std::uint16_t number, bool last = false) {
  return test::block(name, number, last, kBlockData);
}

class CliTest : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return test::runTool(args, {.cwd = dir.path()});
  }
  std::string store(const std::string& name, const Bytes& bytes) {
    tapemaker::writeFile(dir.file(name), bytes);
    return dir.file(name);
  }
  void expectNoWorkFiles() const { test::expectNoWorkFiles(dir); }

  TempDir dir;
};

const Chunk kTone600 = tapemaker::toneChunk(600);
const Chunk kLeadIn = tapemaker::toneChunk(5000);
/// The origin chunk every result begins with.
const Chunk kOwnOrigin = tapemaker::originChunk("Kasslint 0.2");
const Chunk kRecorderOrigin = tapemaker::originChunk("Recorder 1.1");

/// `tape` as a result holds it: after the tool's own origin chunk and the
/// origin chunks carried from the input.
std::vector<Chunk> withOrigins(const std::vector<Chunk>& origins, const std::vector<Chunk>& tape) {
  std::vector<Chunk> chunks = {kOwnOrigin};
  chunks.insert(chunks.end(), origins.begin(), origins.end());
  chunks.insert(chunks.end(), tape.begin(), tape.end());
  return chunks;
}

/// An origin chunk and two recorded files, the first with a repeated block 0
/// and tones and a gap recorded inside it.
std::vector<Chunk> twoFileTape() {
  return {kRecorderOrigin,        kLeadIn,
          block("GAME", 0),       tapemaker::toneChunk(300),
          block("GAME", 0),       tapemaker::gapChunk(20),
          block("GAME", 1),       tapemaker::toneChunk(300),
          block("GAME", 2, true), kLeadIn,
          block("HELLO", 0),      kTone600,
          block("HELLO", 1, true)};
}

const std::vector<Chunk> kTwoFileResult =
    withOrigins({kRecorderOrigin}, {kLeadIn, block("GAME", 0), kTone600, block("GAME", 1), kTone600,
                                    block("GAME", 2, true), kLeadIn, block("HELLO", 0), kTone600,
                                    block("HELLO", 1, true)});

const char* const kTwoFileConsole =
    "Reformatting :\n"
    "      GAME 00\t      GAME 01\t      GAME 02\t[\\0]\n"
    "     HELLO 00\t     HELLO 01\t[\\0]\n"
    "\n\nCombining chunks where possible.\n";

// Shows that a gzip UEF 0.3 tape with two files is cleaned in place.
TEST_F(CliTest, CleansTwoFileTapeInPlace) {
  const std::string tape =
      store("game.uef", tapemaker::gzipBytes(tapemaker::makeTape(twoFileTape(), 3, 0)));
  const RunResult result = run({"game.uef"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kTwoFileConsole);
  EXPECT_EQ(test::readResult(tape), kTwoFileResult);
  expectNoWorkFiles();
}

// Shows that the result begins with the tool's own origin chunk, then the
// input's own, byte for byte and in tape order wherever they stood, but for
// an earlier run's; and that cleaning it again changes no byte.
TEST_F(CliTest, ResultNamesItsWriters) {
  const Chunk makeUef = tapemaker::originChunk("MakeUEF V2.4");
  const Chunk noZero = {kOriginChunkId, Bytes{'B', 'e', 'e', 'b', 'E', 'm'}};
  const Chunk later = tapemaker::originChunk("UEFwalk 1.0");
  const std::string tape =
      store("t.uef", tapemaker::makeTape({tapemaker::originChunk("Kasslint 0.1"),
                                          makeUef,
                                          kLeadIn,
                                          noZero,
                                          block("ONE", 0, true),
                                          {0x0003, Bytes{1}},
                                          later}));
  ASSERT_EQ(run({"t.uef"}).exitCode, 0);
  EXPECT_EQ(test::readResult(tape),
            withOrigins({makeUef, noZero, later}, {kLeadIn, block("ONE", 0, true)}));
  const Bytes once = tapemaker::readFile(tape);
  ASSERT_EQ(run({"t.uef"}).exitCode, 0);
  EXPECT_EQ(tapemaker::gunzipBytes(tapemaker::readFile(tape)), tapemaker::gunzipBytes(once));
}

// Shows that a plain input gives the same result as the same tape compressed.
TEST_F(CliTest, PlainAndGzipInputsGiveTheSameResult) {
  const Bytes plain = tapemaker::makeTape(twoFileTape(), 3, 0);
  store("plain.uef", plain);
  store("packed.uef", tapemaker::gzipBytes(plain));
  EXPECT_EQ(run({"plain.uef"}).out, kTwoFileConsole);
  EXPECT_EQ(run({"packed.uef"}).out, kTwoFileConsole);
  EXPECT_EQ(tapemaker::gunzipBytes(tapemaker::readFile(dir.file("plain.uef"))),
            tapemaker::gunzipBytes(tapemaker::readFile(dir.file("packed.uef"))));
}

// Shows that the work files are made in the current directory and the result
// goes back to the input's own path.
TEST_F(CliTest, InputInAnotherDirectory) {
  TempDir elsewhere;
  const std::string tape = elsewhere.file("game.uef");
  tapemaker::writeFile(tape, tapemaker::makeTape(twoFileTape()));
  const RunResult result = run({tape});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(test::readResult(tape), kTwoFileResult);
  expectNoWorkFiles();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Shows the usage text and exit code 1 without an argument.
TEST_F(CliTest, NoArgumentPrintsUsage) {
  const RunResult result = run({});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, kUsage);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Shows that what is not a UEF file of version 0.8 or below is refused.
TEST_F(CliTest, RefusesWhatIsNotAReadableUefTape) {
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"text.uef",
       Bytes{'J', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't', '\n'}},
      {"v09.uef", tapemaker::makeTape(twoFileTape(), 9, 0)},
      {"v10.uef", tapemaker::gzipBytes(tapemaker::makeTape(twoFileTape(), 0, 1))},
      {"short.uef", Bytes{'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', 0, 5}},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    store(name, bytes);
    const RunResult result = run({name});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, kBadInput);
    EXPECT_EQ(tapemaker::readFile(dir.file(name)), bytes);
    expectNoWorkFiles();
  }
  const RunResult missing = run({"missing.uef"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.out, kBadInput);
  EXPECT_FALSE(dir.has("missing.uef"));
  expectNoWorkFiles();
}

// Shows that damaged compressed data, a compressed tape cut short among it,
// stops the run with the input untouched.
TEST_F(CliTest, DamagedInputIsLeftUnchanged) {
  std::vector<Chunk> chunks = {tapemaker::originChunk("x")};
  for (int file = 0; file < 10; ++file) {
    const std::string name(1, static_cast<char>('A' + file));
    auto blocks = tapemaker::fileChunks(name, 2000, static_cast<std::uint32_t>(file));
    chunks.insert(chunks.end(), blocks.begin(), blocks.end());
  }
  const Bytes packed = tapemaker::gzipBytes(tapemaker::makeTape(chunks));
  const Bytes flipped = test::flippedMiddle(packed, 0x44);
  // The gzip trailer is the CRC-32 of the data, then its length, four bytes
  // each: this is the CRC-32's last byte.
  const Bytes badTrailer = test::flipped(packed, packed.size() - 5);
  const Bytes cut = test::prefix(packed, packed.size() * 3 / 5);
  for (const auto& [name, bytes] : {std::pair{"flipped", flipped}, std::pair{"trailer", badTrailer},
                                    std::pair{"cut short", cut}}) {
    SCOPED_TRACE(name);
    store("tape.uef", bytes);
    const RunResult result = run({"tape.uef"});
    EXPECT_EQ(result.exitCode, 5);
    const std::string tail = "\nERROR : input file is damaged, left unchanged\n";
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_EQ(tapemaker::readFile(dir.file("tape.uef")), bytes);
    expectNoWorkFiles();
  }
}

// Shows that a tiny tape claiming a 4 GiB chunk, salvaged, costs neither
// memory nor output.
TEST_F(CliTest, HugeDeclaredLengthIsBoundedByTheRealData) {
  const Chunk tone = tapemaker::toneChunk(300);
  Bytes tape = tapemaker::makeTape({tone});
  Bytes hostile = test::chunkHeader(kTapeDataChunkId, test::kLargestDeclaredLength);
  hostile.insert(hostile.end(), {'n', 'o', 'n', '-', 'R', 'O', 'M'});
  tape.insert(tape.end(), hostile.begin(), hostile.end());
  constexpr std::size_t kStoredSize = 100;
  tape.resize(kStoredSize, 'x');
  // The claimed body starts after the file header, the tone and its own header.
  const std::size_t bodyAt = kUefHeaderSize + tapemaker::chunkBytes(tone).size() + kChunkHeaderSize;
  store("hostile.uef", tape);
  EXPECT_EQ(run({"hostile.uef"}).exitCode, 5) << "the data ends inside the chunk";
  const RunResult result = run({"--salvage", "hostile.uef"});
  EXPECT_EQ(result.exitCode, 0);
  const auto chunks = test::readResult(dir.file("hostile.uef"));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], kOwnOrigin);
  EXPECT_EQ(chunks[2].body, Bytes(tape.begin() + static_cast<std::ptrdiff_t>(bodyAt), tape.end()));
  EXPECT_LT(tapemaker::readFile(dir.file("hostile.uef")).size(), 200u);
}

// Shows that a file whose block 2 is lost for good costs nothing after it:
// the tape's later files and the damaged block itself are kept.
TEST_F(CliTest, FileLostForGoodKeepsTheRestOfTheTape) {
  const Chunk damaged = test::flippedMiddle(block("GAME", 2), 0x20);
  const std::vector<Chunk> chunks = {kRecorderOrigin,
                                     kLeadIn,
                                     block("GAME", 0),
                                     kTone600,
                                     block("GAME", 1),
                                     kTone600,
                                     damaged,
                                     kTone600,
                                     block("GAME", 3, true),
                                     kLeadIn,
                                     block("SCORES", 0, true),
                                     kLeadIn,
                                     block("LEVEL2", 0),
                                     kTone600,
                                     block("LEVEL2", 1, true)};
  const std::string tape = store("game.uef", tapemaker::makeTape(chunks));
  const RunResult result = run({"game.uef"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "Reformatting :\n"
            "      GAME 00\t      GAME 01\t[unfinished]\n"
            "[non-ROM data]\n"
            "    SCORES 00\t[\\0]\n"
            "    LEVEL2 00\t    LEVEL2 01\t[\\0]\n"
            "\n\nCombining chunks where possible.\n");
  EXPECT_EQ(test::readResult(tape),
            withOrigins({kRecorderOrigin},
                        {kLeadIn, block("GAME", 0), kTone600, block("GAME", 1), kTone600, damaged,
                         kTone600, block("GAME", 3, true), kLeadIn, block("SCORES", 0, true),
                         kLeadIn, block("LEVEL2", 0), kTone600, block("LEVEL2", 1, true)}));
}

// Shows that --accept-newer, and only it, cleans tapes of UEF 0.9 and 0.10,
// each keeping its own version, while later versions are still refused.
TEST_F(CliTest, AcceptNewerCleansUef09And010) {
  const Chunk frequency = {0x0113, {0x00, 0x00, 0x2F, 0x45}};
  const Chunk recorder = tapemaker::originChunk("Recorder 2.0");
  const std::vector<Chunk> chunks = {recorder, kLeadIn, block("GAME", 0), frequency,
                                     block("GAME", 1, true)};
  const std::vector<Chunk> cleaned = withOrigins(
      {recorder}, {kLeadIn, block("GAME", 0), kTone600, frequency, block("GAME", 1, true)});
  struct Row {
    std::uint8_t minor;
    std::uint8_t major;
    bool withOption;
    int exitCode;
  };
  const std::vector<Row> rows = {
      {9, 0, true, 0},   {10, 0, true, 0}, {9, 0, false, 2},
      {10, 0, false, 2}, {11, 0, true, 2}, {0, 1, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) +
                 (row.withOption ? " with the option" : " without"));
    const Bytes tape = tapemaker::gzipBytes(tapemaker::makeTape(chunks, row.minor, row.major));
    store("t.uef", tape);
    std::vector<std::string> args = {"t.uef"};
    if (row.withOption) args.insert(args.begin(), "--accept-newer");
    const RunResult result = run(args);
    EXPECT_EQ(result.exitCode, row.exitCode);
    expectNoWorkFiles();
    if (row.exitCode != 0) {
      EXPECT_EQ(result.out, kBadInput);
      EXPECT_EQ(tapemaker::readFile(dir.file("t.uef")), tape);
      continue;
    }
    const Bytes once = tapemaker::gunzipBytes(tapemaker::readFile(dir.file("t.uef")));
    const tapemaker::ParsedTape parsed = tapemaker::parseTape(once);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.minor, row.minor);
    EXPECT_EQ(parsed.major, row.major);
    EXPECT_EQ(parsed.chunks, cleaned);
    ASSERT_EQ(run(args).exitCode, 0);
    EXPECT_EQ(tapemaker::gunzipBytes(tapemaker::readFile(dir.file("t.uef"))), once)
        << "cleaning again changes it";
  }

  // A tape of 0.8 or below gives the same result with the option as without.
  const Bytes old = tapemaker::makeTape(chunks, 8, 0);
  store("a.uef", old);
  store("b.uef", old);
  ASSERT_EQ(run({"a.uef"}).exitCode, 0);
  ASSERT_EQ(run({"--accept-newer", "b.uef"}).exitCode, 0);
  EXPECT_EQ(tapemaker::readFile(dir.file("a.uef")), tapemaker::readFile(dir.file("b.uef")));
  EXPECT_EQ(test::readResult(dir.file("b.uef")).size(), 6u) << "0.5, and the setting dropped";
}

/// Runs the built tool in `cwd` with its standard output on a terminal (a
/// pseudo-terminal in raw mode, so that the bytes arrive as written), and
/// with `errorsToo` its standard error on the same terminal.
RunResult runOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                        bool errorsToo = false) {
  int master = -1;
  int slave = -1;
  RunResult result;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(slave, 1);
    if (errorsToo) ::dup2(slave, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(master);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> copies = args;
    std::vector<char*> argv = {const_cast<char*>(KASSLINT_BINARY)};
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(KASSLINT_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(slave);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Shows that a name's bytes reach a terminal only as printable characters,
// while a pipe or a file gets them as they stand.
TEST_F(CliTest, NamesReachATerminalPrintableOnly) {
  const std::string crafted = "\x1b]2;OWN\x07\xc1";
  const Bytes tape = tapemaker::makeTape({block(crafted, 0, true)});
  store("t.uef", tape);
  const RunResult terminal = runOnTerminal({"t.uef"}, dir.path());
  EXPECT_EQ(terminal.exitCode, 0);
  EXPECT_NE(terminal.out.find(" ?]2;OWN?? 00\t[\\0]\n"), std::string::npos) << terminal.out;
  EXPECT_EQ(terminal.out.find('\x1b'), std::string::npos);

  store("t.uef", tape);
  const RunResult piped = run({"t.uef"});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_NE(piped.out.find(crafted + " 00\t[\\0]\n"), std::string::npos);
}

// Shows that a line on standard error quotes a file's name and escapes its
// control bytes, backslashes and quotes, the same on a terminal as into a
// log, so that every line there is one line that starts with "kasslint: ".
TEST_F(CliTest, ErrorLinesQuoteNamesOnATerminalOrNot) {
  const std::string crafted = "A\nB\x1b]2;\"\\\x07";
  const Bytes tape = tapemaker::makeTape({block(crafted, 0), block("", 0)});
  const std::string lines =
      "kasslint: t.uef: \"A\\nB\\x1b]2;\\\"\\\\\\a\" unfinished after block 00\n"
      "kasslint: t.uef: \"\" unfinished after block 00\n";
  store("t.uef", tape);
  const RunResult piped = run({"-q", "t.uef"});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.err, lines);

  store("t.uef", tape);
  const RunResult terminal = runOnTerminal({"-q", "t.uef"}, dir.path(), true);
  EXPECT_EQ(terminal.exitCode, 0);
  EXPECT_EQ(terminal.out, lines);
}

// Shows that cleaning a cleaned tape changes no byte of it: on the stories,
// and on generated tapes, damaged and not.
TEST_F(CliTest, CleanedTapeIsAFixedPoint) {
  auto tapes = test::storyTapes();
  constexpr std::uint32_t kGenerated = 40;
  for (std::uint32_t seed = 1; seed <= kGenerated; ++seed)
    tapes.push_back(
        {"generated " + std::to_string(seed), test::generatedTape(seed, seed % 2 == 0)});
  for (const auto& [name, chunks] : tapes) {
    SCOPED_TRACE(name);
    store("tape.uef", tapemaker::makeTape(chunks));
    ASSERT_EQ(run({"tape.uef"}).exitCode, 0);
    const Bytes once = tapemaker::gunzipBytes(tapemaker::readFile(dir.file("tape.uef")));
    ASSERT_EQ(run({"tape.uef"}).exitCode, 0);
    const Bytes twice = tapemaker::gunzipBytes(tapemaker::readFile(dir.file("tape.uef")));
    EXPECT_EQ(once, twice);
  }
}

}  // namespace
}  // namespace kasslint
