// catalogue_json.cpp - one tape's catalogue and counts as one line of JSON.

#include "catalogue/catalogue_json.h"

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

namespace kasslint {

namespace {

using Json = nlohmann::ordered_json;

/// UTF-8 writes U+0080..U+00FF as two bytes: 110000xx 10xxxxxx.
constexpr unsigned char kFirstNonAscii = 0x80;

/// Seconds of tape time to the millisecond: sums of chunk times carry
/// digits that mean nothing.
double milliseconds(double seconds) { return std::round(seconds * 1000) / 1000; }

// Json is the ordered kind, so the keys come out in the order they are put in. A braced list of
// pairs that each begin with a string becomes an object, not an array.
Json fileObject(const Recording& file) {
  Json object = {
      {"kind", "file"},
      {"start", milliseconds(file.start)},
      {"name", bytesAsCharacters(file.name)},
      {"loadAddress", file.loadAddress},
      {"execAddress", file.execAddress},
      {"length", file.length},
      {"blocks", file.blocks},
      {"lastBlock", file.lastBlock},
      {"complete", file.complete},
      {"givenUp", file.givenUp},
      {"held", file.held},
      {"repeated", file.repeated},
      {"damaged", file.damaged},
      {"outOfSequence", file.outOfSequence},
      {"interleaved", file.interleaved},
      {"locked", file.locked},
      {"copiesDropped", file.copiesDropped},
      {"otherDropped", file.otherDropped},
  };
  // The key is left out, not given empty, for a file that was not held.
  if (file.held) object["heldAfter"] = bytesAsCharacters(file.heldAfter);
  object["repeat"] = file.repeat;
  // "repeat" stands in each file's object, so a reader can test it before looking for these two
  // keys.
  if (file.repeat) {
    object["repeatOf"] = milliseconds(file.repeatOf);
    object["blocksUsed"] = file.blocksUsed;
  }
  return object;
}

Json stretchObject(const Stretch& stretch) {
  // Made an array from the start: a Json without a value would be dumped as null for a stretch
  // with no framings, where this gives [].
  Json formats = Json::array();
  for (const auto& [framing, count] : stretch.formats)
    formats.push_back({{"framing", bytesAsCharacters(framing)}, {"chunks", count}});
  return {
      {"kind", "other data"},
      {"start", milliseconds(stretch.start)},
      {"chunks", stretch.chunks},
      {"bytes", stretch.bytes},
      {"dataChunks", stretch.dataChunks},
      {"formats", formats},
      {"bitsChunks", stretch.bitsChunks},
      {"securityChunks", stretch.securityChunks},
      {"baudChanges", stretch.baudChanges},
      {"otherChunks", stretch.otherChunks},
      {"copiesDropped", stretch.copiesDropped},
  };
}

}  // namespace

std::string bytesAsCharacters(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative, pass the test below as ASCII
    // and go out bare, which is not UTF-8.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstNonAscii) {
      text += c;
      continue;
    }
    // The top two bits go into the first byte, the low six into the second: 0xE9 gives 0xC0 | 0x03
    // = 0xC3, then 0x80 | 0x29 = 0xA9.
    text += static_cast<char>(0xC0 | (byte >> 6));
    text += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return text;
}

void writeJsonLine(const JsonTape& tape, const Catalogue& catalogue,
                   const std::function<void(std::string_view)>& write) {
  Json object = {
      {"path", bytesAsCharacters(tape.path)},
      {"exit", tape.exitCode},
      {"failed", tape.failed},
  };
  // A failed tape goes out in one piece, and the catalogue is not consulted.
  if (tape.failed) {
    object["reason"] = bytesAsCharacters(tape.reason);
    write(object.dump());
    return;
  }
  if (!tape.changes.empty()) object["changes"] = bytesAsCharacters(tape.changes);
  object["unchanged"] = tape.unchanged;
  object["versionMajor"] = catalogue.versionMajor();
  object["versionMinor"] = catalogue.versionMinor();
  Json writers = Json::array();
  for (const std::string& writer : catalogue.writers())
    writers.push_back(bytesAsCharacters(writer));
  object["writers"] = writers;
  object["tapeSeconds"] = milliseconds(catalogue.tapeSeconds());
  object["files"] = tape.files;
  object["unfinished"] = tape.unfinished;
  object["blocksKept"] = tape.blocksKept;
  object["blocksRecovered"] = tape.blocksRecovered;
  object["blocksDropped"] = tape.blocksDropped;
  object["chunksDropped"] = tape.chunksDropped;
  object["sizeBefore"] = tape.sizeBefore;
  object["sizeAfter"] = tape.sizeAfter;
  // The entries, last, one object made at a time: a tape of many files
  // would otherwise hold every one of them as a tree at once.
  object["entries"] = Json::array();
  std::string head = object.dump();
  // The dump ends in "entries":[]} and loses its last two characters, which leaves the array open
  // for the pieces below. This holds only while "entries" is the last key set and is still empty.
  head.resize(head.size() - 2);  // "]}"
  write(head);
  bool first = true;
  for (const CatalogueEntry& entry : catalogue.entries()) {
    // The comma goes before each entry but the first. With no entries nothing comes between the
    // open bracket and the closing piece, and the array reads [].
    if (!first) write(",");
    first = false;
    write((entry.kind == CatalogueEntry::Kind::File ? fileObject(entry.file)
                                                    : stretchObject(entry.stretch))
              .dump());
  }
  // Puts back the two characters cut from the head.
  write("]}");
}

std::string jsonLine(const JsonTape& tape, const Catalogue& catalogue) {
  std::string line;
  writeJsonLine(tape, catalogue, [&line](std::string_view text) { line += text; });
  return line;
}

}  // namespace kasslint
