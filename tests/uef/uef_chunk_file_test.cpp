// uef_chunk_file_test.cpp - the UEF container: header checks, the cursor,
// bodies cut short, damage and the bytes a writer produces.

#include "uef/uef_chunk_file.h"

#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"
#include "uef/uef_format.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::chunkHeader;
using test::kLargestDeclaredLength;
using test::prefix;
using test::TempDir;

class UefChunkFileTest : public testing::Test {
 protected:
  std::string store(const Bytes& bytes, const std::string& name = "tape.uef") {
    std::string path = dir.file(name);
    tapemaker::writeFile(path, bytes);
    return path;
  }

  /// Every chunk from the cursor on, until the cursor wraps.
  static std::vector<Chunk> walk(UefChunkFile& file) {
    std::vector<Chunk> chunks;
    for (Step step = file.current(); step == Step::OnChunk; step = file.next()) {
      Chunk chunk{file.chunkId(), {}};
      file.readBody(chunk.body);
      chunks.push_back(chunk);
    }
    return chunks;
  }

  TempDir dir;
};

const std::vector<Chunk> kSampleChunks = {
    tapemaker::originChunk("Some writer"),
    tapemaker::toneChunk(1500),
    tapemaker::dataChunk({}),
    tapemaker::blockChunk({"GAME", 0, Bytes(40, 0x55), 0x80}),
    {0x0201, Bytes{1, 2, 3}},
};

TEST_F(UefChunkFileTest, WrittenFileHasExactLayout) {
  const std::string path = dir.file("out.uef");
  UefChunkFile file;
  ASSERT_TRUE(test::createTapeFile(file, path.c_str(), 5, 0));
  const Bytes origin = tapemaker::originChunk("Kasslint 0.2").body;
  ASSERT_EQ(origin.size(), 13u);
  const Bytes tone = {0x58, 0x02};
  EXPECT_TRUE(file.writeChunk(0x0000, 13, origin.data()));
  EXPECT_TRUE(file.writeChunk(0x0110, 2, tone.data()));
  file.close();
  EXPECT_FALSE(file.writeFailed());

  const Bytes stored = tapemaker::readFile(path);
  ASSERT_TRUE(tapemaker::isGzip(stored));
  // The gzip header's extra-flags byte: 2 for the slowest, best compression.
  constexpr std::size_t kGzipExtraFlagsAt = 8;
  EXPECT_EQ(stored[kGzipExtraFlagsAt], 2) << "gzip header should record maximum compression";
  Bytes expected = {'U',  'E',  'F',  ' ',  'F',  'i', 'l', 'e', '!', 0,  // magic
                    5,    0,                                              // minor, major
                    0x00, 0x00, 0x0D, 0x00, 0x00, 0x00};                  // origin header
  expected.insert(expected.end(), origin.begin(), origin.end());
  const Bytes toneChunk = {0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x58, 0x02};
  expected.insert(expected.end(), toneChunk.begin(), toneChunk.end());
  EXPECT_EQ(tapemaker::gunzipBytes(stored), expected);
}

TEST_F(UefChunkFileTest, EmptyBodiesAreHeadersAloneAndReadBack) {
  const std::string path = dir.file("out.uef");
  UefChunkFile file;
  ASSERT_TRUE(test::createTapeFile(file, path.c_str(), 5, 0));
  EXPECT_TRUE(file.writeChunk(0x0100, 0, nullptr));
  EXPECT_TRUE(file.writeChunk(0x0110, 0, nullptr));
  file.close();
  EXPECT_EQ(tapemaker::gunzipBytes(tapemaker::readFile(path)),
            tapemaker::makeTape({{0x0100, {}}, {0x0110, {}}}));

  ASSERT_TRUE(test::openTapeFile(file, path, 8, 0));
  EXPECT_EQ(walk(file), (std::vector<Chunk>{{0x0100, {}}, {0x0110, {}}}));
  EXPECT_FALSE(file.damaged());
}

TEST_F(UefChunkFileTest, PlainAndGzipFilesReadAlike) {
  const Bytes plain = tapemaker::makeTape(kSampleChunks, 3, 0);
  for (const auto& [name, bytes] :
       {std::pair{"plain", plain}, std::pair{"gzip", tapemaker::gzipBytes(plain)}}) {
    SCOPED_TRACE(name);
    UefChunkFile file;
    ASSERT_TRUE(test::openTapeFile(file, store(bytes), 8, 0));
    EXPECT_EQ(file.versionMinor(), 3);
    EXPECT_EQ(walk(file), kSampleChunks);
    EXPECT_EQ(file.current(), Step::OnChunk);
    EXPECT_EQ(file.chunkId(), kSampleChunks[0].id) << "cursor wraps to the first chunk";
  }
}

TEST_F(UefChunkFileTest, OpenAcceptsOnlyWholeUefHeadersWithinVersionLimits) {
  const Bytes magic(kUefMagic.begin(), kUefMagic.end());
  struct Row {
    const char* name;
    Bytes bytes;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"version 0.8", tapemaker::makeTape({}, 8, 0), true},
      {"version 0.0", tapemaker::makeTape({}, 0, 0), true},
      {"version 0.9", tapemaker::makeTape({}, 9, 0), false},
      {"version 1.0", tapemaker::makeTape({}, 0, 1), false},
      {"magic and minor only",
       [&] {
         Bytes b = magic;
         b.push_back(0);
         return b;
       }(),
       false},
      {"magic alone", magic, false},
      {"empty file", {}, false},
      {"plain text", Bytes{'H', 'e', 'l', 'l', 'o', ' ', 't', 'h', 'e', 'r', 'e', '\n', 'x'},
       false},
      {"magic without its zero", Bytes{'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', '!', 5, 0},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UefChunkFile file;
    EXPECT_EQ(test::openTapeFile(file, store(row.bytes), 8, 0), row.accepted);
    EXPECT_EQ(file.fault(), Fault::None);
    EXPECT_EQ(test::openTapeFile(file, store(tapemaker::gzipBytes(row.bytes)), 8, 0), row.accepted);
    EXPECT_EQ(file.fault(), Fault::None) << "a whole gzip stream is not damaged";
  }
  UefChunkFile file;
  EXPECT_FALSE(test::openTapeFile(file, dir.file("missing.uef"), 8, 0));

  // A gzip file that breaks off before the header is whole is damaged, read
  // strictly or to salvage; one that breaks off after it opens.
  const Bytes packed = tapemaker::gzipBytes(tapemaker::makeTape({}, 5, 0));
  for (const FaultHandling handling : {FaultHandling::Stop, FaultHandling::Salvage}) {
    for (std::size_t cut = 2; cut < packed.size(); ++cut) {
      SCOPED_TRACE("cut to " + std::to_string(cut));
      const Bytes stored = test::prefix(packed, cut);
      const bool whole = tapemaker::gunzipBytes(stored).size() == kUefHeaderSize;
      EXPECT_EQ(test::openTapeFile(file, store(stored), 8, 0, handling), whole);
      if (!whole) {
        EXPECT_EQ(file.fault(), Fault::Damaged);
      }
    }
  }
}

TEST_F(UefChunkFileTest, FileWithoutChunksIsAtEndAtOnce) {
  UefChunkFile file;
  ASSERT_TRUE(test::openTapeFile(file, store(tapemaker::makeTape({})), 8, 0));
  EXPECT_EQ(file.current(), Step::End);
  EXPECT_EQ(file.findNext(kTapeChunkClass), Step::End);
  EXPECT_EQ(file.next(), Step::End);
  EXPECT_FALSE(file.damaged());
}

// A cursor that cannot read answers End, so that a pass given such an
// object ends instead of writing without end.
TEST_F(UefChunkFileTest, ObjectNotOpenForReadingAnswersEnd) {
  UefChunkFile closed;
  EXPECT_EQ(closed.current(), Step::End);
  EXPECT_EQ(closed.next(), Step::End);
  EXPECT_EQ(closed.findNext(kTapeChunkClass), Step::End);
  EXPECT_EQ(closed.rewind(), Step::End);

  UefChunkFile writer;
  ASSERT_TRUE(test::createTapeFile(writer, dir.file("out.uef").c_str(), 5, 0));
  EXPECT_EQ(writer.current(), Step::End);
  EXPECT_EQ(writer.findNext(kTapeChunkClass), Step::End);
  EXPECT_EQ(writer.next(), Step::End);
}

TEST_F(UefChunkFileTest, FindNextWrapsAndGivesUpOnTheSecondEnd) {
  UefChunkFile file;
  ASSERT_TRUE(
      test::openTapeFile(file, store(tapemaker::makeTape({tapemaker::originChunk("x")})), 8, 0));
  EXPECT_EQ(file.findNext(kTapeChunkClass), Step::End);

  // A tape chunk before the cursor is found again after the wrap, and the
  // search still answers that it passed the end.
  ASSERT_TRUE(test::openTapeFile(
      file,
      store(tapemaker::makeTape({tapemaker::toneChunk(5), tapemaker::originChunk("x")})).c_str(), 8,
      0));
  EXPECT_EQ(file.findNext(0x00), Step::OnChunk);
  EXPECT_EQ(file.findNext(kTapeChunkClass), Step::End);
  EXPECT_EQ(file.chunkId(), kCarrierToneChunkId);
}

// Data that ends inside a chunk's header or body is a fault wherever the cut
// is: read strictly, the cursor stops there as damaged; read to salvage, the
// data ends there, a body cut short keeping the bytes present. Either way
// the fault and the offset where the data ends are told, and rewinding
// meets them again.
TEST_F(UefChunkFileTest, DataEndingInsideAChunkIsAFault) {
  const Chunk first = tapemaker::toneChunk(7);
  const Bytes whole = tapemaker::makeTape({first, tapemaker::toneChunk(8)});
  struct Row {
    std::string name;
    Bytes stored;
    bool readBodies;
    std::vector<Chunk> salvaged;  // what a salvaging walk reads
  };
  std::vector<Row> rows;
  for (std::size_t kept = 1; kept < kChunkHeaderSize; ++kept)
    rows.push_back({"header cut after " + std::to_string(kept) + " bytes",
                    prefix(whole, whole.size() - 8 + kept),
                    true,
                    {first}});
  for (const std::uint32_t declared : {50u, 0x80000000u, kLargestDeclaredLength}) {
    Bytes bytes = tapemaker::makeTape({first});
    Bytes head = chunkHeader(kTapeDataChunkId, declared);
    head.insert(head.end(), {'a', 'b', 'c'});
    bytes.insert(bytes.end(), head.begin(), head.end());
    const std::string length = std::to_string(declared);
    rows.push_back({"body of " + length + " read",
                    bytes,
                    true,
                    {first, {kTapeDataChunkId, Bytes{'a', 'b', 'c'}}}});
    rows.push_back({"body of " + length + " passed over",
                    bytes,
                    false,
                    {{first.id, {}}, {kTapeDataChunkId, {}}}});
  }
  for (const Row& row : rows) {
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(row.name + (gzip ? ", gzip" : ", plain"));
      const std::string path = store(gzip ? tapemaker::gzipBytes(row.stored) : row.stored);
      for (const FaultHandling handling : {FaultHandling::Stop, FaultHandling::Salvage}) {
        const bool salvage = handling == FaultHandling::Salvage;
        SCOPED_TRACE(salvage ? "salvaging" : "strictly");
        UefChunkFile file;
        ASSERT_TRUE(test::openTapeFile(file, path, 8, 0, handling));
        std::vector<Chunk> seen;
        Step step = file.current();
        for (; step == Step::OnChunk; step = file.next()) {
          Chunk chunk{file.chunkId(), {}};
          if (row.readBodies) file.readBody(chunk.body);
          if (file.damaged()) break;
          seen.push_back(chunk);
        }
        EXPECT_EQ(file.fault(), Fault::EndsInsideChunk);
        EXPECT_EQ(file.faultOffset(), row.stored.size()) << "where the data ends";
        EXPECT_EQ(file.damaged(), !salvage);
        if (!salvage) {
          EXPECT_EQ(file.next(), Step::Damaged) << "damage is final";
          EXPECT_EQ(file.findNext(kTapeChunkClass), Step::Damaged);
          continue;
        }
        EXPECT_EQ(step, Step::End);
        EXPECT_EQ(seen, row.salvaged);
        EXPECT_EQ(file.chunkId(), first.id) << "the cursor wrapped to the first chunk";
        EXPECT_EQ(file.rewind(), Step::OnChunk);
        EXPECT_EQ(file.findNext(0x02), Step::End);
        EXPECT_EQ(file.fault(), Fault::EndsInsideChunk);
        EXPECT_EQ(file.faultOffset(), row.stored.size());
      }
    }
  }
}

/// Whether `seen` is what the start of `whole` holds: the same chunks, the
/// last of them perhaps with only the start of its body.
testing::AssertionResult isPrefixOf(const std::vector<Chunk>& seen,
                                    const std::vector<Chunk>& whole) {
  if (seen.size() > whole.size())
    return testing::AssertionFailure() << seen.size() << " chunks of " << whole.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Chunk& chunk = seen[i];
    const Chunk& original = whole[i];
    const bool last = i + 1 == seen.size();
    const bool bodyFits =
        last ? chunk.body.size() <= original.body.size() &&
                   std::equal(chunk.body.begin(), chunk.body.end(), original.body.begin())
             : chunk.body == original.body;
    if (chunk.id != original.id || !bodyFits)
      return testing::AssertionFailure() << "chunk " << i << " is " << testing::PrintToString(chunk)
                                         << ", not from " << testing::PrintToString(original);
  }
  return testing::AssertionSuccess();
}

// A plain file cut at a chunk boundary ends its data there; cut anywhere
// else it is a fault at the cut, and a gzip stream cut short is damaged.
// Whatever is read, salvaging or not, is the start of the tape, byte for
// byte.
TEST_F(UefChunkFileTest, CutAtEveryLengthNeverYieldsBytesNotInTheFile) {
  const Bytes full = tapemaker::makeTape(kSampleChunks);
  const Bytes packed = tapemaker::gzipBytes(full);
  std::set<std::size_t> boundaries = {kUefHeaderSize};
  for (std::size_t at = kUefHeaderSize; const Chunk& chunk : kSampleChunks)
    boundaries.insert(at += tapemaker::chunkBytes(chunk).size());
  for (std::size_t length = kUefHeaderSize; length <= full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut = prefix(full, length);
    // The gzip copy is cut too, inside its compressed stream.
    const Bytes packedCut = prefix(packed, packed.size() * length / full.size());
    for (const Bytes& stored : {cut, packedCut}) {
      for (const FaultHandling handling : {FaultHandling::Stop, FaultHandling::Salvage}) {
        UefChunkFile file;
        if (!test::openTapeFile(file, store(stored), 8, 0, handling)) continue;
        const std::vector<Chunk> seen = walk(file);
        EXPECT_TRUE(isPrefixOf(seen, kSampleChunks));
        Fault expected = Fault::None;
        if (tapemaker::isGzip(stored)) {
          if (stored.size() < packed.size()) expected = Fault::Damaged;
        } else if (!boundaries.contains(length)) {
          expected = Fault::EndsInsideChunk;
          EXPECT_EQ(file.faultOffset(), length);
        }
        EXPECT_EQ(file.fault(), expected);
        EXPECT_EQ(file.damaged(), expected != Fault::None && handling == FaultHandling::Stop);
      }
    }
  }
}

TEST_F(UefChunkFileTest, DamagedCompressedDataEndsTheSearch) {
  const Bytes plain = tapemaker::makeTape(tapemaker::fileChunks("DATA", 6000, 3));
  const Bytes flipped = test::flippedMiddle(tapemaker::gzipBytes(plain), 0x5A);
  // The gzip trailer is the CRC-32 of the data, then its length, four bytes
  // each: this is the CRC-32's second byte.
  const Bytes packed = tapemaker::gzipBytes(plain);
  const Bytes badTrailer = test::flipped(packed, packed.size() - 6);
  for (const auto& [name, bytes] :
       {std::pair{"flipped byte", flipped}, std::pair{"wrong trailer", badTrailer}}) {
    SCOPED_TRACE(name);
    UefChunkFile file;
    ASSERT_TRUE(test::openTapeFile(file, store(bytes), 8, 0));
    Step step = file.current();
    for (int i = 0; i < 100 && step == Step::OnChunk; ++i) {
      Bytes body;
      file.readBody(body);
      step = file.findNext(kTapeChunkClass);
    }
    EXPECT_EQ(step, Step::Damaged);
    EXPECT_TRUE(file.damaged());
    EXPECT_EQ(file.findNext(kTapeChunkClass), Step::Damaged);
    EXPECT_EQ(file.next(), Step::Damaged);
    EXPECT_EQ(file.current(), Step::Damaged);
  }
}

// The first look over a tape and the pass after it read one open file: the
// object reads through its own duplicate, rewinds on it, and leaves the
// caller's descriptor open.
TEST_F(UefChunkFileTest, ReadsAndWritesThroughADescriptorAndRewinds) {
  const Bytes plain = tapemaker::makeTape(kSampleChunks, 3, 0);
  for (const auto& [name, bytes] :
       {std::pair{"plain", plain}, std::pair{"gzip", tapemaker::gzipBytes(plain)}}) {
    SCOPED_TRACE(name);
    const int fd = ::open(store(bytes).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5) << "open reads from the start wherever fd stands";
    UefChunkFile file;
    ASSERT_TRUE(file.openForReading(fd, 8, 0));
    EXPECT_EQ(walk(file), kSampleChunks);
    file.findNext(kTapeChunkClass);
    EXPECT_EQ(file.rewind(), Step::OnChunk);
    EXPECT_EQ(walk(file), kSampleChunks);
    file.close();
    ASSERT_TRUE(file.openForReading(fd, 8, 0)) << "the caller's descriptor is still open";
    EXPECT_EQ(walk(file), kSampleChunks);
    file.close();
    ::close(fd);
  }

  const std::string path = dir.file("out.uef");
  const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(out, 0);
  UefChunkFile writer;
  ASSERT_TRUE(writer.create(out, 5, 0));
  for (const Chunk& chunk : kSampleChunks)
    writer.writeChunk(chunk.id, static_cast<std::uint32_t>(chunk.body.size()), chunk.body.data());
  writer.close();
  EXPECT_FALSE(writer.writeFailed());
  UefChunkFile reader;
  ASSERT_TRUE(reader.openForReading(out, 5, 0)) << "read back through the descriptor that wrote it";
  EXPECT_EQ(walk(reader), kSampleChunks);
  reader.close();
  ::close(out);
}

// A body is read into room reserved once: an empty buffer ends with room for
// what arrived, never for a declared length the file cannot hold, and a run
// of bodies appended to one buffer stays within twice its size.
TEST_F(UefChunkFileTest, BodyBufferGrowsWithTheRealData) {
  constexpr std::uint32_t kBig = 3 * 1024 * 1024;
  Bytes big(kBig);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  Bytes liar = tapemaker::makeTape({tapemaker::toneChunk(7)});
  const Bytes head = chunkHeader(kTapeDataChunkId, kLargestDeclaredLength);
  liar.insert(liar.end(), head.begin(), head.end());
  // What of the claimed body the file really holds.
  constexpr std::size_t kPresent = std::size_t{1024} * 1024;
  liar.insert(liar.end(), big.begin(), big.begin() + kPresent);
  struct Row {
    const char* name;
    Bytes stored;
    std::size_t body;
  };
  const Bytes whole = tapemaker::makeTape({tapemaker::dataChunk(big)});
  const std::vector<Row> rows = {
      {"plain, declared exactly", whole, kBig},
      {"gzip, declared exactly", tapemaker::gzipBytes(whole), kBig},
      {"plain, declaring 4 GiB", liar, kPresent},
      {"gzip, declaring 4 GiB", tapemaker::gzipBytes(liar), kPresent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UefChunkFile file;
    ASSERT_TRUE(test::openTapeFile(file, store(row.stored), 8, 0));
    if (file.chunkId() == kCarrierToneChunkId) file.next();
    ASSERT_EQ(file.chunkId(), kTapeDataChunkId);
    Bytes body;
    EXPECT_EQ(file.readBody(body), row.body);
    EXPECT_GE(body.capacity(), row.body);
    // The reservation is bounded by what the stored file could inflate to:
    // deflate's largest ratio, and room for what zlib reads ahead.
    constexpr std::size_t kDeflateMaxRatio = 1032;
    constexpr std::size_t kReadAheadAllowance = std::size_t{512} * 1024;
    EXPECT_LE(body.capacity(),
              std::max<std::size_t>(row.body * 5 / 4,
                                    row.stored.size() * kDeflateMaxRatio + kReadAheadAllowance));
    if (row.body == kBig) {
      EXPECT_LE(body.capacity(), row.body * 5 / 4);
    }
  }

  std::vector<Chunk> pieces;
  pieces.reserve(200);
  for (int i = 0; i < 200; ++i)
    pieces.push_back(tapemaker::dataChunk(Bytes(40000 + i, static_cast<std::uint8_t>(i))));
  UefChunkFile file;
  ASSERT_TRUE(
      test::openTapeFile(file, store(tapemaker::gzipBytes(tapemaker::makeTape(pieces))), 8, 0));
  Bytes run;
  Bytes expected;
  int moves = 0;
  for (const Chunk& piece : pieces) {
    ASSERT_EQ(file.current(), Step::OnChunk);
    const std::uint8_t* before = run.data();
    file.readBody(run);
    if (run.data() != before) ++moves;
    expected.insert(expected.end(), piece.body.begin(), piece.body.end());
    ASSERT_EQ(run.size(), expected.size());
    EXPECT_LE(run.capacity(), 2 * run.size());
    file.next();
  }
  EXPECT_EQ(run, expected);
  EXPECT_LE(moves, 12) << "the run is copied a few times, not once for every body";
}

TEST_F(UefChunkFileTest, FailedWritesAreRecorded) {
  UefChunkFile file;
  ASSERT_TRUE(test::createTapeFile(file, "/dev/full", 5, 0));
  const Bytes body(4096, 0x11);
  file.writeChunk(0x0100, static_cast<std::uint32_t>(body.size()), body.data());
  file.close();
  EXPECT_TRUE(file.writeFailed());
}

}  // namespace
}  // namespace kasslint
