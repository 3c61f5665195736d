// catalogue_json.h - one tape's catalogue and counts as one line of JSON
// (JSON Lines: one object a tape).
//
// A file name, a path and an origin chunk's text hold any bytes and are not
// text: each is given as a string in which each byte is the character of
// the same value (U+0000 to U+00FF), so that every one of them round-trips;
// JSON's own escapes do the rest. The JSON itself is made by nlohmann-json,
// which escapes what JSON asks and refuses strings that are not UTF-8,
// hence the mapping.

#ifndef CATALOGUE_CATALOGUE_JSON_H_
#define CATALOGUE_CATALOGUE_JSON_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"

namespace kasslint {

/// `bytes` with each byte as the character of the same value, in UTF-8.
std::string bytesAsCharacters(std::string_view bytes);

/// What a tape's run came to, as its object gives it beside the catalogue.
struct JsonTape {
  std::string_view path{};  ///< as given, its bytes as they stand
  int exitCode = 0;
  bool failed = false;
  /// What its error line says of a tape that failed.
  std::string_view reason{};
  /// Under --check, what would change ("normalised only", ...); empty
  /// where the tape would not change or was not checked.
  std::string_view changes{};
  bool unchanged = false;
  std::uint64_t files = 0;
  std::uint64_t unfinished = 0;
  std::uint64_t blocksKept = 0;
  std::uint64_t blocksRecovered = 0;
  std::uint64_t blocksDropped = 0;
  std::uint64_t chunksDropped = 0;
  std::uint64_t sizeBefore = 0;
  std::uint64_t sizeAfter = 0;
};

/// The tape's object as one line, without a line end: for a tape that
/// failed, its path, exit code and reason only; otherwise these, the
/// counts and the catalogue's version, writers, tape time and entries.
std::string jsonLine(const JsonTape& tape, const Catalogue& catalogue);
/// The same line, without a line end, handed piece by piece to `write`,
/// so that a tape of many files is never held as one string.
void writeJsonLine(const JsonTape& tape, const Catalogue& catalogue,
                   const std::function<void(std::string_view)>& write);

}  // namespace kasslint

#endif  // CATALOGUE_CATALOGUE_JSON_H_
