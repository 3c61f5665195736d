// catalogue_test.cpp - what the catalogue makes of tapes of known content,
// as the reformatting pass tells it: each recording, each stretch of other
// data, the totals, and the kinds of change.

#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"
#include "tape/tape_block.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::block;
using test::withBadDataCrc;

const Chunk kOrigin = tapemaker::originChunk("Recorder 1.1");
const Chunk kTone = tapemaker::toneChunk(2400);  // one second

/// A block with other addresses and flags than block() gives.
Chunk flaggedBlock(const std::string& name, std::uint16_t number, std::uint8_t flag,
                   std::uint32_t load, std::uint32_t exec) {
  return tapemaker::blockChunk({name, number, Bytes(0x100, 0xEE), flag, load, exec});
}

Chunk chunk(std::uint16_t id, Bytes body) { return {id, std::move(body)}; }

/// The lines of a tape's catalogue past its first two (path and column
/// names), the totals last.
std::vector<std::string> entriesOf(const std::vector<Chunk>& tape, std::uint8_t minor = 5) {
  std::vector<std::string> lines = test::runReformat(tape, minor).listing;
  if (lines.size() < 2) {
    ADD_FAILURE() << "no column names";
    return lines;
  }
  lines.erase(lines.begin(), lines.begin() + 2);
  return lines;
}

// Shows one line for each recording of a file, with what the tape holds of
// it and what cleaning does with it, on tapes of each kind. The blocks of
// block() are 20 data bytes; one of a one-letter name is 44 bytes long and
// plays for 0.37 s.
TEST(CatalogueTest, EachRecordingWithWhatTheTapeHoldsAndWhatCleaningDoes) {
  const struct {
    const char* name;
    std::vector<Chunk> tape;
    std::vector<std::string> lines;
  } rows[] = {
      {"complete",
       {kOrigin, kTone, block("A", 0), block("A", 1, true)},
       {" 0:01.0 A          01 0028 00000000 00000000 complete; kept", " 0:01.7 total      ..."}},
      {"a later recording, used to go on with the file",
       {kOrigin, block("A", 0), block("A", 1), block("A", 0), block("A", 1), block("A", 2, true)},
       {" 0:00.0 A          02 003C 00000000 00000000 complete; kept",
        " 0:00.7 A          02 003C 00000000 00000000 complete; 1 used for 0:00.0, 2 dropped",
        " 0:01.8 total      ..."}},
      {"a later recording dropped as a repeat",
       {kOrigin, block("A", 0), block("A", 0), block("A", 0), block("A", 1, true)},
       {" 0:00.0 A          01 0028 00000000 00000000 complete; kept",
        " 0:00.4 A          00 0014 00000000 00000000 unfinished after 00; dropped as a repeat "
        "of 0:00.0",
        " 0:00.7 A          01 0028 00000000 00000000 complete; 1 used for 0:00.0, 1 dropped",
        " 0:01.5 total      ..."}},
      {"repeated copies without a block 0 of their own",
       {kOrigin, block("A", 0), block("A", 1), block("A", 1), block("A", 2, true)},
       {" 0:00.0 A          02 003C 00000000 00000000 repeats; kept, 1 dropped",
        " 0:01.5 total      ..."}},
      {"damaged",
       {kOrigin, block("A", 0), withBadDataCrc(block("A", 1, true)), block("A", 1, true)},
       {" 0:00.0 A          01 0028 00000000 00000000 damaged; kept, 1 dropped",
        " 0:01.1 total      ..."}},
      {"out of order",
       {kOrigin, block("A", 0), block("A", 2, true), block("A", 1), block("A", 2, true)},
       {" 0:00.0 A          02 003C 00000000 00000000 out of order; kept, 1 dropped",
        " 0:01.5 total      ..."}},
      {"a complete recording inside another is held",
       {kOrigin, block("A", 0), kTone, block("B", 0), block("B", 1, true), block("A", 1, true)},
       {" 0:00.0 A          01 0028 00000000 00000000 interleaved; kept",
        " 0:01.4 B          01 0028 00000000 00000000 complete; held after A",
        " 0:02.5 total      ..."}},
      {"a stray block of another file",
       {kOrigin, block("A", 0), block("B", 1), block("A", 1, true)},
       {" 0:00.0 A          01 0028 00000000 00000000 interleaved; kept, 1 dropped",
        " 0:01.1 total      ..."}},
      {"unfinished",
       {kOrigin, block("A", 0), block("A", 1), kTone, block("B", 0, true)},
       {" 0:00.0 A          01 0028 00000000 00000000 unfinished after 01; given up",
        " 0:01.7 B          00 0014 00000000 00000000 complete; kept", " 0:02.1 total      ..."}},
      {"locked, with addresses and data inside",
       {kOrigin, flaggedBlock("LOCKED", 0, 0x01, 0xFFFF1900, 0xFFFF8023),
        tapemaker::dataChunk(Bytes(12, 1)),
        flaggedBlock("LOCKED", 1, 0x81, 0xFFFF1900, 0xFFFF8023)},
       {" 0:00.0 LOCKED     01 0200 FFFF1900 FFFF8023 locked; kept, 1 chunk of data dropped",
        " 0:04.9 total      ..."}},
      {"a file recorded twice in full",
       {kOrigin, block("A", 0, true), kTone, block("A", 0, true)},
       {" 0:00.0 A          00 0014 00000000 00000000 complete; kept",
        " 0:01.4 A          00 0014 00000000 00000000 complete; kept", " 0:01.7 total      ..."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(entriesOf(row.tape), row.lines);
  }
}

// Shows one line for each stretch of other data between files, tones and
// gaps left out, with its chunks, bytes and kinds, and the copies of kept
// blocks that cleaning drops there.
TEST(CatalogueTest, EachStretchOfOtherDataWithItsKinds) {
  const std::vector<Chunk> tape = {
      kOrigin,
      tapemaker::dataChunk(Bytes(120, 0x99)),  // 1 s
      kTone,
      block("A", 0),
      block("A", 1, true),
      tapemaker::gapChunk(2400),    // 1 s
      chunk(0x0117, {0x2C, 0x01}),  // 300 baud
      chunk(0x0104, {8, 'N', 1, 1, 2, 3}),
      chunk(0x0104, {8, 'N', 1, 4}),
      chunk(0x0104, {7, 'E', 2, 5}),
      chunk(0x0102, {0, 0xFF}),
      chunk(0x0114, {0x10, 0, 0, 'P', 'P'}),
      chunk(0x0120, {'x', 0}),
      withBadDataCrc(block("A", 1, true)),
      block("B", 0, true),
  };
  const std::vector<std::string> lines = entriesOf(tape, 10);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], " 0:00.0 other data 1 chunk, 120 bytes: 1 data; kept");
  EXPECT_EQ(lines[1], " 0:02.0 A          01 0028 00000000 00000000 complete; kept");
  EXPECT_EQ(lines[2],
            " 0:03.7 other data 8 chunks, 69 bytes: 2 defined 8N1, 1 defined 7E2, 1 bits, "
            "1 security, 300 baud, 1 other; kept, 1 copy of kept blocks dropped");
  EXPECT_EQ(lines[3].substr(8), "B          00 0014 00000000 00000000 complete; kept");
  EXPECT_EQ(lines[4].substr(8), "total      ...");
}

// Shows the first line: the path, the version and the writers, each text
// up to its zero byte with bytes outside printable ASCII as '?'.
TEST(CatalogueTest, FirstLineNamesVersionAndWriters) {
  const Chunk own = tapemaker::originChunk("Kasslint 0.1");
  const Chunk odd = {0x0000, {'a', '\n', 0xE9, 0, 'z'}};
  EXPECT_EQ(test::runReformat({kOrigin, own, odd, block("A", 0, true)}, 3).listing.front(),
            "tape: UEF 0.3, written by Recorder 1.1, Kasslint 0.1, a??");
  EXPECT_EQ(test::runReformat({block("A", 0, true)}).listing.front(),
            "tape: UEF 0.5, no origin chunk");
  // A tape with nothing on it but its writers has no column names.
  EXPECT_EQ(test::runReformat({kOrigin}).listing.size(), 2u);
}

// Shows what counts as a change of the tape's data and what as normalising
// only: tones, gaps, non-tape chunks, origins and settings written again.
TEST(CatalogueTest, ChangesOfTheDataAndNormalisingOnly) {
  const Chunk marker = chunk(0x0120, {'x', 0});
  const Chunk security = chunk(0x0114, {0x10, 0, 0, 'P', 'P'});
  const Chunk baud300 = chunk(0x0117, {0x2C, 0x01});
  const Chunk inlay = chunk(0x0200, {1, 2, 3});
  const struct {
    const char* name;
    std::vector<Chunk> tape;
    std::uint8_t minor;
    std::string said;
  } rows[] = {
      {"tones, gaps, non-tape chunks",
       {kOrigin, inlay, block("A", 0), kTone, tapemaker::gapChunk(9), block("A", 1, true)},
       5,
       "normalised only"},
      {"a setting inside a file, written again",
       {kOrigin, block("A", 0), baud300, block("A", 1, true)},
       10,
       "normalised only"},
      {"a setting inside a file on an old tape",
       {kOrigin, block("A", 0), baud300, block("A", 1, true)},
       5,
       "1 other chunk dropped inside files"},
      {"copies, a held file, a file given up",
       {kOrigin, block("A", 0), block("A", 0), block("B", 0, true), block("A", 1), kTone,
        block("C", 0, true)},
       5,
       "1 block copy dropped, 1 file held, 1 file given up"},
      {"data, bits, security cycles and markers inside a file",
       {kOrigin, block("A", 0), tapemaker::dataChunk(Bytes(30, 1)), chunk(0x0102, {0, 1}), security,
        security, marker, marker, marker, block("A", 1, true)},
       10,
       "1 data chunk, 1 bits chunk, 2 security cycles chunks and 3 position markers dropped "
       "inside files"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::runReformat(row.tape, row.minor).changes.describe(), row.said);
  }
}

}  // namespace
}  // namespace kasslint
