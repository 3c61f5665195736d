// tape_block_test.cpp - the verdicts of the block check on blocks built in
// code and damaged on purpose.

#include "tape/tape_block.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "support/blocks.h"
#include "support/test_support.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::blockChunk;
using tapemaker::Bytes;
using tapemaker::Chunk;
using test::flipped;
using test::prefix;
using test::withEmulatorTrailer;
using test::withoutTail;

BlockCheck check(const Chunk& chunk, std::uint32_t expectedBlock = 0) {
  return checkTapeBlock(chunk.id, chunk.body, expectedBlock);
}

Chunk data(Bytes body) { return tapemaker::dataChunk(std::move(body)); }

TEST(TapeBlockTest, AbcBlockIs27BytesAndGood) {
  const Bytes block = tapemaker::makeBlock({"ABC", 0, {0x42}, kLastBlockFlag});
  // h is 5 for a name of three bytes.
  constexpr std::size_t kHeaderCrcAt = 22;
  constexpr std::size_t kDataAt = 24;
  constexpr std::size_t kDataCrcAt = 25;
  ASSERT_EQ(block.size(), 27u);
  Bytes expectedHeader = {0x2A, 'A',  'B', 'C', 0x00, 0,    0,    0,
                          0,    0,    0,   0,   0,    0x00, 0x00,  // block number
                          0x01, 0x00,                              // data length
                          0x80,                                    // flag: last block
                          0,    0,    0,   0};
  EXPECT_TRUE(std::equal(expectedHeader.begin(), expectedHeader.end(), block.begin()));
  // Known answers, worked out bitwise: the CRC over "ABC", its zero byte and
  // the 17 header bytes above, and the CRC over the one data byte 0x42.
  EXPECT_EQ(readBe16(&block[kHeaderCrcAt]), 0x314E);
  EXPECT_EQ(block[kDataAt], 0x42);
  EXPECT_EQ(readBe16(&block[kDataCrcAt]), 0x6886);

  const BlockCheck result = check(data(block));
  EXPECT_EQ(result.verdict, BlockVerdict::GoodBlock);
  EXPECT_TRUE(result.intact);
  EXPECT_TRUE(result.lastBlock);
  ASSERT_TRUE(result.hasKey);
  EXPECT_EQ(result.key.nameLength, 3);
  EXPECT_EQ(std::string(result.key.name.begin(), result.key.name.begin() + 3), "ABC");
  EXPECT_EQ(result.key.number, 0);
}

Bytes emptyEndBlock(std::uint8_t flag) { return test::emptyBlockWithoutDataCrc("END", 3, flag); }

TEST(TapeBlockTest, VerdictsOfBlocksAndChunks) {
  const Bytes good = tapemaker::makeBlock({"GAME", 0, Bytes(256, 0x33)});
  const Bytes badHeaderCrc = flipped(good, kNameOffset + 2);
  const Bytes badDataCrc = flipped(good, test::fieldOffset(good, kDataOffset) + 15);
  Bytes trailerMismatch = withEmulatorTrailer(good);
  trailerMismatch.back() ^= 0x01;
  Bytes oneExtra = good;
  oneExtra.push_back(good.back());
  Bytes threeExtra = withEmulatorTrailer(good);
  threeExtra.push_back(good.back());
  // One name byte more than a name may hold, both CRCs fitting it: only the
  // name's length is wrong.
  Bytes longName = tapemaker::makeBlock({"ABCDEFGHIJ", 0, {1, 2}});
  longName.insert(longName.begin() + kNameOffset + 4, 'X');
  longName = test::resealed(longName);
  const Bytes emptyFlagged = tapemaker::makeBlock({"E", 0, {}, kEmptyBlockFlag, 0, 0, 5});
  const Bytes emptyFlaggedNoCrc = withoutTail(emptyFlagged, kCrcSize);
  Bytes tooShortForHeader = {0x2A, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                             'I',  'J', 0,   1,   2,   3,   4,   5,   6};

  struct Row {
    const char* name;
    Chunk chunk;
    std::uint32_t expected;
    BlockVerdict verdict;
  };
  const std::vector<Row> rows = {
      {"good block", data(good), 0, BlockVerdict::GoodBlock},
      {"carrier tone", tapemaker::toneChunk(600), 0, BlockVerdict::OtherChunk},
      {"block under another tape ID", {0x0102, good}, 0, BlockVerdict::OtherChunk},
      {"17 bytes", data(prefix(good, kMinBlockCandidate - 1)), 0, BlockVerdict::NotRomBlock},
      {"no sync byte", data(Bytes(40, 0x41)), 0, BlockVerdict::NotRomBlock},
      {"name of 11 bytes", data(longName), 0, BlockVerdict::NotRomBlock},
      {"name of 10 bytes", blockChunk({"ABCDEFGHIJ", 0, {1, 2}}), 0, BlockVerdict::GoodBlock},
      {"empty name", blockChunk({"", 0, {9}}), 0, BlockVerdict::GoodBlock},
      {"18 bytes, header cut", data(tooShortForHeader), 0, BlockVerdict::BadBlock},
      {"number 1 when 0 wanted", blockChunk({"GAME", 1, {7}}), 0, BlockVerdict::BadBlock},
      {"number 1 when 1 wanted", blockChunk({"GAME", 1, {7}}), 1, BlockVerdict::GoodBlock},
      {"65536 wanted", data(good), kNoBlockNumber, BlockVerdict::BadBlock},
      {"header CRC wrong", data(badHeaderCrc), 0, BlockVerdict::BadBlock},
      {"data CRC wrong", data(badDataCrc), 0, BlockVerdict::BadBlock},
      {"one byte short", data(withoutTail(good, 1)), 0, BlockVerdict::BadBlock},
      {"flag 6 with length field 5", data(emptyFlagged), 0, BlockVerdict::GoodBlock},
      {"flag 6, length 5, no data CRC", data(emptyFlaggedNoCrc), 0, BlockVerdict::BadBlock},
      {"length 0 without data CRC", data(emptyEndBlock(kLastBlockFlag)), 3,
       BlockVerdict::GoodBlock},
      {"length 0, flag 6, no data CRC", data(emptyEndBlock(kLastBlockFlag | kEmptyBlockFlag)), 3,
       BlockVerdict::GoodBlock},
      {"length 0 with data CRC", blockChunk({"END", 3, {}, kLastBlockFlag}), 3,
       BlockVerdict::GoodBlock},
      {"emulator trailer", data(withEmulatorTrailer(good)), 0, BlockVerdict::GoodBlock},
      {"emulator trailer mismatched", data(trailerMismatch), 0, BlockVerdict::BadBlock},
      {"one extra byte", data(oneExtra), 0, BlockVerdict::BadBlock},
      {"three extra bytes", data(threeExtra), 0, BlockVerdict::BadBlock},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check(row.chunk, row.expected).verdict, row.verdict);
  }
}

// A block's name and number are read as they stand, damaged or not, wherever
// the body is long enough to hold them; only a whole block is intact.
TEST(TapeBlockTest, KeyAndIntactnessWhateverTheNumberWanted) {
  const Bytes good = tapemaker::makeBlock({"LEVELDATA1", 7, Bytes(30, 0x21)});
  // A byte of the load address: the header CRC no longer fits.
  const Bytes badHeader = flipped(good, test::fieldOffset(good, kLoadAddressOffset) + 2, 0x40);
  const std::size_t numberEnd = headerBase(10) + kBlockNumberOffset + 2;
  struct Row {
    const char* name;
    Bytes body;
    bool intact;
    bool hasKey;
  };
  const std::vector<Row> rows = {
      {"good, another number wanted", good, true, true},
      {"header CRC wrong", badHeader, false, true},
      {"cut after the block number", prefix(good, numberEnd), false, true},
      {"cut inside the block number", prefix(good, numberEnd - 1), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BlockCheck result = check(data(row.body), 0);
    EXPECT_EQ(result.verdict, BlockVerdict::BadBlock);
    EXPECT_EQ(result.intact, row.intact);
    ASSERT_EQ(result.hasKey, row.hasKey);
    if (!row.hasKey) continue;
    EXPECT_EQ(result.key.number, 7);
    EXPECT_EQ(result.key.nameLength, 10);
    EXPECT_EQ(std::string(result.key.name.begin(), result.key.name.end()), "LEVELDATA1");
  }
  EXPECT_FALSE(check(data(Bytes(40, 0x41))).hasKey) << "not a block at all";

  BlockKey game = check(blockChunk({"GAME", 7, Bytes(30, 0x21)})).key;
  BlockKey lowerCase = check(blockChunk({"game", 7, Bytes(30, 0x21)})).key;
  BlockKey highBit = check(blockChunk({"GAM\xC5", 7, Bytes(30, 0x21)})).key;
  EXPECT_FALSE(game.sameFile(lowerCase));
  EXPECT_FALSE(game.sameFile(highBit));
  EXPECT_TRUE(game.sameFile(check(blockChunk({"GAME", 2, {}})).key));
}

TEST(TapeBlockTest, LastBlockFlagIsSetOnceTheLengthIsRight) {
  const Bytes good = tapemaker::makeBlock({"GAME", 0, Bytes(10, 1), kLastBlockFlag});
  // A data byte damaged: the data CRC is now wrong.
  const Bytes block = flipped(good, test::fieldOffset(good, kDataOffset) + 5, 0xFF);
  const BlockCheck result = check(data(block));
  EXPECT_EQ(result.verdict, BlockVerdict::BadBlock);
  EXPECT_FALSE(result.intact);
  EXPECT_TRUE(result.lastBlock);
}

TEST(TapeBlockTest, BodyCutByEndOfDataIsJudgedOnBytesPresent) {
  const Bytes block = tapemaker::makeBlock({"GAME", 0, Bytes(100, 1)});
  // The chunk declares the whole block but the file ends 30 bytes in.
  constexpr std::size_t kPresent = 30;
  const Bytes chunk = tapemaker::chunkBytes(data(block));
  Bytes tape = tapemaker::makeTape({});
  tape.insert(tape.end(), chunk.begin(),
              chunk.begin() + static_cast<std::ptrdiff_t>(kChunkHeaderSize + kPresent));
  test::TempDir dir;
  tapemaker::writeFile(dir.file("t.uef"), tape);
  UefChunkFile file;
  ASSERT_TRUE(test::openTapeFile(file, dir.file("t.uef"), 8, 0));
  Bytes body;
  EXPECT_EQ(file.readBody(body), kPresent);
  EXPECT_EQ(body, prefix(block, kPresent));
  const BlockCheck result = checkTapeBlock(file.chunkId(), body, 0);
  EXPECT_EQ(result.verdict, BlockVerdict::BadBlock);
  EXPECT_TRUE(result.hasKey) << "30 bytes hold the name and the block number";
}

// The header alone, as the pass reads a chunk the first look already checked:
// the same verdict and key as the full check where the CRCs do not decide,
// BadBlock for every chunk that looks like a block, never intact.
TEST(TapeBlockTest, HeaderAloneJudgesAllButTheCrcs) {
  const Bytes good = tapemaker::makeBlock({"HDR", 7, Bytes(12, 3), kLastBlockFlag});
  const std::vector<std::pair<const char*, Chunk>> rows = {
      {"good", data(good)},
      {"data CRC wrong", data(flipped(good, test::fieldOffset(good, kDataOffset), 0x40))},
      {"cut short", data(withoutTail(good, 5))},
      {"no block", data(Bytes(40, 0x11))},
      {"a tone", tapemaker::toneChunk(600)},
  };
  for (const auto& [name, chunk] : rows) {
    SCOPED_TRACE(name);
    const BlockCheck full = check(chunk, 7);
    const BlockCheck header = readBlockHeader(chunk.id, chunk.body);
    EXPECT_FALSE(header.intact);
    EXPECT_EQ(header.verdict,
              full.verdict == BlockVerdict::GoodBlock ? BlockVerdict::BadBlock : full.verdict);
    EXPECT_EQ(header.hasKey, full.hasKey);
    EXPECT_EQ(header.key, full.key);
    EXPECT_EQ(header.lastBlock, full.lastBlock);
  }
}

}  // namespace
}  // namespace kasslint
