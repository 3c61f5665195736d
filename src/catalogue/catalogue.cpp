// catalogue.cpp - what is on a tape and what cleaning does with it.

#include "catalogue/catalogue.h"

#include <algorithm>
#include <cstdio>

#include "base/byte_order.h"
#include "tape/tape_block.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Flag bit 0 of a block: the file is locked (it may only be run).
constexpr std::uint8_t kLockedFlag = 0x01;

// Tones and gaps appear in no tally and no listed entry: tallyChange, listChunk and carry each
// pass over them, so all they add is their playing time on the clock.
bool isToneOrGap(std::uint16_t id) {
  return id == kCarrierToneChunkId || id == kToneWithByteChunkId || id == kIntegerGapChunkId ||
         id == kFloatGapChunkId;
}

// Used only when a chunk is dropped inside a file: on a tape of a newer version such a drop may
// still be made good by settingWrittenAgain.
bool isSetting(std::uint16_t id) {
  return id == kBaseFrequencyChunkId || id == kPhaseChangeChunkId || id == kDataEncodingChunkId;
}

/// Tape data of some format: plain bytes, or bytes framed as the chunk says.
bool isData(std::uint16_t id) {
  return id == kTapeDataChunkId || id == kDataWithinChunkId || id == kDefinedFormatChunkId;
}

/// Bytes as a line may show them: printable ASCII as it is, anything else '?'.
std::string printable(std::string_view bytes) {
  // One character comes out for each byte that goes in, so the column widths worked out from the
  // result hold whatever bytes a name has.
  std::string shown(bytes);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return shown;
}

// Upper-case hex with leading zeros up to `digits`. A wider value is not cut: 0x1FF with 2 digits
// gives "1FF". The buffer has room for the 16 digits of the largest value.
std::string hex(std::uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string padded(std::string text, std::size_t width, bool right) {
  // Text too long for its column is returned whole, so a long name pushes the rest of its line to
  // the right and nothing of it is lost.
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

/// A 0x0104 chunk's framing as "8N1": data bits, parity, stop bits.
std::string framingOf(std::span<const std::uint8_t> body) {
  // The framing takes the first three bytes of the body; a shorter one shows as "?", and such
  // chunks are then counted together under that text.
  if (body.size() < 3) return "?";
  // The stop bit count is a signed byte of which only the size is shown: the bytes 8, 'N', 0xFF
  // give a stop of -1 and so "8N1", the same as 8, 'N', 1.
  const auto stop = static_cast<std::int8_t>(body[2]);
  std::string parity = printable(std::string(1, static_cast<char>(body[1])));
  return std::to_string(body[0]) + parity + std::to_string(stop < 0 ? -stop : stop);
}

/// The columns of a line: the tape time, then the name column.
std::string columns(double start, std::string_view name) {
  return padded(tapeTimeText(start), 7, true) + " " + padded(std::string(name), 10, false) + " ";
}

/// The line of a later recording of a file in progress.
std::string repeatLine(const Recording& again) {
  std::string line = columns(again.start, printable(again.name));
  line += hex(again.lastBlock, 2) + " " + hex(again.length, 4) + " " + hex(again.loadAddress, 8) +
          " " + hex(again.execAddress, 8) + " ";
  std::vector<std::string> holds;
  if (!again.reachesLast) holds.push_back("unfinished after " + hex(again.lastBlock, 2));
  if (again.damaged) holds.emplace_back("damaged");
  if (again.outOfSequence) holds.emplace_back("out of order");
  // "complete" stands only where there is nothing else to say.
  if (holds.empty()) holds.emplace_back("complete");
  for (std::size_t i = 0; i < holds.size(); ++i) line += (i == 0 ? "" : ", ") + holds[i];
  const std::string of = tapeTimeText(again.repeatOf);
  // beginRepeat counts the first block as dropped, and blocksUsed grows only when keepBlock uses a
  // block of this recording; at 0 the whole recording went, and no counts are needed.
  if (again.blocksUsed == 0) return line + "; dropped as a repeat of " + of;
  line += "; " + std::to_string(again.blocksUsed) + " used for " + of;
  if (again.copiesDropped != 0) line += ", " + std::to_string(again.copiesDropped) + " dropped";
  return line;
}

std::string fileLine(const Recording& file) {
  if (file.repeat) return repeatLine(file);
  std::string line = columns(file.start, printable(file.name));
  line += hex(file.lastBlock, 2) + " " + hex(file.length, 4) + " " + hex(file.loadAddress, 8) +
          " " + hex(file.execAddress, 8) + " ";
  // What the tape holds of it.
  std::vector<std::string> holds;
  if (!file.complete) holds.push_back("unfinished after " + hex(file.lastBlock, 2));
  if (file.repeated) holds.emplace_back("repeats");
  if (file.damaged) holds.emplace_back("damaged");
  if (file.outOfSequence) holds.emplace_back("out of order");
  if (file.interleaved) holds.emplace_back("interleaved");
  if (file.locked) holds.emplace_back("locked");
  // A complete file with any other remark shows just the remark: a whole but locked file reads
  // "locked", not "complete, locked".
  if (holds.empty()) holds.emplace_back("complete");
  for (std::size_t i = 0; i < holds.size(); ++i) line += (i == 0 ? "" : ", ") + holds[i];
  // What cleaning does with it.
  line += "; ";
  // Given up is tested before held, since a file can be both: one that began as held and was later
  // given up reads "given up".
  if (file.givenUp) {
    line += "given up";
  } else if (file.held) {
    line += "held after " + printable(file.heldAfter);
  } else {
    line += "kept";
  }
  if (file.copiesDropped != 0) line += ", " + std::to_string(file.copiesDropped) + " dropped";
  if (file.otherDropped != 0)
    line += ", " + countOf(file.otherDropped, "chunk", "chunks") + " of data dropped";
  return line;
}

std::string stretchLine(const Stretch& stretch) {
  std::string line = columns(stretch.start, "other data");
  line +=
      countOf(stretch.chunks, "chunk", "chunks") + ", " + countOf(stretch.bytes, "byte", "bytes");
  std::vector<std::string> kinds;
  // Dropped block copies are in the chunk count but in none of the kinds, so the kinds may add up
  // to less than the chunks: 5 chunks of which 2 are dropped copies may list only "3 data".
  if (stretch.dataChunks != 0) kinds.push_back(std::to_string(stretch.dataChunks) + " data");
  for (const auto& [framing, count] : stretch.formats)
    kinds.push_back(std::to_string(count) + " defined " + framing);
  if (stretch.bitsChunks != 0) kinds.push_back(std::to_string(stretch.bitsChunks) + " bits");
  if (stretch.securityChunks != 0)
    kinds.push_back(std::to_string(stretch.securityChunks) + " security");
  for (const std::uint32_t baud : stretch.baudChanges)
    kinds.push_back(std::to_string(baud) + " baud");
  if (stretch.otherChunks != 0) kinds.push_back(std::to_string(stretch.otherChunks) + " other");
  for (std::size_t i = 0; i < kinds.size(); ++i) line += (i == 0 ? ": " : ", ") + kinds[i];
  line += "; ";
  if (stretch.copiesDropped == 0) return line + "kept";
  const std::string copies = countOf(stretch.copiesDropped, "copy", "copies");
  // dropBlock raises both counts for each copy, so they are equal only where the stretch holds
  // nothing but dropped copies, and then there is nothing to call kept.
  if (stretch.copiesDropped == stretch.chunks) return line + copies + " of kept blocks dropped";
  return line + "kept, " + copies + " of kept blocks dropped";
}

}  // namespace

std::string countOf(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Looks at the fields of this object alone. Dropped settings are not in the running tally, so ask
// this of what Catalogue::changes() returns, which has them added.
bool TapeChanges::normalisedOnly() const {
  return blocksRecovered == 0 && blocksDropped == 0 && filesHeld == 0 && filesGivenUp == 0 &&
         dataDropped == 0 && bitsDropped == 0 && securityDropped == 0 && markersDropped == 0 &&
         otherDropped == 0;
}

std::string TapeChanges::describe() const {
  if (normalisedOnly()) return "normalised only";
  std::vector<std::string> items;
  if (blocksRecovered != 0)
    items.push_back(countOf(blocksRecovered, "block", "blocks") + " recovered");
  if (blocksDropped != 0)
    items.push_back(countOf(blocksDropped, "block copy", "block copies") + " dropped");
  if (filesHeld != 0) items.push_back(countOf(filesHeld, "file", "files") + " held");
  if (filesGivenUp != 0) items.push_back(countOf(filesGivenUp, "file", "files") + " given up");
  std::vector<std::string> inside;
  if (dataDropped != 0) inside.push_back(countOf(dataDropped, "data chunk", "data chunks"));
  if (bitsDropped != 0) inside.push_back(countOf(bitsDropped, "bits chunk", "bits chunks"));
  if (securityDropped != 0)
    inside.push_back(countOf(securityDropped, "security cycles chunk", "security cycles chunks"));
  if (markersDropped != 0)
    inside.push_back(countOf(markersDropped, "position marker", "position markers"));
  if (otherDropped != 0) inside.push_back(countOf(otherDropped, "other chunk", "other chunks"));
  if (!inside.empty()) {
    std::string joined;
    // Commas between the items and "and" before the last: "2 data chunks, 1 bits chunk and 1 other
    // chunk". With a single item the first test wins and no joiner is written.
    for (std::size_t i = 0; i < inside.size(); ++i)
      joined += (i == 0 ? "" : i + 1 == inside.size() ? " and " : ", ") + inside[i];
    items.push_back(joined + " dropped inside files");
  }
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
  return text;
}

// The version must be known before the chunks are met: tallyChange judges each dropped setting by
// it at once and does not go back over earlier ones.
void Catalogue::tapeVersion(std::uint8_t minorVersion, std::uint8_t majorVersion) {
  versionHeard = true;
  minor = minorVersion;
  major = majorVersion;
}

void Catalogue::originMet(std::span<const std::uint8_t> body) {
  // The text ends at the first zero byte, or with the body where there is none, so an origin
  // without a terminator is taken whole.
  const auto end = std::find(body.begin(), body.end(), std::uint8_t{0});
  origins.emplace_back(body.begin(), end);
}

void Catalogue::tapeChunkMet(const TapeChunkNote& note) {
  // The time is read before the clock plays the chunk, because an entry is listed at the place
  // where its chunk begins, not where it ends.
  const double start = clock.seconds();
  clock.play(note.id, note.body, note.length);
  tallyChange(note);
  // The tally and the clock are kept up for every chunk; only the list of entries depends on
  // `keepEntries`.
  if (keepEntries) listChunk(note, start);
}

// Takes back a drop noted by tallyChange under the same chunk index. An index that is not in the
// set changes nothing.
void Catalogue::settingWrittenAgain(std::uint64_t index) { settingsDropped.erase(index); }

TapeChanges Catalogue::changes() const {
  // The settings are added to a copy, so this may be called at any point and more than once
  // without counting them twice.
  TapeChanges changes = tally;
  changes.otherDropped += settingsDropped.size();
  return changes;
}

void Catalogue::tallyChange(const TapeChunkNote& note) {
  switch (note.fate) {
    case ChunkFate::Carried:
      return;
    case ChunkFate::BlockWritten:
    case ChunkFate::BlockHeld:
      // Counted at the block that begins the held file, so once for each file. The two tests are
      // independent: a held file given up later is counted under both.
      if (note.why == Why::BeginsHeldFile) tally.filesHeld += 1;
      if (note.end == FileEnd::GivenUp) tally.filesGivenUp += 1;
      return;
    case ChunkFate::BlockDropped:
      tally.blocksDropped += 1;
      return;
    case ChunkFate::DroppedInFile:
      break;
  }
  if (isToneOrGap(note.id)) return;
  if (isData(note.id)) {
    tally.dataDropped += 1;
  } else if (note.id == kBitsChunkId) {
    tally.bitsDropped += 1;
  } else if (note.id == kSecurityCyclesChunkId) {
    tally.securityDropped += 1;
  } else if (note.id == kPositionMarkerChunkId) {
    tally.markersDropped += 1;
  } else if (isSetting(note.id) && isNewerVersion(minor, major)) {
    // Written again before the next block that needs it, unless told not.
    settingsDropped.insert(note.index);
  } else {
    // Dropped settings of a tape that is not of a newer version end here too, and stay counted, as
    // settingWrittenAgain only touches the set.
    tally.otherDropped += 1;
  }
}

void Catalogue::listChunk(const TapeChunkNote& note, double start) {
  switch (note.fate) {
    case ChunkFate::BlockWritten:
    case ChunkFate::BlockHeld:
      keepBlock(note, start);
      return;
    case ChunkFate::BlockDropped:
      dropBlock(note, start);
      return;
    case ChunkFate::DroppedInFile:
      // Data dropped inside files is charged to the file in progress that began first, as the
      // chunk itself names no file.
      if (!isToneOrGap(note.id) && !open.empty()) open.front()->otherDropped += 1;
      return;
    case ChunkFate::Carried:
      carry(note, start);
      return;
  }
}

/// Whether `file` has the name of `note`'s block.
bool hasNameOf(const Recording& file, const TapeChunkNote& note) {
  // The lengths are compared first: std::equal walks only the file's name, so "AB" would otherwise
  // match a key that begins with "AB". The cast matters where char is signed, as a byte from 0x80
  // up would then compare as negative.
  return file.name.size() == note.key.nameLength &&
         std::equal(file.name.begin(), file.name.end(), note.key.name.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// `repeats` holds at most one recording of a name, the latest, since beginRepeat removes the
// earlier one; the first match is therefore the only one.
Recording* Catalogue::repeatOfName(const TapeChunkNote& note) const {
  if (!note.hasKey) return nullptr;
  for (Recording* again : repeats)
    if (hasNameOf(*again, note)) return again;
  return nullptr;
}

void Catalogue::addBlock(Recording& into, const TapeChunkNote& note) {
  // The body must hold a whole header, as nothing is checked here. Callers pass blocks that were
  // kept, or copies marked intact.
  const std::uint8_t* header = note.body.data() + headerBase(note.key.nameLength);
  const std::uint8_t flag = header[kBlockFlagOffset];
  into.blocks += 1;
  // The highest number seen, not the latest, so a later recording whose blocks come out of order
  // still shows how far it got. For a file in progress keepBlock sets the number again afterwards.
  into.lastBlock = std::max<std::uint32_t>(into.lastBlock, note.key.number);
  // A block flagged as empty adds nothing, whatever its length field says.
  if ((flag & kEmptyBlockFlag) == 0) into.length += readLe16(header + kDataLengthOffset);
  if ((flag & kLockedFlag) != 0) into.locked = true;
  if ((flag & kLastBlockFlag) != 0) into.reachesLast = true;
}

void Catalogue::beginRepeat(const TapeChunkNote& note, double start, const Recording& of) {
  const std::uint8_t* header = note.body.data() + headerBase(note.key.nameLength);
  // The address of the new entry goes into `repeats`, and `of` is itself an entry of `list`, so
  // adding to `list` must never move the entries already there. The same holds for the pointers in
  // `open` and `stretch`.
  CatalogueEntry& entry = list.emplace_back();
  Recording& again = entry.file;
  again.start = start;
  again.name = of.name;
  again.loadAddress = readLe32(header + kLoadAddressOffset);
  again.execAddress = readLe32(header + kExecAddressOffset);
  again.repeat = true;
  again.repeatOf = of.start;
  again.copiesDropped = 1;
  addBlock(again, note);
  // An earlier recording of the same name stays in the list as it is but gets no more blocks. This
  // comes before the push, or the new recording would be removed as well.
  std::erase_if(repeats, [&](const Recording* other) { return other->name == again.name; });
  repeats.push_back(&again);
}

Recording* Catalogue::openOfName(const TapeChunkNote& note) const {
  if (!note.hasKey) return nullptr;
  for (Recording* file : open) {
    if (file->name.size() == note.key.nameLength &&
        std::equal(file->name.begin(), file->name.end(), note.key.name.begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      return file;
  }
  return nullptr;
}

void Catalogue::keepBlock(const TapeChunkNote& note, double start) {
  const std::size_t base = headerBase(note.key.nameLength);
  const std::uint8_t* header = note.body.data() + base;
  Recording* file = nullptr;
  if (note.why == Why::BeginsFile || note.why == Why::BeginsHeldFile) {
    CatalogueEntry& entry = list.emplace_back();
    file = &entry.file;
    file->start = start;
    file->name.assign(note.key.name.begin(), note.key.name.begin() + note.key.nameLength);
    file->loadAddress = readLe32(header + kLoadAddressOffset);
    file->execAddress = readLe32(header + kExecAddressOffset);
    // A file counts as held only while another is in progress. `open` is in the order the files
    // began, so the front is the file it waits for, and that one is marked as interleaved.
    if (note.why == Why::BeginsHeldFile && !open.empty()) {
      file->held = true;
      file->heldAfter = open.front()->name;
      open.front()->interleaved = true;
    }
    open.push_back(file);
    // A file ends the current stretch of other data; data met later starts an entry of its own,
    // which keeps the list in tape order.
    stretch = nullptr;
  } else {
    file = openOfName(note);
    // A block of a later recording, used to go on with the file.
    if (Recording* again = repeatOfName(note); again != nullptr) {
      // The block counts in both entries: in the later recording it was read from, and below in
      // the file it goes on with.
      addBlock(*again, note);
      again->blocksUsed += 1;
    }
  }
  if (file == nullptr) return;  // never: a kept block's file is in progress
  addBlock(*file, note);
  // Replaces the maximum that addBlock left: for a kept file the last block is the one kept most
  // recently.
  file->lastBlock = note.key.number;
  if (note.end == FileEnd::Continues) return;
  file->complete = note.end == FileEnd::Complete;
  file->givenUp = note.end == FileEnd::GivenUp;
  // The file is in `open` on both paths here, either just pushed or found there, so the search
  // cannot fail. Only the pointer goes; the entry stays in `list`.
  open.erase(std::find(open.begin(), open.end(), file));
  // A later recording of it ends with it: what follows begins anew.
  std::erase_if(repeats, [&](const Recording* again) { return again->name == file->name; });
}

void Catalogue::dropBlock(const TapeChunkNote& note, double start) {
  if (open.empty()) {
    // Between files: a copy of a block some file keeps.
    Stretch& into = stretchAt(start);
    into.chunks += 1;
    into.bytes += note.length;
    into.copiesDropped += 1;
    return;
  }
  // From here on at least one file is in progress, which the use of open.front() below relies on.
  Recording* own = openOfName(note);
  // A block 0 of a file in progress begins a later recording of it; the
  // copies of that name after it are that recording's.
  if (own != nullptr && note.intact && note.key.number == 0) {
    beginRepeat(note, start, *own);
    return;
  }
  if (Recording* again = repeatOfName(note); again != nullptr) {
    again->copiesDropped += 1;
    // The header of a damaged copy is not read, so its number, length and flags leave the
    // recording as it was; only the counts change.
    if (!note.intact) {
      again->damaged = true;
      again->blocks += 1;
      return;
    }
    // Must come before addBlock, which raises lastBlock. After block 2, block 4 is out of order,
    // as 4 > 3; tested afterwards it would be 4 > 5 and go unnoticed.
    if (note.key.number > again->lastBlock + 1) again->outOfSequence = true;
    addBlock(*again, note);
    return;
  }
  // A copy that names no file in progress is charged to the one that began first, and if intact
  // marks it as interleaved.
  Recording* file = own != nullptr ? own : open.front();
  file->copiesDropped += 1;
  if (!note.intact) {
    file->damaged = true;
  } else if (own == nullptr) {
    // With the file at block 5, an intact copy of block 3 is a repeat, while block 7 has come too
    // early and is out of order.
    file->interleaved = true;
  } else if (note.key.number <= own->lastBlock) {
    file->repeated = true;
  } else {
    file->outOfSequence = true;
  }
}

void Catalogue::carry(const TapeChunkNote& note, double start) {
  // This has to come before stretchAt, or a tone between two files would open an entry of other
  // data with nothing in it.
  if (isToneOrGap(note.id)) return;
  Stretch& into = stretchAt(start);
  into.chunks += 1;
  into.bytes += note.length;
  if (note.id == kTapeDataChunkId || note.id == kDataWithinChunkId) {
    into.dataChunks += 1;
  } else if (note.id == kDefinedFormatChunkId) {
    const std::string framing = framingOf(note.body);
    // Framings are kept in the order first met, one count each, so the line lists them as they
    // come on the tape.
    auto found = std::find_if(into.formats.begin(), into.formats.end(),
                              [&](const auto& format) { return format.first == framing; });
    if (found == into.formats.end()) {
      into.formats.emplace_back(framing, 1);
    } else {
      found->second += 1;
    }
  } else if (note.id == kBitsChunkId) {
    into.bitsChunks += 1;
  } else if (note.id == kSecurityCyclesChunkId) {
    into.securityChunks += 1;
  } else if (note.id == kDataEncodingChunkId && note.body.size() >= 2) {
    // Every change is kept, equal ones too, in tape order. An encoding chunk of fewer than two
    // bytes has no rate to read and counts as other.
    into.baudChanges.push_back(readLe16(note.body.data()));
  } else {
    into.otherChunks += 1;
  }
}

Stretch& Catalogue::stretchAt(double start) {
  // `start` matters only to the chunk that opens a stretch; later chunks join it until keepBlock
  // begins a file and clears the pointer.
  if (stretch != nullptr) return *stretch;
  CatalogueEntry& entry = list.emplace_back();
  entry.kind = CatalogueEntry::Kind::OtherData;
  entry.stretch.start = start;
  stretch = &entry.stretch;
  return *stretch;
}

std::vector<std::string> Catalogue::lines(std::string_view path) const {
  std::vector<std::string> shown;
  std::string first =
      std::string(path) + ": UEF " + std::to_string(major) + "." + std::to_string(minor);
  if (origins.empty()) {
    first += ", no origin chunk";
  } else {
    first += ", written by ";
    for (std::size_t i = 0; i < origins.size(); ++i)
      first += (i == 0 ? "" : ", ") + printable(origins[i]);
  }
  shown.push_back(first);
  // A tape with nothing to list gets its first line only, without column headings.
  if (list.empty()) return shown;
  // The heading is built by the same function as the entries, so it lines up with them. "   time"
  // is exactly the 7 characters of the time column it replaces, and has to change along with that
  // width.
  shown.push_back(columns(0, "name").replace(0, 7, "   time") +
                  "bk size load     exec     on the tape; cleaning");
  for (const CatalogueEntry& entry : list)
    shown.push_back(entry.kind == CatalogueEntry::Kind::File ? fileLine(entry.file)
                                                             : stretchLine(entry.stretch));
  return shown;
}

std::string Catalogue::totalsLine(std::string_view counts) const {
  // The clock stands at the end of the last chunk met, so this shows the full playing time once
  // the whole tape has been met.
  return columns(clock.seconds(), "total") + std::string(counts);
}

}  // namespace kasslint
