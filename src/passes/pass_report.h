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

namespace kasslint {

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

 protected:
  PassReport() = default;
  ~PassReport() = default;
  PassReport(const PassReport&) = default;
  PassReport& operator=(const PassReport&) = default;
};

}  // namespace kasslint

#endif  // PASSES_PASS_REPORT_H_
