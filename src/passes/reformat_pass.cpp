// reformat_pass.cpp - the first pass: keeps each recorded file complete and
// in sequence, and loses no complete recording.
//
// The input is read twice. The first look walks every chunk: it collects the
// origin chunks the result carries, counts the other non-tape chunks that are
// dropped, and notes every tape chunk as the block check judges it
// (first_look.h). The second reading is the pass itself, which reads the
// first look's records back chunk by chunk, so that no block is checked or
// decided twice: what the files in progress (files_in_progress.h) made of
// every intact block, and which blocks are due with it, comes back with it.
//
// Blocks recovered for the tape (block_recovery.h) are spliced among its
// tape chunks as they are read: both readings then see the tape as though
// it had held them, and number its tape chunks alike.

#include "passes/reformat_pass.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/byte_order.h"
#include "passes/block_recovery.h"
#include "passes/first_look.h"
#include "passes/pass_report.h"
#include "passes/spill_store.h"
#include "tape/block_facts.h"
#include "tape/tape_block.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

using Bytes = std::vector<std::uint8_t>;
/// The bodies of the origin chunks the result carries, in tape order.
using OriginBodies = std::vector<Bytes>;

/// Bytes copied through at a time.
constexpr std::size_t kPieceSize = std::size_t{256} * 1024;

/// The most bytes of a tape chunk's body read at once: one more than any
/// block can have, so that its head alone says what a longer chunk is. The
/// rest of a longer body is copied through or passed over, never held whole.
constexpr std::size_t kLongChunkHead = kLargestBlock + 1;

/// The present length of each tape chunk longer than kLongChunkHead, as the
/// first look found them, in tape order.
using LongLengths = std::deque<std::uint32_t>;

/// Chunks that set how the bytes after them are read are kept whole, to be
/// written again before a block that needs them.
bool isReadingSetting(std::uint16_t id) {
  return id == kBaseFrequencyChunkId || id == kPhaseChangeChunkId || id == kDataEncodingChunkId;
}

/// Reads the body of the tape chunk under the cursor into `body`: whole, or
/// for a chunk longer than any block, its first kLongChunkHead bytes.
/// Returns whether the body goes on past what was read.
bool readTapeBody(UefChunkFile& input, Bytes& body) {
  body.clear();
  if (input.chunkLength() <= kLongChunkHead || isReadingSetting(input.chunkId())) {
    input.readBody(body);
    return false;
  }
  body.resize(kLongChunkHead);
  body.resize(input.readBodyPart(body.data(), body.size()));
  return input.bodyLeft() > 0;
}

/// A tape chunk longer than any block, its head read: the rest of its body
/// is still on `input`, `length` bytes in all as the first look found it.
struct LongBody {
  UefChunkFile& input;
  std::uint32_t length;
};

/// Calls `visit(index, chunkId, body, rest)` for every tape chunk the pass
/// examines, in order, with its body read into `body`: the input's first
/// chunk when it is a tape chunk, then each one found up to the end of the
/// data. For a chunk longer than any block, `body` is its head and `rest`
/// what is left of it (null for every other chunk). Stops early when the
/// input turns out to be damaged.
template <typename Visit>
void forEachTapeChunk(UefChunkFile& input, Bytes& body, LongLengths& longLengths, Visit visit) {
  // The cursor starts on the first chunk. A tape that begins with a tape
  // chunk must not lose it.
  bool onFirstChunk = input.current() == Step::OnChunk && isTapeChunk(input.chunkId());
  for (std::uint64_t index = 0;; ++index) {
    if (!onFirstChunk && input.findNext(kTapeChunkClass) != Step::OnChunk) return;
    onFirstChunk = false;
    const bool goesOn = readTapeBody(input, body);
    // A body cut off by damage is not the tape's: judge none of it.
    if (input.damaged()) return;
    std::optional<LongBody> rest;
    if (goesOn) {
      rest.emplace(
          LongBody{input, longLengths.empty() ? input.chunkLength() : longLengths.front()});
      if (!longLengths.empty()) longLengths.pop_front();
    }
    visit(index, input.chunkId(), std::span<const std::uint8_t>(body), rest ? &*rest : nullptr);
  }
}

/// Whether `text` is UTF-8 as RFC 3629 has it: no overlong form, no
/// surrogate, nothing past U+10FFFF, no sequence cut short.
bool isValidUtf8(std::span<const std::uint8_t> text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::uint8_t lead = text[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    // The bytes that follow the lead, and the range the first of them must
    // lie in, which rules out overlong forms, surrogates and what lies past
    // U+10FFFF; every later one is 0x80..0xBF.
    std::size_t following = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - at - 1 < following) return false;
    for (std::size_t i = 1; i <= following; ++i) {
      const std::uint8_t next = text[at + i];
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return false;
    }
    at += following + 1;
  }
  return true;
}

/// Whether a strict reader takes `body` for an origin chunk: not empty, and
/// its text, up to its first zero byte (the whole body if it has none),
/// UTF-8. What follows the zero is not text, and is not judged.
bool isReadableOrigin(std::span<const std::uint8_t> body) {
  if (body.empty()) return false;
  const auto zero = std::find(body.begin(), body.end(), std::uint8_t{0});
  return isValidUtf8(body.first(static_cast<std::size_t>(zero - body.begin())));
}

/// The input's origin chunks that the result carries: all but an earlier
/// run's and those a strict reader refuses, in tape order, while their
/// bodies add up to at most the budget and they number at most
/// kMaxCarriedOrigins; the first that would pass either, and every one
/// after, are dropped.
class OriginCollector {
 public:
  /// Takes the origin chunk under the cursor of `input`, its body unread,
  /// and tells `report` its text where it is read. Returns false when it is
  /// dropped (an earlier run's own is replaced, not dropped).
  bool take(UefChunkFile& input, PassReport* report) {
    // A body longer than the whole budget can never be carried, whatever it
    // says, and is not read: this tool's own origin chunks are short.
    if (input.chunkLength() > kOriginBudget) {
      full = true;
      return false;
    }
    Bytes body;
    input.readBody(body);
    if (report != nullptr && !input.damaged()) report->originMet(body);
    if (isOwn(body)) return true;
    // Refused, it is no writer's name: it takes nothing of the budget.
    if (!isReadableOrigin(body)) return false;
    if (full || carried.size() == kMaxCarriedOrigins ||
        body.size() > kOriginBudget - carriedBytes) {
      full = true;
      return false;
    }
    carriedBytes += body.size();
    carried.push_back(std::move(body));
    return true;
  }

  /// The bodies carried, in tape order.
  OriginBodies carriedBodies() { return std::move(carried); }

 private:
  static bool isOwn(const Bytes& body) {
    return body.size() >= kOwnOriginPrefix.size() &&
           std::equal(kOwnOriginPrefix.begin(), kOwnOriginPrefix.end(), body.begin());
  }

  OriginBodies carried;
  std::size_t carriedBytes = 0;
  /// An origin chunk did not fit: none after it is carried either.
  bool full = false;
};

/// Notes tape chunk `chunk` in `blocks` where it claims to be a block, with
/// its body where a vote may want it.
void noteBlock(std::uint64_t chunk, std::uint16_t id, std::span<const std::uint8_t> body,
               std::vector<TapeBlock>& blocks) {
  TapeBlock block{chunk, readBlockFacts(id, body), {}};
  if (!block.facts.hasKey) return;
  if (!block.facts.intact && block.facts.headerRight && block.facts.lengthRight)
    block.body.assign(body.begin(), body.end());
  blocks.push_back(std::move(block));
}

/// The recovered blocks among the tape chunks: each tape chunk as read is
/// handed on as the blocks that stand before it, itself (or the block that
/// replaces it) and the blocks that stand after it, numbered afresh in that
/// order. Without recovered blocks, every chunk is handed on as it is,
/// under its own number.
class Splice {
 public:
  Splice() = default;
  explicit Splice(std::vector<RecoveredBlock> recovered) : blocks(std::move(recovered)) {
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const RecoveredBlock& a, const RecoveredBlock& b) {
                       if (a.chunk != b.chunk) return a.chunk < b.chunk;
                       return a.placement < b.placement;
                     });
  }

  bool empty() const { return blocks.empty(); }

  /// Back to the first tape chunk.
  void restart() {
    nextBlock = 0;
    nextIndex = 0;
  }

  /// Hands on tape chunk `chunk` (`id`, `body`), the next one read, as
  /// `visit(index, id, body)` calls.
  template <typename Visit>
  void visit(std::uint64_t chunk, std::uint16_t id, std::span<const std::uint8_t> body,
             Visit visit) {
    bool handedOn = false;  // the chunk itself, or the block in its place
    while (nextBlock < blocks.size() && blocks[nextBlock].chunk < chunk) ++nextBlock;
    for (; nextBlock < blocks.size() && blocks[nextBlock].chunk == chunk; ++nextBlock) {
      const RecoveredBlock& block = blocks[nextBlock];
      if (block.placement == Placement::After && !handedOn) {
        visit(nextIndex++, id, body);
        handedOn = true;
      }
      // A chunk is replaced once at most; a second block in its place
      // stands after the first.
      if (block.placement == Placement::Replaces) handedOn = true;
      recoveredAt[nextIndex] = nextBlock;
      visit(nextIndex++, kTapeDataChunkId, std::span<const std::uint8_t>(block.body));
    }
    if (!handedOn) visit(nextIndex++, id, body);
  }

  /// The recovered block handed on as tape chunk `index`, or null.
  const RecoveredBlock* at(std::uint64_t index) const {
    if (recoveredAt.empty()) return nullptr;
    const auto found = recoveredAt.find(index);
    return found == recoveredAt.end() ? nullptr : &blocks[found->second];
  }

 private:
  std::vector<RecoveredBlock> blocks;
  std::unordered_map<std::uint64_t, std::size_t> recoveredAt;
  std::size_t nextBlock = 0;
  std::uint64_t nextIndex = 0;
};

/// The first look: every chunk of the input, from the first. Tape chunks go
/// to `look` (through `splice`), and where `blocks` is not null, those that
/// claim to be blocks to it as well, as read; origin chunks are collected
/// (and each told to `origins`, where not null); every other chunk is
/// counted in `dropped`; the present length of each tape chunk longer than
/// any block goes to `longLengths`. Stops early when the input turns out to
/// be damaged.
OriginBodies takeFirstLook(UefChunkFile& input, FirstLook& look, Splice& splice,
                           std::vector<TapeBlock>* blocks, std::uint64_t& dropped,
                           PassReport* origins, LongLengths& longLengths) {
  OriginCollector collected;
  Bytes body;
  std::uint64_t tapeChunk = 0;
  splice.restart();
  for (Step step = input.current(); step == Step::OnChunk; step = input.next()) {
    const std::uint16_t id = input.chunkId();
    if (isTapeChunk(id)) {
      if (readTapeBody(input, body))
        longLengths.push_back(static_cast<std::uint32_t>(body.size() + input.passBody()));
      if (input.damaged()) break;
      if (blocks != nullptr) noteBlock(tapeChunk, id, body, *blocks);
      splice.visit(
          tapeChunk++, id, body,
          [&look](std::uint64_t, std::uint16_t chunkId, std::span<const std::uint8_t> bytes) {
            look.noteTapeChunk(checkTapeBlock(chunkId, bytes, kNoBlockNumber));
          });
    } else if (id != kOriginChunkId || !collected.take(input, origins)) {
      dropped += 1;
    }
  }
  look.finish();
  return collected.carriedBodies();
}

/// The chunks that set how the bytes after them are read (base frequency,
/// phase, data encoding): the body of the last chunk of each kind met on the
/// input, and the one last written to the output. A kept block is written
/// after the settings in force at its place on the input that the output
/// lacks; a held block keeps the settings of its place until it is written.
class ReadingSettings {
 public:
  static constexpr std::array<std::uint16_t, 3> kIds = {kBaseFrequencyChunkId, kPhaseChangeChunkId,
                                                        kDataEncodingChunkId};

  /// One setting in force: its body, shared by every held block it
  /// applies to, and the place of the chunk that set it.
  struct Setting {
    std::shared_ptr<const Bytes> body;
    std::uint64_t index = 0;
  };
  using InForce = std::array<Setting, kIds.size()>;

  /// A chunk `id` met on the input at chunk `index`, whether written or not.
  void noteInput(std::uint16_t id, std::uint64_t index, std::span<const std::uint8_t> body) {
    const auto slot = slotOf(id);
    if (!slot) return;
    Setting& setting = input[*slot];
    // A setting met again unchanged is the same setting: comparing it once
    // here saves comparing it again at every block.
    if (!setting.body ||
        !std::equal(body.begin(), body.end(), setting.body->begin(), setting.body->end()))
      setting.body = std::make_shared<const Bytes>(body.begin(), body.end());
    setting.index = index;
  }

  /// A chunk `id`, the one last met on the input, written to the output.
  void noteWritten(std::uint16_t id) {
    const auto slot = slotOf(id);
    if (slot) output[*slot] = input[*slot].body;
  }

  /// The settings in force on the input now.
  const InForce& inForce() const { return input; }

  /// Writes before a block, through `write(id, body, index)`, the settings
  /// of `wanted` that the output lacks, in the order they stood on the
  /// input; `index` is the place of the chunk that set each.
  template <typename Write>
  void writeMissing(const InForce& wanted, Write write) {
    std::array<std::size_t, kIds.size()> missing{};
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < kIds.size(); ++slot) {
      const std::shared_ptr<const Bytes>& body = wanted[slot].body;
      if (!body || output[slot] == body) continue;
      // Equal bodies are the same setting: from now on the pointers say so.
      if (output[slot] && *output[slot] == *body) {
        output[slot] = body;
        continue;
      }
      missing[count++] = slot;
    }
    // At most three: an insertion sort by place on the input.
    for (std::size_t i = 1; i < count; ++i)
      for (std::size_t j = i; j > 0 && wanted[missing[j]].index < wanted[missing[j - 1]].index; --j)
        std::swap(missing[j], missing[j - 1]);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = missing[i];
      write(kIds[slot], std::span<const std::uint8_t>(*wanted[slot].body), wanted[slot].index);
      output[slot] = wanted[slot].body;
    }
  }

  /// Whether a chunk `id` is one of the settings.
  static bool isSetting(std::uint16_t id) { return slotOf(id).has_value(); }

 private:
  static std::optional<std::size_t> slotOf(std::uint16_t id) {
    for (std::size_t slot = 0; slot < kIds.size(); ++slot)
      if (kIds[slot] == id) return slot;
    return std::nullopt;
  }

  InForce input;
  std::array<std::shared_ptr<const Bytes>, kIds.size()> output;
};

class Reformatter {
 public:
  Reformatter(UefChunkFile& output, PassReport& report, FirstLook& look, const Splice& splice,
              bool keepSettings)
      : output(output), report(report), look(look), splice(splice), keepSettings(keepSettings) {}

  /// `rest`: what is left of a chunk longer than any block, or null.
  void handle(std::uint64_t index, std::uint16_t id, std::span<const std::uint8_t> body,
              const LongBody* rest) {
    longRest = rest;
    if (keepSettings) settings.noteInput(id, index, body);
    TapeChunkNote note;
    note.index = index;
    note.id = id;
    note.body = body;
    note.length = rest != nullptr ? rest->length : body.size();
    FirstLook::Met met;
    if (look.nextTapeChunk(met, due)) {
      note.hasKey = true;
      note.key = met.block.key;
      note.intact = true;
      handleIntact(index, met, body, note);
      return;
    }
    const BlockCheck check = readBlockHeader(id, body);
    note.hasKey = check.hasKey;
    note.key = check.key;
    if (look.insideFile()) {
      // Inside a file only the blocks the files keep are written.
      note.fate = check.verdict == BlockVerdict::BadBlock ? ChunkFate::BlockDropped
                                                          : ChunkFate::DroppedInFile;
      report.tapeChunkMet(note);
      if (check.verdict == BlockVerdict::BadBlock) {
        report.blockDropped();
      } else {
        dropInFile(index, id);
      }
      return;
    }
    switch (check.verdict) {
      case BlockVerdict::GoodBlock:  // never here: the check was not made
      case BlockVerdict::BadBlock:
        note.fate = keepBetweenFiles(check.hasKey, check.key, body);
        break;
      case BlockVerdict::NotRomBlock:
        keepNonRomData(body);
        break;
      case BlockVerdict::OtherChunk:
        writeOwn(id, body);
        break;
    }
    report.tapeChunkMet(note);
  }

  /// The end of the tape: the settings dropped inside a file and never
  /// written again are counted with the other chunks dropped.
  void finish() { report.chunksDropped(settingsDropped.size()); }

 private:
  /// A kept block waiting for the files before its own to end.
  struct HeldBlock {
    BlockKey key;
    HeldBodies::Kept body;
    ReadingSettings::InForce settings;
    /// Its place among the tape's chunks.
    std::uint64_t index = 0;
  };

  /// Of the intact block `met` at chunk `index` of the tape, what the files
  /// decided; tells `note`, filled in with what became of it, before the
  /// blocks it makes due are reported written.
  void handleIntact(std::uint64_t index, const FirstLook::Met& met,
                    std::span<const std::uint8_t> body, TapeChunkNote& note) {
    note.why = met.decision.why;
    switch (met.decision.keep) {
      case Keep::Write:
        note.fate = ChunkFate::BlockWritten;
        note.end = endAfter(met.block);
        report.tapeChunkMet(note);
        writeDue(index, met.ticket, met.block.key, body);
        return;
      case Keep::Hold:
        note.fate = ChunkFate::BlockHeld;
        note.end = endAfter(met.block);
        held.emplace(
            met.ticket,
            HeldBlock{met.block.key, heldBodies.keep(body),
                      keepSettings ? settings.inForce() : ReadingSettings::InForce{}, index});
        break;
      case Keep::Drop:
        note.fate = ChunkFate::BlockDropped;
        report.blockDropped();
        break;
      case Keep::NotInFile:
        note.fate = keepBetweenFiles(true, met.block.key, body);
        break;
    }
    report.tapeChunkMet(note);
  }

  /// A chunk other than a block, `id` at `index`, dropped inside a file:
  /// counted as a chunk dropped, but for the tones and gaps (the result has
  /// tones of its own) and a setting that may yet be written again.
  void dropInFile(std::uint64_t index, std::uint16_t id) {
    if (id == kCarrierToneChunkId || id == kIntegerGapChunkId || id == kFloatGapChunkId) return;
    if (keepSettings && ReadingSettings::isSetting(id)) {
      settingsDropped.insert(index);
      return;
    }
    report.chunksDropped(1);
  }

  /// Writes the blocks now due: the block met (at chunk `index`, `ticket`,
  /// `key`, `body`) and the held blocks released with it.
  void writeDue(std::uint64_t index, std::uint64_t ticket, const BlockKey& key,
                std::span<const std::uint8_t> body) {
    for (const DueBlock& next : due) {
      if (next.ticket == ticket) {
        writeBlock(index, key, body, settings.inForce());
      } else {
        const auto found = held.find(next.ticket);
        writeBlock(found->second.index, found->second.key,
                   heldBodies.bytes(found->second.body, heldScratch), found->second.settings);
        heldBodies.release(found->second.body);
        held.erase(found);
      }
      if (next.toneAfter) {
        std::array<std::uint8_t, 2> tone{};
        writeLe16(tone.data(), kInterBlockToneCycles);
        write(kCarrierToneChunkId, tone);
      }
      if (next.end == FileEnd::Continues) continue;
      if (next.end == FileEnd::Complete) report.fileComplete();
      if (next.end == FileEnd::GivenUp) report.fileGivenUp();
      noticePending = true;
    }
  }

  void writeBlock(std::uint64_t index, const BlockKey& key, std::span<const std::uint8_t> body,
                  const ReadingSettings::InForce& atItsPlace) {
    const std::span name(key.name.data(), key.nameLength);
    report.blockEntry(name, key.number);
    if (const RecoveredBlock* recovered = splice.at(index))
      report.blockRecovered(name, key.number, recovered->from);
    // Settings met inside a file were dropped with everything else there;
    // the block must still be read as it was recorded.
    if (keepSettings) {
      settings.writeMissing(
          atItsPlace,
          [this](std::uint16_t id, std::span<const std::uint8_t> bytes, std::uint64_t setAt) {
            output.writeChunk(id, static_cast<std::uint32_t>(bytes.size()), bytes.data());
            if (settingsDropped.erase(setAt) != 0) report.settingWrittenAgain(setAt);
          });
    }
    write(kTapeDataChunkId, body);
  }

  /// A chunk between files that looks like a block but is not one a file
  /// keeps: dropped where a good copy is kept in a file, else carried as
  /// the tape's own data. Returns which.
  ChunkFate keepBetweenFiles(bool hasKey, const BlockKey& key, std::span<const std::uint8_t> body) {
    if (hasKey && look.keptInFile(key)) {
      report.blockDropped();
      return ChunkFate::BlockDropped;
    }
    keepNonRomData(body);
    return ChunkFate::Carried;
  }

  void keepNonRomData(std::span<const std::uint8_t> body) {
    if (noticePending) {
      report.nonRomNotice();
      noticePending = false;
    }
    writeOwn(kTapeDataChunkId, body);
  }

  /// Writes the chunk being handled as `id`: `body`, or where the chunk is
  /// longer than any block, its head and then the rest copied through.
  void writeOwn(std::uint16_t id, std::span<const std::uint8_t> body) {
    if (longRest == nullptr) {
      write(id, body);
      return;
    }
    output.beginChunk(id, longRest->length);
    output.writeBodyPart(body.data(), body.size());
    if (!piece) piece = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize);
    for (std::uint64_t left = longRest->length - body.size(); left > 0;) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize));
      std::size_t got = longRest->input.readBodyPart(piece.get(), step);
      // Fewer bytes than the first look found: the tape changed between
      // the readings. The chunk keeps the length it was given.
      if (got < step) {
        std::fill(piece.get() + got, piece.get() + step, std::uint8_t{0});
        got = step;
      }
      output.writeBodyPart(piece.get(), got);
      left -= got;
    }
    if (keepSettings) settings.noteWritten(id);
  }

  void write(std::uint16_t id, std::span<const std::uint8_t> body) {
    output.writeChunk(id, static_cast<std::uint32_t>(body.size()), body.data());
    if (keepSettings) settings.noteWritten(id);
  }

  UefChunkFile& output;
  PassReport& report;
  FirstLook& look;
  const Splice& splice;
  /// The tape may hold chunks that set how later bytes are read.
  bool keepSettings;
  ReadingSettings settings;
  /// The blocks due with the intact block last read back.
  std::vector<DueBlock> due;
  /// Held blocks by ticket: the place of the block among the intact ones.
  std::unordered_map<std::uint64_t, HeldBlock> held;
  /// Their bodies, in memory or spilled, and room to read one back.
  HeldBodies heldBodies;
  Bytes heldScratch;
  /// The rest of the chunk being handled, where it is longer than any block.
  const LongBody* longRest = nullptr;
  /// Room for copying such a chunk through.
  std::unique_ptr<std::uint8_t[]> piece;
  /// Whether the "[non-ROM data]" line may be printed.
  bool noticePending = true;
  /// Places of the settings dropped inside a file and not written again.
  std::unordered_set<std::uint64_t> settingsDropped;
};

}  // namespace

void reformatPass(UefChunkFile& input, UefChunkFile& output, PassReport& report) {
  reformatPass(input, output, report, nullptr);
}

void reformatPass(UefChunkFile& input, UefChunkFile& output, PassReport& report,
                  const BlockRecovery* recovery) {
  report.tapeVersion(input.versionMinor(), input.versionMajor());
  FirstLook look;
  Splice splice;
  std::uint64_t dropped = 0;
  std::vector<TapeBlock> blocks;
  LongLengths longLengths;
  OriginBodies origins = takeFirstLook(input, look, splice, recovery != nullptr ? &blocks : nullptr,
                                       dropped, &report, longLengths);
  if (recovery != nullptr && !input.damaged()) {
    splice = Splice(recovery->recover(blocks));
    blocks = {};
    // What stands after each block changes with the blocks added: the
    // first look is taken again over the tape as it now stands.
    if (!splice.empty()) {
      if (input.rewind() == Step::Damaged) return;
      look = FirstLook{};
      dropped = 0;
      longLengths.clear();
      // The origins were told already.
      origins = takeFirstLook(input, look, splice, nullptr, dropped, nullptr, longLengths);
    }
  }
  report.chunksDropped(dropped);
  if (input.damaged() || input.rewind() == Step::Damaged) return;
  look.forEachCompleteName(
      [&report](std::span<const std::uint8_t> name) { report.recordingComplete(name); });
  // The result names its writers: this tool, then the tape's own.
  output.writeChunk(kOriginChunkId, sizeof(kOwnOriginText),
                    reinterpret_cast<const std::uint8_t*>(kOwnOriginText));
  for (const Bytes& origin : origins)
    output.writeChunk(kOriginChunkId, static_cast<std::uint32_t>(origin.size()), origin.data());
  // Chunks that set how bytes are read exist from UEF 0.9 on; older tapes
  // are cleaned exactly as before.
  const bool keepSettings = isNewerVersion(input.versionMinor(), input.versionMajor());
  Reformatter reformatter(output, report, look, splice, keepSettings);
  Bytes body;
  splice.restart();
  forEachTapeChunk(
      input, body, longLengths,
      [&](std::uint64_t chunk, std::uint16_t id, std::span<const std::uint8_t> bytes,
          const LongBody* rest) {
        splice.visit(
            chunk, id, bytes,
            [&](std::uint64_t index, std::uint16_t chunkId, std::span<const std::uint8_t> spliced) {
              // What is left of a long chunk is the tape's own chunk's.
              const bool own = spliced.data() == bytes.data();
              reformatter.handle(index, chunkId, spliced, own ? rest : nullptr);
            });
      });
  if (!input.damaged()) reformatter.finish();
}

}  // namespace kasslint
