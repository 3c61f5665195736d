// console.cpp - what a run shows on its console, and the counts of a tape.

#include "passes/console.h"

#include <array>

#include <unistd.h>

namespace kasslint {

namespace {

constexpr std::uint8_t kFirstPrintable = 0x20;
constexpr std::uint8_t kDelete = 0x7F;
/// UTF-8 writes U+0080..U+009F as 0xC2 followed by 0x80..0x9F.
constexpr std::uint8_t kC1Lead = 0xC2;
constexpr std::uint8_t kC1First = 0x80;
constexpr std::uint8_t kC1Last = 0x9F;

constexpr std::size_t kNameColumns = 10;

bool isPrintableAscii(std::uint8_t byte) { return byte >= kFirstPrintable && byte < kDelete; }

}  // namespace

// Each byte below 0x20 and 0x7F becomes one '?'. A two-byte C1 control (0xC2 then 0x80..0x9F)
// becomes a single '?', so the result can be shorter than the text: 0x41 0xC2 0x9B gives "A?".
// Other UTF-8 sequences pass through unchanged.
std::string terminalSafe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < kFirstPrintable || byte == kDelete) {
      safe += '?';
      continue;
    }
    if (byte == kC1Lead && i + 1 < text.size()) {
      const auto next = static_cast<std::uint8_t>(text[i + 1]);
      if (next >= kC1First && next <= kC1Last) {
        safe += '?';
        ++i;
        continue;
      }
    }
    safe += text[i];
  }
  return safe;
}

// Asks once, at construction, whether the stream is a terminal; the other constructor takes that
// answer from its caller.
Console::Console(std::FILE* out, bool quiet) : Console(out, quiet, ::isatty(::fileno(out)) == 1) {}

Console::Console(std::FILE* out, bool quiet, bool toTerminal)
    : out(out), isQuiet(quiet), toTerminal(toTerminal) {}

// A pending heading goes out just before the first text that is not empty, then is cleared so that
// it shows once. Empty text returns first and leaves the heading pending.
void Console::write(std::string_view text) {
  if (text.empty()) return;
  if (!heading.empty()) {
    std::fwrite(heading.data(), 1, heading.size(), out);
    std::fputc('\n', out);
    heading.clear();
  }
  std::fwrite(text.data(), 1, text.size(), out);
}

void Console::blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) {
  lastName.clear();
  for (const std::uint8_t byte : name) {
    // A name is the tape's bytes: on a terminal, control bytes in it would
    // be obeyed (a crafted name can retitle the window or worse).
    lastName += toTerminal && !isPrintableAscii(byte) ? '?' : static_cast<char>(byte);
  }
  lastNumber = number;
  // The first entry of a line counts the file; later entries find inFileLine set until
  // endFileLine() clears it.
  if (!inFileLine) tapeCounts.files += 1;
  inFileLine = true;
  tapeCounts.blocksKept += 1;

  std::array<char, 16> numberText{};
  std::snprintf(numberText.data(), numberText.size(), "%02x\t", static_cast<unsigned>(number));
  std::string entry;
  // Right-aligns the name: five characters get five spaces. The test also keeps the unsigned
  // subtraction from wrapping for names of ten or more.
  if (lastName.size() < kNameColumns) entry.assign(kNameColumns - lastName.size(), ' ');
  entry += lastName;
  entry += ' ';
  entry += numberText.data();
  writeProgress(entry);
}

void Console::endFileLine(std::string_view end) {
  inFileLine = false;
  writeProgress(end);
}

void Console::fileComplete() { endFileLine("[\\0]\n"); }

// Records the name and number that the latest blockEntry() left, so it has to run before another
// file's block is entered.
void Console::fileGivenUp() {
  tapeCounts.unfinished += 1;
  unfinished.push_back({lastName, lastNumber});
  endFileLine("[unfinished]\n");
}

void Console::nonRomNotice() { writeProgress("[non-ROM data]\n"); }

void Console::progressDot() { writeProgress("."); }

void Console::progress(std::string_view text) { writeProgress(text); }

// An empty line still prints its newline, and a pending heading with it, through the second write.
void Console::message(std::string_view line) {
  write(line);
  write("\n");
}

}  // namespace kasslint
