// first_look.cpp - what the reformatting pass learns of a tape before it
// writes anything.

#include "passes/first_look.h"

#include <new>

namespace kasslint {

namespace {

constexpr std::size_t kBitsPerWord = 64;
// Must be a power of two: the probes use size - 1 as a mask, and doubling keeps that true.
constexpr std::size_t kFirstIndexSize = 1024;

}  // namespace

// Called for the tape chunks in tape order. Each chunk gets one bit, while only an intact one gets
// a sighting, so the bits later tell which chunks consume a sighting. Chunk 70 is bit 6 of word 1.
void FirstLook::noteTapeChunk(const BlockCheck& check) {
  if (tapeChunks % kBitsPerWord == 0) intactBits.push_back(0);
  if (check.intact) {
    intactBits.back() |= std::uint64_t{1} << (tapeChunks % kBitsPerWord);
    sightings.push_back({idOf(check.key), check.lastBlock ? kLastBlock : std::uint8_t{0}});
  }
  tapeChunks += 1;
}

// Runs once all chunks are noted: works out what follows each sighting, settles every decision,
// then rewinds the read positions for nextTapeChunk().
void FirstLook::finish() {
  // The id of each distinct block's next block, looked up once each.
  std::vector<std::uint32_t> nextOf(distinct.size(), kNoId);
  for (std::size_t id = 0; id < distinct.size(); ++id) {
    BlockKey next = distinct[id].key;
    // The highest number has no next block, so its entry stays kNoId and its sightings are never
    // continued.
    if (next.number == kHighestBlockNumber) continue;
    next.number = static_cast<std::uint16_t>(next.number + 1);
    nextOf[id] = find(next);
  }

  // Backward: when a block is reached, the marks of its next block tell
  // about that block's first later intact copy, if there is one.
  for (std::size_t i = sightings.size(); i-- > 0;) {
    // For blocks 0, 1, 2 of one name with 2 the last block, the walk marks 2 as beginning a
    // complete recording, then 1 through 2, then 0 through 1. A second copy of 1 after that 2 is
    // not continued, since no 2 stands later.
    Sighting& sighting = sightings[i];
    const std::uint32_t next = nextOf[sighting.id];
    const std::uint8_t after = next == kNoId ? std::uint8_t{0} : distinct[next].marks;
    const bool continued = (after & kSeenLater) != 0;
    const bool beginsComplete =
        (sighting.facts & kLastBlock) != 0 || (continued && (after & kLaterBeginsComplete) != 0);
    if (continued) sighting.facts |= kContinued;
    if (beginsComplete) sighting.facts |= kBeginsComplete;
    std::uint8_t& marks = distinct[sighting.id].marks;
    marks |= kSeenLater;
    // Overwritten rather than accumulated: the copy nearest to the blocks still to be visited
    // decides, even where a copy further on begins a complete recording.
    marks = beginsComplete ? (marks | kLaterBeginsComplete) : (marks & ~kLaterBeginsComplete);
  }

  decide();
  readChunk = 0;
  readSighting = 0;
  readDue = 0;
  inside = false;
}

// Plays the whole tape through FilesInProgress once, with each sighting's index as its ticket, and
// stores the outcome for replay. It needs the facts that the backward walk has set.
void FirstLook::decide() {
  FilesInProgress files;
  std::vector<DueBlock> due;
  for (std::size_t ticket = 0; ticket < sightings.size(); ++ticket) {
    Sighting& sighting = sightings[ticket];
    const Decision decision = files.meet(blockOf(sighting), ticket, due);
    sighting.keep = static_cast<std::uint8_t>(decision.keep);
    sighting.why = static_cast<std::uint8_t>(decision.why);
    sighting.insideAfter = files.insideFile();
    if (decision.keep == Keep::Write || decision.keep == Keep::Hold)
      distinct[sighting.id].marks |= kKeptInFile;
    for (std::size_t i = 0; i < due.size(); ++i) {
      const DueBlock& block = due[i];
      // Packs ticket, file end and flags into one word. The final block of each group carries
      // kLastDue, which is where the reader stops; a held or dropped block yields no group.
      dueBlocks.push_back(
          block.ticket << kTicketShift | static_cast<std::uint64_t>(block.end) << kEndShift |
          (block.toneAfter ? kToneAfter : 0) | (i + 1 == due.size() ? kLastDue : 0));
    }
  }
}

// Replays the stored decisions, one call per tape chunk in the order they were noted. Returns
// false, with `due` empty and `met` untouched, for a chunk that was not intact or when the chunks
// have run out.
bool FirstLook::nextTapeChunk(Met& met, std::vector<DueBlock>& due) {
  due.clear();
  if (readChunk >= tapeChunks) return false;
  const std::uint64_t chunk = readChunk++;
  if (((intactBits[chunk / kBitsPerWord] >> (chunk % kBitsPerWord)) & 1) == 0) return false;
  if (readSighting >= sightings.size()) return false;
  const Sighting& sighting = sightings[readSighting];
  met.block = blockOf(sighting);
  met.decision = {static_cast<Keep>(sighting.keep), static_cast<Why>(sighting.why)};
  met.ticket = readSighting++;
  inside = sighting.insideAfter;
  // Only a written block has a group in dueBlocks; reading on for any other would take the blocks
  // of a later one.
  if (met.decision.keep != Keep::Write) return true;
  while (readDue < dueBlocks.size()) {
    const std::uint64_t packed = dueBlocks[readDue++];
    due.push_back({packed >> kTicketShift, (packed & kToneAfter) != 0,
                   static_cast<FileEnd>((packed & kEndMask) >> kEndShift)});
    if ((packed & kLastDue) != 0) break;
  }
  return true;
}

// True when at least one copy of the block was kept, written or held, anywhere on the tape; the
// answer covers copies not yet replayed.
bool FirstLook::keptInFile(const BlockKey& key) const {
  const std::uint32_t id = find(key);
  return id != kNoId && (distinct[id].marks & kKeptInFile) != 0;
}

IntactBlock FirstLook::blockOf(const Sighting& sighting) const {
  IntactBlock block;
  block.key = distinct[sighting.id].key;
  block.lastBlock = (sighting.facts & kLastBlock) != 0;
  block.continued = (sighting.facts & kContinued) != 0;
  block.beginsComplete = (sighting.facts & kBeginsComplete) != 0;
  return block;
}

// A slot holds id + 1, so 0 means empty and ends the probe. idOf() keeps the table at most half
// full, so an empty slot is always reached.
std::uint32_t FirstLook::find(const BlockKey& key) const {
  if (index.empty()) return kNoId;
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = BlockKeyHash{}(key)&mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index[slot];
    if (entry == 0) return kNoId;
    if (distinct[entry - 1].key == key) return entry - 1;
  }
}

std::uint32_t FirstLook::idOf(const BlockKey& key) {
  // Growing before the probe also creates the table on first use. With 1024 slots, 512 keys fit;
  // the next call sees 513 * 2 > 1024 and doubles it.
  if ((distinct.size() + 1) * 2 > index.size()) growIndex();
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = BlockKeyHash{}(key)&mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index[slot];
    if (entry != 0 && distinct[entry - 1].key == key) return entry - 1;
    if (entry != 0) continue;
    // Ids and the slots' id + 1 must both fit 32 bits.
    if (distinct.size() >= kNoId - 1) throw std::bad_alloc();
    const auto id = static_cast<std::uint32_t>(distinct.size());
    distinct.push_back({key});
    index[slot] = id + 1;
    return id;
  }
}

// Ids stay as they are and only their slots are worked out again, since the mask has changed. The
// keys are distinct, so finding an empty slot is enough and no keys are compared.
void FirstLook::growIndex() {
  std::vector<std::uint32_t> grown(index.empty() ? kFirstIndexSize : index.size() * 2, 0);
  const std::size_t mask = grown.size() - 1;
  for (std::uint32_t id = 0; id < distinct.size(); ++id) {
    std::size_t slot = BlockKeyHash{}(distinct[id].key) & mask;
    while (grown[slot] != 0) slot = (slot + 1) & mask;
    grown[slot] = id + 1;
  }
  index = std::move(grown);
}

}  // namespace kasslint
