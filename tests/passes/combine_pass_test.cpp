// combine_pass_test.cpp - which neighbours the second pass joins, and its dots.

#include "passes/combine_pass.h"

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::runCombine;

// Each input below starts with this origin chunk and no expected output holds it: the pass leaves
// it behind, and it does not count towards the dots.
const Chunk kOrigin = tapemaker::originChunk("Kasslint 0.2");

TEST(CombinePassTest, OriginChunksAtTheHeadGoAcrossAndPrintNoDot) {
  const Chunk carried = tapemaker::originChunk("MakeUEF 2.4");
  const auto alone = runCombine({kOrigin, carried});
  EXPECT_EQ(alone.chunks, (std::vector<Chunk>{kOrigin, carried}));
  EXPECT_EQ(alone.console, "");
  // One further on is no writer of the result: it is left behind.
  const Chunk tone = tapemaker::toneChunk(600);
  EXPECT_EQ(runCombine({kOrigin, tone, carried, tone}).chunks,
            (std::vector<Chunk>{kOrigin, tone, tone}));
}

TEST(CombinePassTest, JoinsOnlyNonBlockTapeData) {
  const Chunk a = tapemaker::dataChunk({'a', 'b'});
  const Chunk b = tapemaker::dataChunk({'c'});
  const Chunk empty = tapemaker::dataChunk({});
  const Chunk block = test::block("X", 0, true, 1);
  const Chunk tone = tapemaker::toneChunk(600);
  const Chunk startsWithSync = tapemaker::dataChunk({0x2A, 1, 2});
  const Chunk gap = tapemaker::gapChunk(9);
  struct Row {
    const char* name;
    std::vector<Chunk> in;
    std::vector<Chunk> out;
  };
  const std::vector<Row> rows = {
      {"two data chunks", {a, b}, {tapemaker::dataChunk({'a', 'b', 'c'})}},
      {"empty bodies join", {empty, a, empty, b, empty}, {tapemaker::dataChunk({'a', 'b', 'c'})}},
      {"block stays alone", {a, block, b}, {a, block, b}},
      {"data before block", {block, a}, {block, a}},
      {"empty before block", {empty, block, empty}, {empty, block, empty}},
      {"sync byte stays alone", {a, startsWithSync, b}, {a, startsWithSync, b}},
      {"tones never join", {tone, tone, a}, {tone, tone, a}},
      {"other tape IDs never join", {{0x0102, {1}}, {0x0102, {2}}}, {{0x0102, {1}}, {0x0102, {2}}}},
      {"non-tape chunks are left behind",
       {a, {0x0200, {9}}, b},
       {tapemaker::dataChunk({'a', 'b', 'c'})}},
      // Between chunks of other IDs, so that a run written under the ID of the
      // chunk before it or of the chunk that ended it shows.
      {"joined run keeps first ID", {tone, empty, {0x0100, {7}}, gap}, {tone, {0x0100, {7}}, gap}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Chunk> in = {kOrigin};
    in.insert(in.end(), row.in.begin(), row.in.end());
    std::vector<Chunk> out = {kOrigin};
    out.insert(out.end(), row.out.begin(), row.out.end());
    EXPECT_EQ(runCombine(in).chunks, out);
  }
}

TEST(CombinePassTest, OneDotForEverySixteenChunks) {
  for (const auto& [count, dots] :
       {std::pair{1, "."}, std::pair{16, "."}, std::pair{17, ".."}, std::pair{40, "..."}}) {
    SCOPED_TRACE(count);
    std::vector<Chunk> in = {kOrigin};
    for (int i = 0; i < count; ++i)
      in.push_back(tapemaker::toneChunk(static_cast<std::uint16_t>(i)));
    const auto run = runCombine(in);
    EXPECT_EQ(run.console, dots);
    EXPECT_EQ(run.chunks, in);
  }
}

// Shows that a run joined past the memory a pass may keep (here: none of the
// budget, so all but the first megabyte goes to a temporary file) comes out
// byte for byte as one held in memory, and so does a chunk that begins with
// the sync byte, longer than any block, held alone.
TEST(CombinePassTest, ARunPastTheBudgetComesOutTheSame) {
  std::vector<Chunk> in = {kOrigin};
  Bytes run;
  std::uint32_t state = 7;
  for (int i = 0; i < 40; ++i) {
    Bytes piece(std::size_t{64} << 10);
    for (std::uint8_t& byte : piece) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<std::uint8_t>(state >> 24 | 1);  // never the sync byte first
    }
    piece[0] = 0x01;
    in.push_back(tapemaker::dataChunk(piece));
    run.insert(run.end(), piece.begin(), piece.end());
  }
  Bytes longAlone(std::size_t{3} << 20, 0x44);
  longAlone[0] = 0x2A;
  in.push_back(tapemaker::dataChunk(longAlone));
  in.push_back(tapemaker::dataChunk({1, 2, 3}));
  const std::vector<Chunk> out = {kOrigin, tapemaker::dataChunk(run),
                                  tapemaker::dataChunk(longAlone), tapemaker::dataChunk({1, 2, 3})};
  EXPECT_TRUE(runCombine(in).chunks == out);
  const test::DrainedBudget drained;
  EXPECT_TRUE(runCombine(in).chunks == out);
}

}  // namespace
}  // namespace kasslint
