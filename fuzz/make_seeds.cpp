// make_seeds.cpp - writes the fuzzer's seed corpus: good tapes, damaged tapes
// and the edge cases the tests build, all as plain UEF files.
//
// Usage: kasslint-fuzz-seeds DIRECTORY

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

// Builds sample tapes from chunk helpers and saves them as .uef files in the directory named on
// the command line. block() makes one tape block, damaged() returns a spoilt copy, and main()
// lists chunks in tape order under a name that becomes the file name. A false length, a cut header
// and two tapes in one file are made afterwards by appending raw bytes. A block's data bytes all
// equal its number plus 3, so block 0 holds 0x03 throughout.
Chunk block(const std::string& name, std::uint16_t number, bool last, std::size_t size = 24) {
  return maker::blockChunk({name, number, Bytes(size, static_cast<std::uint8_t>(number + 3)),
                            static_cast<std::uint8_t>(last ? kasslint::kLastBlockFlag : 0)});
}

// Takes the chunk by value, so the caller's block stays as it was and can stand beside its damaged
// twin. The body must not be empty, as its middle byte is changed.
Chunk damaged(Chunk chunk) {
  // Exactly one bit flips and the length stays the same: a data byte 0x03 becomes 0x07.
  chunk.body[chunk.body.size() / 2] ^= 0x04;
  return chunk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kasslint-fuzz-seeds DIRECTORY\n");
    return 1;
  }
  const std::string directory = argv[1];
  // Makes missing parents too and accepts a directory that exists; a failure throws.
  std::filesystem::create_directories(directory);

  Chunk emptyEnd = block("E", 1, true, 0);
  // Takes off the data CRC, so that this last block without data ends right after its header.
  emptyEnd.body.resize(emptyEnd.body.size() - kasslint::kCrcSize);
  Chunk trailer = block("T", 0, true);
  // The second call repeats the byte the first one added, so a body ending in b ends in b b b.
  trailer.body.push_back(trailer.body.back());
  trailer.body.push_back(trailer.body.back());
  const Chunk loader = maker::dataChunk(Bytes(20, 0x61));
  const Chunk origin = maker::originChunk("seed");

  // Damage and order make the cases: in "unfinished" D jumps from block 0 to 2, while "repeated"
  // has a damaged B 1 followed by an undamaged one.
  const std::vector<std::pair<std::string, std::vector<Chunk>>> tapes = {
      {"empty", {}},
      {"origin-only", {origin}},
      {"one-file",
       {origin, maker::toneChunk(600), block("A", 0, false), maker::toneChunk(600),
        block("A", 1, true)}},
      {"repeated",
       {origin, block("B", 0, false), block("B", 0, false), maker::gapChunk(3),
        damaged(block("B", 1, true)), block("B", 1, true)}},
      {"non-rom", {loader, maker::dataChunk({}), loader, block("C", 0, true), loader}},
      {"unfinished", {block("D", 0, false), loader, block("D", 2, true)}},
      {"empty-last-block", {block("E", 0, false, 256), emptyEnd, block("F", 0, true)}},
      {"emulator-trailer", {trailer, block("G", 0, true)}},
      {"given-up",
       {block("J", 0, false), block("J", 1, false), damaged(block("J", 2, false)),
        block("J", 3, true), loader, block("K", 0, true)}},
      {"names",
       {block("N", 0, false), block("M", 1, true), block("n", 1, true), block("N", 1, true)}},
      {"copies",
       {damaged(block("P", 0, false)), block("P", 0, false), block("P", 1, true),
        damaged(block("P", 1, true)), block("Q", 2, false), block("Q", 2, false)}},
      {"other-chunks", {{0x0200, {1, 2}}, {0x0104, {3}}, maker::toneChunk(9), {0x0003, {}}}},
      {"held",
       {block("X", 0, false), block("X", 1, false), damaged(block("X", 2, true)),
        block("Y", 0, false), block("Y", 1, true), block("X", 0, false), block("X", 1, false),
        block("X", 2, true)}},
      {"held-twice",
       {block("X", 0, false), block("Y", 0, false), block("Z", 0, false), block("Z", 1, true),
        block("X", 1, true), block("Y", 1, true)}},
      {"origins",
       {maker::originChunk("Kasslint 0.1"),
        maker::originChunk("MakeUEF V2.3"),
        maker::toneChunk(9),
        {0x0000, {0xFF}},
        block("O", 0, true),
        {0x0000, {}},
        {0x0000, {0xC3, 0xA9, 0x00, 0xFF}},
        {0x0000, {0xE2, 0x82, 0x00}},
        maker::originChunk("x")}},
  };
  for (const auto& [name, chunks] : tapes) {
    maker::writeFile(directory + "/" + name + ".uef", maker::makeTape(chunks));
  }
  // A tape of UEF 0.10 with reading settings inside and between files.
  maker::writeFile(directory + "/newer-settings.uef", maker::makeTape({origin,
                                                                       {0x0117, {0x2C, 0x01}},
                                                                       block("U", 0, false),
                                                                       {0x0113, {0, 0, 0x2F, 0x45}},
                                                                       {0x0115, {0x5A, 0}},
                                                                       block("U", 1, true),
                                                                       {0x0117, {0xB0, 0x04}},
                                                                       block("V", 0, true)},
                                                                      10, 0));
  // A chunk that claims far more than the file holds, and a header cut short.
  Bytes huge = maker::makeTape({maker::toneChunk(5)});
  // Low byte first: chunk 0x0100 with a claimed length of 0xFFFFFFFF, or 4294967295, followed by
  // just three bytes of body.
  const Bytes claim = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x2A, 'X', 0};
  huge.insert(huge.end(), claim.begin(), claim.end());
  maker::writeFile(directory + "/huge-claim.uef", huge);
  Bytes cut = maker::makeTape({block("H", 0, true)});
  // These two bytes read as chunk number 0x0110, and the file ends before the four bytes of its
  // length.
  cut.push_back(0x10);
  cut.push_back(0x01);
  maker::writeFile(directory + "/cut-header.uef", cut);
  // Two captures of one tape, each damaged elsewhere, split by the marker
  // that makes the fuzzer clean the first --with the second.
  const std::vector<Chunk> file = {block("W", 0, false), block("W", 1, false), block("W", 2, true)};
  // Block 1 is damaged here and block 0 in the other capture, so each damaged block has an
  // undamaged copy on the other side.
  Bytes pair = maker::makeTape({origin, file[0], damaged(file[1]), file[2]});
  const std::string marker = "--with--";
  pair.insert(pair.end(), marker.begin(), marker.end());
  const Bytes other = maker::makeTape({damaged(file[0]), file[1], file[2]});
  pair.insert(pair.end(), other.begin(), other.end());
  maker::writeFile(directory + "/with-pair.uef", pair);
  return 0;
}
