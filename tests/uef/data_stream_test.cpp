// data_stream_test.cpp - the data of a plain file and of gzip members one
// after another: what follows a member, damage anywhere, and where the data
// ends.

#include "uef/data_stream.h"

#include <fcntl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"
#include "uef/gzip_writer.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using test::TempDir;

/// Data that does not compress much, so that damage to the stored bytes
/// lands inside the deflate data of its member.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

/// Everything the stream yields, read in `step`-byte reads.
struct ReadBack {
  Bytes data;
  bool damaged = false;
};

ReadBack readAll(const std::string& path, std::size_t step) {
  ReadBack back;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  DataStream stream;
  EXPECT_TRUE(stream.open(fd.get()));
  Bytes buffer(step);
  for (;;) {
    const std::size_t got = stream.read(buffer.data(), buffer.size());
    back.data.insert(back.data.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    if (got < step) break;
  }
  back.damaged = stream.damaged();
  EXPECT_EQ(stream.position(), back.data.size());
  EXPECT_EQ(stream.read(buffer.data(), 1), 0u) << "nothing comes after the end";
  return back;
}

/// The rows of WhatFollowsAMemberDecidesWhereTheDataEnds, with members of
/// `firstSize` and `secondSize` bytes of data.
void whatFollowsAMember(std::size_t firstSize, std::size_t secondSize) {
  const Bytes first = pattern(firstSize, 1);
  const Bytes second = pattern(secondSize, 2);
  const Bytes firstMember = tapemaker::gzipBytes(first);
  const Bytes secondMember = tapemaker::gzipBytes(second);
  const Bytes both = joined({first, second});
  struct Row {
    const char* name;
    Bytes stored;
    Bytes data;  // what the stream yields before its end or damage
    bool damaged;
  };
  const std::vector<Row> rows = {
      {"plain", first, first, false},
      {"one member", firstMember, first, false},
      {"two members", joined({firstMember, secondMember}), both, false},
      {"zero padding", joined({firstMember, Bytes(700, 0)}), first, false},
      {"one zero byte", joined({firstMember, Bytes(1, 0)}), first, false},
      {"members, then zero padding", joined({firstMember, secondMember, Bytes(5000, 0)}), both,
       false},
      {"second magic rotted, first byte", joined({firstMember, test::flipped(secondMember, 0)}),
       first, true},
      {"second magic rotted, second byte", joined({firstMember, test::flipped(secondMember, 1)}),
       first, true},
      {"text after the member", joined({firstMember, Bytes{'j', 'u', 'n', 'k'}}), first, true},
      {"a lone magic byte after the member", joined({firstMember, Bytes{0x1F}}), first, true},
      {"padding, then a byte", joined({firstMember, Bytes(100, 0), Bytes{1}}), first, true},
      {"padding, then a member", joined({firstMember, Bytes(100, 0), secondMember}), first, true},
      // The trailer is checked once all of a member's data is out.
      {"second member's trailer cut short",
       joined({firstMember, test::prefix(secondMember, secondMember.size() - 3)}), both, true},
      {"second member cut short", joined({firstMember, test::prefix(secondMember, 10)}), first,
       true},
      {"second trailer wrong",
       joined({firstMember, test::flipped(secondMember, secondMember.size() - 6)}), both, true},
  };
  TempDir dir;
  for (const Row& row : rows) {
    for (const std::size_t step : {std::size_t{6}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(step));
      tapemaker::writeFile(dir.file("data"), row.stored);
      const ReadBack back = readAll(dir.file("data"), step);
      EXPECT_EQ(back.damaged, row.damaged);
      EXPECT_EQ(back.data.size(), row.data.size());
      EXPECT_TRUE(back.data == row.data);
    }
  }
}

// After a member only another member or zero bytes may follow; anything
// else, a member whose magic rotted among it, is damage. Every byte before
// the damage is delivered, in small reads and large ones alike, in a file
// too large to be inflated at once and in one small enough.
TEST(DataStreamTest, WhatFollowsAMemberDecidesWhereTheDataEnds) {
  for (const auto& [firstSize, secondSize] : {std::pair{std::size_t{300000}, std::size_t{5000}},
                                              std::pair{std::size_t{20000}, std::size_t{3000}}}) {
    SCOPED_TRACE("members of " + std::to_string(firstSize) + " and " + std::to_string(secondSize));
    whatFollowsAMember(firstSize, secondSize);
  }
}

/// DamageStopsTheDataAndIsMetAgainAfterRewind with `size` bytes of data.
void damageIsMetAgain(std::size_t size) {
  Bytes data = pattern(size, 3);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>('a' + byte % 4);
  const Bytes damaged = test::flippedMiddle(tapemaker::gzipBytes(data), 0x10);
  TempDir dir;
  tapemaker::writeFile(dir.file("data"), damaged);
  const UniqueFd fd(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
  DataStream stream;
  ASSERT_TRUE(stream.open(fd.get()));
  Bytes first(data.size());
  const std::size_t got = stream.read(first.data(), first.size());
  EXPECT_LE(got, data.size());
  EXPECT_TRUE(stream.damaged());
  EXPECT_EQ(stream.position(), got);
  ASSERT_TRUE(stream.rewind());
  EXPECT_FALSE(stream.damaged());
  EXPECT_EQ(stream.skip(data.size()), got) << "the damage is where it was";
  EXPECT_TRUE(stream.damaged());
}

// Damage inside a member's deflate data stops the data there (or, where the
// damaged bits still decode, at the trailer's check), says so, and is met
// at the same place again after rewind.
TEST(DataStreamTest, DamageStopsTheDataAndIsMetAgainAfterRewind) {
  for (const std::size_t size : {std::size_t{400000}, std::size_t{60000}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes of data");
    damageIsMetAgain(size);
  }
}

// A gzip header may carry a check of its own bytes (flag FHCRC): a header
// that fails it is damage before the first byte of data, in a file small
// enough to be inflated at once as in one too large for that.
TEST(DataStreamTest, AHeaderThatFailsItsOwnCheckIsDamage) {
  constexpr std::size_t kHeaderSize = 10;
  for (const std::size_t size : {std::size_t{20000}, std::size_t{400000}}) {
    const Bytes data = pattern(size, 5);
    Bytes member = tapemaker::gzipBytes(data);
    member[3] |= 0x02;
    const uLong check = crc32(0, member.data(), kHeaderSize);
    member.insert(member.begin() + kHeaderSize,
                  {static_cast<std::uint8_t>(check), static_cast<std::uint8_t>(check >> 8)});
    TempDir dir;
    for (const bool rotted : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + " bytes of data" + (rotted ? ", its time rotted" : ""));
      // The header's time: a byte that no other check covers.
      tapemaker::writeFile(dir.file("data"), rotted ? test::flipped(member, 5) : member);
      const ReadBack back = readAll(dir.file("data"), std::size_t{1} << 20);
      EXPECT_EQ(back.damaged, rotted);
      EXPECT_EQ(back.data.size(), rotted ? 0 : data.size());
    }
  }
}

// Skipping passes over exactly the bytes reading would give, in a plain file
// (where a long skip is a seek) and in a gzip one, and stops at the end.
TEST(DataStreamTest, SkipMatchesRead) {
  const Bytes data = pattern(1000000, 4);
  TempDir dir;
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    tapemaker::writeFile(dir.file("data"), gzip ? tapemaker::gzipBytes(data) : data);
    const UniqueFd fd(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
    DataStream stream;
    ASSERT_TRUE(stream.open(fd.get()));
    EXPECT_EQ(stream.compressed(), gzip);
    std::uint8_t byte = 0;
    for (const std::size_t at : {std::size_t{10}, std::size_t{200000}, std::size_t{999998}}) {
      ASSERT_EQ(stream.skip(at - stream.position()), at - stream.position());
      ASSERT_EQ(stream.read(&byte, 1), 1u);
      EXPECT_EQ(byte, data[at]) << "at " << at;
    }
    EXPECT_EQ(stream.skip(std::uint64_t{1} << 32), 1u) << "one byte was left";
    EXPECT_FALSE(stream.damaged());
  }
}

// Data kept for a rewind is read again exactly as the file gives it, mixing
// reads and skips of every size; where the budget cannot hold it, or the
// first reading stopped short of the end, the rewind reads the file again;
// and the memory is given back at close.
TEST(DataStreamTest, DataKeptForARewindIsTheFilesData) {
  const Bytes data = joined({pattern(700000, 5), Bytes(300000, 0x41)});
  TempDir dir;
  tapemaker::writeFile(dir.file("data"), joined({tapemaker::gzipBytes(data, 6),
                                                 tapemaker::gzipBytes(pattern(5000, 6), 1)}));
  const Bytes whole = joined({data, pattern(5000, 6)});
  struct Row {
    const char* name;
    std::size_t budget;
    bool readToEnd;
  };
  for (const Row& row :
       {Row{"kept", std::size_t{8} << 20, true}, Row{"budget too small", std::size_t{100000}, true},
        Row{"rewound before the end", std::size_t{8} << 20, false}}) {
    SCOPED_TRACE(row.name);
    MemoryBudget budget(row.budget);
    const UniqueFd fd(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
    DataStream stream;
    ASSERT_TRUE(stream.open(fd.get(), budget));
    for (int reading = 0; reading < 3; ++reading) {
      SCOPED_TRACE(reading);
      Bytes back;
      std::size_t step = 1;
      while (back.size() < whole.size()) {
        if (!row.readToEnd && reading == 0 && back.size() > 400000) break;
        Bytes piece(step);
        const std::size_t got = stream.read(piece.data(), piece.size());
        back.insert(back.end(), piece.begin(), piece.begin() + static_cast<long>(got));
        if (got < step) break;
        const std::size_t skipped = static_cast<std::size_t>(stream.skip(step / 3));
        back.insert(back.end(), whole.begin() + static_cast<long>(back.size()),
                    whole.begin() + static_cast<long>(back.size() + skipped));
        step = step * 7 % 300007 + 1;
      }
      if (row.readToEnd || reading > 0) {
        EXPECT_EQ(back, whole);
        EXPECT_EQ(stream.read(back.data(), 1), 0u);
        EXPECT_FALSE(stream.damaged());
      }
      ASSERT_TRUE(stream.rewind());
      EXPECT_EQ(stream.position(), 0u);
      // Kept while the data fits and was read to its end; otherwise given up.
      if (row.readToEnd && row.budget > whole.size()) {
        EXPECT_LE(budget.available(), row.budget - whole.size());
      } else if (reading == 0) {
        EXPECT_EQ(budget.available(), row.budget);
      }
    }
    stream.close();
    EXPECT_EQ(budget.available(), row.budget) << "all given back";
  }
}

}  // namespace
}  // namespace kasslint
