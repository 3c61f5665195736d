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

#include "passes/reformat_pass.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/byte_order.h"
#include "passes/first_look.h"
#include "passes/pass_report.h"
#include "passes/spill_store.h"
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

/// The input's origin chunks that the result carries: all but an earlier
/// run's, in tape order, while their bodies add up to at most the budget;
/// the first that would pass it, and every one after, are dropped.
class OriginCollector {
 public:
  /// Takes the origin chunk under the cursor of `input`, its body unread.
  /// Returns false when it is dropped (an earlier run's own is replaced, not
  /// dropped).
  bool take(UefChunkFile& input) {
    // A body longer than the whole budget can never be carried, whatever it
    // says, and is not read: this tool's own origin chunks are short.
    if (input.chunkLength() > kOriginBudget) {
      full = true;
      return false;
    }
    Bytes body;
    input.readBody(body);
    if (isOwn(body)) return true;
    if (full || body.size() > kOriginBudget - carriedBytes) {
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

/// The first look: every chunk of the input, from the first. Tape chunks go
/// to `look`; origin chunks are collected; every other chunk is counted as
/// dropped; the present length of each tape chunk longer than any block
/// goes to `longLengths`. Stops early when the input turns out to be damaged.
OriginBodies takeFirstLook(UefChunkFile& input, FirstLook& look, PassReport& report,
                           LongLengths& longLengths) {
  OriginCollector origins;
  Bytes body;
  std::uint64_t dropped = 0;
  for (Step step = input.current(); step == Step::OnChunk; step = input.next()) {
    const std::uint16_t id = input.chunkId();
    if (isTapeChunk(id)) {
      if (readTapeBody(input, body))
        longLengths.push_back(static_cast<std::uint32_t>(body.size() + input.passBody()));
      if (input.damaged()) break;
      look.noteTapeChunk(checkTapeBlock(id, body, kNoBlockNumber));
    } else if (id != kOriginChunkId || !origins.take(input)) {
      dropped += 1;
    }
  }
  report.chunksDropped(dropped);
  look.finish();
  return origins.carriedBodies();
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

  /// Writes before a block, through `write(id, body)`, the settings of
  /// `wanted` that the output lacks, in the order they stood on the input.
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
    std::sort(
        missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(count),
        [&wanted](std::size_t a, std::size_t b) { return wanted[a].index < wanted[b].index; });
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = missing[i];
      write(kIds[slot], std::span<const std::uint8_t>(*wanted[slot].body));
      output[slot] = wanted[slot].body;
    }
  }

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
  Reformatter(UefChunkFile& output, PassReport& report, FirstLook& look, bool keepSettings)
      : output(output), report(report), look(look), keepSettings(keepSettings) {}

  /// `rest`: what is left of a chunk longer than any block, or null.
  void handle(std::uint64_t index, std::uint16_t id, std::span<const std::uint8_t> body,
              const LongBody* rest) {
    longRest = rest;
    if (keepSettings) settings.noteInput(id, index, body);
    FirstLook::Met met;
    if (look.nextTapeChunk(met, due)) {
      handleIntact(met, body);
      return;
    }
    // Inside a file only the blocks the files keep are written.
    const BlockCheck check = readBlockHeader(id, body);
    if (look.insideFile()) {
      if (check.verdict == BlockVerdict::BadBlock) report.blockDropped();
      return;
    }
    switch (check.verdict) {
      case BlockVerdict::GoodBlock:  // never here: the check was not made
      case BlockVerdict::BadBlock:
        keepBetweenFiles(check.hasKey, check.key, body);
        return;
      case BlockVerdict::NotRomBlock:
        keepNonRomData(body);
        return;
      case BlockVerdict::OtherChunk:
        writeOwn(id, body);
        return;
    }
  }

 private:
  /// A kept block waiting for the files before its own to end.
  struct HeldBlock {
    BlockKey key;
    HeldBodies::Kept body;
    ReadingSettings::InForce settings;
  };

  void handleIntact(const FirstLook::Met& met, std::span<const std::uint8_t> body) {
    switch (met.decision.keep) {
      case Keep::Write:
        writeDue(met.ticket, met.block.key, body);
        return;
      case Keep::Hold:
        held.emplace(met.ticket,
                     HeldBlock{met.block.key, heldBodies.keep(body),
                               keepSettings ? settings.inForce() : ReadingSettings::InForce{}});
        return;
      case Keep::Drop:
        report.blockDropped();
        return;
      case Keep::NotInFile:
        keepBetweenFiles(true, met.block.key, body);
        return;
    }
  }

  /// Writes the blocks now due: the block met (`ticket`, `key`, `body`) and
  /// the held blocks released with it.
  void writeDue(std::uint64_t ticket, const BlockKey& key, std::span<const std::uint8_t> body) {
    for (const DueBlock& next : due) {
      if (next.ticket == ticket) {
        writeBlock(key, body, settings.inForce());
      } else {
        const auto found = held.find(next.ticket);
        writeBlock(found->second.key, heldBodies.bytes(found->second.body, heldScratch),
                   found->second.settings);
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

  void writeBlock(const BlockKey& key, std::span<const std::uint8_t> body,
                  const ReadingSettings::InForce& atItsPlace) {
    report.blockEntry(std::span(key.name.data(), key.nameLength), key.number);
    // Settings met inside a file were dropped with everything else there;
    // the block must still be read as it was recorded.
    if (keepSettings) {
      settings.writeMissing(
          atItsPlace, [this](std::uint16_t id, std::span<const std::uint8_t> bytes) {
            output.writeChunk(id, static_cast<std::uint32_t>(bytes.size()), bytes.data());
          });
    }
    write(kTapeDataChunkId, body);
  }

  /// A chunk between files that looks like a block but is not one a file
  /// keeps: dropped where a good copy is kept in a file, else carried as
  /// the tape's own data.
  void keepBetweenFiles(bool hasKey, const BlockKey& key, std::span<const std::uint8_t> body) {
    if (hasKey && look.keptInFile(key)) {
      report.blockDropped();
      return;
    }
    keepNonRomData(body);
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
};

}  // namespace

void reformatPass(UefChunkFile& input, UefChunkFile& output, PassReport& report) {
  FirstLook look;
  LongLengths longLengths;
  const OriginBodies origins = takeFirstLook(input, look, report, longLengths);
  if (input.damaged() || input.rewind() == Step::Damaged) return;
  // The result names its writers: this tool, then the tape's own.
  output.writeChunk(kOriginChunkId, sizeof(kOwnOriginText),
                    reinterpret_cast<const std::uint8_t*>(kOwnOriginText));
  for (const Bytes& origin : origins)
    output.writeChunk(kOriginChunkId, static_cast<std::uint32_t>(origin.size()), origin.data());
  // Chunks that set how bytes are read exist from UEF 0.9 on; older tapes
  // are cleaned exactly as before.
  const bool keepSettings = isNewerVersion(input.versionMinor(), input.versionMajor());
  Reformatter reformatter(output, report, look, keepSettings);
  Bytes body;
  forEachTapeChunk(input, body, longLengths,
                   [&](std::uint64_t index, std::uint16_t id, std::span<const std::uint8_t> bytes,
                       const LongBody* rest) { reformatter.handle(index, id, bytes, rest); });
}

}  // namespace kasslint
