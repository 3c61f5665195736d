// pass_report.h - what the passes tell of a tape as they clean it: the kept
// blocks in the order written, where each file's line ends, the notices and
// progress dots, and what they leave out.
//
// The passes know nothing of terminals, streams or options: whoever runs them
// decides what reaches the user (a console, a count, nothing).

#ifndef PASSES_PASS_REPORT_H_
#define PASSES_PASS_REPORT_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "passes/files_in_progress.h"
#include "tape/tape_block.h"

namespace kasslint {

/// What the reformatting pass does with one tape chunk of the input.
enum class ChunkFate {
  Carried,        ///< between files, written as it stands
  BlockWritten,   ///< a block kept in its file, written as it comes
  BlockHeld,      ///< a block kept in its file, held until the files before it end
  BlockDropped,   ///< a ROM-format block copy (intact or damaged) not written
  DroppedInFile,  ///< other tape data, a tone or a gap inside a file, not written
};

/// One tape chunk of the input as the reformatting pass met it, in tape
/// order. The body is lent for the length of the call.
struct TapeChunkNote {
  /// The chunk's place among the tape chunks of the input, from 0.
  std::uint64_t index = 0;
  std::uint16_t id = 0;
  /// The body, or for a chunk longer than any block only its head.
  std::span<const std::uint8_t> body;
  /// The body's whole length.
  std::uint64_t length = 0;
  ChunkFate fate = ChunkFate::Carried;
  /// It looks like a block long enough to carry a number: `key` says which.
  bool hasKey = false;
  BlockKey key;
  /// Every check of the block passes but, perhaps, the one of its number.
  bool intact = false;
  /// For an intact block, why it is kept or dropped.
  Why why = Why::NoFile;
  /// For a kept block, how its file stands after it.
  FileEnd end = FileEnd::Continues;
};

class PassReport {
 public:
  /// A kept block, named and numbered as its header has it. The first entry
  /// after a line end begins a file.
  virtual void blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) = 0;
  /// The file of the entries before has its last block.
  virtual void fileComplete() = 0;
  /// The file of the entries before cannot be finished.
  virtual void fileGivenUp() = 0;
  /// Tape data of another format follows between files.
  virtual void nonRomNotice() = 0;
  /// One step of the combining pass's progress.
  virtual void progressDot() = 0;
  /// A ROM-format block met and not written.
  virtual void blockDropped() = 0;
  /// Non-tape chunks of the input that do not reach the result.
  virtual void chunksDropped(std::uint64_t count) = 0;
  /// The tape holds a complete recording of the file of this name: said
  /// once a name, by the first look, before anything is written.
  virtual void recordingComplete(std::span<const std::uint8_t> /*name*/) {}
  /// The kept block of the entry just before did not come from the tape:
  /// `from` says where it came from ("taken from OTHER", ...).
  virtual void blockRecovered(std::span<const std::uint8_t> name, std::uint32_t number,
                              std::string_view from) {
    (void)name;
    (void)number;
    (void)from;
  }

  // What a catalogue of the tape hears besides; nothing by default.

  /// The input's version, before anything else is reported.
  virtual void tapeVersion(std::uint8_t /*minor*/, std::uint8_t /*major*/) {}
  /// The text of an origin chunk of the input, its body as read (an
  /// earlier run's own included, one too long to carry left out).
  virtual void originMet(std::span<const std::uint8_t> /*body*/) {}
  /// A tape chunk of the input, as met, in tape order: a block kept is
  /// told before blockEntry() reports it written.
  virtual void tapeChunkMet(const TapeChunkNote& /*note*/) {}
  /// A setting chunk of the input (the tape chunk at `index`), dropped
  /// inside a file, was written again before a block that needs it.
  virtual void settingWrittenAgain(std::uint64_t /*index*/) {}

 protected:
  PassReport() = default;
  ~PassReport() = default;
  PassReport(const PassReport&) = default;
  PassReport& operator=(const PassReport&) = default;
};

/// A report that listens beside the console (a catalogue, a picture): it
/// hears only what it overrides, where one that passes the calls on must
/// take every one of them.
class ListeningReport : public PassReport {
 public:
  void blockEntry(std::span<const std::uint8_t> /*name*/, std::uint32_t /*number*/) override {}
  void fileComplete() override {}
  void fileGivenUp() override {}
  void nonRomNotice() override {}
  void progressDot() override {}
  void blockDropped() override {}
  void chunksDropped(std::uint64_t /*count*/) override {}

 protected:
  ListeningReport() = default;
  ~ListeningReport() = default;
  ListeningReport(const ListeningReport&) = default;
  ListeningReport& operator=(const ListeningReport&) = default;
};

}  // namespace kasslint

#endif  // PASSES_PASS_REPORT_H_
