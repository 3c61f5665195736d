// result_check_test.cpp - what a result must be to take the tape's place.

#include "run/result_check.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::block;
using test::TempDir;

// Shows that a result proves itself only where it is one whole gzip member
// of a UEF tape of the version written, its chunks ending with the data,
// and each file named complete stands complete in it, block 0 to its last,
// in sequence and intact.
TEST(ResultCheckTest, OnlyAWholeTapeWithEveryCompleteFileProvesItself) {
  const std::vector<Chunk> twoFiles = {block("GAME", 0), tapemaker::toneChunk(600),
                                       block("GAME", 1, true), block("HELLO", 0, true)};
  const Bytes whole = tapemaker::makeTape(twoFiles);
  std::vector<Chunk> missingBlock = twoFiles;
  missingBlock.erase(missingBlock.begin() + 2);
  std::vector<Chunk> damagedBlock = twoFiles;
  damagedBlock[2] = test::withBadDataCrc(damagedBlock[2]);
  std::vector<Chunk> outOfSequence = {block("GAME", 1, true), block("GAME", 0),
                                      block("HELLO", 0, true)};
  Bytes cutInsideAChunk = whole;
  cutInsideAChunk.resize(cutInsideAChunk.size() - 3);
  struct Row {
    const char* name;
    Bytes file;
    bool proves;
  };
  const std::vector<Row> rows = {
      {"whole", tapemaker::gzipBytes(whole), true},
      {"plain", whole, false},
      {"two members",
       [&] {
         Bytes twice = tapemaker::gzipBytes(whole);
         const Bytes second = tapemaker::gzipBytes(tapemaker::makeTape({}));
         twice.insert(twice.end(), second.begin(), second.end());
         return twice;
       }(),
       false},
      {"another version", tapemaker::gzipBytes(tapemaker::makeTape(twoFiles, 6)), false},
      {"data ending inside a chunk", tapemaker::gzipBytes(cutInsideAChunk), false},
      {"a block of a complete file missing",
       tapemaker::gzipBytes(tapemaker::makeTape(missingBlock)), false},
      {"a block of a complete file damaged",
       tapemaker::gzipBytes(tapemaker::makeTape(damagedBlock)), false},
      {"a complete file out of sequence", tapemaker::gzipBytes(tapemaker::makeTape(outOfSequence)),
       false},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(tapemaker::writeFile(dir.file("result.uef"), row.file));
    const int fd = ::open(dir.file("result.uef").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(provesItself(fd, 5, 0, {"GAME", "HELLO"}), row.proves);
    ::close(fd);
  }
}

// Shows that a file the tape held no complete recording of need not stand
// complete in the result.
TEST(ResultCheckTest, FileNotCompleteOnTheTapeNeedNotBe) {
  TempDir dir;
  ASSERT_TRUE(tapemaker::writeFile(
      dir.file("result.uef"),
      tapemaker::gzipBytes(tapemaker::makeTape({block("GAME", 0), block("HELLO", 0, true)}))));
  const int fd = ::open(dir.file("result.uef").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(provesItself(fd, 5, 0, {"HELLO"}));
  EXPECT_FALSE(provesItself(fd, 5, 0, {"GAME", "HELLO"}));
  ::close(fd);
}

}  // namespace
}  // namespace kasslint
