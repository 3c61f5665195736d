// tape_content_test.cpp - the header of a tape read apart from the
// cleaning, and whether a result holds exactly a gzip tape's own data.

#include "result/tape_content.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::TempDir;

/// `bytes` in a file of `dir`, open for reading at its end: the units read
/// from the start whatever the offset.
UniqueFd openAtEnd(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  tapemaker::writeFile(dir.file(name), bytes);
  UniqueFd fd(::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
  ::lseek(fd.get(), 0, SEEK_END);
  return fd;
}

Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Shows the header read from a plain or a gzip file, as far as there is one.
TEST(TapeContentTest, ReadsTheHeaderPlainOrGzip) {
  const Bytes tape = tapemaker::makeTape({tapemaker::toneChunk(100)}, 10, 0);
  Bytes otherMagic = tape;
  otherMagic[8] = '?';
  struct Row {
    const char* name;
    Bytes bytes;
    TapeHeader expected;
  };
  const std::vector<Row> rows = {
      {"plain", tape, {true, true, 10, 0}},
      {"gzip", tapemaker::gzipBytes(tape), {true, true, 10, 0}},
      {"a version of its own", tapemaker::makeTape({}, 3, 1), {true, true, 3, 1}},
      {"empty", {}, {false, false, 0, 0}},
      {"eleven bytes", Bytes(tape.begin(), tape.begin() + 11), {false, false, 0, 0}},
      {"gzip of eleven bytes",
       tapemaker::gzipBytes(Bytes(tape.begin(), tape.begin() + 11)),
       {false, false, 0, 0}},
      {"not a UEF file", Bytes(12, 'x'), {true, false, 'x', 'x'}},
      {"one byte of the magic wrong", otherMagic, {true, false, 10, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const UniqueFd fd = openAtEnd(dir, "t.uef", row.bytes);
    const TapeHeader header = readTapeHeader(fd.get());
    EXPECT_EQ(header.complete, row.expected.complete);
    EXPECT_EQ(header.uefMagic, row.expected.uefMagic);
    if (!row.expected.complete) continue;
    EXPECT_EQ(header.minor, row.expected.minor);
    EXPECT_EQ(header.major, row.expected.major);
  }
}

// Shows that a tape is already clean only where it is gzip and its data are
// exactly the result's, whatever compressed them (level, members, zero
// padding after the last): not a plain tape, other data (a byte differing
// past the first piece compared, one data a start of the other), nor a tape
// with damage or bytes after its last member that are no member.
TEST(TapeContentTest, AlreadyCleanOnlyWhereTheDataAreTheResult) {
  Bytes data;
  for (std::size_t at = 0; at < 200000; ++at)
    data.push_back(static_cast<std::uint8_t>((at * 7919) >> 5));
  const Bytes result = tapemaker::gzipBytes(data, 9);
  Bytes lastByteOther = data;
  lastByteOther.back() ^= 0x01;
  const Bytes half(data.begin(), data.begin() + 100000);
  const Bytes rest(data.begin() + 100000, data.end());
  Bytes damaged = tapemaker::gzipBytes(data, 1);
  damaged[damaged.size() / 2] ^= 0x40;
  Bytes badTrailer = tapemaker::gzipBytes(data, 1);
  badTrailer[badTrailer.size() - 5] ^= 0x01;
  const Bytes whole = tapemaker::gzipBytes(data, 1);
  struct Row {
    const char* name;
    Bytes tape;
    bool clean;
  };
  const std::vector<Row> rows = {
      {"the same data, another level", tapemaker::gzipBytes(data, 1), true},
      {"the same data in two members",
       concat(tapemaker::gzipBytes(half), tapemaker::gzipBytes(rest)), true},
      {"zero padding after the member", concat(whole, Bytes(512, 0)), true},
      {"the same data, plain", data, false},
      {"the last byte differs", tapemaker::gzipBytes(lastByteOther), false},
      {"a start of the data", tapemaker::gzipBytes(half), false},
      {"the data and more", tapemaker::gzipBytes(concat(data, {0})), false},
      {"bytes after the member", concat(whole, {'x'}), false},
      {"damaged compressed data", damaged, false},
      {"a trailer that does not match", badTrailer, false},
      {"cut short", Bytes(whole.begin(), whole.end() - 20), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const UniqueFd tapeFd = openAtEnd(dir, "t.uef", row.tape);
    const UniqueFd resultFd = openAtEnd(dir, "result", result);
    EXPECT_EQ(isAlreadyClean(tapeFd.get(), resultFd.get()), row.clean);
  }
  // A damaged result is no proof either.
  TempDir dir;
  const UniqueFd tapeFd = openAtEnd(dir, "t.uef", result);
  const UniqueFd resultFd = openAtEnd(dir, "result", Bytes(result.begin(), result.end() - 20));
  EXPECT_FALSE(isAlreadyClean(tapeFd.get(), resultFd.get()));
}

}  // namespace
}  // namespace kasslint
