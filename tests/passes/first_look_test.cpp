// first_look_test.cpp - the records of the first look read back: every tape
// chunk in the order noted, whatever lies between the intact blocks, past
// the last one, and which blocks the files keep. What the files decide of
// each block is checked against FilesInProgress in files_in_progress_test.cpp.

#include "passes/first_look.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kasslint {
namespace {

BlockKey keyOf(const std::string& word) {
  BlockKey key;
  const std::size_t digits = word.find_first_of("0123456789");
  key.nameLength = static_cast<std::uint8_t>(digits);
  std::copy(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(digits), key.name.begin());
  key.number = static_cast<std::uint16_t>(std::stoul(word.substr(digits)));
  return key;
}

/// The tape chunks of a story, "X0 ~ !X1 X1.": an intact block by name and
/// number (a full stop for a last block), "~" a chunk that is no block (a
/// tone), "!X1" a damaged copy of X1 (its key read, not intact).
std::vector<BlockCheck> chunksOf(const std::string& story) {
  std::vector<BlockCheck> chunks;
  std::istringstream words(story);
  for (std::string word; words >> word;) {
    BlockCheck check;
    if (word == "~") {
      chunks.push_back(check);
      continue;
    }
    if (word.front() == '!') {
      check.verdict = BlockVerdict::BadBlock;
      check.hasKey = true;
      check.key = keyOf(word.substr(1));
      chunks.push_back(check);
      continue;
    }
    check.lastBlock = word.back() == '.';
    if (check.lastBlock) word.pop_back();
    check.verdict = BlockVerdict::GoodBlock;
    check.intact = true;
    check.hasKey = true;
    check.key = keyOf(word);
    chunks.push_back(check);
  }
  return chunks;
}

/// The story's word for block `number` of the file `name`.
std::string word(const char* name, unsigned number) {
  std::string text = name;
  text += std::to_string(number);
  return text;
}

void noteAll(FirstLook& look, const std::vector<BlockCheck>& chunks) {
  for (const BlockCheck& check : chunks) look.noteTapeChunk(check);
  look.finish();
}

// Shows that each tape chunk reads back as noted, across many words of the
// record of which chunks are intact: a chunk that is no intact block (a tone,
// a damaged copy with its key) reads back as none, empties the blocks due
// and leaves insideFile() as the block before it left it; tickets count the
// intact blocks only; a damaged copy of a block is no later copy of it; and
// past the last chunk nothing more is read back, however often asked.
TEST(FirstLookTest, EachChunkReadsBackAsNoted) {
  // One file of 50 blocks; before block n stand n % 5 chunks that are no
  // intact block, and a damaged copy of a block 50 after the last.
  constexpr unsigned kBlocks = 50;
  std::string story;
  for (unsigned number = 0; number < kBlocks; ++number) {
    for (unsigned between = 0; between < number % 5; ++between) {
      story += between % 2 == 0 ? "~" : word("!X", number);
      story += ' ';
    }
    story += word("X", number);
    story += number + 1 == kBlocks ? ". " : " ";
  }
  story += word("!X", kBlocks);
  story += " ~";
  const std::vector<BlockCheck> chunks = chunksOf(story);
  ASSERT_GT(chunks.size(), 128u) << "the intact bits fill several words";

  FirstLook look;
  noteAll(look, chunks);
  EXPECT_FALSE(look.insideFile()) << "before the first chunk is read back";
  std::uint64_t ticket = 0;
  bool inside = false;
  for (std::size_t at = 0; at < chunks.size(); ++at) {
    SCOPED_TRACE("chunk " + std::to_string(at));
    FirstLook::Met met;
    std::vector<DueBlock> due = {DueBlock{99, true, FileEnd::Complete}};  // stale
    const bool intact = look.nextTapeChunk(met, due);
    ASSERT_EQ(intact, chunks[at].intact);
    if (!intact) {
      EXPECT_TRUE(due.empty());
      EXPECT_EQ(look.insideFile(), inside);
      continue;
    }
    const bool last = chunks[at].lastBlock;
    EXPECT_EQ(met.block.key, chunks[at].key);
    EXPECT_EQ(met.block.lastBlock, last);
    EXPECT_EQ(met.block.continued, !last);
    EXPECT_TRUE(met.block.beginsComplete);
    EXPECT_EQ(met.ticket, ticket);
    EXPECT_EQ(met.decision.keep, Keep::Write);
    EXPECT_EQ(met.decision.why, ticket == 0 ? Why::BeginsFile : Why::NextBlock);
    EXPECT_EQ(
        due,
        (std::vector<DueBlock>{{ticket, !last, last ? FileEnd::Complete : FileEnd::Continues}}));
    inside = !last;
    EXPECT_EQ(look.insideFile(), inside);
    ++ticket;
  }
  EXPECT_EQ(ticket, kBlocks);
  for (int extra = 0; extra < 3; ++extra) {
    FirstLook::Met met;
    std::vector<DueBlock> due = {DueBlock{}};
    EXPECT_FALSE(look.nextTapeChunk(met, due)) << "read back past the end";
    EXPECT_TRUE(due.empty());
    EXPECT_FALSE(look.insideFile());
  }

  // A block whose next block stands later only damaged is not continued,
  // and its file is given up with it.
  FirstLook damaged;
  noteAll(damaged, chunksOf("Y0 ~ !Y1 ~"));
  FirstLook::Met met;
  std::vector<DueBlock> due;
  ASSERT_TRUE(damaged.nextTapeChunk(met, due));
  EXPECT_FALSE(met.block.continued);
  EXPECT_FALSE(met.block.beginsComplete);
  EXPECT_EQ(due, (std::vector<DueBlock>{{0, false, FileEnd::GivenUp}}));
  EXPECT_FALSE(damaged.insideFile());

  // A tape without a chunk reads back nothing.
  FirstLook empty;
  empty.finish();
  EXPECT_FALSE(empty.nextTapeChunk(met, due));
  EXPECT_FALSE(empty.keptInFile(keyOf("X0")));
}

// Shows that keptInFile() holds for a block some file writes or holds, and
// for no block that is only dropped, met between files, damaged or never
// met; and that it holds from finish() on, before anything is read back.
TEST(FirstLookTest, KeptInFileIsWhatTheFilesWriteOrHold) {
  struct Row {
    const char* name;
    const char* story;
    const char* key;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"written in its file", "X0 ~ X1.", "X1", true},
      {"held in a file begun inside another", "X0 Y0 Y1. X1.", "Y1", true},
      {"begins a held file", "X0 Y0 Y1. X1.", "Y0", true},
      {"dropped as a repeat, kept before", "X0 X1 X0 X1 X2.", "X0", true},
      {"another file's block inside a file", "X0 AB1 X1.", "AB1", false},
      {"a block 0 that begins no complete recording", "X0 Y0 X1. Y1", "Y0", false},
      {"between files, no block 0", "X1 X0.", "X1", false},
      {"only damaged copies", "X0 !X1 ~ !X1", "X1", false},
      {"never met", "X0.", "X5", false},
      {"the same name, another number", "X0 X1.", "X2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FirstLook look;
    noteAll(look, chunksOf(row.story));
    EXPECT_EQ(look.keptInFile(keyOf(row.key)), row.kept);
  }

  // Past the first size of the index, every block is still found.
  FirstLook many;
  std::string story;
  for (unsigned number = 0; number < 3000; ++number) {
    story += word("M", number);
    story += ' ';
  }
  story += "M3000.";
  noteAll(many, chunksOf(story));
  for (unsigned number = 0; number <= 3000; number += 250)
    EXPECT_TRUE(many.keptInFile(keyOf(word("M", number)))) << number;
  EXPECT_FALSE(many.keptInFile(keyOf("M3001")));
}

}  // namespace
}  // namespace kasslint
