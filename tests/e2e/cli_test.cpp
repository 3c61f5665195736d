// cli_test.cpp - the built tool on tapes made in code: console, exit codes,
// files left behind and the decompressed result.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tape/tape_block.h"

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

Chunk block(const std::string& name, std::uint16_t number, bool last = false) {
  return tapemaker::blockChunk({name, number, Bytes(200, static_cast<std::uint8_t>(number * 7)),
                                static_cast<std::uint8_t>(last ? kLastBlockFlag : 0)});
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
  void expectNoWorkFiles() {
    EXPECT_FALSE(dir.has("____tmp1.uef"));
    EXPECT_FALSE(dir.has("____tmp2.uef"));
  }

  TempDir dir;
};

const Chunk kTone600 = tapemaker::toneChunk(600);
const Chunk kLeadIn = tapemaker::toneChunk(5000);

/// An origin chunk and two recorded files, the first with a repeated block 0
/// and tones and a gap recorded inside it.
std::vector<Chunk> twoFileTape() {
  return {tapemaker::originChunk("Recorder 1.1"), kLeadIn, block("GAME", 0),
          tapemaker::toneChunk(300), block("GAME", 0), tapemaker::gapChunk(20), block("GAME", 1),
          tapemaker::toneChunk(300), block("GAME", 2, true), kLeadIn, block("HELLO", 0),
          kTone600, block("HELLO", 1, true)};
}

const std::vector<Chunk> kTwoFileResult = {kLeadIn, block("GAME", 0), kTone600,
                                           block("GAME", 1), kTone600, block("GAME", 2, true),
                                           kLeadIn, block("HELLO", 0), kTone600,
                                           block("HELLO", 1, true)};

const char* const kTwoFileConsole =
    "Reformatting :\n"
    "      GAME 00\t      GAME 01\t      GAME 02\t[\\0]\n"
    "     HELLO 00\t     HELLO 01\t[\\0]\n"
    "\n\nCombining chunks where possible.\n";

// Shows that a gzip UEF 0.3 tape with two files is cleaned in place.
TEST_F(CliTest, CleansTwoFileTapeInPlace) {
  const std::string tape = store("game.uef", tapemaker::gzipBytes(tapemaker::makeTape(twoFileTape(), 3, 0)));
  const RunResult result = run({"game.uef"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kTwoFileConsole);
  EXPECT_EQ(test::readResult(tape), kTwoFileResult);
  expectNoWorkFiles();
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
  const RunResult result = run({tape, "ignored", "arguments"});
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
      {"text.uef", Bytes{'J', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't', '\n'}},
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
  Bytes flipped = packed;
  flipped[packed.size() / 2] ^= 0x44;
  Bytes badTrailer = packed;
  badTrailer[packed.size() - 5] ^= 0x01;
  const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() * 3 / 5));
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

// Shows that a tiny tape claiming a 4 GiB chunk costs neither memory nor output.
TEST_F(CliTest, HugeDeclaredLengthIsBoundedByTheRealData) {
  Bytes tape = tapemaker::makeTape({tapemaker::toneChunk(300)});
  const Bytes hostile = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'n', 'o', 'n', '-', 'R', 'O', 'M'};
  tape.insert(tape.end(), hostile.begin(), hostile.end());
  tape.resize(100, 'x');
  store("hostile.uef", tape);
  const RunResult result = run({"hostile.uef"});
  EXPECT_EQ(result.exitCode, 0);
  const auto chunks = test::readResult(dir.file("hostile.uef"));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].body, Bytes(tape.begin() + 12 + 8 + 6, tape.end()));
  EXPECT_LT(tapemaker::readFile(dir.file("hostile.uef")).size(), 200u);
}

/// Tapes with faults of every kind the cleaner mends or carries over.
std::vector<std::pair<std::string, std::vector<Chunk>>> damagedTapes() {
  auto bad = [](Chunk chunk) {
    chunk.body[chunk.body.size() / 2] ^= 0x08;
    return chunk;
  };
  const Chunk loader = tapemaker::dataChunk(Bytes(60, 0x11));
  const Chunk sync = tapemaker::dataChunk({0x2A, 1, 2, 3});
  const Chunk empty = tapemaker::dataChunk({});
  const Chunk longName = tapemaker::dataChunk(Bytes{0x2A, 'T', 'O', 'O', 'L', 'O', 'N', 'G',
                                                    'N', 'A', 'M', 'E', '!', 0, 1, 2, 3, 4});
  return {
      {"two files", twoFileTape()},
      {"starts with block 0", {block("A", 0), block("A", 1, true)}},
      {"non-ROM around files", {loader, empty, loader, block("A", 0, true), sync, loader, empty,
                                block("B", 0), loader, block("B", 1, true), loader}},
      {"bad blocks", {bad(block("A", 0)), block("A", 0), bad(block("A", 1)), block("A", 2),
                      block("A", 1, true), bad(block("B", 0, true))}},
      {"unfinished file", {block("C", 0), block("C", 1), loader, block("D", 0, true)}},
      {"long names and gaps", {longName, tapemaker::gapChunk(4), longName, block("E", 0, true)}},
      {"cleaned already", kTwoFileResult},
  };
}

// Shows that cleaning a cleaned tape changes no byte of it.
TEST_F(CliTest, CleanedTapeIsAFixedPoint) {
  for (const auto& [name, chunks] : damagedTapes()) {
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
