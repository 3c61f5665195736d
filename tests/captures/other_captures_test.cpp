// other_captures_test.cpp - which blocks other captures of a tape recover
// for it, where they stand, and what is never taken.

#include "captures/other_captures.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "support/blocks.h"
#include "support/tape_stories.h"
#include "support/test_support.h"
#include "tape/tape_block.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::runReformat;
using test::runReformatWith;

using Tape = std::vector<Chunk>;

const Chunk kOrigin = tapemaker::originChunk("Some writer 1.0");
const Chunk kTone = tapemaker::toneChunk(1200);

/// GAME: three blocks, two full and a last one; HELP: two blocks.
const std::vector<Chunk> kGame = tapemaker::fileChunks("GAME", 600, 1);
const std::vector<Chunk> kHelp = tapemaker::fileChunks("HELP", 300, 2);

/// The tape: a tone before every block, GAME then HELP.
Tape gameTape(const std::vector<Chunk>& game = kGame, const std::vector<Chunk>& help = kHelp) {
  Tape tape = {kOrigin};
  for (const auto* file : {&game, &help})
    for (const Chunk& block : *file) {
      tape.push_back(kTone);
      tape.push_back(block);
    }
  return tape;
}

/// `tape` with the chunk `block` stands in changed by `change`.
template <typename Change>
Tape changed(Tape tape, const Chunk& block, Change change) {
  for (Chunk& chunk : tape)
    if (chunk == block) chunk = change(chunk);
  return tape;
}

Tape damaged(Tape tape, const Chunk& block) {
  return changed(std::move(tape), block,
                 [](const Chunk& chunk) { return test::withBadDataCrc(chunk); });
}

/// `tape` without `block` and the tone before it, as a capture that never
/// took that stretch down.
Tape without(Tape tape, const Chunk& block) {
  const auto found = std::find(tape.begin(), tape.end(), block);
  tape.erase(found - 1, found + 1);
  return tape;
}

/// `block` with data byte `at` flipped: its header stays right.
Chunk dataFlipped(const Chunk& block, std::size_t at, std::uint8_t mask = 0x20) {
  return test::flipped(block, test::fieldOffset(block.body, kDataOffset) + at, mask);
}

/// The blocks of `file` saved at other addresses.
std::vector<Chunk> movedTo(std::vector<Chunk> file, std::uint32_t load) {
  for (Chunk& block : file) {
    writeLe32(&block.body[test::fieldOffset(block.body, kLoadAddressOffset)], load);
    block.body = test::resealed(block.body);
  }
  return file;
}

std::vector<Chunk> withFlag(std::vector<Chunk> file, std::size_t number, std::uint8_t flag) {
  file[number].body[test::fieldOffset(file[number].body, kBlockFlagOffset)] = flag;
  file[number].body = test::resealed(file[number].body);
  return file;
}

TEST(OtherCapturesTest, TakesWhatTheTapeLacksAndNothingElse) {
  const Chunk& g0 = kGame[0];
  const Chunk& g1 = kGame[1];
  const Chunk& g2 = kGame[2];
  const Tape whole = gameTape();
  // A file interleaved with another, which is held while the first goes on.
  const Tape interleaved = {kOrigin, g0, kHelp[0], g1, kHelp[1], g2};
  // A second version of GAME under the same name and addresses: it differs
  // in every block.
  const std::vector<Chunk> version2 = tapemaker::fileChunks("GAME", 600, 7);
  struct Row {
    const char* name;
    Tape base;
    std::vector<Tape> others;
    /// What the result must be: the result of cleaning this tape.
    Tape cleanedAs;
    const char* errors;
  };
  const std::vector<Row> rows = {
      {"a block damaged on the base, intact on the other",
       damaged(whole, g1),
       {damaged(whole, g2)},
       whole,
       "kasslint: PATH: \"GAME\" block 01 taken from OTHER1\n"},
      {"a block missing from the base",
       without(whole, g1),
       {whole},
       whole,
       "kasslint: PATH: \"GAME\" block 01 taken from OTHER1\n"},
      {"block 0 missing: taken before the file's first block",
       without(whole, g0),
       {without(whole, g2)},
       whole,
       "kasslint: PATH: \"GAME\" block 00 taken from OTHER1\n"},
      {"the last block missing",
       without(whole, g2),
       {damaged(whole, g0)},
       whole,
       "kasslint: PATH: \"GAME\" block 02 taken from OTHER1\n"},
      {"two other captures, each holding a part",
       damaged(damaged(whole, g1), g2),
       {damaged(whole, g2), damaged(whole, g1)},
       whole,
       "kasslint: PATH: \"GAME\" block 01 taken from OTHER1\n"
       "kasslint: PATH: \"GAME\" block 02 taken from OTHER2\n"},
      {"a block of the held file of an interleaved pair",
       damaged(interleaved, kHelp[1]),
       {damaged(interleaved, g1)},
       interleaved,
       "kasslint: PATH: \"HELP\" block 01 taken from OTHER1\n"},
      {"the same name and number from another program: not taken",
       damaged(whole, g1),
       {gameTape(movedTo(kGame, 0x3000))},
       damaged(whole, g1),
       ""},
      {"a wrong last-block bit: not taken",
       damaged(whole, g1),
       {gameTape(withFlag(kGame, 1, kLastBlockFlag))},
       damaged(whole, g1),
       ""},
      {"a last block that is the last but is missing its bit: not taken",
       without(whole, g2),
       {gameTape(withFlag(kGame, 2, 0))},
       without(whole, g2),
       ""},
      {"two versions under one name and addresses: nothing taken where they differ",
       damaged(whole, g1),
       {gameTape(version2)},
       damaged(whole, g1),
       ""},
      {"the needed block with a wrong data CRC only: nothing taken",
       without(whole, g1),
       {damaged(whole, g1)},
       without(whole, g1),
       ""},
      {"an unrelated tape: nothing taken",
       damaged(whole, g1),
       {{kOrigin, kHelp[0], kHelp[1]}},
       damaged(whole, g1),
       ""},
      {"a base that holds every file: nothing taken", whole, {damaged(whole, g1)}, whole, ""},
      {"three damaged copies: rebuilt by vote",
       changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
       {changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 100); }),
        changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 200); })},
       whole,
       "kasslint: PATH: \"GAME\" block 01 rebuilt by vote from 3 copies\n"},
      {"four damaged copies: rebuilt by vote",
       changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
       {changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 30); }),
        changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 50); }),
        changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 60); })},
       whole,
       "kasslint: PATH: \"GAME\" block 01 rebuilt by vote from 4 copies\n"},
      {"four damaged copies, a tie at one byte: nothing rebuilt",
       changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
       {changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
        changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 50); }),
        changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 50); })},
       changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
       ""},
      {"two damaged copies: no vote",
       changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
       {changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 100); })},
       changed(whole, g1, [](const Chunk& c) { return dataFlipped(c, 3); }),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::PassRun run = runReformatWith(row.base, row.others);
    const test::PassRun expected = runReformat(row.cleanedAs);
    EXPECT_EQ(run.chunks, expected.chunks);
    EXPECT_EQ(run.console, expected.console);
    EXPECT_EQ(run.errors, row.errors);
    const std::size_t taken = std::count(row.errors, row.errors + std::strlen(row.errors), '\n');
    EXPECT_EQ(run.counts.blocksRecovered, taken);
    EXPECT_EQ(run.counts.blocksKept, expected.counts.blocksKept);
  }
}

// A block that is not full, where more blocks follow, does not fit the
// file; nor does a copy that fits while the capture disagrees with the
// tape on another block both hold intact.
TEST(OtherCapturesTest, NeverTakesABlockThatDoesNotFit) {
  const Tape base = without(gameTape(), kGame[1]);
  const std::vector<Chunk> shortBlock = {
      kGame[0], tapemaker::blockChunk({"GAME", 1, Bytes(200, 9), 0}), kGame[2]};
  std::vector<Chunk> otherBlock0 = kGame;
  otherBlock0[0] = dataFlipped(kGame[0], 7);
  otherBlock0[0].body = test::resealed(otherBlock0[0].body);
  for (const Tape& other : {gameTape(shortBlock), gameTape(otherBlock0)}) {
    const test::PassRun run = runReformatWith(base, {other});
    EXPECT_EQ(run.chunks, runReformat(base).chunks);
    EXPECT_EQ(run.errors, "");
  }
}

// A block taken is read at the settings in force at its place on the tape:
// on a tape of UEF 0.10 whose data encoding changes inside a file, the
// result is that of the undamaged tape.
TEST(OtherCapturesTest, TakenBlockPlaysAtTheSettingsOfItsPlace) {
  const Chunk slow = {kDataEncodingChunkId, {0x2C, 0x01}};
  const Chunk fast = {kDataEncodingChunkId, {0xB0, 0x04}};
  const Tape whole = {kOrigin, slow, kGame[0], kTone, fast, kTone, kGame[1], kTone, slow, kGame[2]};
  for (const Chunk& lost : kGame) {
    SCOPED_TRACE(lost.body[test::fieldOffset(lost.body, kBlockNumberOffset)]);
    const test::PassRun run = runReformatWith(damaged(whole, lost), {gameTape()}, 10);
    EXPECT_EQ(run.chunks, runReformat(whole, 10).chunks);
    EXPECT_EQ(run.counts.blocksRecovered, 1u);
  }
}

/// `tape` with some of its blocks damaged, chosen by `random`: a data byte
/// flipped, or the chunk gone.
Tape damagedAtRandom(const Tape& tape, std::mt19937& random) {
  Tape result;
  for (const Chunk& chunk : tape) {
    const BlockCheck check = checkTapeBlock(chunk.id, chunk.body, kNoBlockNumber);
    if (!check.intact || random() % 4 != 0) {
      result.push_back(chunk);
      continue;
    }
    if (random() % 3 == 0) continue;
    result.push_back(test::withBadDataCrc(chunk));
  }
  return result;
}

std::string nameOf(const BlockKey& key) {
  return std::string(key.name.begin(), key.name.begin() + key.nameLength);
}

/// Whether every block of `tape` stands on it once: each file recorded once.
bool recordedOnce(const Tape& tape) {
  std::set<std::string> seen;
  for (const Chunk& chunk : tape)
    if (checkTapeBlock(chunk.id, chunk.body, kNoBlockNumber).hasKey &&
        !seen.emplace(chunk.body.begin(), chunk.body.end()).second)
      return false;
  return true;
}

// Damage in place, each block of a file on one capture at most, on tapes
// that record each file once: cleaning one with the other gives exactly what cleaning
// the undamaged tape gives.
TEST(OtherCapturesTest, CapturesDamagedElsewhereCleanAsTheUndamagedTape) {
  std::size_t tapes = 0;
  for (std::uint32_t seed = 1; tapes < 20 && seed < 2000; ++seed) {
    const Tape tape = test::generatedTape(seed);
    if (!recordedOnce(tape)) continue;
    SCOPED_TRACE(seed);
    tapes += 1;
    std::mt19937 random(seed);
    // A block of no file (its file has no block 0) is needed by none.
    std::set<std::string> begun;
    for (const Chunk& chunk : tape) {
      const BlockCheck check = checkTapeBlock(chunk.id, chunk.body, 0);
      if (check.verdict == BlockVerdict::GoodBlock) begun.insert(nameOf(check.key));
    }
    Tape first = tape;
    Tape second = tape;
    for (std::size_t at = 0; at < tape.size(); ++at) {
      const BlockCheck check = checkTapeBlock(tape[at].id, tape[at].body, kNoBlockNumber);
      if (!check.intact || !begun.contains(nameOf(check.key))) continue;
      const unsigned roll = random() % 4;
      if (roll == 0) first[at] = test::withBadDataCrc(tape[at]);
      if (roll == 1) second[at] = test::withBadDataCrc(tape[at]);
    }
    const test::PassRun run = runReformatWith(first, {second});
    const test::PassRun undamaged = runReformat(tape);
    EXPECT_EQ(run.chunks, undamaged.chunks);
    EXPECT_EQ(run.console, undamaged.console);
  }
  EXPECT_EQ(tapes, 20u);
}

/// The intact blocks of `tape`, as their bytes stand.
std::set<std::string> intactBlocks(const Tape& tape) {
  std::set<std::string> blocks;
  for (const Chunk& chunk : tape)
    if (checkTapeBlock(chunk.id, chunk.body, kNoBlockNumber).intact)
      blocks.emplace(chunk.body.begin(), chunk.body.end());
  return blocks;
}

/// The names of the files a console shows complete.
std::set<std::string> completeFiles(const std::string& console) {
  std::set<std::string> names;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with("[\\0]")) continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.insert(name);
  }
  return names;
}

// For random tapes and two random damagings of each, cleaning one with the
// other holds complete every file that the first begins and that the two
// together hold intact block by block, and never holds a block that
// neither holds intact. (Each damaged block is damaged alike, so no vote
// can rebuild one.)
TEST(OtherCapturesTest, TwoDamagedCapturesTogetherHoldWhatEachLacks) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    const Tape tape = test::generatedTape(seed);
    std::mt19937 random(seed);
    const Tape first = damagedAtRandom(tape, random);
    const Tape second = damagedAtRandom(tape, random);
    const test::PassRun run = runReformatWith(first, {second});

    std::set<std::string> heldIntact = intactBlocks(first);
    heldIntact.merge(intactBlocks(second));
    for (const std::string& block : intactBlocks(run.chunks))
      EXPECT_TRUE(heldIntact.contains(block));

    // The files of the undamaged tape, by name: their blocks, and whether
    // the first capture begins them.
    std::map<std::string, std::vector<std::string>> files;
    std::set<std::string> begun;
    for (const Tape* capture : {&tape, &first}) {
      for (const Chunk& chunk : *capture) {
        const BlockCheck check = checkTapeBlock(chunk.id, chunk.body, kNoBlockNumber);
        if (!check.hasKey) continue;
        const std::string name = nameOf(check.key);
        if (capture == &first) {
          begun.insert(name);
          continue;
        }
        std::vector<std::string>& blocks = files[name];
        if (blocks.size() <= check.key.number) blocks.resize(check.key.number + 1);
        blocks[check.key.number].assign(chunk.body.begin(), chunk.body.end());
      }
    }
    const std::set<std::string> complete = completeFiles(run.console);
    for (const std::string& name : completeFiles(runReformat(tape).console)) {
      const std::vector<std::string>& blocks = files[name];
      const bool together =
          std::all_of(blocks.begin(), blocks.end(),
                      [&](const std::string& block) { return heldIntact.contains(block); });
      if (!begun.contains(name) || !together) continue;
      EXPECT_TRUE(complete.contains(name)) << name;
    }
  }
}

}  // namespace
}  // namespace kasslint
