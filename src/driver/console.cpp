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

bool isTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

/// A control byte of its own: below 0x20, or 0x7F.
bool isControl(std::uint8_t byte) { return byte < kFirstPrintable || byte == kDelete; }

/// Whether the bytes of `text` at `at` are a C1 control written in UTF-8.
bool startsC1Control(std::string_view text, std::size_t at) {
  if (static_cast<std::uint8_t>(text[at]) != kC1Lead || at + 1 >= text.size()) return false;
  const auto next = static_cast<std::uint8_t>(text[at + 1]);
  return next >= kC1First && next <= kC1Last;
}

/// "\xNN", NN the byte in lower-case hexadecimal.
std::string hexEscape(std::uint8_t byte) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "\\x%02x", static_cast<unsigned>(byte));
  return text.data();
}

/// A control byte as C writes it in a string: by its letter where it has
/// one, else in hexadecimal.
std::string escapedControl(std::uint8_t byte) {
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return hexEscape(byte);
  }
}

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
    if (isControl(byte)) {
      safe += '?';
      continue;
    }
    if (startsC1Control(text, i)) {
      safe += '?';
      ++i;
      continue;
    }
    safe += text[i];
  }
  return safe;
}

std::string errorSafe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte == '\\' || byte == '"') {
      safe += '\\';
      safe += text[i];
    } else if (isControl(byte)) {
      safe += escapedControl(byte);
    } else if (startsC1Control(text, i)) {
      safe += hexEscape(byte);
      safe += hexEscape(static_cast<std::uint8_t>(text[++i]));
    } else {
      safe += text[i];
    }
  }
  return safe;
}

Console::Console(std::FILE* out, bool quiet, std::FILE* err)
    : out(out), err(err), isQuiet(quiet), toTerminal(isTerminal(out)) {}

Console::Console(std::FILE* out, bool quiet, std::FILE* err, bool outToTerminal)
    : out(out), err(err), isQuiet(quiet), toTerminal(outToTerminal) {}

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
  lastErrorName = '"' + errorSafe({reinterpret_cast<const char*>(name.data()), name.size()}) + '"';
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

void Console::blockRecovered(std::span<const std::uint8_t> name, std::uint32_t number,
                             std::string_view from) {
  tapeCounts.blocksRecovered += 1;
  for (PassReport* listener : listeners) listener->blockRecovered(name, number, from);
  recovered.push_back(
      {'"' + errorSafe({reinterpret_cast<const char*>(name.data()), name.size()}) + '"', number,
       errorSafe(from)});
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

void Console::reportRecovered(std::string_view path) {
  for (const RecoveredEntry& entry : recovered) {
    std::string line(path);
    line += ": " + entry.errorName + " block " + blockNumberText(entry.number) + " " + entry.from;
    errorLine(line);
  }
}

}  // namespace kasslint
