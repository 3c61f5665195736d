// name_letters.cpp - random letters and digits for the names of a run's own
// files.

#include "base/name_letters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/random.h>

namespace kasslint {

// Turns bytes from the kernel's random source into letters by remainder, and tests whether a text
// consists only of such letters; both go by kNameLetters, so a name made here passes the test.
std::string randomNameLetters(std::size_t count) {
  std::vector<unsigned char> random(count);
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t step = ::getrandom(random.data() + got, random.size() - got, 0);
    if (step > 0) {
      got += static_cast<std::size_t>(step);
    } else if (errno != EINTR) {
      for (unsigned char& byte : random) byte = static_cast<unsigned char>(std::rand());
      break;
    }
  }
  std::string letters;
  // Byte 200 gives 200 % 62 = 14, the letter O.
  for (const unsigned char byte : random) letters += kNameLetters[byte % kNameLetters.size()];
  return letters;
}

// An empty text passes.
bool isNameLetters(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kNameLetters.find(c) != std::string_view::npos; });
}

}  // namespace kasslint
