// make_sample_tapes.cpp - writes small demonstration tapes, each showing one
// thing the cleaner does.
//
// Usage: kasslint-samples [DIRECTORY]   (default: the current directory;
//        made if missing)
//
// Every tape is made here, block by block; none comes from elsewhere:
//   clean.uef       two files, recorded once, nothing to mend
//   repeated.uef    a file recorded twice over, with stray tones inside it
//   damaged.uef     a block with a bad data CRC, read again correctly later
//   loader.uef      a ROM-format file, then non-ROM loader data, then another
//   unfinished.uef  a file whose last block never reads, then another file
//   recaptured.uef  another capture of that tape: the last block reads,
//                   the first does not (clean unfinished.uef --with it)
//   sample.uef      all of the above in one tape (the README's example)

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tape/tape_block.h"
#include "tape_maker.h"

namespace {

using kasslint::tapemaker::Bytes;
using kasslint::tapemaker::Chunk;
namespace maker = kasslint::tapemaker;

void append(std::vector<Chunk>& to, const std::vector<Chunk>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

/// A file as a recorder takes it down: a lead-in tone, then its blocks with
/// short tones between them.
std::vector<Chunk> recorded(const std::vector<Chunk>& blocks) {
  std::vector<Chunk> tape = {maker::toneChunk(5000)};
  for (const Chunk& block : blocks) {
    tape.push_back(block);
    tape.push_back(maker::toneChunk(720));
  }
  return tape;
}

Chunk damaged(Chunk block) {
  block.body[block.body.size() / 2] ^= 0x20;
  return block;
}

std::vector<Chunk> cleanTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  append(tape, recorded(maker::fileChunks("LOADER", 300, 1)));
  append(tape, recorded(maker::fileChunks("GAME", 700, 2)));
  return tape;
}

std::vector<Chunk> repeatedTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  const auto blocks = maker::fileChunks("REPEAT", 600, 3);
  append(tape, recorded({blocks[0], blocks[1]}));
  append(tape, recorded(blocks));  // the whole file again
  return tape;
}

std::vector<Chunk> damagedTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  const auto blocks = maker::fileChunks("DAMAGE", 700, 4);
  append(tape, recorded({blocks[0], damaged(blocks[1]), blocks[1], blocks[2]}));
  return tape;
}

std::vector<Chunk> loaderTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  append(tape, recorded(maker::fileChunks("BOOT", 200, 5)));
  // A protected loader's own format: tape bytes that are no ROM-format block.
  tape.push_back(maker::dataChunk(Bytes(120, 0xE5)));
  tape.push_back(maker::dataChunk(Bytes(64, 0x3C)));
  append(tape, recorded(maker::fileChunks("MAIN", 500, 6)));
  return tape;
}

std::vector<Chunk> unfinishedTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  auto blocks = maker::fileChunks("BROKEN", 600, 7);
  blocks.back() = damaged(blocks.back());
  append(tape, recorded(blocks));
  append(tape, recorded(maker::fileChunks("AFTER", 100, 8)));
  return tape;
}

/// The tape of unfinishedTape() captured again: this time its last block
/// reads and its first does not.
std::vector<Chunk> recapturedTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  auto blocks = maker::fileChunks("BROKEN", 600, 7);
  blocks.front() = damaged(blocks.front());
  append(tape, recorded(blocks));
  append(tape, recorded(maker::fileChunks("AFTER", 100, 8)));
  return tape;
}

std::vector<Chunk> sampleTape() {
  std::vector<Chunk> tape = {maker::originChunk("kasslint-samples")};
  append(tape, recorded(maker::fileChunks("INTRO", 300, 9)));
  const auto game = maker::fileChunks("GAME", 900, 10);
  append(tape, recorded({game[0], game[1], damaged(game[2])}));
  append(tape, recorded(game));  // recorded again, this time whole
  tape.push_back(maker::dataChunk(Bytes(96, 0xA7)));
  append(tape, recorded(maker::fileChunks("HISCORE", 40, 11)));
  return tape;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
        "usage: kasslint-samples [DIRECTORY]\n"
        "Writes demonstration tapes (gzip UEF 0.3) into DIRECTORY (default: .):\n"
        "  clean.uef       two files, recorded once, nothing to mend\n"
        "  repeated.uef    a file recorded twice over, with stray tones inside it\n"
        "  damaged.uef     a block with a bad data CRC, read again correctly later\n"
        "  loader.uef      a ROM-format file, non-ROM loader data, another file\n"
        "  unfinished.uef  a file whose last block never reads, then another file\n"
        "  recaptured.uef  another capture of it: the last block reads, the\n"
        "                  first does not\n"
        "  sample.uef      all of these in one tape\n");
    return 0;
  }
  const std::string directory = argc > 1 ? argv[1] : ".";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  const std::vector<std::pair<const char*, std::vector<Chunk>>> tapes = {
      {"clean.uef", cleanTape()},           {"repeated.uef", repeatedTape()},
      {"damaged.uef", damagedTape()},       {"loader.uef", loaderTape()},
      {"unfinished.uef", unfinishedTape()}, {"recaptured.uef", recapturedTape()},
      {"sample.uef", sampleTape()},
  };
  for (const auto& [name, chunks] : tapes) {
    const std::string path = directory + "/" + name;
    if (!maker::writeFile(path, maker::gzipBytes(maker::makeTape(chunks, 3, 0), 9))) {
      std::fprintf(stderr, "kasslint-samples: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
