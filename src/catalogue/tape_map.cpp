// tape_map.cpp - a picture of a tape and of what cleaning makes of it.

#include "catalogue/tape_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/byte_order.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// The most cells of blocks and data a lane draws; more are merged.
constexpr std::size_t kMaxCells = 3000;
/// The most tones a lane draws; more are left out (the lane's line stays).
constexpr std::size_t kMaxTones = 3000;

// The layout, in pixels.
constexpr double kWidth = 1600;
// Time zero stands at x = 90 and the longer lane ends at 1600 - 30 = 1570, so the lanes have 1480
// pixels. The lanes' own names stand in the left margin.
constexpr double kLeft = 90;
constexpr double kRight = 30;
constexpr double kLaneHeight = 36;
// The space above each lane is where the slanted file names go, so a lane moved up may run its
// names into what stands above it.
constexpr double kTapeLaneTop = 150;
constexpr double kResultLaneTop = 290;
// The lower parts hang on the result lane: the axis comes to 290 + 36 + 18 = 344, the legend to
// 384 and the picture's height to 414.
constexpr double kAxisTop = kResultLaneTop + kLaneHeight + 18;
constexpr double kLegendTop = kAxisTop + 40;
constexpr double kHeight = kLegendTop + 30;
/// A name is drawn only this far from the one before, so that names of
/// short files do not pile up.
constexpr double kLabelGap = 20;
constexpr double kToneHeight = 6;

/// The 600-cycle tone the result has between two blocks, at 2,400 Hz.
constexpr double kInterBlockToneSeconds = 600.0 / 2400.0;

// The zero byte keeps name and number apart: without it, name "A1" with block 2 and name "A" with
// block 12 would both give "A12". The digits hold no zero byte, so the last one in the key is the
// separator even if the name has some.
std::string keyOf(std::span<const std::uint8_t> name, std::uint32_t number) {
  std::string key(name.begin(), name.end());
  key += '\0';
  key += std::to_string(number);
  return key;
}

// These words must match the class names in the style sheet that writeSvg writes; a cell whose
// class is not there loses its colour.
const char* classOf(CellKind kind) {
  switch (kind) {
    case CellKind::Kept:
      return "kept";
    case CellKind::Held:
      return "held";
    case CellKind::GivenUp:
      return "givenup";
    case CellKind::Repeat:
      return "repeat";
    case CellKind::Damaged:
      return "damaged";
    case CellKind::Data:
      return "data";
    case CellKind::Tone:
      return "tone";
  }
  return "data";
}

/// What a cell's kind is called in its tooltip and in the legend.
const char* wordsOf(CellKind kind) {
  switch (kind) {
    case CellKind::Kept:
      return "kept";
    case CellKind::Held:
      return "held and moved";
    case CellKind::GivenUp:
      return "kept, file given up";
    case CellKind::Repeat:
      return "dropped as a repeat";
    case CellKind::Damaged:
      return "damaged, dropped";
    case CellKind::Data:
      return "other data";
    case CellKind::Tone:
      return "tone";
  }
  return "";
}

// Counts by exclusion: a kind added to CellKind is taken for a block, with a block's tooltip,
// unless it is named here.
bool isBlockKind(CellKind kind) { return kind != CellKind::Data && kind != CellKind::Tone; }

/// Text as it may stand in the picture: printable ASCII, the five
/// characters XML gives meaning to escaped, every other byte '?'.
std::string xmlText(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    switch (c) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += "&quot;";
        break;
      case '\'':
        text += "&apos;";
        break;
      default:
        text +=
            static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F ? '?' : c;
    }
  }
  return text;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Two digits at the least, not at the most: 10 gives "0A" and 256 gives "100".
std::string hex2(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
  return text;
}

/// Neighbouring cells of one kind (and, when `byFile`, of one file) merged
/// into one, the tones between them left out.
std::vector<MapCell> merged(const std::vector<MapCell>& cells, bool byFile) {
  std::vector<MapCell> out;
  // Zero means that no block or data cell has been met yet. Counting from one also makes `last`
  // the size `out` has when the tones after that cell are cut off.
  std::size_t last = 0;  // the place in `out` of the last cell other than a tone, + 1
  for (const MapCell& cell : cells) {
    // Tones are put out for now; they go again if the next block or data cell joins the one before
    // them, and stay where the kind or file changes.
    if (cell.kind == CellKind::Tone) {
      out.push_back(cell);
      continue;
    }
    if (last != 0) {
      MapCell& before = out[last - 1];
      if (before.kind == cell.kind && (!byFile || before.file == cell.file)) {
        // Cuts the tones since `before`. Shrinking a vector does not move its elements, so the
        // reference stays good.
        out.resize(last);
        // The joined cell reaches to the end of the new one, with all that lay between: 10 s for 2
        // s and 13 s for 2 s become 10 s for 13 + 2 - 10 = 5 s.
        before.length = cell.start + cell.length - before.start;
        before.count += cell.count;
        // Blocks of several files have no one name to show; the tooltip then gives their count
        // alone.
        if (before.file != cell.file) before.file.clear();
        continue;
      }
    }
    out.push_back(cell);
    last = out.size();
  }
  return out;
}

/// The cells of a lane as drawn: merged where there are too many.
std::vector<MapCell> drawn(const std::vector<MapCell>& lane) {
  const auto blocksAndData = [](const std::vector<MapCell>& cells) {
    return static_cast<std::size_t>(std::count_if(
        cells.begin(), cells.end(), [](const MapCell& c) { return c.kind != CellKind::Tone; }));
  };
  std::vector<MapCell> cells = lane;
  // Merges in two steps so that files stay apart as long as possible: first within each file, then
  // across files if that left too many.
  if (blocksAndData(cells) > kMaxCells) cells = merged(cells, true);
  if (blocksAndData(cells) > kMaxCells) cells = merged(cells, false);
  // Counted after the merging, which takes out many tones itself. Over the limit, all the tones
  // go, not just those past it.
  if (cells.size() - blocksAndData(cells) > kMaxTones)
    std::erase_if(cells, [](const MapCell& c) { return c.kind == CellKind::Tone; });
  return cells;
}

/// Seconds between two ticks of the time axis, so that ticks stand at
/// least 70 pixels apart.
double tickStep(double scale) {
  // `scale` is pixels a second. For 1800 s of tape it is 1480 / 1800, about 0.82: a step of 60 s
  // gives 49 pixels, too few, and 120 s gives 99, so 120 is taken.
  for (const double step :
       {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1200.0, 1800.0, 3600.0})
    if (step * scale >= 70) return step;
  // Reached when even an hour takes less than 70 pixels, which is past about 21 hours of tape.
  return 7200;
}

std::string minutesText(double seconds) {
  // Rounded before it is split, so that 59.6 s reads 1:00 and not 0:60. Minutes are not carried
  // into hours: 3600 s reads 60:00.
  const auto whole = static_cast<long long>(std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

// Whatever start the cell came with is replaced by the lane's end, which then moves on by the
// cell's length. That is how a cell copied from the tape lane gets its place in the result.
void TapeMap::place(std::vector<MapCell>& lane, double& end, MapCell cell) {
  cell.start = end;
  end += cell.length;
  lane.push_back(std::move(cell));
}

void TapeMap::tapeChunkMet(const TapeChunkNote& note) {
  // The clock is read on both sides of play(), and the difference is the chunk's length. This
  // comes before any return below, so chunks that are not drawn still take up their time on the
  // tape lane.
  const double start = clock.seconds();
  clock.play(note.id, note.body, note.length);
  MapCell cell;
  cell.start = start;
  cell.length = clock.seconds() - start;
  tapeEnd = clock.seconds();
  if (note.hasKey) {
    // Only the first nameLength elements of the key's name belong to it.
    cell.file.assign(note.key.name.begin(), note.key.name.begin() + note.key.nameLength);
    cell.number = note.key.number;
  }
  const bool tone = note.id == kCarrierToneChunkId || note.id == kToneWithByteChunkId;
  const bool gap = note.id == kIntegerGapChunkId || note.id == kFloatGapChunkId;
  switch (note.fate) {
    case ChunkFate::BlockWritten:
    case ChunkFate::BlockHeld: {
      const bool begins = note.why == Why::BeginsFile || note.why == Why::BeginsHeldFile;
      cell.kind = note.fate == ChunkFate::BlockHeld ? CellKind::Held : CellKind::Kept;
      cell.beginsFile = begins;
      FileCells& places = inProgress[cell.file];
      // Starts afresh for a new file of the same name; otherwise giving that file up would also
      // recolour the cells of the earlier one.
      if (begins) places = FileCells{};
      // The cells drawn so far of a file given up are drawn so too.
      if (note.end == FileEnd::GivenUp) {
        // Cells are remembered by index, not by pointer, because both lanes are vectors that move
        // their elements as they grow.
        for (const std::size_t at : places.tape) tape[at].kind = CellKind::GivenUp;
        for (const std::size_t at : places.result) result[at].kind = CellKind::GivenUp;
        cell.kind = CellKind::GivenUp;
      }
      // The index the cell will have once it is pushed below, so nothing may be added to `tape` in
      // between.
      places.tape.push_back(tape.size());
      // A file that has ended can no longer be given up, so its cells need no more tracking.
      // `places` refers into the erased entry and must not be used after this.
      if (note.end != FileEnd::Continues) inProgress.erase(cell.file);
      // A copy waits here until blockEntry tells that the block is written, since a held block
      // reaches the result later than its turn on the tape. Blocks of the same name and number
      // queue up in tape order.
      pending[keyOf(std::span(note.key.name.data(), note.key.nameLength), note.key.number)]
          .push_back(cell);
      tape.push_back(cell);
      return;
    }
    case ChunkFate::BlockDropped:
      // A dropped block is drawn on the tape lane alone; nothing waits for it in `pending`.
      cell.kind = note.intact ? CellKind::Repeat : CellKind::Damaged;
      tape.push_back(cell);
      return;
    case ChunkFate::DroppedInFile:
      // A gap is left as bare lane line, and a chunk that takes no time has nothing to draw.
      if (gap || cell.length <= 0) return;
      cell.kind = tone ? CellKind::Tone : CellKind::Data;
      // With no file name, neighbouring data cells can join in the first merging step too.
      cell.file.clear();
      tape.push_back(cell);
      return;
    case ChunkFate::Carried:
      break;
  }
  // Carried as it stands: on both lanes.
  if (note.id == kDataEncodingChunkId && note.body.size() >= 2)
    marks.push_back({start, readLe16(note.body.data())});
  // Something now stands after the last block in the result, so blockEntry must not put its own
  // tone before the next one.
  resultEndsInBlock = false;
  // A carried gap is not drawn but still moves the end of the result, so that what follows stands
  // at the right time.
  if (gap || cell.length <= 0) {
    resultEnd += cell.length;
    return;
  }
  cell.kind = tone ? CellKind::Tone : CellKind::Data;
  cell.file.clear();
  tape.push_back(cell);
  // The same cell goes on both lanes: on the tape at the time it was met, in the result at the
  // result's present end.
  place(result, resultEnd, cell);
}

void TapeMap::blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) {
  const auto found = pending.find(keyOf(name, number));
  if (found == pending.end() || found->second.empty()) return;  // never: told before written
  MapCell cell = found->second.front();
  // The oldest waiting cell is used up, so a second block of the same name and number finds its
  // own cell and not this one again.
  found->second.pop_front();
  if (found->second.empty()) pending.erase(found);
  // Only between two blocks with nothing carried between them. The tone takes 600 / 2400 = 0.25 s
  // of the result.
  if (resultEndsInBlock) {
    MapCell tone;
    tone.kind = CellKind::Tone;
    tone.length = kInterBlockToneSeconds;
    place(result, resultEnd, tone);
  }
  const auto file = inProgress.find(cell.file);
  // Taken after the tone is placed and before the block is, so that the index is the block's own.
  // tapeChunkMet uses it to recolour the block if its file is given up later.
  if (file != inProgress.end()) file->second.result.push_back(result.size());
  place(result, resultEnd, std::move(cell));
  resultEndsInBlock = true;
}

void TapeMap::writeSvg(std::string_view title, std::string_view counts,
                       const std::function<void(std::string_view)>& write) const {
  // Both lanes share the scale of the longer one, so equal times stand below each other. The 1.0
  // keeps an empty tape from dividing by zero.
  const double total = std::max({tapeEnd, resultEnd, 1.0});
  const double scale = (kWidth - kLeft - kRight) / total;
  const auto x = [scale](double seconds) { return kLeft + seconds * scale; };
  const std::string titleText = xmlText(title);

  // Head: the size, the style sheet and the title.
  write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  write("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
        number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(kHeight) +
        "\" font-family=\"sans-serif\">\n");
  write("<title>" + titleText + "</title>\n");
  write(
      "<style>\n"
      ".kept{fill:#3a7d44}.held{fill:#2f6db5}.givenup{fill:#e08a1e}.repeat{fill:#a0a4a8}\n"
      ".damaged{fill:#c0392b}.data{fill:#8e44ad}.tone{fill:#cfcfcf}\n"
      ".lane{stroke:#555;stroke-width:1}.tick{stroke:#999;stroke-width:1}\n"
      ".baud{stroke:#d4148c;stroke-width:2}.baudtext{fill:#d4148c;font-size:11px}\n"
      ".name{font-size:11px;fill:#222}.head{font-size:16px;font-weight:bold}\n"
      ".sub{font-size:12px;fill:#333}.lanename{font-size:13px;font-weight:bold}\n"
      ".legend{font-size:12px}\n"
      "rect{stroke:#fff;stroke-width:0.3}\n"
      "</style>\n");
  // The white ground comes first because SVG paints in the order written: anything after it lies
  // on top.
  write("<rect x=\"0\" y=\"0\" width=\"" + number(kWidth) + "\" height=\"" + number(kHeight) +
        "\" fill=\"#fff\" stroke=\"none\"/>\n");
  write("<text class=\"head\" x=\"10\" y=\"24\">" + titleText + "</text>\n");
  write("<text class=\"sub\" x=\"10\" y=\"44\">" + xmlText(counts) + "; " + tapeTimeText(tapeEnd) +
        " of tape, " + tapeTimeText(resultEnd) + " cleaned</text>\n");

  // One lane: its line, its cells and the names of its files.
  const auto lane = [&](const char* id, const char* label, double top,
                        const std::vector<MapCell>& cells) {
    const double middle = top + kLaneHeight / 2;
    write("<g id=\"" + std::string(id) + "\">\n");
    write("<text class=\"lanename\" x=\"10\" y=\"" + number(middle + 5) + "\">" + label +
          "</text>\n");
    write("<line class=\"lane\" x1=\"" + number(kLeft) + "\" y1=\"" + number(middle) + "\" x2=\"" +
          number(kWidth - kRight) + "\" y2=\"" + number(middle) + "\"/>\n");
    double lastLabel = -kLabelGap;
    for (const MapCell& cell : drawn(cells)) {
      const double left = x(cell.start);
      // Half a pixel at the least, or short cells would vanish: on an hour of tape a pixel is
      // about 2.4 s. Such a cell may reach over the start of the next.
      const double width = std::max(cell.length * scale, 0.5);
      const bool tone = cell.kind == CellKind::Tone;
      const double y = tone ? middle - kToneHeight / 2 : top;
      const double height = tone ? kToneHeight : kLaneHeight;
      std::string tip;
      // A single block is shown by name and number in hex, as "FOO 1A: kept"; a merged cell by its
      // count, with the name if all its blocks are of one file.
      if (isBlockKind(cell.kind) && cell.count == 1) {
        tip = xmlText(cell.file) + " " + hex2(cell.number) + ": " + wordsOf(cell.kind);
      } else if (isBlockKind(cell.kind)) {
        tip = (cell.file.empty() ? std::string() : xmlText(cell.file) + ": ") +
              std::to_string(cell.count) + " blocks, " + wordsOf(cell.kind);
      } else {
        tip = std::string(wordsOf(cell.kind)) +
              (cell.count > 1 ? ", " + std::to_string(cell.count) + " chunks" : "");
      }
      write("<rect class=\"" + std::string(classOf(cell.kind)) + "\" x=\"" + number(left) +
            "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
            number(height) + "\"" +
            (cell.count > 1 ? " data-count=\"" + std::to_string(cell.count) + "\"" : "") +
            "><title>" + tip + "</title></rect>\n");
      // The distance is from the last name drawn, not the last file: with files at 100, 115 and
      // 125 the second goes without a name and the third, 25 pixels from the first, has one.
      if (!cell.beginsFile || left - lastLabel < kLabelGap) continue;
      lastLabel = left;
      // The move comes before the turn, so each name turns about its own start and rises to the
      // right, clear of the lane.
      write("<text class=\"name\" transform=\"translate(" + number(left + 2) + "," +
            number(top - 4) + ") rotate(-35)\">" + xmlText(cell.file) + "</text>\n");
    }
    write("</g>\n");
  };
  lane("tape", "tape", kTapeLaneTop, tape);
  lane("result", "cleaned", kResultLaneTop, result);

  // The baud changes, on the tape's lane.
  for (const BaudMark& mark : marks) {
    // Marks hold tape time, so they fit the tape lane alone; on the cleaned lane the same chunk
    // may stand elsewhere.
    const double at = x(mark.at);
    write("<line class=\"baud\" x1=\"" + number(at) + "\" y1=\"" + number(kTapeLaneTop - 2) +
          "\" x2=\"" + number(at) + "\" y2=\"" + number(kTapeLaneTop + kLaneHeight + 2) + "\"/>\n");
    write("<text class=\"baudtext\" x=\"" + number(at + 2) + "\" y=\"" +
          number(kTapeLaneTop + kLaneHeight + 14) + "\">" + std::to_string(mark.baud) +
          " baud</text>\n");
  }

  // The time axis.
  const double step = tickStep(scale);
  // The small allowance keeps the tick at the very end when summed chunk times fall a hair short
  // of a whole step.
  for (double at = 0; at <= total + 1e-9; at += step) {
    write("<line class=\"tick\" x1=\"" + number(x(at)) + "\" y1=\"" + number(kAxisTop - 6) +
          "\" x2=\"" + number(x(at)) + "\" y2=\"" + number(kAxisTop) + "\"/>\n");
    write("<text class=\"sub\" x=\"" + number(x(at) - 10) + "\" y=\"" + number(kAxisTop + 14) +
          "\">" + minutesText(at) + "</text>\n");
  }

  // The legend.
  double left = kLeft;
  // Seven kinds at 175 pixels each bring `left` from 90 to 1315, where the baud mark follows. A
  // kind added to the enum must be added here to be explained.
  for (const CellKind kind : {CellKind::Kept, CellKind::Held, CellKind::GivenUp, CellKind::Repeat,
                              CellKind::Damaged, CellKind::Data, CellKind::Tone}) {
    write("<g class=\"legend\"><rect class=\"" + std::string(classOf(kind)) + "\" x=\"" +
          number(left) + "\" y=\"" + number(kLegendTop - 11) +
          "\" width=\"14\" height=\"14\"/><text x=\"" + number(left + 19) + "\" y=\"" +
          number(kLegendTop) + "\">" + wordsOf(kind) + "</text></g>\n");
    left += 175;
  }
  write("<g class=\"legend\"><line class=\"baud\" x1=\"" + number(left + 7) + "\" y1=\"" +
        number(kLegendTop - 12) + "\" x2=\"" + number(left + 7) + "\" y2=\"" +
        number(kLegendTop + 4) + "\"/><text x=\"" + number(left + 19) + "\" y=\"" +
        number(kLegendTop) + "\">baud change</text></g>\n");
  write("</svg>\n");
}

}  // namespace kasslint
