// tape_map.h - a picture of a tape and of what cleaning makes of it: an SVG
// timeline, the tape as it is in one lane and the result in another.
//
// Like the catalogue, the map hears what the reformatting pass tells of
// every chunk (pass_report.h) and decides nothing: each block copy is a
// cell, coloured by its fate; the tones are drawn as such, the other data
// as its own cells, the baud changes as marks. The result lane follows the
// blocks in the order they are written, each with its own length, a
// 600-cycle tone between two blocks written one after the other, and the
// data carried between files.
//
// The picture is one self-contained SVG file: a style sheet of its own, no
// script, no external reference. On a tape of very many blocks, neighbours
// of one file and one fate merge into one cell that gives its count; where
// that is still too many, neighbours of one fate merge whatever their file,
// so that the picture stays small (a few thousand cells at most).

#ifndef CATALOGUE_TAPE_MAP_H_
#define CATALOGUE_TAPE_MAP_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/tape_time.h"
#include "passes/pass_report.h"

namespace kasslint {

/// What a cell shows.
enum class CellKind {
  Kept,     ///< a block kept in its file
  Held,     ///< a block held, and written after the file it stood in
  GivenUp,  ///< a block of a file given up
  Repeat,   ///< an intact copy dropped: a repeat, or out of sequence
  Damaged,  ///< a damaged copy dropped
  Data,     ///< other tape data (data, bits, security cycles, ...)
  Tone,     ///< a carrier tone
};

/// One cell of a lane.
struct MapCell {
  double start = 0;
  double length = 0;
  CellKind kind = CellKind::Kept;
  std::string file;          ///< the name of its file; empty for data and tones
  std::uint32_t number = 0;  ///< its block number, for a single block
  std::uint64_t count = 1;   ///< block copies (or chunks) merged into it
  bool beginsFile = false;   ///< a kept block 0: the file's name is drawn here
};

/// A baud change on the tape.
struct BaudMark {
  double at = 0;
  std::uint32_t baud = 0;
};

class TapeMap final : public ListeningReport {
 public:
  void blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) override;
  void tapeChunkMet(const TapeChunkNote& note) override;

  const std::vector<MapCell>& tapeLane() const { return tape; }
  const std::vector<MapCell>& resultLane() const { return result; }
  const std::vector<BaudMark>& baudMarks() const { return marks; }

  /// The picture, handed piece by piece to `write`: `title` (the path) and
  /// `counts` (the summary's counts) as its title.
  void writeSvg(std::string_view title, std::string_view counts,
                const std::function<void(std::string_view)>& write) const;

 private:
  /// A kept block waiting to be written, with the cell it makes there.
  struct Pending {
    std::string key;  ///< name, a zero byte, number
    MapCell cell;
  };

  void place(std::vector<MapCell>& lane, double& end, MapCell cell);

  TapeClock clock;
  std::vector<MapCell> tape;
  std::vector<MapCell> result;
  std::vector<BaudMark> marks;
  /// Where the result lane has reached, and whether a block ended it.
  double resultEnd = 0;
  bool resultEndsInBlock = false;
  /// Kept blocks met and not yet written, by key, in tape order.
  std::map<std::string, std::deque<MapCell>> pending;
  /// The places of the kept cells of a file in progress, in each lane:
  /// given up, they are drawn so.
  struct FileCells {
    std::vector<std::size_t> tape;
    std::vector<std::size_t> result;
  };
  /// The files in progress, by name.
  std::map<std::string, FileCells> inProgress;
  double tapeEnd = 0;
};

}  // namespace kasslint

#endif  // CATALOGUE_TAPE_MAP_H_
