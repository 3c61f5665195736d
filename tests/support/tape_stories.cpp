// tape_stories.cpp - the tapes the property tests clean, and the count of
// the complete recordings a result loses.

#include "support/tape_stories.h"

#include <algorithm>
#include <map>
#include <random>

#include "support/blocks.h"
#include "tape/tape_block.h"

namespace kasslint::test {

namespace {

// Supplies named hand-written tapes and seeded random ones, and checks a cleaned tape against the
// tape it came from. tallyRecordings reads both through readModelBlock, which looks at names,
// numbers and last flags and checks no CRC, so its count is meant for undamaged tapes. From the
// input it works out how many separate complete recordings each name has, from the output how many
// complete files, and reports the shortfall. Damaged blocks are made by flipping one bit halfway
// along the chunk.
Chunk bad(Chunk chunk) { return flippedMiddle(std::move(chunk), 0x08); }

/// A block as the model reads it: name, number and last flag, straight from
/// the bytes of an undamaged tape.
struct ModelBlock {
  std::string name;
  unsigned number = 0;
  bool last = false;
};

bool readModelBlock(const Chunk& chunk, ModelBlock& block) {
  const Bytes& body = chunk.body;
  if (chunk.id != kTapeDataChunkId || body.size() < kMinBlockCandidate || body[0] != kSyncByte)
    return false;
  const auto nameEnd = std::find(body.begin() + 1, body.end(), std::uint8_t{0});
  const auto h = static_cast<std::size_t>(nameEnd - body.begin()) + 1;
  // Without a zero byte nameEnd is the end of the body, which puts h past it, so this check also
  // turns away unterminated names before the fields are read.
  if (h + kDataOffset > body.size()) return false;
  block.name.assign(body.begin() + 1, nameEnd);
  // Low byte first: 0x05, 0x01 reads as 0x0105.
  block.number = body[h + kBlockNumberOffset] | (body[h + kBlockNumberOffset + 1] << 8);
  block.last = (body[h + kBlockFlagOffset] & kLastBlockFlag) != 0;
  return true;
}

std::vector<ModelBlock> blocksOf(const std::vector<Chunk>& chunks) {
  std::vector<ModelBlock> blocks;
  ModelBlock block;
  for (const Chunk& chunk : chunks)
    if (readModelBlock(chunk, block)) blocks.push_back(block);
  return blocks;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<Chunk>>> storyTapes() {
  const Chunk loader = tapemaker::dataChunk(Bytes(60, 0x11));
  // Begins with 0x2A as a block does but is too short for one, so it has to pass as plain data.
  const Chunk sync = tapemaker::dataChunk({0x2A, 1, 2, 3});
  const Chunk empty = tapemaker::dataChunk({});
  const Chunk leadIn = tapemaker::toneChunk(5000);
  const Chunk tone = tapemaker::toneChunk(300);
  const Chunk longName = tapemaker::dataChunk(
      Bytes{0x2A, 'T', 'O', 'O', 'L', 'O', 'N', 'G', 'N', 'A', 'M', 'E', '!', 0, 1, 2, 3, 4});
  std::vector<Chunk> cleaned = tapemaker::cleanFileChunks("CLEAN", 700, 3);
  cleaned.insert(cleaned.begin(), leadIn);
  return {
      {"two files",
       {tapemaker::originChunk("Recorder 1.1"), leadIn, block("GAME", 0), tone, block("GAME", 0),
        tapemaker::gapChunk(20), block("GAME", 1), tone, block("GAME", 2, true), leadIn,
        block("HELLO", 0), tone, block("HELLO", 1, true)}},
      {"starts with block 0", {block("A", 0), block("A", 1, true)}},
      {"non-ROM around files",
       {loader, empty, loader, block("A", 0, true), sync, loader, empty, block("B", 0), loader,
        block("B", 1, true), loader}},
      {"bad blocks",
       {bad(block("A", 0)), block("A", 0), bad(block("A", 1)), block("A", 2), block("A", 1, true),
        bad(block("B", 0, true))}},
      {"unfinished file", {block("C", 0), block("C", 1), loader, block("D", 0, true)}},
      {"long names and gaps", {longName, tapemaker::gapChunk(4), longName, block("E", 0, true)}},
      {"cleaned already", cleaned},
      {"block lost for good",
       {block("G", 0), block("G", 1), bad(block("G", 2)), block("G", 3, true), loader,
        block("S", 0), block("S", 1, true)}},
      {"name not spliced", {block("X", 0), block("Y", 1, true), block("X", 1, true)}},
      {"continued later",
       {block("F", 0), tapemaker::toneChunk(99), tapemaker::gapChunk(4), bad(block("F", 1, true)),
        block("F", 1, true)}},
      {"orphans and copies",
       {block("L", 1), block("L", 1), bad(block("A", 0)), block("A", 0), block("A", 1, true),
        bad(block("A", 1, true)), sync, loader}},
      {"last file cut short", {leadIn, block("C", 0), block("C", 1)}},
      {"a whole file inside a retry",
       {block("X", 0), tone, block("X", 1), tone, bad(block("X", 2)), leadIn, block("Y", 0), tone,
        block("Y", 1, true), leadIn, block("X", 0), tone, block("X", 1), tone,
        block("X", 2, true)}},
      {"two files held, one still going when the first ends",
       {block("X", 0), block("Y", 0), block("Y", 1, true), block("Z", 0), block("X", 1, true),
        block("Z", 1), loader, block("Z", 2, true)}},
      {"given up with a file held",
       {block("X", 0), block("Y", 0), block("X", 1), block("Y", 1, true), bad(block("X", 2))}},
      {"origin chunks of every kind",
       {tapemaker::originChunk("Kasslint 0.1"),
        tapemaker::originChunk("MakeUEF V2.4"),
        tone,
        {0x0000, Bytes{'r', 'a', 'w'}},
        block("A", 0, true),
        tapemaker::originChunk("UEFwalk"),
        {0x0003, Bytes{1}}}},
  };
}

std::vector<Chunk> generatedTape(std::uint32_t seed, bool damaged) {
  std::mt19937 random(seed);
  // All draws come from the one generator, so a seed gives the same tape again, and a draw added
  // or moved changes those after it. The damage draw below is made just when damaged is set, so
  // the two tapes of one seed can differ in more than bad blocks.
  const auto chance = [&random](unsigned percent) { return random() % 100 < percent; };
  // Both ends are included, so pick(1, 5) gives 1 to 5; from must not exceed to, since the span is
  // unsigned.
  const auto pick = [&random](unsigned from, unsigned to) {
    return from + static_cast<unsigned>(random() % (to - from + 1));
  };

  // One file a name: its blocks, whatever recording they are met in.
  const std::vector<std::string> names = {"A", "B", "GAME", "LOADER", "a", "SCREEN", "X1"};
  std::vector<std::vector<Chunk>> files;
  const unsigned fileCount = pick(2, static_cast<unsigned>(names.size()));
  // Lengths run from 1 * 24 - 20 = 4 to 5 * 24 = 120 bytes, so no file is empty and the unsigned
  // subtraction cannot wrap.
  for (unsigned file = 0; file < fileCount; ++file)
    files.push_back(
        tapemaker::fileChunks(names[file], pick(1, 5) * 24 - pick(0, 20), seed + file, 24));

  std::vector<Chunk> tape;
  if (chance(70)) tape.push_back(tapemaker::originChunk("Recorder " + std::to_string(seed % 7)));
  if (chance(20)) tape.push_back(tapemaker::originChunk("MakeUEF V2.4"));
  const unsigned recordings = pick(2, 12);
  for (unsigned recording = 0; recording < recordings; ++recording) {
    const std::vector<Chunk>& blocks = files[random() % files.size()];
    tape.push_back(tapemaker::toneChunk(static_cast<std::uint16_t>(pick(1000, 5000))));
    const auto count = static_cast<unsigned>(blocks.size());
    const unsigned first = chance(85) ? 0 : pick(0, count - 1);
    // first is at most count - 1, so the range is valid and a recording holds at least one block;
    // with count 3 and first 1 it ends after block 1 or block 2.
    const unsigned end = chance(60) ? count : pick(first + 1, count);
    for (unsigned number = first; number < end; ++number) {
      Chunk block = blocks[number];
      if (damaged && chance(8)) block = bad(std::move(block));
      tape.push_back(block);
      // Takes the block from the file again, so after a damaged copy this is a good second
      // reading.
      if (chance(10)) tape.push_back(blocks[number]);  // read twice
      if (chance(60))
        tape.push_back(tapemaker::toneChunk(static_cast<std::uint16_t>(pick(1, 900))));
      if (chance(5)) tape.push_back(tapemaker::gapChunk(static_cast<std::uint16_t>(pick(1, 50))));
    }
    if (chance(20)) tape.push_back(tapemaker::dataChunk(Bytes(pick(1, 40), 0x61)));
  }
  return tape;
}

RecordingTally tallyRecordings(const std::vector<Chunk>& input, const std::vector<Chunk>& output) {
  const std::vector<ModelBlock> in = blocksOf(input);
  RecordingTally tally;
  // Each name's complete recordings, as the places of their first and last blocks.
  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> recordings;
  for (std::size_t start = 0; start < in.size(); ++start) {
    if (in[start].number != 0) continue;
    std::size_t at = start;
    // Follows the numbers up by taking the first later block of the same name with the next
    // number, whatever stands between. For X0, Y0, Y1 last, X1 last this gives X the places 0 and
    // 3 and Y the places 1 and 2.
    while (!in[at].last) {
      std::size_t next = at + 1;
      while (next < in.size() &&
             !(in[next].name == in[at].name && in[next].number == in[at].number + 1))
        ++next;
      if (next == in.size()) break;
      at = next;
    }
    if (!in[at].last) continue;
    // Overlapping recordings count too: A0, A0, A1 last gives the places 0 to 2 and 1 to 2, two
    // complete ones, though they share their last block.
    tally.complete += 1;
    recordings[in[start].name].push_back({start, at});
  }

  // The complete files of the output: block 0 up to a last block, each
  // block right after the one before it (tones and other chunks between).
  std::map<std::string, std::size_t> files;
  std::string name;
  unsigned expected = 0;
  bool inFile = false;
  for (const ModelBlock& block : blocksOf(output)) {
    // A block 0 starts a new file even inside another, which is then given up uncounted. Another
    // block that is not the expected one breaks the file off until the next block 0.
    if (block.number == 0) {
      inFile = true;
      name = block.name;
    } else if (!inFile || block.name != name || block.number != expected) {
      inFile = false;
      continue;
    }
    expected = block.number + 1;
    if (!block.last) continue;
    files[name] += 1;
    inFile = false;
  }

  for (auto& [recorded, spans] : recordings) {
    // The most recordings of the name that stand apart: earliest end first.
    std::sort(spans.begin(), spans.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    std::size_t apart = 0;
    std::size_t lastEnd = 0;
    for (const auto& [start, end] : spans) {
      // apart != 0 lets the first span in: lastEnd is still 0 then, and a span starting at place 0
      // would be refused. Spans that share a place are not apart, so A0, A0, A1 counts once here.
      if (apart != 0 && start <= lastEnd) continue;
      apart += 1;
      lastEnd = end;
    }
    const std::size_t have = files[recorded];
    // A name absent from the output reads as 0 from the map. Comparing first keeps the unsigned
    // difference from wrapping, and a surplus of one name cannot make up for a loss of another.
    if (have < apart) tally.lost += apart - have;
  }
  return tally;
}

}  // namespace kasslint::test
