// temporary_file.cpp - unnamed files in the temporary directory.

#include "base/temporary_file.h"

#include <cstdlib>

#include <fcntl.h>

namespace kasslint {

std::string temporaryDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

UniqueFd makeTemporaryFile() {
  return openFileAt(AT_FDCWD, temporaryDirectory().c_str(), O_TMPFILE | O_RDWR, 0600);
}

}  // namespace kasslint
