// reformat_pass_test.cpp - what the first pass keeps, drops and prints.

#include "passes/reformat_pass.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tape/tape_block.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::runReformat;

const Chunk kOrigin = tapemaker::originChunk("Some writer 1.0");
const Chunk kTone600 = tapemaker::toneChunk(600);

Chunk block(const std::string& name, std::uint16_t number, bool last = false,
            std::size_t size = 20) {
  return tapemaker::blockChunk(
      {name, number, Bytes(size, static_cast<std::uint8_t>(number + 1)),
       static_cast<std::uint8_t>(last ? kLastBlockFlag : 0)});
}

Chunk withBadDataCrc(Chunk chunk) {
  chunk.body[chunk.body.size() - 3] ^= 0x10;
  return chunk;
}

TEST(ReformatPassTest, GameTapeKeepsOneCopyInSequence) {
  const Chunk leadIn = tapemaker::toneChunk(1500);
  const auto run = runReformat({kOrigin, leadIn, block("GAME", 0), tapemaker::toneChunk(300),
                                block("GAME", 0), tapemaker::gapChunk(50),
                                withBadDataCrc(block("GAME", 1, true)), block("GAME", 1, true)});
  EXPECT_EQ(run.chunks,
            (std::vector<Chunk>{leadIn, block("GAME", 0), kTone600, block("GAME", 1, true)}));
  EXPECT_EQ(run.console, "      GAME 00\t      GAME 01\t[\\0]\n");
}

TEST(ReformatPassTest, NonRomDataBetweenFilesIsKeptWithOneNotice) {
  const Chunk loader = tapemaker::dataChunk(Bytes(300, 0x99));
  const Chunk shortData = tapemaker::dataChunk({1, 2, 3});
  const auto run = runReformat({kOrigin, loader, shortData, block("A", 0, true), loader,
                                loader, block("B", 0, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{loader, shortData, block("A", 0, true), loader,
                                            loader, block("B", 0, true)}));
  EXPECT_EQ(run.console,
            "[non-ROM data]\n         A 00\t[\\0]\n[non-ROM data]\n         B 00\t[\\0]\n");
}

TEST(ReformatPassTest, InsideAFileOnlyTheNextBlockIsKept) {
  const Chunk loader = tapemaker::dataChunk(Bytes(300, 0x99));
  const auto run = runReformat({kOrigin, block("F", 0), loader, block("F", 2),
                                block("F", 1), tapemaker::gapChunk(9), block("F", 2, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{block("F", 0), kTone600, block("F", 1), kTone600,
                                            block("F", 2, true)}));
  EXPECT_EQ(run.console, "         F 00\t         F 01\t         F 02\t[\\0]\n");
}

TEST(ReformatPassTest, SingleLastBlockGetsNoTone) {
  const auto run = runReformat({kOrigin, block("ONE", 0, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{block("ONE", 0, true)}));
  EXPECT_EQ(run.console, "       ONE 00\t[\\0]\n");
}

TEST(ReformatPassTest, BlocksOfAFileWithoutBlockZeroAreDropped) {
  const auto run = runReformat({kOrigin, kTone600, block("LOST", 1), kTone600,
                                block("LOST", 2, true), tapemaker::gapChunk(3)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{kTone600, kTone600, tapemaker::gapChunk(3)}));
  EXPECT_EQ(run.console, "");
}

TEST(ReformatPassTest, UnfinishedFileDropsTheRestOfTheTape) {
  const auto run = runReformat({kOrigin, block("HALF", 0), block("HALF", 1),
                                tapemaker::dataChunk(Bytes(30, 1)), block("NEXT", 0, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{block("HALF", 0), kTone600, block("HALF", 1),
                                            kTone600}));
  EXPECT_EQ(run.console, "      HALF 00\t      HALF 01\t");
}

TEST(ReformatPassTest, NonTapeChunksAreNeverCarriedOver) {
  const auto run = runReformat({kOrigin, {0x0003, Bytes{1}}, {0x0200, Bytes(5, 2)}});
  EXPECT_TRUE(run.chunks.empty());
  EXPECT_EQ(run.console, "");
}

TEST(ReformatPassTest, FirstChunkOfATapeIsExamined) {
  const auto startsWithBlock = runReformat({block("FIRST", 0, true), block("OTHER", 0, true)});
  EXPECT_EQ(startsWithBlock.chunks,
            (std::vector<Chunk>{block("FIRST", 0, true), block("OTHER", 0, true)}));
  const auto onlyChunk = runReformat({kTone600});
  EXPECT_EQ(onlyChunk.chunks, (std::vector<Chunk>{kTone600}));
}

Chunk emptyLastBlock(const std::string& name, std::uint16_t number) {
  Bytes body = tapemaker::makeBlock({name, number, {}, kLastBlockFlag});
  body.resize(body.size() - kCrcSize);
  return tapemaker::dataChunk(body);
}

Chunk withEmulatorTrailer(Chunk chunk) {
  const std::uint8_t crcLow = chunk.body.back();
  chunk.body.push_back(crcLow);
  chunk.body.push_back(crcLow);
  return chunk;
}

TEST(ReformatPassTest, RealTapeBlockFormsEndTheirFile) {
  // A 512-byte file ends with an empty block that has no data CRC.
  const auto emptyEnd = runReformat({kOrigin, block("BIN", 0, false, 256), block("BIN", 1, false, 256),
                                     emptyLastBlock("BIN", 2), block("NEXT", 0, true)});
  EXPECT_EQ(emptyEnd.chunks,
            (std::vector<Chunk>{block("BIN", 0, false, 256), kTone600, block("BIN", 1, false, 256),
                                kTone600, emptyLastBlock("BIN", 2), block("NEXT", 0, true)}));
  EXPECT_EQ(emptyEnd.console, "       BIN 00\t       BIN 01\t       BIN 02\t[\\0]\n"
                              "      NEXT 00\t[\\0]\n");

  const Chunk saved0 = withEmulatorTrailer(block("SAVED", 0));
  const Chunk saved1 = withEmulatorTrailer(block("SAVED", 1, true));
  const auto trailer = runReformat({kOrigin, saved0, saved1, block("NEXT", 0, true)});
  EXPECT_EQ(trailer.chunks,
            (std::vector<Chunk>{saved0, kTone600, saved1, block("NEXT", 0, true)}));
}

}  // namespace
}  // namespace kasslint
