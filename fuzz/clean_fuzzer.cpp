// clean_fuzzer.cpp - runs the whole cleaning on each fuzzer-made input, as a
// plain and as a gzip-compressed file, and checks what must hold for every
// input:
//   - the run ends, with one of the documented exit codes;
//   - on exit 0 the tape is a whole gzip UEF 0.5 file (with --accept-newer,
//     a tape of 0.9 or 0.10 keeps its version) that begins with the origin
//     chunk "Kasslint 0.2", then origin chunks of other writers (64 KiB of
//     bodies and 127 chunks at most, each one a strict reader takes), then
//     tape chunks only; no work file is left, and cleaning it again changes
//     no byte;
//   - where the input is a whole UEF file (every chunk complete), the result
//     is exactly what a plain model of the cleaning rules, written apart from
//     the tool, makes of it;
//   - on any other exit the input is unchanged.
// An input that holds the marker "--with--" also feeds two inputs: the bytes
// before it are the tape and those after it another capture of it, cleaned
// with --with; the run ends with a documented exit code, the capture is
// never changed, a failed run leaves the tape as it was, and on exit 0 the
// tape is a whole gzip UEF file of tape chunks that cleaning again leaves
// as it is.
// A violation aborts, so that libFuzzer keeps the input.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/byte_order.h"
#include "driver/batch.h"
#include "tape/tape_block.h"
#include "tape/tape_crc.h"
#include "tape_maker.h"
#include "uef/uef_format.h"

namespace {

using kasslint::tapemaker::Bytes;
namespace maker = kasslint::tapemaker;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

/// A private working directory, and standard output into a file there, so
/// that each run's console can be read back. The
/// directory is on a memory file system where there is one, where flushing a
/// file to disk costs nothing: the fuzzer then runs several times faster.
/// Corpus paths given to the fuzzer must be absolute, since this changes
/// the current directory.
void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static std::string directory =
      std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kasslint-fuzz-XXXXXX";
  require(::mkdtemp(directory.data()) != nullptr, "mkdtemp");
  require(::chdir(directory.c_str()) == 0, "chdir");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  });
  const int console = ::open("console.txt", O_RDWR | O_CREAT | O_TRUNC, 0600);
  require(console >= 0, "console file");
  ::dup2(console, 1);
  ::close(console);
}

/// What the runs print from here on goes to an empty console file.
void clearConsole() {
  std::fflush(stdout);
  require(::ftruncate(1, 0) == 0 && ::lseek(1, 0, SEEK_SET) == 0, "clear console");
}

std::string readConsole() {
  std::fflush(stdout);
  const Bytes bytes = maker::readFile("console.txt");
  return std::string(bytes.begin(), bytes.end());
}

/// The block CRC, bit by bit as the machine's loader computes it, apart from
/// the tool's table-driven one.
std::uint16_t modelCrc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>(((crc ^ 0x0810) << 1) | 1)
                                : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

unsigned le16(const std::uint8_t* bytes) { return bytes[0] | (bytes[1] << 8); }
unsigned be16(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

bool looksLikeBlock(const Bytes& body) {
  if (body.size() < 18 || body[0] != 0x2A) return false;
  for (std::size_t i = 1; i <= 11; ++i)
    if (body[i] == 0) return true;
  return false;
}

/// Written apart from the tool's own check: a block whose header CRC is right
/// and whose length and data CRC take one of the forms tapes hold.
bool isCompleteBlock(const Bytes& body) {
  std::size_t nameEnd = 1;
  while (body[nameEnd] != 0) ++nameEnd;
  const std::size_t h = nameEnd + 1;
  if (body.size() < h + 19) return false;
  if (modelCrc(&body[1], h + 16) != be16(&body[h + 17])) return false;
  const unsigned lengthField = le16(&body[h + 10]);
  const std::size_t length = (body[h + 12] & 0x40) != 0 ? 0 : lengthField;
  const auto dataCrcRight = [&] {
    return modelCrc(&body[h + 19], length) == be16(&body[h + 19 + length]);
  };
  if (body.size() == h + length + 21) return dataCrcRight();
  if (body.size() == h + 19) return lengthField == 0;
  if (body.size() == h + length + 23)
    return body[h + length + 21] == body[h + length + 20] &&
           body[h + length + 22] == body[h + length + 20] && dataCrcRight();
  return false;
}

/// How the model sees one chunk: whether it looks like a block, which block
/// it claims to be, and whether it is a whole, undamaged one.
struct ModelBlock {
  bool looks = false;
  bool hasKey = false;
  std::string name;
  unsigned number = 0;
  bool intact = false;
  bool last = false;
};

ModelBlock judge(const maker::Chunk& chunk) {
  ModelBlock block;
  if (chunk.id != 0x0100 || !looksLikeBlock(chunk.body)) return block;
  block.looks = true;
  std::size_t nameEnd = 1;
  while (chunk.body[nameEnd] != 0) ++nameEnd;
  const std::size_t h = nameEnd + 1;
  if (chunk.body.size() < h + 10) return block;
  block.hasKey = true;
  block.name.assign(chunk.body.begin() + 1, chunk.body.begin() + static_cast<long>(nameEnd));
  block.number = le16(&chunk.body[h + 8]);
  block.intact = isCompleteBlock(chunk.body);
  block.last = block.intact && (chunk.body[h + 12] & 0x80) != 0;
  return block;
}

/// Whether `bytes` decode as UTF-8, read one code point at a time: each the
/// shortest form of its value, no surrogate, none past U+10FFFF.
bool decodesAsUtf8(const Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const unsigned lead = bytes[at++];
    if (lead < 0x80) continue;
    std::size_t more = 0;
    unsigned value = 0;
    if ((lead & 0xE0) == 0xC0) {
      more = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3;
      value = lead & 0x07;
    } else {
      return false;
    }
    for (std::size_t i = 0; i < more; ++i, ++at) {
      if (at >= bytes.size() || (bytes[at] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[at] & 0x3F);
    }
    static const unsigned kShortest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kShortest[more] || value > 0x10FFFF) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
  }
  return true;
}

/// Whether a strict reader takes `body` as an origin chunk: not empty, and
/// what comes before its first zero byte (all of it, without one) UTF-8.
bool strictReaderTakes(const Bytes& body) {
  if (body.empty()) return false;
  return decodesAsUtf8(Bytes(body.begin(), std::find(body.begin(), body.end(), 0)));
}

/// The origin chunks a result carries: every origin chunk of the input but
/// those whose text begins "Kasslint " and those a strict reader refuses,
/// in order, until the first whose body would take the sum of the bodies
/// carried past 64 KiB or that would be the 128th. A body longer than 64 KiB
/// alone is not looked into, so it ends the carrying whatever it says.
std::vector<maker::Chunk> modelOrigins(const std::vector<maker::Chunk>& all) {
  static const std::string kOwn = "Kasslint ";
  std::vector<maker::Chunk> carried;
  std::size_t total = 0;
  bool stopped = false;
  for (const maker::Chunk& chunk : all) {
    if (chunk.id != 0x0000) continue;
    if (chunk.body.size() > 65536) {
      stopped = true;
      continue;
    }
    if (chunk.body.size() >= kOwn.size() &&
        std::string(chunk.body.begin(), chunk.body.begin() + kOwn.size()) == kOwn)
      continue;
    if (!strictReaderTakes(chunk.body)) continue;
    if (stopped || carried.size() == 127 || total + chunk.body.size() > 65536) {
      stopped = true;
      continue;
    }
    total += chunk.body.size();
    carried.push_back(chunk);
  }
  return carried;
}

/// A file the model follows: in progress, or ended and still waiting to be
/// written after the files before it.
struct ModelFile {
  std::string name;
  unsigned expected = 0;
  bool ended = false;
  std::string lineEnd;
  std::vector<std::size_t> waiting;  ///< chunks kept while others were older
};

/// The cleaning rules, followed chunk by chunk with no cleverness. A
/// recording is complete when, from its block 0, the first later intact copy
/// of each next block leads to a last block. The files in progress are a
/// list, oldest first, at most one a name. An intact block is kept when it is
/// the next block of its name's file in progress; a block 0 of a name not in
/// progress begins a file between files, and inside a file only when its
/// recording is complete. The oldest file is written as it comes, the others
/// wait; when the oldest ends, the waiting files are written oldest first up
/// to the first still in progress. A file is given up as soon as no later
/// chunk holds its next block. Between files a failing block is dropped only
/// when a block with its name and number is kept in a file; inside a file
/// everything else is dropped. A tone follows every block written while a
/// file is still to be written; then neighbouring plain data chunks are
/// joined. Also gives the console the run prints.
struct ModelRun {
  std::vector<maker::Chunk> result;
  std::string console;
};

ModelRun modelClean(const std::vector<maker::Chunk>& all) {
  std::vector<maker::Chunk> tape;
  for (const maker::Chunk& chunk : all)
    if (kasslint::isTapeChunk(chunk.id)) tape.push_back(chunk);
  std::vector<ModelBlock> judged;
  for (const maker::Chunk& chunk : tape) judged.push_back(judge(chunk));

  const auto laterCopyOfNext = [&](std::size_t at) {
    for (std::size_t j = at + 1; j < tape.size(); ++j)
      if (judged[j].intact && judged[j].name == judged[at].name &&
          judged[j].number == judged[at].number + 1)
        return j;
    return tape.size();
  };
  const auto completeFrom = [&](std::size_t at) {
    while (!judged[at].last) {
      at = laterCopyOfNext(at);
      if (at == tape.size()) return false;
    }
    return true;
  };

  std::set<std::pair<std::string, unsigned>> keptInFiles;
  std::vector<maker::Chunk> kept;
  std::string listing;
  for (int round = 0; round < 2; ++round) {
    bool notice = true;
    std::vector<ModelFile> files;
    const auto entry = [&](std::size_t i) {
      char text[32];
      std::snprintf(text, sizeof text, "%10s %02x\t", judged[i].name.c_str(), judged[i].number);
      listing += text;
      kept.push_back(tape[i]);
    };
    // Writes a run of blocks that are due together: a tone after each one
    // but the last, and after that too where a file is still to be written.
    const auto writeRun = [&](const std::vector<std::pair<std::size_t, std::string>>& run) {
      for (std::size_t k = 0; k < run.size(); ++k) {
        entry(run[k].first);
        if (k + 1 < run.size() || !files.empty()) kept.push_back(maker::toneChunk(600));
        if (!run[k].second.empty()) {
          listing += run[k].second;
          notice = true;
        }
      }
    };
    for (std::size_t i = 0; i < tape.size(); ++i) {
      const ModelBlock& block = judged[i];
      ModelFile* mine = nullptr;
      std::size_t place = 0;
      for (std::size_t f = 0; f < files.size(); ++f)
        if (!files[f].ended && files[f].name == block.name) {
          mine = &files[f];
          place = f;
        }
      bool keep = false;
      if (block.intact) {
        if (mine != nullptr) {
          keep = block.number == mine->expected;
        } else if (block.number == 0 && (files.empty() || completeFrom(i))) {
          files.push_back({block.name, 0, false, "", {}});
          place = files.size() - 1;
          mine = &files.back();
          keep = true;
        }
      }
      if (keep) {
        keptInFiles.insert({block.name, block.number});
        mine->expected = block.number + 1;
        if (block.last) {
          mine->ended = true;
          mine->lineEnd = "[\\0]\n";
        } else if (laterCopyOfNext(i) == tape.size()) {
          mine->ended = true;
          mine->lineEnd = "[unfinished]\n";
        }
        if (place != 0) {
          mine->waiting.push_back(i);
          continue;
        }
        std::vector<std::pair<std::size_t, std::string>> run = {{i, mine->lineEnd}};
        if (mine->ended) {
          files.erase(files.begin());
          while (!files.empty()) {
            ModelFile& next = files.front();
            for (std::size_t w = 0; w < next.waiting.size(); ++w)
              run.push_back({next.waiting[w], w + 1 == next.waiting.size() ? next.lineEnd : ""});
            next.waiting.clear();
            if (!next.ended) break;
            files.erase(files.begin());
          }
        }
        writeRun(run);
        continue;
      }
      if (!files.empty()) continue;
      if (block.looks && block.hasKey && keptInFiles.count({block.name, block.number}) != 0)
        continue;
      if (tape[i].id == 0x0100 && notice) {
        listing += "[non-ROM data]\n";
        notice = false;
      }
      kept.push_back(tape[i]);
    }
    // The first round only learns which blocks files keep.
    if (round == 0) {
      kept.clear();
      listing.clear();
    }
  }
  const std::string dots((kept.size() + 15) / 16, '.');
  ModelRun run;
  run.console = "Reformatting :\n" + listing + "\n\nCombining chunks where possible" + dots + "\n";

  std::vector<maker::Chunk>& joined = run.result;
  joined.push_back(maker::originChunk("Kasslint 0.2"));
  const std::vector<maker::Chunk> origins = modelOrigins(all);
  joined.insert(joined.end(), origins.begin(), origins.end());
  const std::size_t tapeStart = joined.size();
  const auto plainData = [](const maker::Chunk& chunk) {
    return chunk.id == kasslint::kTapeDataChunkId &&
           (chunk.body.empty() || chunk.body[0] != kasslint::kSyncByte);
  };
  for (const maker::Chunk& chunk : kept) {
    if (joined.size() > tapeStart && plainData(joined.back()) && plainData(chunk)) {
      joined.back().body.insert(joined.back().body.end(), chunk.body.begin(), chunk.body.end());
      continue;
    }
    joined.push_back(chunk);
  }
  return run;
}

int clean(bool acceptNewer) {
  const char* plainArgv[] = {"kasslint", "tape.uef"};
  const char* newerArgv[] = {"kasslint", "--accept-newer", "tape.uef"};
  return acceptNewer ? static_cast<int>(kasslint::runKasslint(3, newerArgv))
                     : static_cast<int>(kasslint::runKasslint(2, plainArgv));
}

bool workFilesLeft() {
  return ::access("____tmp1.uef", F_OK) == 0 || ::access("____tmp2.uef", F_OK) == 0;
}

/// Cleans `stored`, with --accept-newer or without, and checks the outcome.
void checkOne(const Bytes& stored, bool acceptNewer) {
  require(maker::writeFile("tape.uef", stored), "write input");
  clearConsole();
  const int exitCode = clean(acceptNewer);
  const std::string console = readConsole();
  require(exitCode >= 0 && exitCode <= 6, "documented exit code");
  if (exitCode != 0) {
    require(maker::readFile("tape.uef") == stored, "input unchanged after a failed run");
    ::unlink("____tmp1.uef");
    ::unlink("____tmp2.uef");
    return;
  }
  require(!workFilesLeft(), "no work file after success");
  const Bytes result = maker::readFile("tape.uef");
  require(maker::isGzip(result), "result is gzip");
  bool whole = false;
  const Bytes plain = maker::gunzipBytes(result, &whole);
  require(whole, "result is a whole gzip stream");
  const maker::ParsedTape tape = maker::parseTape(plain);
  const maker::ParsedTape input = maker::parseTape(maker::gunzipBytes(stored));
  const bool newer = input.major == 0 && input.minor >= 9;
  if (newer) {
    require(acceptNewer && input.minor <= 10, "0.9 and 0.10 only with the option");
    require(tape.valid && tape.minor == input.minor && tape.major == 0,
            "newer tape keeps its version");
  } else {
    require(tape.valid && tape.minor == 5 && tape.major == 0, "result is UEF 0.5");
  }
  require(!tape.chunks.empty() && tape.chunks[0] == maker::originChunk("Kasslint 0.2"),
          "the result's own origin chunk first");
  std::size_t at = 1;
  std::size_t originBytes = 0;
  for (; at < tape.chunks.size() && tape.chunks[at].id == kasslint::kOriginChunkId; ++at) {
    const Bytes& body = tape.chunks[at].body;
    require(std::string(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 9)) !=
                "Kasslint ",
            "no earlier run's origin chunk carried");
    require(strictReaderTakes(body), "no origin chunk a strict reader refuses");
    originBytes += body.size();
  }
  require(originBytes <= 65536, "at most 64 KiB of origin chunks carried");
  require(at <= 128, "at most 128 origin chunks");
  for (; at < tape.chunks.size(); ++at)
    require(kasslint::isTapeChunk(tape.chunks[at].id), "then tape chunks only");
  // The model knows nothing of the reading settings that newer tapes carry.
  if (input.valid && !newer) {
    const ModelRun model = modelClean(input.chunks);
    require(tape.chunks == model.result, "result is the model's");
    require(console == model.console, "console is the model's");
  }

  require(clean(acceptNewer) == 0, "result cleans again");
  require(maker::gunzipBytes(maker::readFile("tape.uef")) == plain, "cleaning is a fixed point");
}

/// The marker that splits an input into a tape and another capture of it.
constexpr std::string_view kWithMarker = "--with--";

/// Cleans `tape` with `other` as another capture of it, and checks the
/// outcome.
void checkWith(const Bytes& tape, const Bytes& other) {
  require(maker::writeFile("tape.uef", tape), "write input");
  require(maker::writeFile("other.uef", other), "write the other capture");
  clearConsole();
  const char* argv[] = {"kasslint", "--with=other.uef", "tape.uef"};
  const int exitCode = static_cast<int>(kasslint::runKasslint(3, argv));
  require(exitCode >= 0 && exitCode <= 6, "documented exit code with --with");
  require(maker::readFile("other.uef") == other, "the other capture unchanged");
  if (exitCode != 0) {
    require(maker::readFile("tape.uef") == tape, "input unchanged after a failed run");
    ::unlink("____tmp1.uef");
    ::unlink("____tmp2.uef");
    return;
  }
  require(!workFilesLeft(), "no work file after success");
  const Bytes result = maker::readFile("tape.uef");
  bool whole = false;
  const Bytes plain = maker::gunzipBytes(result, &whole);
  require(maker::isGzip(result) && whole, "result is a whole gzip stream");
  const maker::ParsedTape cleaned = maker::parseTape(plain);
  require(cleaned.valid && !cleaned.chunks.empty(), "result is a whole UEF file");
  for (const maker::Chunk& chunk : cleaned.chunks)
    require(chunk.id == kasslint::kOriginChunkId || kasslint::isTapeChunk(chunk.id),
            "origin and tape chunks only");
  require(clean(false) == 0, "result cleans again");
  require(maker::gunzipBytes(maker::readFile("tape.uef")) == plain, "cleaning is a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setUpOnce();
  const Bytes input(data, data + size);
  checkOne(input, false);
  checkOne(maker::gzipBytes(input, 1), false);
  // Only a tape of 0.9 or 0.10 cleans otherwise with --accept-newer.
  if (input.size() >= kasslint::kUefHeaderSize && input[kasslint::kMajorVersionOffset] == 0 &&
      input[kasslint::kMinorVersionOffset] >= 9)
    checkOne(input, true);
  const auto marker =
      std::search(input.begin(), input.end(), kWithMarker.begin(), kWithMarker.end());
  if (marker != input.end())
    checkWith(Bytes(input.begin(), marker),
              Bytes(marker + static_cast<std::ptrdiff_t>(kWithMarker.size()), input.end()));
  return 0;
}
