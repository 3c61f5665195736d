// reformat_pass_test.cpp - what the first pass keeps, drops and prints.

#include "passes/reformat_pass.h"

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
using test::block;
using test::runReformat;
using test::withBadDataCrc;
using test::withBadHeaderCrc;

// Feeds hand-built and generated tapes through runReformat and compares the chunks it writes, the
// console text, the carried origin chunks and the counts with exact expectations. Between files
// the tape's tones and data stay; inside a file just its next block is wanted, and one fixed tone
// goes between its blocks. Origin chunks come back in run.origins, not in run.chunks, which is why
// kOrigin heads so many inputs and is missing from the expected lists. Table rows are named
// through SCOPED_TRACE, so a failure shows which tape it was.
const Chunk kOrigin = tapemaker::originChunk("Some writer 1.0");
// The tone the pass writes between two blocks of one file, whatever tone, gap or other chunk stood
// there on the tape.
const Chunk kTone600 = tapemaker::toneChunk(600);

TEST(ReformatPassTest, GameTapeKeepsOneCopyInSequence) {
  const Chunk leadIn = tapemaker::toneChunk(1500);
  // Of the four blocks, the repeated GAME 00 and the GAME 01 with the failing data CRC go. The 300
  // tone and the gap go with them, replaced by one tone of 600, while the 1500 lead-in stays
  // because it stands before the file.
  const auto run = runReformat({kOrigin, leadIn, block("GAME", 0), tapemaker::toneChunk(300),
                                block("GAME", 0), tapemaker::gapChunk(50),
                                withBadDataCrc(block("GAME", 1, true)), block("GAME", 1, true)});
  EXPECT_EQ(run.chunks,
            (std::vector<Chunk>{leadIn, block("GAME", 0), kTone600, block("GAME", 1, true)}));
  // Names are right-aligned in ten columns, so GAME gets six spaces. A tab follows each block, and
  // [\0] with a newline closes the line after the last block.
  EXPECT_EQ(run.console, "      GAME 00\t      GAME 01\t[\\0]\n");
}

TEST(ReformatPassTest, NonRomDataBetweenFilesIsKeptWithOneNotice) {
  const Chunk loader = tapemaker::dataChunk(Bytes(300, 0x99));
  const Chunk shortData = tapemaker::dataChunk({1, 2, 3});
  // One notice covers a run of data chunks: loader and shortData share the first. File A ends that
  // run, so the two loaders after it share a second one.
  const auto run = runReformat(
      {kOrigin, loader, shortData, block("A", 0, true), loader, loader, block("B", 0, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{loader, shortData, block("A", 0, true), loader, loader,
                                            block("B", 0, true)}));
  EXPECT_EQ(run.console,
            "[non-ROM data]\n         A 00\t[\\0]\n[non-ROM data]\n         B 00\t[\\0]\n");
}

TEST(ReformatPassTest, InsideAFileOnlyTheNextBlockIsKept) {
  const Chunk loader = tapemaker::dataChunk(Bytes(300, 0x99));
  // After F 00 the wanted block is F 01. The loader goes because the file does continue later, and
  // the intact F 02 goes because it comes too early; the F 02 after F 01 is the one written.
  const auto run = runReformat({kOrigin, block("F", 0), loader, block("F", 2), block("F", 1),
                                tapemaker::gapChunk(9), block("F", 2, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{block("F", 0), kTone600, block("F", 1), kTone600,
                                            block("F", 2, true)}));
  EXPECT_EQ(run.console, "         F 00\t         F 01\t         F 02\t[\\0]\n");
}

TEST(ReformatPassTest, SingleLastBlockGetsNoTone) {
  const auto run = runReformat({kOrigin, block("ONE", 0, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{block("ONE", 0, true)}));
  EXPECT_EQ(run.console, "       ONE 00\t[\\0]\n");
}

// What the pass keeps when a file cannot be finished, when names differ, and
// which failing blocks between files it may drop: only copies of blocks it
// keeps in a file; everything else is the tape's own data.
TEST(ReformatPassTest, KeepsWhatNothingElseOnTheTapeHolds) {
  const Chunk loader = tapemaker::dataChunk(Bytes(30, 1));
  const Chunk gap = tapemaker::gapChunk(40);
  const Chunk tone = tapemaker::toneChunk(1200);
  // A protected loader's block: its own numbering, its own CRCs.
  Chunk custom = block("PROT", 0x0105, false, 64);
  // Block data is filled with the low byte of number + 1, here 0x0106, so data byte 5 turns from
  // 0x06 into 0x5C. The data CRC is left as it was and no longer fits, while the header and its
  // number stay readable.
  custom = test::flipped(custom, test::fieldOffset(custom.body, kDataOffset) + 5, 0x5A);
  struct Row {
    const char* name;
    std::vector<Chunk> input;
    std::vector<Chunk> kept;
    const char* console;
  };
  // Whether the wanted block turns up again decides what happens to the chunks in between. In the
  // first row no good GAME 02 follows, so the file closes as [unfinished] after GAME 01, and the
  // tone, the damaged block 2 and block 3 stay as the tape's own data under one notice. In the row
  // continued after tones, F 01 does return intact, so the tones, the gap and the damaged copy
  // before it go.
  const std::vector<Row> rows = {
      {"block 2 lost for good: later files survive",
       {kOrigin, tone, block("GAME", 0), tone, block("GAME", 1), tone,
        withBadDataCrc(block("GAME", 2)), tone, block("GAME", 3, true), tone, block("SCORES", 0),
        tone, block("SCORES", 1, true), tone, block("LEVEL2", 0, true)},
       {tone, block("GAME", 0), kTone600, block("GAME", 1), tone, withBadDataCrc(block("GAME", 2)),
        tone, block("GAME", 3, true), tone, block("SCORES", 0), kTone600, block("SCORES", 1, true),
        tone, block("LEVEL2", 0, true)},
       "      GAME 00\t      GAME 01\t[unfinished]\n[non-ROM data]\n"
       "    SCORES 00\t    SCORES 01\t[\\0]\n    LEVEL2 00\t[\\0]\n"},
      {"another file's block with the wanted number is not spliced in",
       {kOrigin, block("X", 0), block("Y", 1, true), block("X", 1, true)},
       {block("X", 0), kTone600, block("X", 1, true)},
       "         X 00\t         X 01\t[\\0]\n"},
      {"names differing in case or bit 7 are other files",
       {kOrigin, block("ab", 0), block("AB", 1), block("a\xE2", 1), block("ab", 1, true)},
       {block("ab", 0), kTone600, block("ab", 1, true)},
       "        ab 00\t        ab 01\t[\\0]\n"},
      {"given up, the data and the file after it are kept",
       {kOrigin, block("HALF", 0), block("HALF", 1), loader, block("NEXT", 0, true)},
       {block("HALF", 0), kTone600, block("HALF", 1), loader, block("NEXT", 0, true)},
       "      HALF 00\t      HALF 01\t[unfinished]\n[non-ROM data]\n      NEXT 00\t[\\0]\n"},
      {"continued after tones, a gap and a damaged copy",
       {kOrigin, block("F", 0), tone, gap, withBadDataCrc(block("F", 1, true)), tone,
        block("F", 1, true), loader},
       {block("F", 0), kTone600, block("F", 1, true), loader},
       "         F 00\t         F 01\t[\\0]\n[non-ROM data]\n"},
      {"damaged copies of kept blocks, before and after, are dropped",
       {kOrigin, withBadDataCrc(block("A", 0)), block("A", 0), block("A", 1, true),
        withBadDataCrc(block("A", 1, true)), withBadHeaderCrc(block("A", 0))},
       {block("A", 0), kTone600, block("A", 1, true)},
       "         A 00\t         A 01\t[\\0]\n"},
      {"orphans, twice, and a custom-numbered block are kept with the notice",
       {kOrigin, block("LOST", 1), tone, block("LOST", 1), block("LOST", 2, true), custom,
        block("C", 0, true)},
       {block("LOST", 1), tone, block("LOST", 1), block("LOST", 2, true), custom,
        block("C", 0, true)},
       "[non-ROM data]\n         C 00\t[\\0]\n"},
      {"a block dropped inside another file does not count as kept",
       {kOrigin, block("A", 0), block("B", 1, true), block("A", 1, true),
        withBadDataCrc(block("B", 1, true))},
       {block("A", 0), kTone600, block("A", 1, true), withBadDataCrc(block("B", 1, true))},
       "         A 00\t         A 01\t[\\0]\n[non-ROM data]\n"},
      {"a whole file inside another is held, then written after it",
       {kOrigin, block("A", 0), block("B", 0, true), block("A", 1, true),
        withBadDataCrc(block("B", 0, true))},
       {block("A", 0), kTone600, block("A", 1, true), kTone600, block("B", 0, true)},
       "         A 00\t         A 01\t[\\0]\n         B 00\t[\\0]\n"},
      {"inside a file, a block 0 that begins no complete recording is dropped",
       {kOrigin, block("A", 0), block("B", 0), block("B", 1), block("A", 1, true), block("B", 0),
        block("B", 1)},
       {block("A", 0), kTone600, block("A", 1, true), block("B", 0), kTone600, block("B", 1)},
       "         A 00\t         A 01\t[\\0]\n         B 00\t         B 01\t[unfinished]\n"},
      {"too short to carry a number: kept",
       {kOrigin, block("A", 0, true),
        tapemaker::dataChunk({0x2A, 'A', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
       {block("A", 0, true),
        tapemaker::dataChunk({0x2A, 'A', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
       "         A 00\t[\\0]\n[non-ROM data]\n"},
      {"last file cut short",
       {kOrigin, tone, block("CUT", 0), tone, block("CUT", 1)},
       {tone, block("CUT", 0), kTone600, block("CUT", 1)},
       "       CUT 00\t       CUT 01\t[unfinished]\n"},
      {"a tape that starts with a block: the first chunk counts",
       {block("A", 0), block("A", 1, true), withBadDataCrc(block("A", 0))},
       {block("A", 0), kTone600, block("A", 1, true)},
       "         A 00\t         A 01\t[\\0]\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = runReformat(row.input);
    EXPECT_EQ(run.chunks, row.kept);
    EXPECT_EQ(run.console, row.console);
  }
}

// On tapes of UEF 0.9 and later, a chunk that sets how the bytes after it are
// read (base frequency, phase, data encoding) and stood inside a file is
// written again right before the first kept block that needs it.
TEST(ReformatPassTest, BlocksKeepTheSettingsTheyWereRecordedWith) {
  // The rate is stored low byte first: 0x2C, 0x01 is 0x012C = 300, and 0xB0, 0x04 is 0x04B0 =
  // 1200.
  const Chunk baud300 = {0x0117, {0x2C, 0x01}};
  const Chunk baud1200 = {0x0117, {0xB0, 0x04}};
  const Chunk frequency = {0x0113, {0x00, 0x00, 0x2F, 0x45}};
  const Chunk phase = {0x0115, {0x5A, 0x00}};
  struct Row {
    const char* name;
    std::uint8_t minor;
    std::vector<Chunk> input;
    std::vector<Chunk> kept;
  };
  // What matters is the setting each kept block was read under. In the 300 baud row the second
  // baud300 goes because 300 is already in force, and baud1200 stays where it stands between the
  // files. In the held row Y was recorded at 300 and X 01 at 1200; as Y moves behind X, baud300
  // has to move with it, or Y would be read at 1200.
  const std::vector<Row> rows = {
      {"base frequency changed between two blocks",
       10,
       {kOrigin, block("F", 0), frequency, block("F", 1, true)},
       {block("F", 0), kTone600, frequency, block("F", 1, true)}},
      {"300 baud from block 1 on, back to 1200 after the file",
       10,
       {kOrigin, block("S", 0), kTone600, baud300, block("S", 1), baud300, block("S", 2, true),
        baud1200, block("T", 0, true)},
       {block("S", 0), kTone600, baud300, block("S", 1), kTone600, block("S", 2, true), baud1200,
        block("T", 0, true)}},
      {"several settings, in the order they stood",
       9,
       {kOrigin, block("P", 0), phase, withBadDataCrc(block("P", 1, true)), frequency,
        block("P", 1, true)},
       {block("P", 0), kTone600, phase, frequency, block("P", 1, true)}},
      {"a setting already in force is not repeated",
       10,
       {kOrigin, frequency, block("R", 0), frequency, block("R", 1, true)},
       {frequency, block("R", 0), kTone600, block("R", 1, true)}},
      {"a held block is written after the settings of its own place",
       10,
       {kOrigin, block("X", 0), baud300, block("Y", 0), block("Y", 1, true), baud1200,
        block("X", 1, true)},
       {block("X", 0), kTone600, baud1200, block("X", 1, true), kTone600, baud300, block("Y", 0),
        kTone600, block("Y", 1, true)}},
      {"UEF 0.8 tapes are cleaned as before",
       8,
       {kOrigin, block("F", 0), frequency, block("F", 1, true)},
       {block("F", 0), kTone600, block("F", 1, true)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto once = runReformat(row.input, row.minor);
    EXPECT_EQ(once.chunks, row.kept);
    // Cleaning a cleaned tape must change nothing. The origin chunk has to be put back in front
    // because run.chunks does not hold it; the rest of the input is exactly the first result.
    std::vector<Chunk> again = {kOrigin};
    again.insert(again.end(), once.chunks.begin(), once.chunks.end());
    EXPECT_EQ(runReformat(again, row.minor).chunks, row.kept) << "cleaning again changes it";
  }
}

TEST(ReformatPassTest, NonTapeChunksAreNeverWrittenHere) {
  // The two chunks after the origin count as dropped and print nothing. The origin chunk is
  // carried in run.origins instead, so it is not a drop: the count is 2, not 3.
  const auto run = runReformat({kOrigin, {0x0003, Bytes{1}}, {0x0200, Bytes(5, 2)}});
  EXPECT_TRUE(run.chunks.empty());
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.origins, (std::vector<Bytes>{kOrigin.body}));
  EXPECT_EQ(run.counts.chunksDropped, 2u);
}

TEST(ReformatPassTest, FirstChunkOfATapeIsExamined) {
  // No origin chunk stands in front, so a pass that skipped the first chunk unread would lose
  // FIRST here, or the lone tone below.
  const auto startsWithBlock = runReformat({block("FIRST", 0, true), block("OTHER", 0, true)});
  EXPECT_EQ(startsWithBlock.chunks,
            (std::vector<Chunk>{block("FIRST", 0, true), block("OTHER", 0, true)}));
  const auto onlyChunk = runReformat({kTone600});
  EXPECT_EQ(onlyChunk.chunks, (std::vector<Chunk>{kTone600}));
}

Chunk emptyLastBlock(const std::string& name, std::uint16_t number) {
  return tapemaker::dataChunk(test::emptyBlockWithoutDataCrc(name, number, kLastBlockFlag));
}

TEST(ReformatPassTest, RealTapeBlockFormsEndTheirFile) {
  // A 512-byte file ends with an empty block that has no data CRC.
  const auto emptyEnd =
      runReformat({kOrigin, block("BIN", 0, false, 256), block("BIN", 1, false, 256),
                   emptyLastBlock("BIN", 2), block("NEXT", 0, true)});
  EXPECT_EQ(emptyEnd.chunks,
            (std::vector<Chunk>{block("BIN", 0, false, 256), kTone600, block("BIN", 1, false, 256),
                                kTone600, emptyLastBlock("BIN", 2), block("NEXT", 0, true)}));
  EXPECT_EQ(emptyEnd.console,
            "       BIN 00\t       BIN 01\t       BIN 02\t[\\0]\n"
            "      NEXT 00\t[\\0]\n");

  const Chunk saved0 = test::withEmulatorTrailer(block("SAVED", 0));
  const Chunk saved1 = test::withEmulatorTrailer(block("SAVED", 1, true));
  // The two extra bytes must not make a block fail: saved0 and saved1 come back with their
  // trailers, and saved1 still ends its file, so NEXT starts with no tone of 600 in front.
  const auto trailer = runReformat({kOrigin, saved0, saved1, block("NEXT", 0, true)});
  EXPECT_EQ(trailer.chunks, (std::vector<Chunk>{saved0, kTone600, saved1, block("NEXT", 0, true)}));
}

// A whole short file recorded inside a retry of another: kept, and written
// after the file it stands in, each line whole.
TEST(ReformatPassTest, ACompleteRecordingMetWhileAFileWaitsIsWrittenAfterIt) {
  const Chunk tone = tapemaker::toneChunk(720);
  // X waits for block 2 after its damaged copy. Y 00 and Y 01 form a whole file in that wait, so
  // they are held; the repeated X 00 and X 01 go, X 02 ends X, and then Y follows behind a tone of
  // 600. Written where it stood, Y would split X's blocks and its console line.
  const auto run =
      runReformat({kOrigin, block("X", 0), tone, block("X", 1), tone, withBadDataCrc(block("X", 2)),
                   tone, block("Y", 0), tone, block("Y", 1, true), tone, block("X", 0), tone,
                   block("X", 1), tone, block("X", 2, true)});
  EXPECT_EQ(run.chunks, (std::vector<Chunk>{block("X", 0), kTone600, block("X", 1), kTone600,
                                            block("X", 2, true), kTone600, block("Y", 0), kTone600,
                                            block("Y", 1, true)}));
  EXPECT_EQ(run.console,
            "         X 00\t         X 01\t         X 02\t[\\0]\n"
            "         Y 00\t         Y 01\t[\\0]\n");
}

// The origin chunks the result carries: every origin chunk of the input,
// byte for byte and in tape order, but an earlier run's, while their bodies
// add up to at most 64 KiB; the first that would pass that, and all after.
// Shows that a file held behind another comes out the same whether its
// blocks are kept in memory or, past what the budget gives (here: nothing,
// so past the first megabyte), in a temporary file.
TEST(ReformatPassTest, HeldBlocksPastTheBudgetComeOutTheSame) {
  std::vector<Chunk> in = {kOrigin, block("FIRST", 0)};
  std::vector<Chunk> out = {block("FIRST", 0), kTone600, block("FIRST", 1, true)};
  for (std::uint16_t number = 0; number < 40; ++number) {
    const Chunk held = block("HELD", number, number == 39, 60000);
    in.push_back(held);
    out.push_back(kTone600);
    out.push_back(held);
  }
  in.push_back(block("FIRST", 1, true));
  const auto inMemory = runReformat(in);
  EXPECT_TRUE(inMemory.chunks == out);
  const test::DrainedBudget drained;
  const auto spilled = runReformat(in);
  EXPECT_TRUE(spilled.chunks == out);
  EXPECT_EQ(spilled.console, inMemory.console);
}

// Shows that a tape chunk longer than any block, whose head alone is read
// and whose rest is copied through or passed over, is judged and kept as
// any other chunk: non-ROM data between files kept (after the notice),
// dropped inside a file; a chunk claiming to be a block a file keeps
// dropped; a chunk of another ID carried.
TEST(ReformatPassTest, ChunksLongerThanAnyBlockAreKeptAsAnyOther) {
  const Chunk data = tapemaker::dataChunk(Bytes(kLargestBlock + 1000, 0x55));
  const Chunk inside = tapemaker::dataChunk(Bytes(kLargestBlock + 2, 0x66));
  Bytes claim = block("F", 1, true).body;
  claim.resize(kLargestBlock + 10, 0x33);
  const Chunk other{0x0102, Bytes(3 * kLargestBlock, 0x01)};
  const auto run = runReformat({kOrigin, data, block("F", 0), inside, block("F", 1, true),
                                tapemaker::dataChunk(claim), other, data});
  EXPECT_TRUE(run.chunks == (std::vector<Chunk>{data, block("F", 0), kTone600, block("F", 1, true),
                                                other, data}));
  EXPECT_EQ(run.console, "[non-ROM data]\n         F 00\t         F 01\t[\\0]\n[non-ROM data]\n");
  EXPECT_EQ(run.counts.blocksDropped, 1u);
}

TEST(ReformatPassTest, CollectsTheTapesOwnOriginChunks) {
  const Chunk first = tapemaker::originChunk("MakeUEF V2.4");
  const Chunk binaryAfterText = {kOriginChunkId, Bytes{0x41, 0x00, 0xFF, 0xFE}};
  const Chunk earlier = tapemaker::originChunk("Kasslint 0.1");
  const Chunk lookalike = tapemaker::originChunk("kasslint 0.2");
  const Chunk noSpace = tapemaker::originChunk("Kasslint");
  const auto origin = [](std::size_t size) { return Chunk{kOriginChunkId, Bytes(size, 'o')}; };
  const Chunk tiny = origin(1);
  struct Row {
    const char* name;
    std::vector<Chunk> input;
    std::vector<Chunk> carried;
    std::uint64_t dropped;
  };
  const std::vector<Row> rows = {
      {"wherever they stand, the first chunk too",
       {first, kTone600, binaryAfterText, block("A", 0, true), earlier, lookalike, noSpace},
       {first, binaryAfterText, lookalike, noSpace},
       0},
      {"exactly the budget", {origin(65000), origin(536)}, {origin(65000), origin(536)}, 0},
      {"one byte over: that one and all after are dropped",
       {origin(65000), origin(537), tiny, earlier},
       {origin(65000)},
       2},
      {"an earlier run's neither counts nor stops the others",
       {origin(65535), earlier, tiny},
       {origin(65535), tiny},
       0},
      {"longer than the whole budget", {origin(70000), tiny}, {}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = runReformat(row.input);
    std::vector<Bytes> bodies;
    for (const Chunk& chunk : row.carried) bodies.push_back(chunk.body);
    EXPECT_EQ(run.origins, bodies);
    EXPECT_EQ(run.counts.chunksDropped, row.dropped);
  }
}

// A strict reader refuses an origin chunk that is empty or whose text (up
// to its first zero byte, or the whole body) is not UTF-8, and a tape with
// more than 128 of them: neither kind is carried, nor counts towards the 127
// the result may carry beside its own, and what is left is counted.
TEST(ReformatPassTest, CarriesOnlyOriginChunksAStrictReaderAccepts) {
  const auto text = [](Bytes bytes) { return Chunk{kOriginChunkId, std::move(bytes)}; };
  const Chunk valid = text({'c',  'a',  'f', 0xC3, 0xA9, ' ',  0xE2, 0x82, 0xAC, ' ',  0xF0, 0x9D,
                            0x84, 0x9E, ' ', 0xF4, 0x8F, 0xBF, 0xBF, ' ',  0xEF, 0xBF, 0xBF, 0x00});
  const Chunk justZero = text({0x00});
  const Chunk unterminated = text({'T', 'a', 'p', 'e', ' ', 0xC3, 0xA9});  // no zero byte
  const Bytes invalidTexts[] = {
      {},                              // empty
      {'a', 0x80},                     // a continuation byte alone
      {0xC0, 0x80},                    // an overlong zero
      {0xC1, 0xBF},                    // an overlong ASCII letter
      {0xE0, 0x80, 0x80},              // overlong, three bytes
      {0xF0, 0x80, 0x80, 0x80},        // overlong, four bytes
      {0xED, 0xA0, 0x80},              // a surrogate
      {0xF4, 0x90, 0x80, 0x80},        // past U+10FFFF
      {0xF5, 0x80, 0x80, 0x80},        // no such lead byte
      {0xFF},                          // nor this
      {'a', 0xE2, 0x82},               // cut short at the end
      {'a', 0xE2, 0x82, 0x00, 0xAC},   // cut short by the zero
      {0xC3, 'a'},                     // a lead byte without its continuation
      {0xFE, 0x00, 'a', 'b', 'c', 0},  // valid after the zero, not before
  };
  std::vector<Chunk> refused;
  for (const Bytes& bytes : invalidTexts) refused.push_back(text(bytes));
  {
    SCOPED_TRACE("what a strict reader refuses is dropped");
    std::vector<Chunk> input = {valid};
    input.insert(input.end(), refused.begin(), refused.end());
    input.push_back(justZero);
    input.push_back(unterminated);
    const auto run = runReformat(input);
    EXPECT_EQ(run.origins, (std::vector<Bytes>{valid.body, justZero.body, unterminated.body}));
    EXPECT_EQ(run.counts.chunksDropped, refused.size());
  }
  {
    SCOPED_TRACE("a refused chunk takes nothing of the budget");
    const Chunk big = text(Bytes(65000, 'o'));
    const Chunk rest = text(Bytes(536, 'o'));
    const auto run = runReformat({big, text(Bytes(1000, 0xFF)), rest});
    EXPECT_EQ(run.origins, (std::vector<Bytes>{big.body, rest.body}));
    EXPECT_EQ(run.counts.chunksDropped, 1u);
  }
  {
    SCOPED_TRACE("127 carried; refused and earlier runs' chunks count for none of them");
    std::vector<Chunk> input;
    std::vector<Bytes> carried;
    for (int i = 0; i < 130; ++i) {
      const Chunk numbered = tapemaker::originChunk("writer " + std::to_string(i));
      input.push_back(numbered);
      if (i < 127) carried.push_back(numbered.body);
      if (i % 10 == 0) input.push_back(refused[static_cast<std::size_t>(i / 10)]);
      if (i == 5) input.push_back(tapemaker::originChunk("Kasslint 0.1"));
      if (i == 20) input.push_back(block("A", 0, true));
    }
    const auto run = runReformat(input);
    EXPECT_EQ(run.origins, carried);
    EXPECT_EQ(run.counts.chunksDropped, 3u + 13u);
  }
}

// What the console counts for the summary line, on a tape whose every chunk
// is known.
TEST(ReformatPassTest, CountsWhatIsKeptAndDropped) {
  const auto run = runReformat({kOrigin,
                                {0x0003, Bytes{1}},
                                tapemaker::originChunk("Kasslint 0.1"),
                                kTone600,
                                block("A", 0),
                                withBadDataCrc(block("A", 1)),
                                block("B", 0),
                                block("A", 0),
                                block("B", 1, true),
                                {0x0200, Bytes(3, 1)},
                                block("A", 1, true),
                                withBadDataCrc(block("A", 0)),
                                block("ORPHAN", 5),
                                tapemaker::dataChunk(Bytes(9, 1))});
  EXPECT_EQ(run.counts.files, 2u);
  EXPECT_EQ(run.counts.unfinished, 0u);
  // These are A 00, A 01, B 00 and B 01. ORPHAN 05 is kept as non-ROM data and counts neither here
  // nor as dropped.
  EXPECT_EQ(run.counts.blocksKept, 4u);
  // A1 damaged, A0 repeated, the damaged A0 copy between files.
  EXPECT_EQ(run.counts.blocksDropped, 3u);
  // 0x0003 and 0x0200: the carried origin chunk and the earlier run's are not.
  EXPECT_EQ(run.counts.chunksDropped, 2u);
  EXPECT_EQ(run.origins, (std::vector<Bytes>{kOrigin.body}));
}

// Shows which chunks inside a file the count of chunks dropped takes: every
// chunk that does not reach the result but the block copies (counted as
// blocks), the tones and gaps 0x0110, 0x0112 and 0x0116 (the result has
// tones of its own) and a setting written again before the block that
// needs it.
TEST(ReformatPassTest, ChunksDroppedInsideAFileAreCounted) {
  const Chunk baud300 = {kDataEncodingChunkId, {0x2C, 0x01}};
  const Chunk baud1200 = {kDataEncodingChunkId, {0xB0, 0x04}};
  const struct {
    const char* name;
    std::vector<Chunk> inside;
    std::uint8_t minor;
    std::uint64_t chunks;
    std::uint64_t blocks;
  } rows[] = {
      {"tones and gaps", {kTone600, tapemaker::gapChunk(9), {0x0116, {0, 0, 0x80, 0x3F}}}, 5, 0, 0},
      {"a tone with a byte between", {{0x0111, {1, 0, 1, 0}}}, 5, 1, 0},
      {"data, bits, defined format",
       {tapemaker::dataChunk({1, 2}), {0x0102, {0, 1}}, {0x0104, {8, 'N', 1, 7}}},
       5,
       3,
       0},
      {"security cycles and position markers",
       {{0x0114, {1, 0, 0, 'P', 'P'}}, {0x0120, {'x', 0}}, {0x0120, {'y', 0}}},
       5,
       3,
       0},
      {"block copies", {block("A", 0), withBadDataCrc(block("A", 1, true))}, 5, 0, 2},
      {"a setting on a tape that keeps none", {baud300}, 5, 1, 0},
      {"a setting written again", {baud300}, 10, 0, 0},
      {"a setting another replaced before the block", {baud300, baud1200, baud300}, 10, 2, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Chunk> tape = {kOrigin, block("A", 0)};
    tape.insert(tape.end(), row.inside.begin(), row.inside.end());
    tape.push_back(block("A", 1, true));
    const auto run = runReformat(tape, row.minor);
    EXPECT_EQ(run.counts.chunksDropped, row.chunks);
    EXPECT_EQ(run.counts.blocksDropped, row.blocks);
    EXPECT_EQ(run.counts.blocksKept, 2u);
  }
}

// The rule itself: on generated tapes without damage, every complete
// recording comes out as a complete file of its name.
TEST(ReformatPassTest, NoCompleteRecordingIsLostOnGeneratedTapes) {
  constexpr std::uint32_t kTapes = 400;
  std::size_t complete = 0;
  std::size_t lost = 0;
  for (std::uint32_t seed = 1; seed <= kTapes; ++seed) {
    const std::vector<Chunk> tape = test::generatedTape(seed);
    // The tally reads both tapes with its own simple block model instead of the pass's code, so a
    // mistake in the pass is not repeated in the check. The seed in the message is enough to
    // rebuild the failing tape.
    const test::RecordingTally tally = test::tallyRecordings(tape, runReformat(tape).chunks);
    EXPECT_EQ(tally.lost, 0u) << "seed " << seed;
    complete += tally.complete;
    lost += tally.lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << complete;
  // Guards against an empty success: with no complete recordings generated, none could be lost.
  // More than 400 over 400 tapes means more than one a tape on average.
  EXPECT_GT(complete, std::size_t{kTapes});
}

}  // namespace
}  // namespace kasslint
