// files_in_progress_test.cpp - the decision on every intact block, told as
// short tape stories: what each block becomes, and the order the kept
// blocks are written in, with their tones and line ends.

#include "passes/files_in_progress.h"

#include <sstream>

#include <gtest/gtest.h>

#include "passes/first_look.h"

namespace kasslint {
namespace {

/// A story's intact blocks, "X0 X1 Y0 Y1. X2.": name, number, and a full
/// stop for a last block. Damaged copies, tones and the rest are not told:
/// the unit never sees them.
std::vector<IntactBlock> readStory(const std::string& story) {
  std::vector<IntactBlock> blocks;
  std::istringstream words(story);
  for (std::string word; words >> word;) {
    IntactBlock block;
    block.lastBlock = word.back() == '.';
    if (block.lastBlock) word.pop_back();
    const std::size_t digits = word.find_first_of("0123456789");
    block.key.nameLength = static_cast<std::uint8_t>(digits);
    std::copy(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(digits),
              block.key.name.begin());
    block.key.number = static_cast<std::uint16_t>(std::stoul(word.substr(digits)));
    blocks.push_back(block);
  }
  return blocks;
}

/// What stands after each block, worked out from the definitions: continued
/// when any later block is its next one; beginning a complete recording when
/// it is a last block or the first later copy of its next block begins one.
void foresee(std::vector<IntactBlock>& blocks) {
  const auto firstLaterNext = [&blocks](std::size_t at) {
    for (std::size_t later = at + 1; later < blocks.size(); ++later)
      if (blocks[later].key.sameFile(blocks[at].key) &&
          std::uint32_t{blocks[later].key.number} == std::uint32_t{blocks[at].key.number} + 1)
        return later;
    return blocks.size();
  };
  for (std::size_t at = blocks.size(); at-- > 0;) {
    const std::size_t next = firstLaterNext(at);
    blocks[at].continued = next < blocks.size();
    blocks[at].beginsComplete =
        blocks[at].lastBlock || (next < blocks.size() && blocks[next].beginsComplete);
  }
}

std::string label(const IntactBlock& block) {
  return std::string(block.key.name.begin(), block.key.name.begin() + block.key.nameLength) +
         std::to_string(block.key.number);
}

char letterOf(const Decision& decision) {
  switch (decision.why) {
    case Why::BeginsFile:
      return 'F';
    case Why::NextBlock:
      return decision.keep == Keep::Write ? 'W' : 'H';
    case Why::BeginsHeldFile:
      return 'B';
    case Why::OutOfSequence:
      return 's';
    case Why::IncompleteRecording:
      return 'i';
    case Why::OtherFile:
      return 'o';
    case Why::NoFile:
      return 'n';
  }
  return '?';
}

struct Told {
  /// One letter a block: F begins a file, W written as the next block, H
  /// held as the next block, B begins a held file; dropped: s out of
  /// sequence, i begins no complete recording, o another file's; n not in
  /// any file, between files.
  std::string decisions;
  /// The blocks in the order written: "~" a tone after, "]" a file
  /// complete, "?" a file given up.
  std::string written;
};

Told tell(std::vector<IntactBlock> blocks) {
  foresee(blocks);
  // The first look must find the same of every block.
  FirstLook look;
  for (const IntactBlock& block : blocks) {
    BlockCheck check;
    check.intact = true;
    check.hasKey = true;
    check.key = block.key;
    check.lastBlock = block.lastBlock;
    look.noteTapeChunk(check);
    look.noteTapeChunk(BlockCheck{});  // a tone between
  }
  look.finish();

  Told told;
  FilesInProgress files;
  std::vector<DueBlock> due;
  for (std::size_t ticket = 0; ticket < blocks.size(); ++ticket) {
    FirstLook::Met seen;
    std::vector<DueBlock> lookDue;
    EXPECT_TRUE(look.nextTapeChunk(seen, lookDue));
    const bool insideAfter = look.insideFile();
    std::vector<DueBlock> toneDue;
    EXPECT_FALSE(look.nextTapeChunk(seen, toneDue)) << "the tone";
    EXPECT_TRUE(toneDue.empty());
    EXPECT_EQ(seen.block.continued, blocks[ticket].continued) << label(blocks[ticket]);
    EXPECT_EQ(seen.block.beginsComplete, blocks[ticket].beginsComplete) << label(blocks[ticket]);
    EXPECT_EQ(seen.ticket, ticket);

    const Decision decided = files.decide(blocks[ticket]);
    const Decision met = files.meet(blocks[ticket], ticket, due);
    EXPECT_EQ(met, decided);
    // The first look decided the same, with the same blocks due.
    EXPECT_EQ(seen.decision, met) << label(blocks[ticket]);
    EXPECT_EQ(lookDue, due) << label(blocks[ticket]);
    EXPECT_EQ(insideAfter, files.insideFile()) << label(blocks[ticket]);
    told.decisions += letterOf(met);
    for (const DueBlock& next : due) {
      if (!told.written.empty()) told.written += ' ';
      told.written += label(blocks[next.ticket]);
      if (next.end == FileEnd::Complete) told.written += ']';
      if (next.end == FileEnd::GivenUp) told.written += '?';
      if (next.toneAfter) told.written += " ~";
    }
  }
  EXPECT_FALSE(files.insideFile()) << "a file is still in progress at the end";
  return told;
}

TEST(FilesInProgressTest, TapeStories) {
  struct Row {
    const char* name;
    const char* story;
    const char* decisions;
    const char* written;
  };
  const std::vector<Row> rows = {
      {"one file", "X0 X1 X2.", "FWW", "X0 ~ X1 ~ X2]"},
      {"a retry: the repeats are out of sequence", "X0 X1 X0 X1 X2.", "FWssW", "X0 ~ X1 ~ X2]"},
      {"block 2 damaged, a whole file, then the retry", "X0 X1 Y0 Y1. X0 X1 X2.", "FWBHssW",
       "X0 ~ X1 ~ X2] ~ Y0 ~ Y1]"},
      {"two files held at once", "X0 Y0 Y1. Z0 Z1. X1.", "FBHBHW",
       "X0 ~ X1] ~ Y0 ~ Y1] ~ Z0 ~ Z1]"},
      {"a held file still in progress when the oldest ends", "X0 Y0 X1. Y1 Y2.", "FBWWW",
       "X0 ~ X1] ~ Y0 ~ Y1 ~ Y2]"},
      {"a file held behind one still in progress", "X0 Y0 Z0 Z1. X1. Y1.", "FBBHWW",
       "X0 ~ X1] ~ Y0 ~ Y1] ~ Z0 ~ Z1]"},
      {"a held file complete: its name begins a file again", "X0 Y0 Y1. Y0 Y1. X1.", "FBHBHW",
       "X0 ~ X1] ~ Y0 ~ Y1] ~ Y0 ~ Y1]"},
      {"a name change is another file", "ab0 AB1 ab1.", "FoW", "ab0 ~ ab1]"},
      {"inside a file, a block 0 that begins no complete recording", "X0 Y0 X1. Y1", "FiWn",
       "X0 ~ X1]"},
      {"a file given up, then the next begins between files", "X0 X1 Y0 Y1.", "FWFW",
       "X0 ~ X1? Y0 ~ Y1]"},
      {"a file given up while another is held", "X0 Y0 X1 Y1.", "FBWW", "X0 ~ X1? ~ Y0 ~ Y1]"},
      {"between files, a block other than 0 is no file's", "X1 X0.", "nF", "X0]"},
      {"skipped ahead, then the block wanted", "X0 X2 X1 X2.", "FsWW", "X0 ~ X1 ~ X2]"},
      {"a block 0 that is its file's last", "X0. X0.", "FF", "X0] X0]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Told told = tell(readStory(row.story));
    EXPECT_EQ(told.decisions, row.decisions);
    EXPECT_EQ(told.written, row.written);
  }
}

// Block numbers are 16-bit: a file whose block 0xFFFF is not its last can
// never be continued, and block 0 of its name is no next block of it.
TEST(FilesInProgressTest, NoBlockFollowsBlockFFFF) {
  std::string story;
  for (unsigned number = 0; number <= 0xFFFF; ++number) {
    story += 'X';
    story += std::to_string(number);
    story += ' ';
  }
  story += "X0.";
  const Told told = tell(readStory(story));
  std::string decisions(1, 'F');
  decisions.append(0xFFFF, 'W');
  decisions += 'F';
  EXPECT_EQ(told.decisions, decisions);
  EXPECT_TRUE(told.written.ends_with("X65534 ~ X65535? X0]"))
      << told.written.substr(told.written.size() - 40);

  // Even a first look that claimed a later copy cannot make it continue.
  FilesInProgress files;
  std::vector<DueBlock> due;
  IntactBlock block = readStory("X0")[0];
  block.continued = true;
  for (unsigned number = 0; number <= 0xFFFF; ++number) {
    block.key.number = static_cast<std::uint16_t>(number);
    ASSERT_EQ(files.meet(block, number, due).keep, Keep::Write);
  }
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].end, FileEnd::GivenUp);
  EXPECT_FALSE(files.insideFile());
}

}  // namespace
}  // namespace kasslint
