// catalogue.h - what is on a tape and what cleaning does with it, as the
// reformatting pass tells it: each recording of a file, each stretch of
// other data between files, the writers, and the kinds of change.
//
// The catalogue decides nothing of its own: it hears every tape chunk with
// the fate the pass gave it (pass_report.h) and sorts what it hears into
// entries, in tape order. A recording begins with a block 0 that begins a
// file of the result; every later block of the file belongs to it, and so
// does every copy dropped while it is the file read (a copy of its own name
// goes to it wherever it stands among the files in progress; anything else
// dropped to the oldest file in progress). A stretch is every tape chunk
// between two files that is neither tone nor gap.
//
// The tally of changes is always kept (it is small); the entries only when
// asked for, since a tape may hold a great many files.

#ifndef CATALOGUE_CATALOGUE_H_
#define CATALOGUE_CATALOGUE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalogue/tape_time.h"
#include "passes/pass_report.h"

namespace kasslint {

/// `count` and the noun as English has it: "1 file", "2 files".
std::string countOf(std::uint64_t count, std::string_view one, std::string_view many);

/// One recording of a file.
struct Recording {
  double start = 0;  ///< tape time of its block 0, in seconds
  std::string name;  ///< the name's bytes as they stand
  std::uint32_t loadAddress = 0;
  std::uint32_t execAddress = 0;
  std::uint64_t length = 0;  ///< data bytes of the blocks kept
  std::uint64_t blocks = 0;  ///< blocks kept
  std::uint32_t lastBlock = 0;
  bool complete = false;       ///< its last block was found
  bool givenUp = false;        ///< nothing later on the tape continues it
  bool held = false;           ///< held and written after the file it stood in
  std::string heldAfter;       ///< that file's name
  bool repeated = false;       ///< copies of blocks already kept were met
  bool damaged = false;        ///< damaged copies were met
  bool outOfSequence = false;  ///< blocks ahead of the one wanted were met
  bool interleaved = false;    ///< blocks of another file stood inside it
  bool locked = false;         ///< a block flags it locked (flag bit 0)
  std::uint64_t copiesDropped = 0;
  std::uint64_t otherDropped = 0;  ///< other data dropped inside it (no tones or gaps)
  /// A later recording of a file in progress, from a block 0 of its own: its
  /// blocks are dropped as repeats, or used to go on with the file that
  /// began at `repeatOf`. `blocks` then counts its blocks on the tape,
  /// `length` the data of its intact ones.
  bool repeat = false;
  double repeatOf = 0;
  std::uint64_t blocksUsed = 0;
  /// Of a repeat: its last block (flag bit 7) is on the tape, intact.
  bool reachesLast = false;
};

/// One stretch of other data between files.
struct Stretch {
  double start = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;           ///< body bytes of its chunks
  std::uint64_t dataChunks = 0;      ///< 0x0100 (and 0x0101): plain tape data
  std::uint64_t bitsChunks = 0;      ///< 0x0102
  std::uint64_t securityChunks = 0;  ///< 0x0114
  std::uint64_t otherChunks = 0;     ///< anything else that is neither tone nor gap
  /// 0x0104 chunks by framing ("8N1"), in the order first met.
  std::vector<std::pair<std::string, std::uint64_t>> formats;
  /// The baud of each 0x0117 chunk, in order.
  std::vector<std::uint32_t> baudChanges;
  std::uint64_t copiesDropped = 0;  ///< copies of blocks kept in a file, dropped
};

struct CatalogueEntry {
  enum class Kind { File, OtherData } kind = Kind::File;
  Recording file;
  Stretch stretch;
};

/// What cleaning changes in the tape's data, apart from normalising it.
struct TapeChanges {
  std::uint64_t blocksRecovered = 0;  ///< taken from another capture, or rebuilt by vote
  std::uint64_t blocksDropped = 0;
  std::uint64_t filesHeld = 0;
  std::uint64_t filesGivenUp = 0;
  std::uint64_t dataDropped = 0;      ///< inside a file: data chunks of any format
  std::uint64_t bitsDropped = 0;      ///< inside a file: 0x0102
  std::uint64_t securityDropped = 0;  ///< inside a file: 0x0114
  std::uint64_t markersDropped = 0;   ///< inside a file: 0x0120
  std::uint64_t otherDropped = 0;     ///< inside a file: any other but tones, gaps
                                      ///< and settings written again

  /// Only tones, gaps, joins, non-tape chunks, origins, settings written
  /// again, version and compression change.
  bool normalisedOnly() const;
  /// What the `would change` line says after "would change: ".
  std::string describe() const;
};

class Catalogue final : public ListeningReport {
 public:
  /// Keeps the entries when `keepEntries`; the changes always.
  explicit Catalogue(bool keepEntries) : keepEntries(keepEntries) {}

  void blockRecovered(std::span<const std::uint8_t>, std::uint32_t, std::string_view) override {
    tally.blocksRecovered += 1;
  }

  void tapeVersion(std::uint8_t minor, std::uint8_t major) override;
  void originMet(std::span<const std::uint8_t> body) override;
  void tapeChunkMet(const TapeChunkNote& note) override;
  void settingWrittenAgain(std::uint64_t index) override;

  /// Whether the pass told anything: the tape was read.
  bool heard() const { return versionHeard; }
  std::uint8_t versionMinor() const { return minor; }
  std::uint8_t versionMajor() const { return major; }
  /// The origin chunks' texts, up to their zero byte, in tape order.
  const std::vector<std::string>& writers() const { return origins; }
  const std::deque<CatalogueEntry>& entries() const { return list; }
  /// The tape time of the whole tape, in seconds.
  double tapeSeconds() const { return clock.seconds(); }
  /// What cleaning changes, the settings written again left out.
  TapeChanges changes() const;

  /// The lines of the catalogue, up to the totals, `path` as shown; names
  /// and texts with every byte outside printable ASCII as '?'.
  std::vector<std::string> lines(std::string_view path) const;
  /// The last line: the tape time of the whole tape, "total", `counts`.
  std::string totalsLine(std::string_view counts) const;

 private:
  void tallyChange(const TapeChunkNote& note);
  void listChunk(const TapeChunkNote& note, double start);
  /// The file in progress of the name of `note`'s block, or null.
  Recording* openOfName(const TapeChunkNote& note) const;
  /// The later recording under way of that file, or null.
  Recording* repeatOfName(const TapeChunkNote& note) const;
  /// Adds the block of `note` to the recording `into`.
  static void addBlock(Recording& into, const TapeChunkNote& note);
  void beginRepeat(const TapeChunkNote& note, double start, const Recording& of);
  void keepBlock(const TapeChunkNote& note, double start);
  void dropBlock(const TapeChunkNote& note, double start);
  void carry(const TapeChunkNote& note, double start);
  Stretch& stretchAt(double start);

  bool keepEntries;
  bool versionHeard = false;
  std::uint8_t minor = 0;
  std::uint8_t major = 0;
  std::vector<std::string> origins;
  TapeClock clock;
  /// The entries; a deque, so that the pointers below stay valid.
  std::deque<CatalogueEntry> list;
  /// The files in progress, oldest first.
  std::vector<Recording*> open;
  /// The later recordings under way of files in progress.
  std::vector<Recording*> repeats;
  /// The stretch being added to, or null since the last file began.
  Stretch* stretch = nullptr;
  TapeChanges tally;
  /// Settings dropped inside a file, by place, not yet written again.
  std::unordered_set<std::uint64_t> settingsDropped;
};

}  // namespace kasslint

#endif  // CATALOGUE_CATALOGUE_H_
