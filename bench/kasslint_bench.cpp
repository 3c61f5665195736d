// kasslint_bench.cpp - the tool's wall time and peak memory on large tapes,
// side by side with the floor: what zlib itself needs for the work no cleaner
// can avoid (inflating the input once, deflating the result once at level 9).
//
// Usage: kasslint-bench [--runs N] [--quick] [--levels] [--hostile] [--archives]
//                       [--write-tapes DIR]
//                       [PATH-TO-KASSLINT]
//
// Tapes are made in code: files of 40 blocks of 256 bytes, each recorded
// twice (the first time with a damaged block and cut off), with tones, gaps
// and non-ROM loader data between files: 500 files, about 10 MB of tape
// data, and the same at half and double size. Beside this text-like tape,
// more kinds: the same files holding machine code of operands of its own,
// holding repeated data (runs and tiles, as screens and sprites), 150,000
// tiny files of one block each, all about 10 MB; 600 files of tokens (1-5
// random bytes each, from a vocabulary of 300), 11.5 MB; and a program of
// machine code as real programs are (calls, idioms, messages, tables) whose
// result is about 68 KB. Each tape's result is compared with what zlib's
// level 9 makes of the same bytes. Then hostile tapes: a tiny tape declaring a 4 GiB
// chunk, a million tiny tape chunks, 100 MB of non-ROM data that the combining pass joins into one
// chunk, a million non-tape chunks with no tape chunk, and 200 MB of blocks held behind another
// file, each also at half size to show how the time grows; then one chunk of zeros declaring
// 200 MB, 1 GB and 4 GiB, cleaned and checked, whose peak memory must stay flat. Then two archives:
// 500 small tapes of a few files each, recorded as the large tapes are, and 400 tapes of 10 to 70
// KB of tape data as most real tapes are (mostly programs of machine code, a BASIC loader on some,
// one in eight of text). Each is cleaned in one call with -j 1 and with -j 8 and then one process
// per tape, against the floor summed over its tapes and the durable floor (each result also written
// as a new file, flushed, renamed over its tape and the directory flushed); the archives lie under
// the build tree, so that their flushes go to a real disk. Then the demonstration tapes of
// kasslint-samples (beside the tool), and last each goal's figure beside the goal. Run it by hand;
// it asserts nothing.
//
// --hostile measures the hostile tapes alone; --archives the two archives alone.
// --levels prints, for each kind of large tape, the program and each archive, libdeflate's time
// and size at every level against zlib's level 9 on the tool's own results (one by one for an
// archive, and how many came out larger than zlib's): the table the result's levels were chosen
// by. --write-tapes DIR writes the large tapes and the program there, and each archive's tapes in
// DIR/archive and DIR/small-archive (for a profiler), and stops.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "tape/tape_block.h"
#include "tape/tape_crc.h"
#include "tape_maker.h"
#include "uef/uef_format.h"

namespace {

/// Output room zlib fills per call when the floor is measured.
constexpr std::size_t kZlibChunk = std::size_t{256} * 1024;

using kasslint::tapemaker::Bytes;
using kasslint::tapemaker::Chunk;
namespace maker = kasslint::tapemaker;
using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = 0;
  long peakKiB = 0;
  int exitCode = -1;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// What a tape's files hold.
enum class Content {
  Text,     ///< words of a program or its text: compresses about as BASIC does
  Code,     ///< 6502 machine code: opcodes with operands, few long matches
  Repeats,  ///< runs of one byte and tiles repeated at a distance: screens, sprites
  Program,  ///< a machine-code program as real ones are: calls, idioms, messages, tables
  Tokens,   ///< tokens of 1-5 random bytes from a vocabulary of 300
};

/// Makes the bytes of tape data, the same on every run.
class Filler {
 public:
  explicit Filler(std::uint32_t seed, Content content = Content::Text)
      : state(seed * 2654435761u + 7), content(content), program(seed), tokens(seed) {}
  Bytes make(std::size_t size) {
    if (content == Content::Program) return program.next(size);
    if (content == Content::Tokens) return tokens.next(size);
    Bytes out;
    while (out.size() < size) {
      switch (content) {
        case Content::Text:
          addWord(out);
          break;
        case Content::Code:
          addInstruction(out);
          break;
        case Content::Repeats:
          addRepeat(out);
          break;
        case Content::Program:
        case Content::Tokens:
          break;
      }
    }
    out.resize(size);
    return out;
  }
  std::uint32_t next() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }

 private:
  void addWord(Bytes& out) {
    static const char* const kWords[] = {"LDA",  "STA", "JSR",  "RTS", "PRINT",   "GOTO", "&FF",
                                         "#&7C", "IF",  "THEN", "X%",  "ENDPROC", "0D",   " "};
    const char* word = kWords[next() % (sizeof kWords / sizeof *kWords)];
    out.insert(out.end(), word, word + std::strlen(word));
    if (next() % 5 == 0) out.push_back(static_cast<std::uint8_t>(next()));
    out.push_back(' ');
  }
  /// One instruction: an opcode of a common kind, then its operand bytes,
  /// addresses mostly on a few pages (zero page, the program's, the OS's).
  void addInstruction(Bytes& out) {
    static const std::uint8_t kOneByte[] = {0x60, 0xE8, 0xC8, 0xCA, 0x88, 0xAA, 0xA8, 0x48, 0x68};
    static const std::uint8_t kTwoByte[] = {0xA9, 0xA5, 0x85, 0xA2, 0xA0, 0xC9, 0xD0, 0xF0,
                                            0x90, 0xB0, 0x69, 0xE9, 0x29, 0xB1, 0x91, 0xE6};
    static const std::uint8_t kThreeByte[] = {0x20, 0x4C, 0xAD, 0x8D, 0xBD, 0x9D, 0xB9, 0xEE};
    static const std::uint8_t kPages[] = {0x00, 0x0E, 0x0F, 0x11, 0x12, 0x13, 0x30, 0xFF};
    const std::uint32_t kind = next() % 10;
    if (kind < 2) {
      out.push_back(kOneByte[next() % sizeof kOneByte]);
    } else if (kind < 7) {
      out.push_back(kTwoByte[next() % sizeof kTwoByte]);
      out.push_back(static_cast<std::uint8_t>(next()));
    } else {
      out.push_back(kThreeByte[next() % sizeof kThreeByte]);
      out.push_back(static_cast<std::uint8_t>(next()));
      out.push_back(kPages[next() % sizeof kPages]);
    }
  }
  /// A run of one byte, or one of a few 64-byte tiles with a byte changed.
  void addRepeat(Bytes& out) {
    if (next() % 2 == 0) {
      static const std::uint8_t kFills[] = {0x00, 0xFF, 0x0F, 0xF0, 0xAA, 0x55};
      out.insert(out.end(), 16 + next() % 240, kFills[next() % sizeof kFills]);
      return;
    }
    if (tiles.empty()) {
      Filler painter(state, Content::Code);
      for (int tile = 0; tile < 16; ++tile) tiles.push_back(painter.make(64));
    }
    Bytes tile = tiles[next() % tiles.size()];
    tile[next() % tile.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
    out.insert(out.end(), tile.begin(), tile.end());
  }

  std::uint32_t state;
  Content content;
  std::vector<Bytes> tiles;
  maker::MachineCode program;
  maker::TokenStream tokens;
};

std::vector<Chunk> recordedFile(int file, Filler& filler) {
  char name[11];
  std::snprintf(name, sizeof name, "FILE%04d", file % 10000);
  constexpr int kBlocks = 40;
  std::vector<Chunk> blocks;
  for (int number = 0; number < kBlocks; ++number) {
    maker::BlockRecipe recipe{name, static_cast<std::uint16_t>(number), filler.make(256)};
    if (number == kBlocks - 1) recipe.flag = kasslint::kLastBlockFlag;
    blocks.push_back(maker::blockChunk(recipe));
  }
  std::vector<Chunk> tape = {maker::toneChunk(5000)};
  // The first recording: cut off after a damaged block, as a failed save.
  const int cutAt = 10 + static_cast<int>(filler.next() % 25);
  for (int number = 0; number < cutAt; ++number) {
    Chunk block = blocks[static_cast<std::size_t>(number)];
    if (number == cutAt - 1) block.body[40] ^= 0x10;
    tape.push_back(block);
    tape.push_back(maker::toneChunk(720));
  }
  tape.push_back(maker::gapChunk(1000));
  // The second recording, whole.
  tape.push_back(maker::toneChunk(5000));
  for (const Chunk& block : blocks) {
    tape.push_back(block);
    tape.push_back(maker::toneChunk(720));
  }
  if (file % 4 == 3) tape.push_back(maker::dataChunk(filler.make(2048)));
  return tape;
}

Bytes realisticTape(int files, Content content = Content::Text) {
  Filler filler(42, content);
  std::vector<Chunk> chunks = {maker::originChunk("kasslint-bench")};
  for (int file = 0; file < files; ++file) {
    const auto recorded = recordedFile(file, filler);
    chunks.insert(chunks.end(), recorded.begin(), recorded.end());
  }
  return maker::makeTape(chunks, 3, 0);
}

/// Files of one block each, of 1 to 32 bytes of text: the result is mostly
/// block headers and tones.
Bytes tinyFilesTape(int files) {
  Filler filler(5);
  std::vector<Chunk> chunks = {maker::originChunk("kasslint-bench")};
  for (int file = 0; file < files; ++file) {
    char name[11];
    std::snprintf(name, sizeof name, "T%06d", file % 1000000);
    maker::BlockRecipe recipe{name, 0, filler.make(1 + filler.next() % 32)};
    recipe.flag = kasslint::kLastBlockFlag;
    chunks.push_back(maker::toneChunk(5000));
    chunks.push_back(maker::blockChunk(recipe));
    chunks.push_back(maker::toneChunk(720));
  }
  return maker::makeTape(chunks, 3, 0);
}

/// One tape of an archive: two to four files, tens of kilobytes.
Bytes archiveTape(int index) {
  Filler filler(static_cast<std::uint32_t>(1000 + index));
  std::vector<Chunk> chunks = {maker::originChunk("kasslint-bench")};
  const int files = 2 + index % 3;
  for (int file = 0; file < files; ++file) {
    const auto recorded = recordedFile(index * 4 + file, filler);
    chunks.insert(chunks.end(), recorded.begin(), recorded.end());
  }
  return maker::makeTape(chunks, 3, 0);
}

/// One file of `data` as a tape holds it: 256 bytes a block, a lead-in
/// tone and a short tone after each block; recorded twice, the first time
/// cut off after a damaged block, where `twice`.
std::vector<Chunk> fileRecording(const std::string& name, const Bytes& data, std::uint16_t load,
                                 bool twice) {
  std::vector<Chunk> blocks;
  for (std::size_t at = 0, number = 0; at < data.size(); at += 256, ++number) {
    const auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 256));
    maker::BlockRecipe recipe{name, static_cast<std::uint16_t>(number),
                              Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), end)};
    if (end == data.end()) recipe.flag = kasslint::kLastBlockFlag;
    recipe.loadAddress = 0xFFFF0000u | load;
    recipe.execAddress = 0xFFFF0000u | load;
    blocks.push_back(maker::blockChunk(recipe));
  }
  std::vector<Chunk> tape;
  if (twice && blocks.size() > 2) {
    tape.push_back(maker::toneChunk(5000));
    for (std::size_t number = 0; number < blocks.size() / 2; ++number) {
      Chunk block = blocks[number];
      if (number + 1 == blocks.size() / 2) block.body[block.body.size() - 10] ^= 0x04;
      tape.push_back(block);
      tape.push_back(maker::toneChunk(720));
    }
  }
  tape.push_back(maker::toneChunk(5000));
  for (const Chunk& block : blocks) {
    tape.push_back(block);
    tape.push_back(maker::toneChunk(720));
  }
  return tape;
}

/// A tape as most real ones are, made from `seed`: a BASIC loader on some,
/// then files of machine code (or, on one tape in eight, of text) until the
/// tape holds about `kilobytes` of data; one tape in five has a file
/// recorded twice.
Bytes smallTape(std::uint32_t seed, std::size_t kilobytes) {
  Filler text(seed, Content::Text);
  Filler code(seed, Content::Program);
  const bool textual = seed % 8 == 7;
  std::vector<Chunk> chunks = {maker::originChunk("kasslint-bench")};
  std::size_t made = 0;
  if (seed % 3 == 0) {
    const Bytes loader = text.make(1024 + text.next() % 2048);
    const auto file = fileRecording("LOADER", loader, 0x1900, false);
    chunks.insert(chunks.end(), file.begin(), file.end());
    made += loader.size();
  }
  const std::size_t target = kilobytes * 1000 * 83 / 100;  // the rest is block headers and tones
  for (int file = 0; made < target; ++file) {
    const std::size_t size = std::min(target - made, std::size_t{4096} + code.next() % 26000);
    const Bytes data = textual ? text.make(size) : code.make(size);
    char name[11];
    std::snprintf(name, sizeof name, "PART%d", file % 100);
    const bool twice = seed % 5 == 4 && file == 0;
    const auto recorded = fileRecording(name, data, 0x1100, twice);
    chunks.insert(chunks.end(), recorded.begin(), recorded.end());
    made += twice ? size + size / 2 : size;
  }
  return maker::makeTape(chunks, 3, 0);
}

/// The archive of small tapes: 10 to 70 KB of tape data each.
Bytes smallArchiveTape(int index) {
  return smallTape(static_cast<std::uint32_t>(3000 + index),
                   10 + static_cast<std::size_t>(index) * 37 % 61);
}

Bytes hugeDeclaredLength() {
  Bytes tape = maker::makeTape({maker::toneChunk(300)});
  const Bytes header = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  tape.insert(tape.end(), header.begin(), header.end());
  tape.resize(100, 'x');
  return tape;
}

Bytes tinyTapeChunks(int count) {
  Bytes tape = maker::makeTape({maker::originChunk("bench")});
  for (int i = 0; i < count; ++i) {
    const Bytes chunk = i % 2 == 0
                            ? maker::chunkBytes(maker::toneChunk(static_cast<std::uint16_t>(i)))
                            : maker::chunkBytes(maker::dataChunk({static_cast<std::uint8_t>(i)}));
    tape.insert(tape.end(), chunk.begin(), chunk.end());
  }
  return tape;
}

Bytes joinedNonRomData(std::size_t megabytes) {
  Filler filler(7);
  Bytes tape = maker::makeTape({maker::originChunk("bench")});
  const Bytes piece = filler.make(4096);
  for (std::size_t done = 0; done < megabytes * 1024 * 1024; done += piece.size()) {
    Bytes chunk = maker::chunkBytes(maker::dataChunk(piece));
    chunk[6 + 100] = static_cast<std::uint8_t>(done >> 12);  // vary the data a little
    tape.insert(tape.end(), chunk.begin(), chunk.end());
  }
  return tape;
}

Bytes oneLargeChunk(std::size_t megabytes) {
  Filler filler(9);
  const Bytes piece = filler.make(4096);
  Bytes body;
  body.reserve(megabytes * 1024 * 1024);
  while (body.size() < megabytes * 1024 * 1024) {
    body.insert(body.end(), piece.begin(), piece.end());
    body[body.size() - 100] =
        static_cast<std::uint8_t>(body.size() >> 12);  // vary the data a little
  }
  return maker::makeTape({maker::originChunk("bench"), maker::dataChunk(std::move(body))});
}

/// A file whose blocks, `megabytes` of them, are all met while another file
/// is in progress: they are held until its last block, at the end.
Bytes heldBehindAFile(std::size_t megabytes) {
  Filler filler(11);
  std::vector<Chunk> chunks = {maker::originChunk("bench"),
                               maker::blockChunk({"FIRST", 0, filler.make(256)})};
  const std::size_t blocks = megabytes * 1000000 / 65535;
  for (std::size_t number = 0; number < blocks; ++number) {
    maker::BlockRecipe recipe{"HELD", static_cast<std::uint16_t>(number), filler.make(65535)};
    if (number + 1 == blocks) recipe.flag = kasslint::kLastBlockFlag;
    chunks.push_back(maker::blockChunk(recipe));
  }
  maker::BlockRecipe last{"FIRST", 1, filler.make(256)};
  last.flag = kasslint::kLastBlockFlag;
  chunks.push_back(maker::blockChunk(last));
  return maker::makeTape(chunks);
}

Bytes nonTapeChunks(int count) {
  Bytes tape = maker::makeTape({});
  for (int i = 0; i < count; ++i) {
    const Bytes chunk = maker::chunkBytes({0x0200, {static_cast<std::uint8_t>(i), 1, 2, 3}});
    tape.insert(tape.end(), chunk.begin(), chunk.end());
  }
  return tape;
}

/// Runs `work` in a child process and returns what it wrote to its pipe.
/// Tapes are built, and the floor measured, in children, so that this
/// process stays small: a child forked from it starts with its memory, and
/// the tool's peak would count the benchmark's buffers as well.
std::string inChild(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string text = work();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

/// Runs `args` (the tool first, null-terminated) in `directory` with its
/// output thrown away: wall time, peak memory and exit status.
Measure measureRun(const std::string& directory, const std::vector<char*>& args) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    // Standard error too: the tool's lines of files left unfinished, and of
    // the hostile tape that is damage, are not the benchmark's.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Measure measure;
  measure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measure.peakKiB = usage.ru_maxrss;
  measure.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

Measure runTool(const std::string& tool, const std::string& directory, const std::string& input,
                std::string option = "") {
  std::filesystem::copy_file(input, directory + "/tape.uef",
                             std::filesystem::copy_options::overwrite_existing);
  std::string name = "tape.uef";
  std::vector<char*> args = {const_cast<char*>(tool.c_str())};
  if (!option.empty()) args.push_back(option.data());
  args.push_back(name.data());
  args.push_back(nullptr);
  return measureRun(directory, args);
}

/// Inflates `stored` once, discarding the output.
void inflateOnce(const Bytes& stored) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  Bytes out(kZlibChunk);
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  int result = Z_OK;
  do {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
  } while (result == Z_OK);
  inflateEnd(&stream);
}

/// Deflates `plain` once at level 9, discarding the output; returns the size
/// of the gzip stream it made.
std::size_t deflateOnce(const Bytes& plain) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  Bytes out(kZlibChunk);
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  int result = Z_OK;
  do {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    result = deflate(&stream, Z_FINISH);
  } while (result == Z_OK);
  const std::size_t size = stream.total_out;
  deflateEnd(&stream);
  return size;
}

/// Seconds for the CRC-16 of every body that starts as a ROM-format block
/// does, once, as the first look checks every block (the pass reads its
/// verdicts).
double crcSeconds(const Bytes& plain) {
  const maker::ParsedTape tape = maker::parseTape(plain);
  const auto start = Clock::now();
  unsigned sum = 0;
  for (const Chunk& chunk : tape.chunks) {
    if (chunk.id != kasslint::kTapeDataChunkId || chunk.body.empty() || chunk.body[0] != 0x2A)
      continue;
    sum += kasslint::tapeCrc16(chunk.body.data(), chunk.body.size());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Keeps the loop from being optimised away.
  if (sum == 1) std::fflush(stdout);
  return seconds;
}

struct Row {
  std::string name;
  double megabytes = 0;  ///< uncompressed tape data
  double toolSeconds = 0;
  long peakKiB = 0;
  double floorSeconds = 0;
  int exitCode = 0;
  double resultBytes = 0;  ///< the tool's results, as stored
  double zlib9Bytes = 0;   ///< the same results deflated by zlib at level 9
  double crcSeconds = 0;   ///< CRC-16 of the tape's blocks, as the tool computes them
  /// The floor with each result written as a new file, flushed, renamed over
  /// its tape and the directory flushed (the archive only).
  double durableSeconds = 0;
  /// The largest of the tapes' results over zlib's level 9 of the same bytes,
  /// and how many came out more than kWrapperSlack bytes larger.
  double worstRatio = 0;
  int largerThanZlib9 = 0;
  /// Past the memory bound: the result streams through zlib, not held.
  bool pastBound = false;
};

/// Up to six numbers a child sends back in one line.
struct Figures {
  double values[6] = {0, 0, 0, 0, 0, 0};
};

Figures parseFigures(const std::string& text) {
  Figures figures;
  std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf %lf", &figures.values[0], &figures.values[1],
              &figures.values[2], &figures.values[3], &figures.values[4], &figures.values[5]);
  return figures;
}

std::string figuresText(double a, double b, double c, double d, double e = 0, double f = 0) {
  char text[192];
  std::snprintf(text, sizeof text, "%.9g %.9g %.9g %.9g %.9g %.9g", a, b, c, d, e, f);
  return text;
}

/// What libdeflate's gzip header and trailer may cost against zlib's: a
/// result this much larger than zlib's level 9 still counts as no larger.
constexpr std::size_t kWrapperSlack = 8;

Row measureTape(const std::string& tool, const std::string& directory, const std::string& name,
                const std::function<Bytes()>& make, int runs, bool withFloor) {
  const std::string input = directory + "/input.uef";
  Row row{name};
  row.megabytes = std::stod(inChild([&] {
    const Bytes plain = make();
    maker::writeFile(input, maker::gzipBytes(plain, 6));
    return std::to_string(static_cast<double>(plain.size()) / 1e6);
  }));
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const Measure measure = runTool(tool, directory, input);
    times.push_back(measure.seconds);
    row.peakKiB = std::max(row.peakKiB, measure.peakKiB);
    row.exitCode = measure.exitCode;
  }
  row.toolSeconds = median(times);
  if (!withFloor) return row;
  const Figures figures = parseFigures(inChild([&] {
    const Bytes stored = maker::readFile(input);
    const Bytes kept = maker::readFile(directory + "/tape.uef");
    const Bytes result = maker::gunzipBytes(kept);
    std::vector<double> floors;
    std::vector<double> crcs;
    std::size_t zlib9 = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      inflateOnce(stored);
      zlib9 = deflateOnce(result);
      floors.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      crcs.push_back(crcSeconds(maker::gunzipBytes(stored)));
    }
    return figuresText(median(floors), static_cast<double>(kept.size()), static_cast<double>(zlib9),
                       median(crcs));
  }));
  row.floorSeconds = figures.values[0];
  row.resultBytes = figures.values[1];
  row.zlib9Bytes = figures.values[2];
  row.crcSeconds = figures.values[3];
  row.worstRatio = row.resultBytes / row.zlib9Bytes;
  row.largerThanZlib9 = row.resultBytes > row.zlib9Bytes + kWrapperSlack ? 1 : 0;
  return row;
}

/// A tape of one tone and one tape-data chunk of `bytes` zero bytes (at most
/// the longest a chunk can declare), compressed without ever being held
/// whole: a few megabytes on disk, however much it declares.
Bytes zerosInOneChunk(std::uint64_t bytes) {
  const Bytes piece(std::size_t{64} * 1024, 0);
  Bytes head = maker::makeTape({maker::originChunk("bench"), maker::toneChunk(300)});
  const Bytes header = maker::chunkBytes(maker::dataChunk({}));
  head.insert(head.end(), header.begin(), header.end());
  const auto length = static_cast<std::uint32_t>(bytes);
  for (int shift = 0; shift < 32; shift += 8)
    head[head.size() - 4 + static_cast<std::size_t>(shift / 8)] =
        static_cast<std::uint8_t>(length >> shift);
  head.resize(head.size() + bytes % piece.size(), 0);
  return maker::gzipRepeated(head, piece, bytes / piece.size(), 6);
}

/// The tool's time and peak memory on a tape made already compressed (too
/// large to be made whole), `megabytes` of data, run with `option` if any.
Row measureStoredTape(const std::string& tool, const std::string& directory,
                      const std::string& name, const std::function<Bytes()>& makeStored,
                      double megabytes, int runs, const std::string& option = "") {
  const std::string input = directory + "/input.uef";
  inChild([&] {
    maker::writeFile(input, makeStored());
    return std::string();
  });
  Row row{name};
  row.megabytes = megabytes;
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const Measure measure = runTool(tool, directory, input, option);
    times.push_back(measure.seconds);
    row.peakKiB = std::max(row.peakKiB, measure.peakKiB);
    row.exitCode = measure.exitCode;
  }
  row.toolSeconds = median(times);
  return row;
}

std::string archiveName(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "t%03d.uef", index);
  return name;
}

/// Puts fresh copies of the archive's tapes in `work` and flushes them, so
/// that no run pays for writing out what the copy left in memory.
void copyArchive(const std::string& originals, const std::string& work, int count) {
  std::filesystem::create_directories(work);
  for (int index = 0; index < count; ++index) {
    const std::string name = archiveName(index);
    std::filesystem::copy_file(std::filesystem::path(originals) / name,
                               std::filesystem::path(work) / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  ::sync();
}

/// Runs the tool in `work` on the archive's tapes `first` to `last - 1` in
/// one process.
Measure runToolOnTapes(const std::string& tool, const std::string& work, int first, int last,
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> names = options;
  for (int index = first; index < last; ++index) names.push_back(archiveName(index));
  std::vector<char*> args = {const_cast<char*>(tool.c_str())};
  for (std::string& name : names) args.push_back(name.data());
  args.push_back(nullptr);
  return measureRun(work, args);
}

/// Writes `bytes` as a new file beside `path`, flushes it, renames it over
/// `path` and flushes the directory: what keeping a tape safe costs.
void replaceDurably(const std::string& directory, int directoryFd, const std::string& name,
                    const Bytes& bytes) {
  const std::string temporary = directory + "/.floor-" + name;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return;
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), (directory + "/" + name).c_str());
  ::fsync(directoryFd);
}

/// The archive cleaned in one call, one tape at a time and eight at once, and
/// one process per tape, each against the floor: inflating every tape once
/// and deflating its result once, in one process; and against the durable
/// floor: the same, each result then written as a new file, flushed, renamed
/// over its tape and the directory flushed.
std::vector<Row> measureArchive(const std::string& tool, const std::string& directory,
                                const std::string& label, int count, int runs,
                                const std::function<Bytes(int)>& archiveTape) {
  const std::string originals = directory + "/originals";
  const std::string work = directory + "/work";
  std::filesystem::create_directories(originals);
  const double megabytes = std::stod(inChild([&] {
    std::size_t total = 0;
    for (int index = 0; index < count; ++index) {
      const Bytes plain = archiveTape(index);
      total += plain.size();
      maker::writeFile(originals + "/" + archiveName(index), maker::gzipBytes(plain, 6));
    }
    return std::to_string(static_cast<double>(total) / 1e6);
  }));

  Row oneCall{"archive of " + std::to_string(count) + " " + label + ", -j 1", megabytes};
  Row eightAtOnce{"the same, one call, -j 8", megabytes};
  Row perTape{"the same, one process per tape", megabytes};
  std::vector<double> callTimes;
  std::vector<double> eightTimes;
  std::vector<double> perTapeTimes;
  for (int run = 0; run < runs; ++run) {
    copyArchive(originals, work, count);
    const Measure call = runToolOnTapes(tool, work, 0, count);
    callTimes.push_back(call.seconds);
    oneCall.peakKiB = std::max(oneCall.peakKiB, call.peakKiB);
    oneCall.exitCode = call.exitCode;

    copyArchive(originals, work, count);
    const Measure eight = runToolOnTapes(tool, work, 0, count, {"-j", "8"});
    eightTimes.push_back(eight.seconds);
    eightAtOnce.peakKiB = std::max(eightAtOnce.peakKiB, eight.peakKiB);
    eightAtOnce.exitCode = eight.exitCode;

    copyArchive(originals, work, count);
    Measure each;
    each.exitCode = 0;
    for (int index = 0; index < count; ++index) {
      const Measure lone = runToolOnTapes(tool, work, index, index + 1);
      each.seconds += lone.seconds;
      each.peakKiB = std::max(each.peakKiB, lone.peakKiB);
      if (each.exitCode == 0) each.exitCode = lone.exitCode;
    }
    perTapeTimes.push_back(each.seconds);
    perTape.peakKiB = std::max(perTape.peakKiB, each.peakKiB);
    perTape.exitCode = each.exitCode;
  }
  oneCall.toolSeconds = median(callTimes);
  eightAtOnce.toolSeconds = median(eightTimes);
  perTape.toolSeconds = median(perTapeTimes);

  const Figures figures = parseFigures(inChild([&] {
    std::vector<Bytes> stored;
    std::vector<Bytes> results;
    std::size_t kept = 0;
    std::vector<std::size_t> keptEach;
    for (int index = 0; index < count; ++index) {
      stored.push_back(maker::readFile(originals + "/" + archiveName(index)));
      const Bytes result = maker::readFile(work + "/" + archiveName(index));
      kept += result.size();
      keptEach.push_back(result.size());
      results.push_back(maker::gunzipBytes(result));
    }
    std::vector<double> floors;
    std::size_t zlib9 = 0;
    std::vector<std::size_t> zlib9Each(results.size());
    for (int run = 0; run < runs; ++run) {
      zlib9 = 0;
      const auto start = Clock::now();
      for (int index = 0; index < count; ++index) {
        const auto at = static_cast<std::size_t>(index);
        inflateOnce(stored[at]);
        zlib9Each[at] = deflateOnce(results[at]);
        zlib9 += zlib9Each[at];
      }
      floors.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    double worst = 0;
    int larger = 0;
    for (int index = 0; index < count; ++index) {
      const auto at = static_cast<std::size_t>(index);
      const double size = static_cast<double>(keptEach[at]);
      worst = std::max(worst, size / static_cast<double>(zlib9Each[at]));
      if (keptEach[at] > zlib9Each[at] + kWrapperSlack) ++larger;
    }
    // The durable floor, on copies of the tapes in the same directory.
    std::vector<double> durables;
    const int directoryFd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int run = 0; run < runs; ++run) {
      copyArchive(originals, work, count);
      const auto start = Clock::now();
      for (int index = 0; index < count; ++index) {
        const auto at = static_cast<std::size_t>(index);
        inflateOnce(stored[at]);
        replaceDurably(work, directoryFd, archiveName(index), maker::gzipBytes(results[at], 9));
      }
      durables.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ::close(directoryFd);
    return figuresText(median(floors), static_cast<double>(kept), static_cast<double>(zlib9),
                       median(durables), worst, larger);
  }));
  for (Row* row : {&oneCall, &eightAtOnce, &perTape}) {
    row->floorSeconds = figures.values[0];
    row->durableSeconds = figures.values[3];
  }
  // The tapes' results are the same every way: counted once, in the first row.
  oneCall.resultBytes = figures.values[1];
  oneCall.zlib9Bytes = figures.values[2];
  oneCall.worstRatio = figures.values[4];
  oneCall.largerThanZlib9 = static_cast<int>(figures.values[5]);
  return {oneCall, eightAtOnce, perTape};
}

/// The file system `directory` is on, as far as it matters here.
const char* fileSystemKind(const std::string& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return "unknown";
  constexpr long kTmpfsMagic = 0x01021994;
  return info.f_type == kTmpfsMagic ? "tmpfs: in memory, flushes cost nothing" : "on disk";
}

void printRow(const Row& row) {
  std::printf("%-38s %9.2f %10.3f %9.1f", row.name.c_str(), row.megabytes, row.toolSeconds,
              static_cast<double>(row.peakKiB) / 1024.0);
  if (row.floorSeconds > 0)
    std::printf(" %10.3f %7.3f", row.floorSeconds, row.toolSeconds / row.floorSeconds);
  else
    std::printf(" %10s %7s", "-", "-");
  if (row.zlib9Bytes > 0)
    std::printf(" %8.3f", row.resultBytes / row.zlib9Bytes);
  else
    std::printf(" %8s", "-");
  std::printf("   exit %d\n", row.exitCode);
}

void printHeader() {
  std::printf("%-38s %9s %10s %9s %10s %7s %8s\n", "tape", "data MB", "tool s", "peak MiB",
              "floor s", "ratio", "size/-9");
}

/// Cleans each demonstration tape of kasslint-samples (found beside this
/// program) on its own: the sizes of the results against zlib's level 9.
Row measureSamples(const std::string& tool, const std::string& samples,
                   const std::string& directory) {
  Row row{"demonstration tapes"};
  const std::string into = directory + "/samples";
  std::vector<char*> make = {const_cast<char*>(samples.c_str()), const_cast<char*>(into.c_str()),
                             nullptr};
  if (measureRun(directory, make).exitCode != 0) return row;
  std::vector<std::string> tapes;
  for (const auto& entry : std::filesystem::directory_iterator(into))
    tapes.push_back(entry.path().filename().string());
  std::sort(tapes.begin(), tapes.end());
  Bytes plain;
  for (std::string& name : tapes) {
    plain = maker::gunzipBytes(maker::readFile(into + "/" + name));
    row.megabytes += static_cast<double>(plain.size()) / 1e6;
    const Measure measure =
        measureRun(into, {const_cast<char*>(tool.c_str()), name.data(), nullptr});
    row.toolSeconds += measure.seconds;
    row.peakKiB = std::max(row.peakKiB, measure.peakKiB);
    if (row.exitCode == 0) row.exitCode = measure.exitCode;
    const Bytes result = maker::readFile(into + "/" + name);
    row.resultBytes += static_cast<double>(result.size());
    row.zlib9Bytes += static_cast<double>(deflateOnce(maker::gunzipBytes(result)));
  }
  row.name += " (" + std::to_string(tapes.size()) + ")";
  return row;
}

/// libdeflate at every level against zlib's level 9 on `results` (the
/// results of one tape, or of each tape of an archive, deflated one by one):
/// median seconds and size over all of them, and how many results came out
/// more than kWrapperSlack bytes larger than zlib's.
std::string levelsText(const std::string& name, const std::vector<Bytes>& results, int runs) {
  auto timed = [&](const std::function<std::size_t(const Bytes&)>& work,
                   std::vector<std::size_t>& sizes) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      for (std::size_t at = 0; at < results.size(); ++at) sizes[at] = work(results[at]);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(times);
  };
  std::size_t plain = 0;
  std::size_t largest = 0;
  for (const Bytes& result : results) {
    plain += result.size();
    largest = std::max(largest, result.size());
  }
  std::vector<std::size_t> zlibSizes(results.size());
  const double zlibSeconds = timed(deflateOnce, zlibSizes);
  std::size_t zlibSize = 0;
  for (const std::size_t size : zlibSizes) zlibSize += size;
  std::string text;
  char line[200];
  std::snprintf(line, sizeof line,
                "%s: %zu result(s), %.3f MB; zlib -9 %.4f s, %zu bytes\n"
                "  level   time/-9   size/-9   larger than -9\n",
                name.c_str(), results.size(), static_cast<double>(plain) / 1e6, zlibSeconds,
                zlibSize);
  text += line;
  Bytes out(libdeflate_gzip_compress_bound(nullptr, largest));
  for (int level = 1; level <= 12; ++level) {
    std::vector<std::size_t> sizes(results.size());
    const double seconds = timed(
        [&](const Bytes& result) {
          libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
          const std::size_t made = libdeflate_gzip_compress(compressor, result.data(),
                                                            result.size(), out.data(), out.size());
          libdeflate_free_compressor(compressor);
          return made;
        },
        sizes);
    std::size_t size = 0;
    int larger = 0;
    for (std::size_t at = 0; at < sizes.size(); ++at) {
      size += sizes[at];
      if (sizes[at] > zlibSizes[at] + kWrapperSlack) ++larger;
    }
    std::snprintf(line, sizeof line, "  %5d %9.3f %9.4f %8d\n", level, seconds / zlibSeconds,
                  static_cast<double>(size) / static_cast<double>(zlibSize), larger);
    text += line;
  }
  return text;
}

/// The levels table for `row`'s tape, whose result its last run left in
/// `directory`.
void printLevels(const Row& row, const std::string& directory, int runs) {
  std::printf("%s", inChild([&] {
                      return levelsText(
                          row.name, {maker::gunzipBytes(maker::readFile(directory + "/tape.uef"))},
                          runs);
                    }).c_str());
}

/// The levels table for the results of an archive's tapes, each cleaned
/// by the tool on its own in `directory`.
void printArchiveLevels(const std::string& tool, const std::string& directory,
                        const std::string& name, int count, int runs,
                        const std::function<Bytes(int)>& archiveTape) {
  std::filesystem::create_directories(directory);
  inChild([&] {
    for (int index = 0; index < count; ++index)
      maker::writeFile(directory + "/" + archiveName(index),
                       maker::gzipBytes(archiveTape(index), 6));
    return std::string();
  });
  runToolOnTapes(tool, directory, 0, count);
  std::printf("%s", inChild([&] {
                      std::vector<Bytes> results;
                      for (int index = 0; index < count; ++index)
                        results.push_back(maker::gunzipBytes(
                            maker::readFile(directory + "/" + archiveName(index))));
                      return levelsText(name, results, runs);
                    }).c_str());
  std::filesystem::remove_all(directory);
}

/// The hostile tapes, each at half and full size, then one chunk of zeros
/// at each length; each row with a floor is added to `measured`.
void measureHostile(const std::string& tool, const std::string& directory, int runs, bool quick,
                    std::vector<Row>& measured) {
  printHeader();
  const int scale = quick ? 10 : 1;
  const int hostileRuns = std::min(runs, 3);
  printRow(measureTape(tool, directory, "100 bytes declaring 4 GiB", hugeDeclaredLength,
                       hostileRuns, false));
  const std::vector<std::pair<std::string, std::function<Bytes(int)>>> hostile = {
      {"tiny tape chunks", [](int n) { return tinyTapeChunks(n); }},
      {"MB of non-ROM data joined",
       [](int n) { return joinedNonRomData(static_cast<std::size_t>(n)); }},
      {"MB of non-ROM data in one chunk",
       [](int n) { return oneLargeChunk(static_cast<std::size_t>(n)); }},
      {"non-tape chunks, no tape chunk", [](int n) { return nonTapeChunks(n); }},
      {"MB of blocks held behind a file",
       [](int n) { return heldBehindAFile(static_cast<std::size_t>(n)); }},
  };
  const std::vector<int> fullCounts = {1000000 / scale, 100 / scale, 200 / scale, 1000000 / scale,
                                       200 / scale};
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    double previous = 0;
    for (const int count : {fullCounts[i] / 2, fullCounts[i]}) {
      Row row = measureTape(
          tool, directory, std::to_string(count) + " " + hostile[i].first,
          [&, count = count] { return hostile[i].second(count); }, hostileRuns, true);
      row.pastBound = row.megabytes * 1e6 > static_cast<double>(std::size_t{64} << 20);
      printRow(row);
      measured.push_back(row);
      if (previous > 0) std::printf("%38s time full/half: %.2f\n", "", row.toolSeconds / previous);
      previous = row.toolSeconds;
    }
  }
  // One chunk of zeros, from 200 MB to the longest a chunk can declare: the
  // memory a run takes must not follow the length, cleaned or checked.
  std::vector<std::uint64_t> declared = {200000000, 1000000000};
  if (!quick) declared.push_back(kasslint::kMaxChunkLength);
  for (const char* option : {"", "--check"}) {
    for (const std::uint64_t bytes : declared) {
      const Row row = measureStoredTape(
          tool, directory,
          std::to_string(bytes / 1000000) + " MB of zeros in one chunk" +
              (*option != '\0' ? std::string(", ") + option : std::string()),
          [bytes] { return zerosInOneChunk(bytes); }, static_cast<double>(bytes) / 1e6,
          std::min(hostileRuns, 1), option);
      printRow(row);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool quick = false;
  bool levels = false;
  bool hostileOnly = false;
  bool archivesOnly = false;
  std::string tapesTo;
  std::string tool;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--levels") == 0) {
      levels = true;
    } else if (std::strcmp(argv[i], "--hostile") == 0) {
      hostileOnly = true;
    } else if (std::strcmp(argv[i], "--archives") == 0) {
      archivesOnly = true;
    } else if (std::strcmp(argv[i], "--write-tapes") == 0 && i + 1 < argc) {
      tapesTo = argv[++i];
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "Usage: kasslint-bench [--runs N] [--quick] [--levels] [--hostile] [--archives]\n"
          "                      [--write-tapes DIR] [PATH-TO-KASSLINT]\n");
      return 0;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "kasslint-bench: unknown option %s (try --help)\n", argv[i]);
      return 2;
    } else {
      tool = argv[i];
    }
  }
  if (tool.empty()) tool = (std::filesystem::path(argv[0]).parent_path() / "kasslint").string();
  tool = std::filesystem::absolute(tool).string();
  if (quick) runs = 1;
  const std::string directory =
      (std::filesystem::temp_directory_path() / ("kasslint-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(directory);
  std::printf("kasslint: %s   runs per figure: %d (median)   zlib %s\n\n", tool.c_str(), runs,
              zlibVersion());

  // The 10 MB tapes of each kind (the text-like one also at half and double
  // size), and the token tape of 11.5 MB.
  const int fullFiles = quick ? 50 : 500;
  const int tinyFiles = quick ? 15000 : 150000;
  const std::vector<std::pair<std::string, std::function<Bytes()>>> kinds = {
      {"realistic, full", [=] { return realisticTape(fullFiles); }},
      {"machine code, full", [=] { return realisticTape(fullFiles, Content::Code); }},
      {"repeated data, full", [=] { return realisticTape(fullFiles, Content::Repeats); }},
      {"tiny files, full", [=] { return tinyFilesTape(tinyFiles); }},
      {"tokens, 11.5 MB", [=] { return realisticTape(fullFiles * 6 / 5, Content::Tokens); }},
  };
  // A program of machine code whose result is about 68 KB: past the size
  // below which no sample is taken.
  const std::pair<std::string, std::function<Bytes()>> programKind = {
      "program, 68 KB result", [] { return smallTape(12, 70); }};
  // The archives: the one of a few files each, recorded as the large tapes
  // are, and one of small tapes as most real ones are.
  struct Archive {
    std::string label;
    std::string folder;
    int count;
    std::function<Bytes(int)> make;
  };
  const std::vector<Archive> archives = {
      {"tapes", "archive", quick ? 50 : 500, archiveTape},
      {"small tapes", "small-archive", quick ? 40 : 400, smallArchiveTape},
  };
  if (!tapesTo.empty()) {
    std::filesystem::create_directories(tapesTo);
    auto kindsToo = kinds;
    kindsToo.push_back(programKind);
    for (const auto& [label, make] : kindsToo) {
      std::string name = label.substr(0, label.find(','));
      std::replace(name.begin(), name.end(), ' ', '-');
      const std::string path = tapesTo + "/" + name + ".uef";
      inChild([&, &make = make] {
        maker::writeFile(path, maker::gzipBytes(make(), 6));
        return std::string();
      });
      std::printf("%s\n", path.c_str());
    }
    // And each archive's tapes, in a folder of its own.
    for (const Archive& archive : archives) {
      const std::string archiveTo = tapesTo + "/" + archive.folder;
      std::filesystem::create_directories(archiveTo);
      inChild([&] {
        for (int index = 0; index < archive.count; ++index)
          maker::writeFile(archiveTo + "/" + archiveName(index),
                           maker::gzipBytes(archive.make(index), 6));
        return std::string();
      });
      std::printf("%s/\n", archiveTo.c_str());
    }
    std::filesystem::remove_all(directory);
    return 0;
  }
  if (levels) {
    auto kindsToo = kinds;
    kindsToo.push_back(programKind);
    for (const auto& [label, make] : kindsToo)
      printLevels(measureTape(tool, directory, label, make, 1, false), directory, runs);
    for (const Archive& archive : archives)
      printArchiveLevels(tool, directory + "/" + archive.folder,
                         "archive of " + std::to_string(archive.count) + " " + archive.label,
                         archive.count, runs, archive.make);
    std::filesystem::remove_all(directory);
    return 0;
  }

  // The archives, under the build tree (beside this program) rather than in
  // a temporary directory that may live in memory.
  auto measureArchives = [&](std::vector<Row>& measured) {
    const std::string archiveRoot = (std::filesystem::absolute(argv[0]).parent_path() /
                                     ("kasslint-bench-archive-" + std::to_string(::getpid())))
                                        .string();
    std::filesystem::create_directories(archiveRoot);
    std::printf("\narchives in %s (%s)\n", archiveRoot.c_str(), fileSystemKind(archiveRoot));
    std::vector<std::vector<Row>> archiveRows;
    for (const Archive& archive : archives) {
      printHeader();
      archiveRows.push_back(measureArchive(tool, archiveRoot + "/" + archive.folder, archive.label,
                                           archive.count, std::min(runs, 3), archive.make));
      for (const Row& row : archiveRows.back()) {
        printRow(row);
        measured.push_back(row);
      }
      const Row& oneCall = archiveRows.back()[0];
      std::printf("%-38s %9s %10s %9s %10.3f %7.3f\n", "durable floor of the archive", "", "", "",
                  oneCall.durableSeconds, oneCall.toolSeconds / oneCall.durableSeconds);
    }
    std::filesystem::remove_all(archiveRoot);
    return archiveRows;
  };
  auto printArchiveGoals = [&](const std::vector<std::vector<Row>>& archiveRows) {
    // Eight at once should take a quarter of the time on eight processors or
    // more, in proportion on fewer.
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const double parallelGoal =
        std::min(1.0, 0.25 * 8 / static_cast<double>(std::min(8L, processors)));
    for (std::size_t at = 0; at < archives.size(); ++at) {
      const std::vector<Row>& rows = archiveRows[at];
      std::printf("  archive of %s, -j 1 / durable floor (at most 1.10): %.3f\n",
                  archives[at].label.c_str(), rows[0].toolSeconds / rows[0].durableSeconds);
      std::printf("  archive of %s, -j 8 / -j 1 on %ld processors (at most %.2f): %.3f\n",
                  archives[at].label.c_str(), processors, parallelGoal,
                  rows[1].toolSeconds / rows[0].toolSeconds);
    }
  };
  std::vector<Row> measured;  // every row with a floor, for the total size
  if (archivesOnly) {
    printArchiveGoals(measureArchives(measured));
    std::filesystem::remove_all(directory);
    return 0;
  }
  if (hostileOnly) {
    measureHostile(tool, directory, runs, quick, measured);
    std::filesystem::remove_all(directory);
    return 0;
  }
  printHeader();
  auto realistic = [&](const char* label, int files) {
    measured.push_back(measureTape(
        tool, directory, label, [files] { return realisticTape(files); }, runs, true));
    printRow(measured.back());
    return measured.back();
  };
  const Row half = realistic("realistic, half", fullFiles / 2);
  std::vector<Row> large;
  for (const auto& [label, make] : kinds) {
    measured.push_back(measureTape(tool, directory, label, make, runs, true));
    printRow(measured.back());
    large.push_back(measured.back());
    if (large.size() > 1) continue;
    const Row twice = realistic("realistic, double", fullFiles * 2);
    std::printf("%38s time double/full: %.2f   full/half: %.2f   (linear: 2.00)\n", "",
                twice.toolSeconds / large[0].toolSeconds, large[0].toolSeconds / half.toolSeconds);
  }
  measured.push_back(
      measureTape(tool, directory, programKind.first, programKind.second, runs, true));
  printRow(measured.back());
  std::printf("\n");

  measureHostile(tool, directory, runs, quick, measured);
  std::filesystem::remove_all(directory);

  const std::vector<std::vector<Row>> archiveRows = measureArchives(measured);

  // The demonstration tapes, each cleaned on its own.
  std::filesystem::create_directories(directory);
  const std::string samples =
      (std::filesystem::absolute(argv[0]).parent_path() / "kasslint-samples").string();
  std::printf("\n");
  printHeader();
  measured.push_back(measureSamples(tool, samples, directory));
  printRow(measured.back());
  std::filesystem::remove_all(directory);

  // Each goal's figure beside the goal.
  std::printf("\ngoals: figure (goal)\n");
  std::printf("  tool / floor (inflate once + zlib -9 once) on each large tape (at most 0.70):\n");
  for (const Row& row : large)
    std::printf("    %-24s %.3f\n", row.name.c_str(), row.toolSeconds / row.floorSeconds);
  double resultBytes = 0;
  double zlib9Bytes = 0;
  double worst = 0;
  int larger = 0;
  std::size_t ordinary = 0;
  std::string worstName;
  for (const Row& row : measured) {
    resultBytes += row.resultBytes;
    zlib9Bytes += row.zlib9Bytes;
    if (row.pastBound || row.zlib9Bytes <= 0) continue;
    ++ordinary;
    larger += row.largerThanZlib9;
    if (row.worstRatio > worst) {
      worst = row.worstRatio;
      worstName = row.name;
    }
  }
  std::printf(
      "  results / zlib -9 of the same bytes, all %zu rows above (at most 0.995): %.4f"
      " (%.0f of %.0f bytes)\n",
      measured.size(), resultBytes / zlib9Bytes, resultBytes, zlib9Bytes);
  std::printf(
      "  results more than %zu bytes larger than zlib -9's, each tape of the %zu rows within the"
      " memory bound (none): %d; the largest result / zlib -9: %.4f (%s)\n",
      kWrapperSlack, ordinary, larger, worst, worstName.c_str());
  std::printf(
      "  CRC-16 of every block once (the first look), timed here, / tool time"
      " (under 1%%):\n");
  for (const Row& row : large)
    std::printf("    %-24s %.2f%%\n", row.name.c_str(), 100 * row.crcSeconds / row.toolSeconds);
  printArchiveGoals(archiveRows);
  return 0;
}
