// console.h - what a tape shows on the terminal: the passes' block entries,
// notices and progress dots, the run's progress and messages, the command
// line's headings, summary and error lines, and the counts that a summary
// line of the tape reports.
//
// The command line owns one Console per tape and lends it to the tape's run
// as its RunConsole, and through it to the passes, which know nothing of the
// terminal or of the options: the console decides what reaches the streams. Progress (headings,
// entries, notices, dots, line ends) is left out when it is quiet; messages never are. A heading
// set with setHeading() ("==> PATH <==") is printed just before the first thing the tape prints, so
// a quiet tape that prints nothing shows no heading either. Error lines ("kasslint: PATH: REASON")
// go to a stream of their own, standard error, quiet or not, each in one write, and under one rule
// whether that stream is a terminal or a log: what they quote of the tape
// (its path, its files' names) is errorSafe().

#ifndef DRIVER_CONSOLE_H_
#define DRIVER_CONSOLE_H_

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/tape_run.h"

namespace kasslint {

/// `text` as it may go to a terminal: each control byte (below 0x20, 0x7F,
/// and the C1 controls U+0080..U+009F written in UTF-8, 0xC2 0x80..0x9F) as
/// '?', every other byte as it is, UTF-8 letters included. A newline in a
/// file name thus never splits a line of output.
std::string terminalSafe(std::string_view text);

/// `text` as it stands in a line on standard error: each control byte (as
/// for terminalSafe(), each byte of a C1 control on its own), backslash and
/// double quote escaped as C writes them in a string ("\n", "\t", "\x1b",
/// "\xc2\x85", "\\", "\""), every other byte as it is. A line never splits,
/// never carries a control sequence, and shows every byte of a name.
std::string errorSafe(std::string_view text);

/// What one tape's cleaning did, as a summary line reports it.
struct TapeCounts {
  std::uint64_t files = 0;          ///< files begun in the result
  std::uint64_t unfinished = 0;     ///< of them, given up before their last block
  std::uint64_t blocksKept = 0;     ///< ROM-format blocks written
  std::uint64_t blocksDropped = 0;  ///< ROM-format blocks met and not written
  std::uint64_t chunksDropped = 0;  ///< other chunks of the input left out of the result
  /// Of the blocks kept, those that did not come from the tape itself.
  std::uint64_t blocksRecovered = 0;
};

/// A block kept that did not come from the tape: its name as an error line
/// shows it, its number, and where it came from.
struct RecoveredEntry {
  std::string errorName;
  std::uint32_t number = 0;
  std::string from;
};

/// A file left unfinished: its name (as printed in its entries), the same
/// as an error line shows it (errorSafe() in double quotes), and the number
/// of its last block kept.
struct UnfinishedFile {
  std::string name;
  std::string errorName;
  std::uint32_t lastBlock = 0;
};

class Console final : public RunConsole {
 public:
  /// Writes to `out`, and error lines to `err`, which it does not own.
  /// Block names are shown printable only on a stream that is a terminal.
  /// A null `out` (in the second form) gets nothing at all.
  explicit Console(std::FILE* out = stdout, bool quiet = false, std::FILE* err = stderr);
  /// The same, saying whether what is written to `out` reaches a terminal in
  /// the end (as when a worker's output is collected and shown on one later).
  Console(std::FILE* out, bool quiet, std::FILE* err, bool outToTerminal);

  // --- What the passes show.

  /// The entry of a kept block: the name right-aligned in ten columns, a
  /// space, the number in lower-case hexadecimal of at least two digits,
  /// and a tab. The first entry after a line end begins a file.
  void blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) override;
  /// The file of the entries before has its last block: "[\0]" and a line end.
  void fileComplete() override;
  /// The file of the entries before cannot be finished: "[unfinished]" and
  /// a line end; the file is noted for unfinishedFiles().
  void fileGivenUp() override;
  /// The "[non-ROM data]" line.
  void nonRomNotice() override;
  /// One progress dot of the combining pass.
  void progressDot() override;
  /// A ROM-format block met and not written.
  void blockDropped() override { tapeCounts.blocksDropped += 1; }
  /// Chunks of the input that do not reach the result, block copies aside.
  void chunksDropped(std::uint64_t count) override { tapeCounts.chunksDropped += count; }
  /// The block of the entry just before came from elsewhere: noted for
  /// reportRecovered().
  void blockRecovered(std::span<const std::uint8_t> name, std::uint32_t number,
                      std::string_view from) override;

  // --- What the passes tell a catalogue: passed on to the listener.

  void tapeVersion(std::uint8_t minor, std::uint8_t major) override {
    for (PassReport* listener : listeners) listener->tapeVersion(minor, major);
  }
  void originMet(std::span<const std::uint8_t> body) override {
    for (PassReport* listener : listeners) listener->originMet(body);
  }
  void tapeChunkMet(const TapeChunkNote& note) override {
    for (PassReport* listener : listeners) listener->tapeChunkMet(note);
  }
  void settingWrittenAgain(std::uint64_t index) override {
    for (PassReport* listener : listeners) listener->settingWrittenAgain(index);
  }
  /// Passes on to `catalogue`, which it does not own, what the passes
  /// tell a catalogue, and the kept blocks as they are written.
  void alsoTell(PassReport& catalogue) { listeners.push_back(&catalogue); }

  // --- What the tape's run shows.

  /// Progress text, printed as it stands (no line end added).
  void progress(std::string_view text) override;
  /// A message line (an error): printed even when quiet, terminal-safe,
  /// followed by a line end.
  void message(std::string_view line) override;

  // --- What the command line shows.

  /// The heading printed before this tape's first output, if any; an empty
  /// one clears it.
  void setHeading(std::string line) { heading = std::move(line); }
  /// A line that names its tape itself (a summary line): printed even when
  /// quiet, followed by a line end, and not calling for the heading.
  void namedLine(std::string_view line);
  /// "kasslint: " and `line` on the error stream, in one write.
  void errorLine(std::string_view line);
  /// For each file left unfinished, the error line "kasslint: PATH: "NAME"
  /// unfinished after block NN", NN as in its entries; `path` as shown.
  void reportUnfinished(std::string_view path);
  /// For each block kept that did not come from the tape, the error line
  /// "kasslint: PATH: NAME block NN " and where it came from ("taken from
  /// OTHER", ...), NN as in its entry; `path` as shown.
  void reportRecovered(std::string_view path);
  /// Pushes what was printed out to the stream.
  void flush() {
    if (out != nullptr) std::fflush(out);
  }

  const TapeCounts& counts() const { return tapeCounts; }
  const std::vector<UnfinishedFile>& unfinishedFiles() const { return unfinished; }

 private:
  void write(std::string_view text);
  void writeRaw(std::string_view text) {
    if (out != nullptr) std::fwrite(text.data(), 1, text.size(), out);
  }
  void writeProgress(std::string_view text) {
    if (!isQuiet) write(text);
  }
  void endFileLine(std::string_view end);

  std::FILE* out;
  std::FILE* err;
  bool isQuiet;
  /// `out` is a terminal: names are shown on it printable only.
  bool toTerminal;
  std::string heading;
  /// Entries stand on the current line: the next one does not begin a file.
  bool inFileLine = false;
  std::string lastName;
  std::string lastErrorName;
  std::uint32_t lastNumber = 0;
  TapeCounts tapeCounts;
  std::vector<UnfinishedFile> unfinished;
  std::vector<RecoveredEntry> recovered;
  std::vector<PassReport*> listeners;
};

}  // namespace kasslint

#endif  // DRIVER_CONSOLE_H_
