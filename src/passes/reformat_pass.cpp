// reformat_pass.cpp - the first pass: keeps each recorded file complete and
// in sequence, and gives up a file that nothing on the tape can finish.
//
// The input is read twice. The first look judges every tape chunk the pass
// will meet and notes, for each intact block, the last place it occurs; from
// that it follows the files exactly as the pass will and notes which blocks
// the pass keeps in files. The second reading is the pass itself, which then
// knows at each kept block whether anything later can continue the file, and
// whether a damaged block between files is a copy of one it keeps.

#include "passes/reformat_pass.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/byte_order.h"
#include "passes/console.h"
#include "tape/tape_block.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// What the first look knows of one intact block (one name and number).
struct BlockSighting {
  /// Position, among the chunks the pass examines, of its last intact copy.
  std::uint64_t lastIndex = 0;
  /// The pass keeps a copy of it as part of a file.
  bool keptInFile = false;
};

using TapeSurvey = std::unordered_map<BlockKey, BlockSighting, BlockKeyHash>;

/// How a kept block leaves its file.
enum class AfterBlock {
  Continues,  ///< a later chunk holds the next block: a tone, then on
  Complete,   ///< it was the file's last block
  GivenUp,    ///< nothing later can continue the file
};

/// Follows the files of a tape: between files, or inside one waiting for
/// its next block. The first look and the pass drive the same sequence, so
/// they agree on every block kept.
class FileSequence {
 public:
  bool betweenFiles() const { return !inFile; }
  std::uint32_t expectedBlock() const { return expected; }

  /// Whether the intact block `key` is the one wanted next: block 0 of any
  /// file between files, inside a file the next number of that file's name.
  bool wants(const BlockKey& key) const {
    if (!inFile) return key.number == 0;
    return key.sameFile(file) && key.number == expected;
  }

  /// Takes the wanted block `key`, found at chunk `index`. `survey` tells
  /// whether a later chunk holds the block after it.
  AfterBlock keep(const BlockKey& key, bool lastBlock, std::uint64_t index,
                  const TapeSurvey& survey) {
    if (lastBlock) {
      leaveFile();
      return AfterBlock::Complete;
    }
    // The name of every block kept in a file is the name of its block 0.
    BlockKey next = key;
    const std::uint32_t nextNumber = std::uint32_t{key.number} + 1;
    next.number = static_cast<std::uint16_t>(nextNumber);
    if (nextNumber >= kNoBlockNumber || !heldAfter(next, index, survey)) {
      leaveFile();
      return AfterBlock::GivenUp;
    }
    inFile = true;
    file = key;
    expected = nextNumber;
    return AfterBlock::Continues;
  }

 private:
  static bool heldAfter(const BlockKey& key, std::uint64_t index, const TapeSurvey& survey) {
    const auto found = survey.find(key);
    return found != survey.end() && found->second.lastIndex > index;
  }

  void leaveFile() {
    inFile = false;
    expected = 0;
  }

  bool inFile = false;
  BlockKey file;
  std::uint32_t expected = 0;
};

/// Calls `visit(index, chunkId, body)` for every tape chunk the pass
/// examines, in order, with its body read into `body`: the input's first
/// chunk when it is a tape chunk, then each one found up to the end of the
/// data. Stops early when the input turns out to be damaged.
template <typename Visit>
void forEachTapeChunk(UefChunkFile& input, std::vector<std::uint8_t>& body, Visit visit) {
  // The cursor starts on the first chunk. A tape that begins with a tape
  // chunk, such as this tool's own output, must not lose it.
  bool onFirstChunk = input.current() == Step::OnChunk && isTapeChunk(input.chunkId());
  for (std::uint64_t index = 0;; ++index) {
    if (!onFirstChunk && input.findNext(kTapeChunkClass) != Step::OnChunk) return;
    onFirstChunk = false;
    body.clear();
    input.readBody(body);
    // A body cut off by damage is not the tape's: judge none of it.
    if (input.damaged()) return;
    visit(index, input.chunkId(), std::span<const std::uint8_t>(body));
  }
}

/// An intact block met on the first look, in tape order.
struct IntactBlock {
  std::uint64_t index;
  BlockKey key;
  bool lastBlock;
};

/// The first look: where each intact block last occurs, and which blocks the
/// pass will keep in files. Reads the input to its end (or its damage).
TapeSurvey surveyTape(UefChunkFile& input, std::vector<std::uint8_t>& body) {
  TapeSurvey survey;
  std::vector<IntactBlock> intact;
  forEachTapeChunk(input, body,
                   [&](std::uint64_t index, std::uint16_t id, std::span<const std::uint8_t> bytes) {
                     const BlockCheck check = checkTapeBlock(id, bytes, kNoBlockNumber);
                     if (!check.intact) return;
                     intact.push_back({index, check.key, check.lastBlock});
                     survey[check.key].lastIndex = index;
                   });
  // Only intact blocks move the sequence of files, so following them alone
  // finds every block the pass keeps.
  FileSequence files;
  for (const IntactBlock& block : intact) {
    if (!files.wants(block.key)) continue;
    survey[block.key].keptInFile = true;
    files.keep(block.key, block.lastBlock, block.index, survey);
  }
  return survey;
}

/// The chunks that set how the bytes after them are read (base frequency,
/// phase, data encoding), as in force on the input and on the output: the
/// body of the last chunk of each kind met there. Three bodies at most.
class ReadingSettings {
 public:
  static constexpr std::array<std::uint16_t, 3> kIds = {kBaseFrequencyChunkId, kPhaseChangeChunkId,
                                                        kDataEncodingChunkId};

  /// A chunk `id` met on the input at chunk `index`, whether written or not.
  void noteInput(std::uint16_t id, std::uint64_t index, std::span<const std::uint8_t> body) {
    const auto slot = slotOf(id);
    if (!slot) return;
    Setting& setting = settings[*slot];
    setting.inputBody.assign(body.begin(), body.end());
    setting.inputIndex = index;
    setting.onInput = true;
  }

  /// A chunk `id` written to the output: the one last met on the input.
  void noteWritten(std::uint16_t id) {
    const auto slot = slotOf(id);
    if (!slot) return;
    Setting& setting = settings[*slot];
    setting.outputBody = setting.inputBody;
    setting.onOutput = true;
    setting.comparedIndex = setting.inputIndex;
  }

  /// The IDs of the settings in force on the input that the output lacks,
  /// in the order in which they stood on the input. Each setting met on the
  /// input is compared with the output's once, so the cost stays linear.
  std::vector<std::uint16_t> missingOnOutput() {
    std::vector<std::size_t> slots;
    for (std::size_t slot = 0; slot < kIds.size(); ++slot) {
      Setting& setting = settings[slot];
      if (!setting.onInput || setting.comparedIndex == setting.inputIndex) continue;
      setting.comparedIndex = setting.inputIndex;
      if (!setting.onOutput || setting.outputBody != setting.inputBody) slots.push_back(slot);
    }
    std::sort(slots.begin(), slots.end(), [this](std::size_t a, std::size_t b) {
      return settings[a].inputIndex < settings[b].inputIndex;
    });
    std::vector<std::uint16_t> ids(slots.size());
    std::transform(slots.begin(), slots.end(), ids.begin(),
                   [](std::size_t slot) { return kIds[slot]; });
    return ids;
  }

  /// The body of the setting `id` in force on the input.
  std::span<const std::uint8_t> inputBody(std::uint16_t id) const {
    return settings[*slotOf(id)].inputBody;
  }

 private:
  static std::optional<std::size_t> slotOf(std::uint16_t id) {
    for (std::size_t slot = 0; slot < kIds.size(); ++slot)
      if (kIds[slot] == id) return slot;
    return std::nullopt;
  }

  struct Setting {
    bool onInput = false;
    bool onOutput = false;
    std::uint64_t inputIndex = 0;
    /// The input chunk last compared with (or written to) the output.
    std::uint64_t comparedIndex = kNever;
    std::vector<std::uint8_t> inputBody;
    std::vector<std::uint8_t> outputBody;
  };
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::array<Setting, kIds.size()> settings;
};

class Reformatter {
 public:
  Reformatter(UefChunkFile& output, Console& console, const TapeSurvey& survey, bool keepSettings)
      : output(output), console(console), survey(survey), keepSettings(keepSettings) {}

  void handle(std::uint64_t index, std::uint16_t id, std::span<const std::uint8_t> body) {
    if (keepSettings) settings.noteInput(id, index, body);
    const BlockCheck check = checkTapeBlock(id, body, files.expectedBlock());
    if (check.intact && files.wants(check.key)) {
      keepBlock(check, index, body);
      return;
    }
    // Inside a file only its next block is written.
    if (!files.betweenFiles()) {
      if (isRomFormat(check.verdict)) console.blockDropped();
      return;
    }
    switch (check.verdict) {
      case BlockVerdict::GoodBlock:  // never here: a good block 0 is wanted
      case BlockVerdict::BadBlock:
        if (check.hasKey && isKeptInFile(check.key)) {  // a copy of a kept block
          console.blockDropped();
          return;
        }
        keepNonRomData(id, body);
        return;
      case BlockVerdict::NotRomBlock:
        keepNonRomData(id, body);
        return;
      case BlockVerdict::OtherChunk:
        write(id, body);
        return;
    }
  }

 private:
  void keepBlock(const BlockCheck& check, std::uint64_t index, std::span<const std::uint8_t> body) {
    console.blockEntry(std::span(check.key.name.data(), check.key.nameLength), check.key.number);
    // Settings met inside the file were dropped with everything else there;
    // the block must still be read as it was recorded.
    if (keepSettings) {
      for (const std::uint16_t setting : settings.missingOnOutput())
        write(setting, settings.inputBody(setting));
    }
    write(kTapeDataChunkId, body);
    switch (files.keep(check.key, check.lastBlock, index, survey)) {
      case AfterBlock::Continues: {
        std::array<std::uint8_t, 2> tone{};
        writeLe16(tone.data(), kInterBlockToneCycles);
        write(kCarrierToneChunkId, tone);
        return;
      }
      case AfterBlock::Complete:
        console.fileComplete();
        break;
      case AfterBlock::GivenUp:
        console.fileGivenUp();
        break;
    }
    noticePending = true;
  }

  void keepNonRomData(std::uint16_t id, std::span<const std::uint8_t> body) {
    if (noticePending) {
      console.nonRomNotice();
      noticePending = false;
    }
    write(id, body);
  }

  bool isKeptInFile(const BlockKey& key) const {
    const auto found = survey.find(key);
    return found != survey.end() && found->second.keptInFile;
  }

  void write(std::uint16_t id, std::span<const std::uint8_t> body) {
    output.writeChunk(id, static_cast<std::uint32_t>(body.size()), body.data());
    if (keepSettings) settings.noteWritten(id);
  }

  static bool isRomFormat(BlockVerdict verdict) {
    return verdict == BlockVerdict::GoodBlock || verdict == BlockVerdict::BadBlock;
  }

  UefChunkFile& output;
  Console& console;
  const TapeSurvey& survey;
  /// The tape may hold chunks that set how later bytes are read.
  bool keepSettings;
  ReadingSettings settings;
  FileSequence files;
  /// Whether the "[non-ROM data]" line may be printed.
  bool noticePending = true;
};

}  // namespace

void reformatPass(UefChunkFile& input, UefChunkFile& output, Console& console) {
  std::vector<std::uint8_t> body;
  const TapeSurvey survey = surveyTape(input, body);
  if (input.damaged() || input.rewind() == Step::Damaged) return;
  // Chunks that set how bytes are read exist from UEF 0.9 on; older tapes
  // are cleaned exactly as before.
  const bool keepSettings = isNewerVersion(input.versionMinor(), input.versionMajor());
  Reformatter reformatter(output, console, survey, keepSettings);
  forEachTapeChunk(input, body,
                   [&](std::uint64_t index, std::uint16_t id, std::span<const std::uint8_t> bytes) {
                     reformatter.handle(index, id, bytes);
                   });
}

}  // namespace kasslint
