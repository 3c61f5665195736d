// other_captures.cpp - the other captures of a tape, and the blocks they
// recover for each tape cleaned.

#include "captures/other_captures.h"

#include <algorithm>
#include <array>
#include <compare>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/byte_order.h"
#include "base/fnv_hash.h"
#include "tape/tape_crc.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

using Bytes = std::vector<std::uint8_t>;

/// A file: its name (as a key numbered 0) and its addresses. Two programs
/// saved under one name with other addresses are other files.
struct FileKey {
  BlockKey name;
  std::uint32_t loadAddress = 0;
  std::uint32_t execAddress = 0;

  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const {
    Fnv1a64 hash;
    hash.addAll(key.name.name);
    hash.add(key.name.nameLength);
    for (const std::uint32_t address : {key.loadAddress, key.execAddress})
      for (int shift = 0; shift < 32; shift += 8)
        hash.add(static_cast<std::uint8_t>(address >> shift));
    return static_cast<std::size_t>(hash.value());
  }
};

FileKey fileOf(const BlockFacts& facts) {
  FileKey key{facts.key, facts.loadAddress, facts.execAddress};
  key.name.number = 0;
  return key;
}

/// A place on the tape as it is cleaned: tape chunk `chunk`, and `slot`
/// 0 before it, 1 the chunk itself (or the block in its place), 2 after it;
/// `order` ranks the blocks added at one slot.
struct Place {
  std::uint64_t chunk = 0;
  int slot = 1;
  std::uint64_t order = 0;

  auto operator<=>(const Place&) const = default;
};

template <typename Block>
using ByNumber = std::map<std::uint16_t, std::vector<const Block*>>;

/// What the tape holds of one file.
struct TapeFile {
  FileKey key;
  /// Its first block on the tape.
  std::uint64_t firstChunk = 0;
  ByNumber<TapeBlock> intact;
  /// Damaged copies whose header and length are right: voters.
  ByNumber<TapeBlock> voters;

  /// The first intact copy of block `number` after `at` (anywhere, for
  /// none), as a recording is followed; null if there is none.
  const TapeBlock* intactAfter(std::uint16_t number, const std::optional<Place>& at) const {
    const auto copies = intact.find(number);
    if (copies == intact.end()) return nullptr;
    for (const TapeBlock* copy : copies->second)
      if (!at || Place{copy->chunk} > *at) return copy;
    return nullptr;
  }

  /// The data length of the file's blocks but the last, as the tape's
  /// blocks whose header is right have it; 0 where it holds none.
  std::uint16_t fullLength = 0;

  /// Whether a block numbered `number` with `facts` fits the file: the
  /// last-block bit only where the tape holds no later block of it, every
  /// block but the last full, the last no longer.
  bool fits(const BlockFacts& facts, std::uint16_t number) const {
    if (!facts.lastBlock())
      return facts.dataLength != 0 && (fullLength == 0 || facts.dataLength == fullLength);
    if (fullLength != 0 && facts.dataLength > fullLength) return false;
    return intact.upper_bound(number) == intact.end() && voters.upper_bound(number) == voters.end();
  }
};

/// What a capture holds of one of the tape's files.
struct CapturedFile {
  ByNumber<CapturedBlock> intact;
  ByNumber<CapturedBlock> voters;
};

/// Whether a capture's blocks of a file agree byte for byte with the
/// tape's on every block both hold intact.
bool agrees(const TapeFile& tape, const CapturedFile& captured) {
  for (const auto& [number, copies] : captured.intact) {
    const auto ours = tape.intact.find(number);
    if (ours == tape.intact.end()) continue;
    const std::uint64_t hash = ours->second.front()->facts.contentHash;
    for (const TapeBlock* copy : ours->second)
      if (copy->facts.contentHash != hash) return false;
    for (const CapturedBlock* copy : copies)
      if (copy->facts.contentHash != hash) return false;
  }
  return true;
}

/// The block rebuilt from `copies` (all of one name, flag and data
/// length, each at least the block's length): each byte of the data and
/// its CRC the value more than half of them hold. None where a byte has no
/// such value or the data CRC does not fit the data.
std::optional<Bytes> vote(const std::vector<const Bytes*>& copies, const BlockFacts& facts) {
  const std::size_t dataStart = facts.dataOffset;
  const std::size_t crcAt = dataStart + facts.dataLength;
  const std::size_t end = crcAt + kCrcSize;
  Bytes block(copies.front()->begin(), copies.front()->begin() + static_cast<std::ptrdiff_t>(end));
  std::array<std::size_t, 256> counts{};
  for (std::size_t at = dataStart; at < end; ++at) {
    counts.fill(0);
    std::optional<std::uint8_t> majority;
    for (const Bytes* copy : copies) {
      const std::uint8_t value = (*copy)[at];
      if (++counts[value] * 2 > copies.size()) majority = value;
    }
    if (!majority) return std::nullopt;
    block[at] = *majority;
  }
  if (tapeCrc16(block.data() + dataStart, facts.dataLength) != readBe16(&block[crcAt]))
    return std::nullopt;
  return block;
}

/// The group of `facts` a voter belongs to: copies vote only with copies
/// of the same flag and data length.
std::uint32_t voteGroup(const BlockFacts& facts) {
  return (std::uint32_t{facts.flag} << 16) | facts.dataLength;
}

/// The recovery of one tape: its files, what the captures hold of them,
/// and the blocks chosen.
class Recovery {
 public:
  Recovery(std::span<const Capture> captures, std::span<const TapeBlock> blocks)
      : captures(captures) {
    gatherTape(blocks);
  }

  std::vector<RecoveredBlock> run() {
    if (files.empty()) return {};
    std::vector<std::size_t> needy(files.size());
    for (std::size_t file = 0; file < files.size(); ++file) needy[file] = file;
    gatherCaptures(needy);
    fetchBodies(needy);
    for (const std::size_t file : needy) walk(file);
    return std::move(recovered);
  }

 private:
  struct Source {
    const Bytes* body = nullptr;
    std::string from;
  };

  /// Whether the blocks `order[first..last)` of `blocks`, one file's whose
  /// header is right sorted by number and then tape order, hold a complete
  /// recording: block 0, then each block intact after the one before, up
  /// to a last block.
  static bool holdsComplete(std::span<const TapeBlock> blocks,
                            const std::vector<std::uint32_t>& order, std::size_t first,
                            std::size_t last) {
    std::optional<std::uint64_t> at;
    std::size_t i = first;
    for (std::uint32_t number = 0; number <= 0xFFFF; ++number) {
      while (i < last && blocks[order[i]].facts.key.number < number) ++i;
      const TapeBlock* next = nullptr;
      for (; i < last && blocks[order[i]].facts.key.number == number; ++i) {
        const TapeBlock& block = blocks[order[i]];
        if (next == nullptr && block.facts.intact && (!at || block.chunk > *at)) next = &block;
      }
      if (next == nullptr) return false;
      if (next->facts.lastBlock()) return true;
      at = next->chunk;
    }
    return false;
  }

  /// The tape's files that it does not hold complete, in the order they
  /// begin, and the damaged copies that name their blocks. A file held
  /// complete costs only its place in one sorted list of indices.
  void gatherTape(std::span<const TapeBlock> blocks) {
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].facts.headerRight) order.push_back(static_cast<std::uint32_t>(i));
    const auto fileTie = [&blocks](std::uint32_t i) {
      const BlockFacts& facts = blocks[i].facts;
      return std::tie(facts.key.nameLength, facts.key.name, facts.loadAddress, facts.execAddress);
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto fileA = fileTie(a);
      const auto fileB = fileTie(b);
      if (fileA != fileB) return fileA < fileB;
      if (blocks[a].facts.key.number != blocks[b].facts.key.number)
        return blocks[a].facts.key.number < blocks[b].facts.key.number;
      return a < b;
    });
    for (std::size_t first = 0; first < order.size();) {
      std::size_t last = first + 1;
      while (last < order.size() && fileTie(order[last]) == fileTie(order[first])) ++last;
      if (!holdsComplete(blocks, order, first, last)) addFile(blocks, order, first, last);
      first = last;
    }
    std::sort(files.begin(), files.end(),
              [](const TapeFile& a, const TapeFile& b) { return a.firstChunk < b.firstChunk; });
    std::unordered_set<BlockKey, BlockKeyHash> names;
    for (std::size_t file = 0; file < files.size(); ++file) {
      fileIndex.emplace(files[file].key, file);
      names.insert(files[file].key.name);
    }
    for (const TapeBlock& block : blocks) {
      if (block.facts.intact || !block.facts.hasKey) continue;
      BlockKey name = block.facts.key;
      name.number = 0;
      if (names.contains(name)) damagedCopies[block.facts.key].push_back(&block);
    }
  }

  /// Adds the file of the blocks `order[first..last)` of `blocks`.
  void addFile(std::span<const TapeBlock> blocks, const std::vector<std::uint32_t>& order,
               std::size_t first, std::size_t last) {
    TapeFile file;
    file.key = fileOf(blocks[order[first]].facts);
    file.firstChunk = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = first; i < last; ++i) {
      const TapeBlock& block = blocks[order[i]];
      file.firstChunk = std::min(file.firstChunk, block.chunk);
      if (!block.facts.lastBlock() && block.facts.lengthRight)
        file.fullLength = std::max(file.fullLength, block.facts.dataLength);
      if (block.facts.intact)
        file.intact[block.facts.key.number].push_back(&block);
      else if (block.facts.lengthRight && !block.body.empty())
        file.voters[block.facts.key.number].push_back(&block);
    }
    files.push_back(std::move(file));
  }

  /// What each capture holds of the files in `needy`, and whether it
  /// agrees with the tape on each.
  void gatherCaptures(const std::vector<std::size_t>& needy) {
    std::vector<bool> isNeedy(files.size(), false);
    for (const std::size_t file : needy) isNeedy[file] = true;
    held.assign(captures.size(), {});
    agreement.assign(captures.size(), std::vector<bool>(files.size(), false));
    for (std::size_t capture = 0; capture < captures.size(); ++capture) {
      for (const CapturedBlock& block : captures[capture].blocks()) {
        const auto found = fileIndex.find(fileOf(block.facts));
        if (found == fileIndex.end() || !isNeedy[found->second]) continue;
        CapturedFile& file = held[capture][found->second];
        if (block.facts.intact)
          file.intact[block.facts.key.number].push_back(&block);
        else if (block.facts.lengthRight)
          file.voters[block.facts.key.number].push_back(&block);
      }
      for (const std::size_t file : needy)
        agreement[capture][file] = agrees(files[file], heldOf(capture, file));
    }
  }

  /// What capture `capture` holds of `file`.
  const CapturedFile& heldOf(std::size_t capture, std::size_t file) const {
    static const CapturedFile kNothing;
    const auto found = held[capture].find(file);
    return found == held[capture].end() ? kNothing : found->second;
  }

  /// The first intact copy of block `number` of `file` that fits, in the
  /// first capture that agrees with the tape and has one; null if none.
  const CapturedBlock* candidate(std::size_t file, std::uint16_t number,
                                 std::size_t& capture) const {
    for (capture = 0; capture < captures.size(); ++capture) {
      if (!agreement[capture][file]) continue;
      const auto copies = heldOf(capture, file).intact.find(number);
      if (copies == heldOf(capture, file).intact.end()) continue;
      for (const CapturedBlock* copy : copies->second)
        if (files[file].fits(copy->facts, number)) return copy;
    }
    return nullptr;
  }

  /// Reads, in one pass over each capture, the bodies of the blocks that
  /// may be taken: for each block of a needy file, the candidate copy, or
  /// where there is none, the copies a vote may use.
  void fetchBodies(const std::vector<std::size_t>& needy) {
    std::vector<std::vector<CapturedBlock>> wanted(captures.size());
    for (const std::size_t file : needy) {
      for (const std::uint16_t number : numbersWanted(file)) {
        std::size_t capture = 0;
        if (const CapturedBlock* copy = candidate(file, number, capture)) {
          wanted[capture].push_back(*copy);
          continue;
        }
        for (std::size_t other = 0; other < captures.size(); ++other) {
          if (!agreement[other][file]) continue;
          const auto copies = heldOf(other, file).voters.find(number);
          if (copies == heldOf(other, file).voters.end()) continue;
          for (const CapturedBlock* copy : copies->second)
            if (files[file].fits(copy->facts, number)) wanted[other].push_back(*copy);
        }
      }
    }
    for (std::size_t capture = 0; capture < captures.size(); ++capture) {
      std::vector<CapturedBlock>& list = wanted[capture];
      std::sort(list.begin(), list.end(),
                [](const CapturedBlock& a, const CapturedBlock& b) { return a.chunk < b.chunk; });
      list.erase(std::unique(list.begin(), list.end(),
                             [](const CapturedBlock& a, const CapturedBlock& b) {
                               return a.chunk == b.chunk;
                             }),
                 list.end());
      std::vector<Bytes> read;
      captures[capture].readBodies(list, read);
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!read[i].empty()) bodies[{capture, list[i].chunk}] = std::move(read[i]);
    }
  }

  /// The block numbers of `file` that a capture may give: those any
  /// capture that agrees with the tape holds of it, intact or not. A block
  /// the tape holds may still be wanted, where its only copies stand before
  /// the block before it, or after a damaged copy.
  std::vector<std::uint16_t> numbersWanted(std::size_t file) const {
    std::set<std::uint16_t> numbers;
    for (std::size_t capture = 0; capture < captures.size(); ++capture) {
      if (!agreement[capture][file]) continue;
      for (const auto* byNumber : {&heldOf(capture, file).intact, &heldOf(capture, file).voters})
        for (const auto& entry : *byNumber) numbers.insert(entry.first);
    }
    return {numbers.begin(), numbers.end()};
  }

  /// The block that stands in for block `number` of `file`, and where it
  /// comes from; none where no capture holds it and no vote rebuilds it.
  std::optional<Source> sourceOf(std::size_t file, std::uint16_t number) {
    std::size_t capture = 0;
    if (const CapturedBlock* copy = candidate(file, number, capture)) {
      const auto body = bodies.find({capture, copy->chunk});
      if (body != bodies.end())
        return Source{&body->second, "taken from " + captures[capture].path()};
      return std::nullopt;
    }
    // The voters, grouped by flag and length; the largest group votes.
    std::map<std::uint32_t, std::vector<const Bytes*>> groups;
    std::map<std::uint32_t, BlockFacts> groupFacts;
    const auto join = [&](const BlockFacts& facts, const Bytes& body) {
      if (!files[file].fits(facts, number)) return;
      if (body.size() < std::size_t{facts.dataOffset} + facts.dataLength + kCrcSize) return;
      groups[voteGroup(facts)].push_back(&body);
      groupFacts.try_emplace(voteGroup(facts), facts);
    };
    if (const auto copies = files[file].voters.find(number); copies != files[file].voters.end())
      for (const TapeBlock* copy : copies->second) join(copy->facts, copy->body);
    for (std::size_t other = 0; other < captures.size(); ++other) {
      if (!agreement[other][file]) continue;
      const auto copies = heldOf(other, file).voters.find(number);
      if (copies == heldOf(other, file).voters.end()) continue;
      for (const CapturedBlock* copy : copies->second) {
        const auto body = bodies.find({other, copy->chunk});
        if (body != bodies.end()) join(copy->facts, body->second);
      }
    }
    const std::vector<const Bytes*>* largest = nullptr;
    std::uint32_t largestGroup = 0;
    for (const auto& [group, copies] : groups) {
      if (largest == nullptr || copies.size() > largest->size()) {
        largest = &copies;
        largestGroup = group;
      }
    }
    if (largest == nullptr || largest->size() < kFewestVoters) return std::nullopt;
    std::optional<Bytes> rebuilt = vote(*largest, groupFacts.at(largestGroup));
    if (!rebuilt) return std::nullopt;
    rebuiltBodies.push_back(std::move(*rebuilt));
    return Source{&rebuiltBodies.back(),
                  "rebuilt by vote from " + std::to_string(largest->size()) + " copies"};
  }

  /// Walks the blocks of `file` from block 0, adding each the tape lacks
  /// where a capture or a vote gives it, up to its last block or the first
  /// block that nothing gives. The tape lacks a block where no intact copy
  /// of it follows the block before, and also where a damaged copy stands
  /// before the first that does: read without faults, the tape would have
  /// given that one.
  void walk(std::size_t file) {
    const TapeFile& tape = files[file];
    std::optional<Place> at;
    for (std::uint32_t number = 0; number <= 0xFFFF; ++number) {
      const auto key = static_cast<std::uint16_t>(number);
      const TapeBlock* next = tape.intactAfter(key, at);
      const TapeBlock* damaged = damagedCopy(file, key, at, next);
      std::optional<Source> source;
      if (damaged != nullptr || next == nullptr) source = sourceOf(file, key);
      if (!source) {
        if (next == nullptr) return;
        at = Place{next->chunk};
        if (next->facts.lastBlock()) return;
        continue;
      }
      at = damaged != nullptr ? Place{damaged->chunk} : insertionAfter(file, at);
      if (damaged != nullptr) replaced.insert(damaged->chunk);
      RecoveredBlock block;
      block.chunk = at->chunk;
      block.placement = at->slot == 0   ? Placement::Before
                        : at->slot == 1 ? Placement::Replaces
                                        : Placement::After;
      block.body = *source->body;
      block.key = tape.key.name;
      block.key.number = key;
      block.from = source->from;
      recovered.push_back(std::move(block));
      if (readBlockFacts(kTapeDataChunkId, recovered.back().body).lastBlock()) return;
    }
  }

  /// The tape's damaged copy of block `number` of `file` that a block taken
  /// replaces, the block before standing at `before` (none for block 0):
  /// the first after `before` and before both `next` (the first intact
  /// copy after `before`) and the tape's next block of the file after
  /// `before`; for block 0, the last at or before the file's first block.
  /// Null where there is none.
  const TapeBlock* damagedCopy(std::size_t file, std::uint16_t number,
                               const std::optional<Place>& before, const TapeBlock* next) const {
    const TapeFile& tape = files[file];
    BlockKey key = tape.key.name;
    key.number = number;
    const auto copies = damagedCopies.find(key);
    if (copies == damagedCopies.end()) return nullptr;
    std::uint64_t bound = next != nullptr ? next->chunk : std::numeric_limits<std::uint64_t>::max();
    if (number < 0xFFFF) {
      if (const TapeBlock* after = tape.intactAfter(static_cast<std::uint16_t>(number + 1), before))
        bound = std::min(bound, after->chunk);
    }
    const TapeBlock* found = nullptr;
    for (const TapeBlock* copy : copies->second) {
      if (replaced.contains(copy->chunk) || copy->chunk >= bound) continue;
      // A damaged copy whose header is right tells its file: it must be
      // this one.
      if (copy->facts.headerRight && !(fileOf(copy->facts) == tape.key)) continue;
      if (before ? Place{copy->chunk} > *before : copy->chunk <= tape.firstChunk) {
        found = copy;
        if (before) break;
      }
    }
    return found;
  }

  /// Where a block taken goes where it replaces nothing: right after the
  /// block before, at `before`, or for block 0, right before the file's
  /// first block on the tape.
  Place insertionAfter(std::size_t file, const std::optional<Place>& before) {
    if (!before) return Place{files[file].firstChunk, 0, nextOrder++};
    if (before->slot == 1) return Place{before->chunk, 2, nextOrder++};
    return Place{before->chunk, before->slot, nextOrder++};
  }

  std::span<const Capture> captures;
  std::vector<TapeFile> files;
  std::unordered_map<FileKey, std::size_t, FileKeyHash> fileIndex;
  /// Every damaged block of the tape that names itself, by name and number.
  std::unordered_map<BlockKey, std::vector<const TapeBlock*>, BlockKeyHash> damagedCopies;
  /// For each capture, what it holds of each file, and whether it agrees.
  std::vector<std::unordered_map<std::size_t, CapturedFile>> held;
  std::vector<std::vector<bool>> agreement;
  /// Bodies read from the captures, by capture and chunk.
  std::map<std::pair<std::size_t, std::uint64_t>, Bytes> bodies;
  std::deque<Bytes> rebuiltBodies;
  std::set<std::uint64_t> replaced;
  std::uint64_t nextOrder = 0;
  std::vector<RecoveredBlock> recovered;
};

}  // namespace

bool OtherCaptures::add(const std::string& path, bool acceptNewer, std::string& reason) {
  Capture capture;
  if (!capture.load(path, acceptNewer, reason)) return false;
  const std::optional<FileId> id = fileIdOf(path.c_str());
  if (id && std::find(files.begin(), files.end(), *id) != files.end()) return true;
  if (id) files.push_back(*id);
  captures.push_back(std::move(capture));
  return true;
}

std::vector<RecoveredBlock> OtherCaptures::recover(std::span<const TapeBlock> blocks) const {
  if (captures.empty()) return {};
  return Recovery(captures, blocks).run();
}

}  // namespace kasslint
