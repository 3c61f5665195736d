// gzip_writer_test.cpp - the gzip member a writer makes, held in memory or
// streamed past its budget, its write failures and the level it picks.

#include "uef/gzip_writer.h"

#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::TempDir;
using test::textBytes;

constexpr std::size_t kKiB = 1024;

/// Inflates the first gzip member of `stored`. `members` is 1 when the
/// member ends exactly where the file does, 2 when bytes follow it, 0 when
/// the member is damaged or cut short.
Bytes inflateMember(const Bytes& stored, int& members) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);  // gzip wrapper only
  Bytes plain;
  Bytes out(64 * kKiB);
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
    plain.insert(plain.end(), out.data(), stream.next_out);
  }
  members = result != Z_STREAM_END ? 0 : stream.avail_in == 0 ? 1 : 2;
  inflateEnd(&stream);
  return plain;
}

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

class GzipWriterTest : public testing::Test {
 protected:
  /// Writes `pieces` through a writer on a fresh file; returns the stored
  /// file, with whether the writer went over to streaming.
  Bytes writeFile(const std::vector<Bytes>& pieces, int level, MemoryBudget& budget,
                  bool& streamed) {
    const std::string path = dir.file("out.gz");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    GzipWriter writer;
    EXPECT_TRUE(writer.open(fd, level, budget));
    ::close(fd);  // the writer works on a duplicate of its own
    for (const Bytes& piece : pieces) EXPECT_TRUE(writer.write(piece.data(), piece.size()));
    streamed = writer.isStreaming();
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.failed());
    return tapemaker::readFile(path);
  }

  TempDir dir;
};

// Shows that every way through the writer gives one gzip member holding
// exactly the bytes written, and that all the memory taken goes back: held
// whole, past a budget that runs out part way (what was held goes first),
// with no budget at all, stored, and at a fixed level.
TEST_F(GzipWriterTest, EveryPathWritesOneMemberOfTheBytesWritten) {
  const std::vector<Bytes> pieces = {textBytes(12, 1),         {},
                                     textBytes(300 * kKiB, 2), randomBytes(70 * kKiB, 3),
                                     textBytes(5, 4),          textBytes(200 * kKiB, 5)};
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  struct Row {
    const char* name;
    int level;
    std::size_t budget;
    bool streams;
  };
  const Row rows[] = {
      {"held, level by data", kLevelByData, kDefaultResultBudget, false},
      {"held, level 1", 1, kDefaultResultBudget, false},
      {"budget runs out part way", kLevelByData, 400 * kKiB, true},
      {"no budget", kLevelByData, 0, true},
      {"stored", kStoredLevel, kDefaultResultBudget, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryBudget budget(row.budget);
    bool streamed = false;
    const Bytes stored = writeFile(pieces, row.level, budget, streamed);
    EXPECT_EQ(streamed, row.streams);
    EXPECT_EQ(budget.available(), row.budget);
    int members = 0;
    EXPECT_EQ(inflateMember(stored, members), all);
    EXPECT_EQ(members, 1);
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored[0], 0x1F);
    EXPECT_EQ(stored[1], 0x8B);
  }
}

// Shows that a result large enough to be deflated in pieces still makes one
// member of exactly the bytes written, whatever its pieces end in: blocks
// of every kind (stored ones where nothing packs), a last piece shorter
// than the others.
TEST_F(GzipWriterTest, ResultDeflatedInPiecesIsOneMember) {
  Bytes mixed;
  for (std::uint32_t seed = 0; mixed.size() < 9 * kKiB * kKiB + 12345; ++seed) {
    const Bytes part = seed % 3 == 0   ? randomBytes(700 * kKiB, seed)
                       : seed % 3 == 1 ? textBytes(900 * kKiB, seed)
                                       : Bytes(300 * kKiB + seed, static_cast<std::uint8_t>(seed));
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  const Bytes text = textBytes(5 * kKiB * kKiB + 777, 31);
  struct Row {
    const char* name;
    const Bytes& bytes;
    int level;
  };
  const Row rows[] = {
      {"mixed, level 1", mixed, 1},
      {"mixed, level 7", mixed, 7},
      {"mixed, level by data", mixed, kLevelByData},
      {"text, level by data", text, kLevelByData},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryBudget budget(kDefaultResultBudget);
    bool streamed = true;
    const Bytes stored = writeFile({row.bytes}, row.level, budget, streamed);
    EXPECT_FALSE(streamed);
    int members = 0;
    EXPECT_TRUE(inflateMember(stored, members) == row.bytes);
    EXPECT_EQ(members, 1);
  }
}

// Shows that writers given one budget share it: while the first holds most
// of it, the second cannot hold its bytes and streams them; once the first
// has closed, the budget is whole again.
TEST_F(GzipWriterTest, WritersShareOneBudget) {
  MemoryBudget budget(256 * kKiB);
  const std::string first = dir.file("first.gz");
  const std::string second = dir.file("second.gz");
  const int firstFd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int secondFd = ::open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  GzipWriter holder;
  GzipWriter streamer;
  ASSERT_TRUE(holder.open(firstFd, kLevelByData, budget));
  ASSERT_TRUE(streamer.open(secondFd, kLevelByData, budget));
  const Bytes big = textBytes(200 * kKiB, 6);
  const Bytes more = textBytes(100 * kKiB, 7);
  EXPECT_TRUE(holder.write(big.data(), big.size()));
  EXPECT_TRUE(streamer.write(more.data(), more.size()));
  EXPECT_FALSE(holder.isStreaming());
  EXPECT_TRUE(streamer.isStreaming());
  EXPECT_TRUE(holder.close());
  EXPECT_TRUE(streamer.close());
  EXPECT_EQ(budget.available(), 256 * kKiB);
  ::close(firstFd);
  ::close(secondFd);
  int members = 0;
  EXPECT_EQ(inflateMember(tapemaker::readFile(first), members), big);
  EXPECT_EQ(members, 1);
  EXPECT_EQ(inflateMember(tapemaker::readFile(second), members), more);
  EXPECT_EQ(members, 1);
}

// Shows that a write that fails is reported by close() and failed(), both
// where the bytes were held until close and where they were streamed, and
// that the memory held goes back all the same.
TEST_F(GzipWriterTest, FailedWritesAreReportedAtClose) {
  const Bytes bytes = randomBytes(512 * kKiB, 8);
  for (const std::size_t size : {kDefaultResultBudget, std::size_t{0}}) {
    SCOPED_TRACE(size);
    MemoryBudget budget(size);
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    GzipWriter writer;
    ASSERT_TRUE(writer.open(fd, kLevelByData, budget));
    ::close(fd);
    writer.write(bytes.data(), bytes.size());
    EXPECT_FALSE(writer.close());
    EXPECT_TRUE(writer.failed());
    EXPECT_FALSE(writer.write(bytes.data(), 1)) << "a closed writer takes nothing";
    EXPECT_EQ(budget.available(), size);
  }
}

TEST(MemoryBudgetTest, TakesOnlyWhatIsLeft) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));
  EXPECT_EQ(budget.available(), 40u) << "a refused take takes nothing";
  EXPECT_TRUE(budget.take(40));
  budget.give(100);
  EXPECT_EQ(budget.available(), 100u);
}

// Shows that the sample tells the kinds of data apart, in results sampled by
// one piece and by several: text-like data at the near-optimal level, data
// that packs badly at the code level unless that level finds little more in
// it than the fastest does (at the code level in a small result), runs and
// repeats at the near-optimal level, unless they reach further than the
// sample's pieces: those are zlib's.
TEST(ResultLevelTest, PicksTheLevelThatSuitsTheData) {
  struct Row {
    const char* name;
    Bytes bytes;
    int level;
  };
  Bytes runs;
  for (int run = 0; runs.size() < 2 * kKiB * kKiB; ++run)
    runs.insert(runs.end(), 100 + run % 150, static_cast<std::uint8_t>(run % 3 == 0 ? 0 : 0xFF));
  // One 4 KiB piece over and over, a byte changed in each: repeats that
  // reach further than a piece of the sample.
  Bytes farRepeats;
  const Bytes piece = tapemaker::MachineCode(15).next(4 * kKiB);
  for (std::uint8_t copy = 0; farRepeats.size() < 5 * kKiB * kKiB; ++copy) {
    farRepeats.insert(farRepeats.end(), piece.begin(), piece.end());
    farRepeats[farRepeats.size() - 100] = copy;
  }
  const Row rows[] = {
      {"text, 64 KiB", textBytes(64 * kKiB, 8), 10},
      {"text, one piece", textBytes(200 * kKiB, 9), 10},
      {"text, large", textBytes(3 * kKiB * kKiB, 10), 10},
      {"random, 64 KiB", randomBytes(64 * kKiB, 9), 7},
      {"random, one piece", randomBytes(200 * kKiB, 11), 7},
      {"random, large", randomBytes(3 * kKiB * kKiB, 12), 1},
      {"machine code, one piece", tapemaker::MachineCode(13).next(200 * kKiB), 7},
      {"machine code, large", tapemaker::MachineCode(13).next(3 * kKiB * kKiB), 10},
      {"tokens, large", tapemaker::TokenStream(14).next(3 * kKiB * kKiB), 10},
      {"runs", runs, 10},
      {"repeats that reach far", farRepeats, kZlibByData},
  };
  for (const Row& row : rows)
    EXPECT_EQ(resultLevel(row.bytes.data(), row.bytes.size()), row.level) << row.name;
}

// Shows that the level picked by the data packs no worse than zlib's level 9
// (give or take what the two wrappers differ by) where the fast levels pack
// much worse: programs of machine code and tokens, small and past one
// sample piece, and text.
TEST_F(GzipWriterTest, LevelByDataIsNoLargerThanZlibNine) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  const Row rows[] = {
      {"machine code, 30 KB", tapemaker::MachineCode(21).next(30000)},
      {"machine code, 68 KB", tapemaker::MachineCode(22).next(68000)},
      {"machine code, 1 MB", tapemaker::MachineCode(23).next(1000000)},
      {"tokens, 68 KB", tapemaker::TokenStream(24).next(68000)},
      {"tokens, 1 MB", tapemaker::TokenStream(25).next(1000000)},
      {"text, 40 KB", textBytes(40000, 26)},
      {"text, 1 MB", textBytes(1000000, 27)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryBudget budget(kDefaultResultBudget);
    bool streamed = true;
    const Bytes stored = writeFile({row.bytes}, kLevelByData, budget, streamed);
    EXPECT_FALSE(streamed);
    EXPECT_LE(stored.size(), tapemaker::gzipBytes(row.bytes, 9).size() + 8);
  }
}

// Shows that the process-wide budget, once shared with the children, is one
// bound for all of them: what a child takes, the parent and the other
// children no longer have, until it is given back.
TEST(MemoryBudgetTest, SharedWithChildrenIsOneBound) {
  const std::size_t before = sharedResultBudget().available();
  ASSERT_TRUE(shareResultBudgetWithChildren());
  EXPECT_EQ(sharedResultBudget().available(), before);
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool took = sharedResultBudget().take(before - 1000);
    char byte = took ? 'y' : 'n';
    (void)::write(toParent[1], &byte, 1);
    (void)::read(toChild[0], &byte, 1);  // until the parent has looked
    sharedResultBudget().give(before - 1000);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(sharedResultBudget().available(), 1000u);
  EXPECT_FALSE(sharedResultBudget().take(2000));
  (void)::write(toChild[1], &answer, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(sharedResultBudget().available(), before);
  for (const int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
}  // namespace kasslint
