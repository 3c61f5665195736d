// console.cpp - what a run shows on its console, and the counts of a tape.

#include "driver/console.h"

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

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

/// A block name as it may go to a stream: on a terminal, control bytes in
/// it would be obeyed (a crafted name can retitle the window or worse).
std::string shownName(std::span<const std::uint8_t> name, bool onTerminal) {
  std::string shown;
  for (const std::uint8_t byte : name)
    shown += onTerminal && !isPrintableAscii(byte) ? '?' : static_cast<char>(byte);
  return shown;
}

/// A block number as the entries show it: lower-case hexadecimal, at least
/// two digits.
std::string blockNumberText(std::uint32_t number) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%02x", static_cast<unsigned>(number));
  return text.data();
}

}  // namespace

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

Console::Console(std::FILE* out, bool quiet, std::FILE* err)
    : out(out),
      err(err),
      isQuiet(quiet),
      toTerminal(isTerminal(out)),
      errToTerminal(isTerminal(err)) {}

Console::Console(std::FILE* out, bool quiet, std::FILE* err, bool outToTerminal, bool errToTerminal)
    : out(out), err(err), isQuiet(quiet), toTerminal(outToTerminal), errToTerminal(errToTerminal) {}

void Console::write(std::string_view text) {
  if (text.empty()) return;
  if (!heading.empty()) {
    writeRaw(heading);
    writeRaw("\n");
    heading.clear();
  }
  writeRaw(text);
}

void Console::blockEntry(std::span<const std::uint8_t> name, std::uint32_t number) {
  for (PassReport* listener : listeners) listener->blockEntry(name, number);
  lastName = shownName(name, toTerminal);
  lastErrorName = shownName(name, errToTerminal);
  lastNumber = number;
  if (!inFileLine) tapeCounts.files += 1;
  inFileLine = true;
  tapeCounts.blocksKept += 1;

  std::string entry;
  if (lastName.size() < kNameColumns) entry.assign(kNameColumns - lastName.size(), ' ');
  entry += lastName;
  entry += ' ';
  entry += blockNumberText(number);
  entry += '\t';
  writeProgress(entry);
}

void Console::endFileLine(std::string_view end) {
  inFileLine = false;
  writeProgress(end);
}

void Console::fileComplete() { endFileLine("[\\0]\n"); }

void Console::fileGivenUp() {
  tapeCounts.unfinished += 1;
  unfinished.push_back({lastName, lastErrorName, lastNumber});
  endFileLine("[unfinished]\n");
}

void Console::nonRomNotice() { writeProgress("[non-ROM data]\n"); }

void Console::progressDot() { writeProgress("."); }

void Console::progress(std::string_view text) { writeProgress(text); }

void Console::message(std::string_view line) {
  write(terminalSafe(line));
  write("\n");
}

void Console::namedLine(std::string_view line) {
  writeRaw(line);
  writeRaw("\n");
}

void Console::errorLine(std::string_view line) {
  // One write for the whole line, so that runs sharing a log never split it.
  std::string text = "kasslint: ";
  text += line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

void Console::reportUnfinished(std::string_view path) {
  for (const UnfinishedFile& file : unfinished) {
    std::string line(path);
    line += ": " + file.errorName + " unfinished after block " + blockNumberText(file.lastBlock);
    errorLine(line);
  }
}

}  // namespace kasslint
