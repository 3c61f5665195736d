// name_letters.h - the letters and digits of the names a run gives its own
// files where other files stand (a result beside the tape, an output's
// temporary beside the output): drawn at random, and the test that a name
// is made of them, by which a later run knows a leftover's name.

#ifndef BASE_NAME_LETTERS_H_
#define BASE_NAME_LETTERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kasslint {

constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/// `count` of kNameLetters drawn at random. Where no randomness can be had,
/// any will do: such names are made exclusively, and a taken one is tried
/// again.
std::string randomNameLetters(std::size_t count);

/// Whether every character of `text` is one of kNameLetters.
bool isNameLetters(std::string_view text);

}  // namespace kasslint

#endif  // BASE_NAME_LETTERS_H_
