// terminal_text.h - text from outside the program (a path) as it may go to
// a terminal.
//
// A stand-in for the console unit's terminalSafe(), of the same name and
// contract, until the driver prints through that unit; it goes when that
// unit comes.

#ifndef DRIVER_TERMINAL_TEXT_H_
#define DRIVER_TERMINAL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kasslint {

/// `text` as it may go to a terminal: each control byte (below 0x20, 0x7F,
/// and the C1 controls U+0080..U+009F written in UTF-8, 0xC2 0x80..0x9F) as
/// '?', every other byte as it is, UTF-8 letters included. A newline in a
/// file name thus never splits a line of output.
inline std::string terminalSafe(std::string_view text) {
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr unsigned char kDelete = 0x7F;
  constexpr unsigned char kC1Lead = 0xC2;
  constexpr unsigned char kC1First = 0x80;
  constexpr unsigned char kC1Last = 0x9F;
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto after = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == kC1Lead && after >= kC1First && after <= kC1Last) {
      safe += '?';  // one character, written in two bytes
      ++i;
    } else if (byte < kFirstPrintable || byte == kDelete) {
      safe += '?';
    } else {
      safe += text[i];
    }
  }
  return safe;
}

}  // namespace kasslint

#endif  // DRIVER_TERMINAL_TEXT_H_
