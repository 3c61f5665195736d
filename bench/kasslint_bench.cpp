// kasslint_bench.cpp - the tool's wall time and peak memory on large tapes,
// side by side with the floor: what zlib itself needs for the work no cleaner
// can avoid (inflating the input once, deflating the result once at level 9).
//
// Usage: kasslint-bench [--runs N] [--quick] [PATH-TO-KASSLINT]
//
// Tapes are made in code: files of 40 blocks of 256 bytes, each recorded
// twice (the first time with a damaged block and cut off), with tones, gaps
// and non-ROM loader data between files: 500 files, about 10 MB of tape
// data, and the same at half and double size. Then hostile tapes: a tiny tape declaring a 4 GiB
// chunk, a million tiny tape chunks, 100 MB of non-ROM data that the combining pass joins into one
// chunk, and a million non-tape chunks with no tape chunk, each also at half size to show how the
// time grows. Last, an archive: 500 small tapes of a few files each, cleaned in one call and then
// one process per tape, against the floor summed over its tapes; the archive lies under the build
// tree, so that its flushes go to a real disk. Run it by hand; it asserts nothing.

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
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "tape/tape_block.h"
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

/// Text-like tape data: compresses about as well as a program or its text.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : state(seed * 2654435761u + 7) {}
  Bytes make(std::size_t size) {
    static const char* const kWords[] = {"LDA",  "STA", "JSR",  "RTS", "PRINT",   "GOTO", "&FF",
                                         "#&7C", "IF",  "THEN", "X%",  "ENDPROC", "0D",   " "};
    Bytes out;
    while (out.size() < size) {
      const char* word = kWords[next() % (sizeof kWords / sizeof *kWords)];
      out.insert(out.end(), word, word + std::strlen(word));
      if (next() % 5 == 0) out.push_back(static_cast<std::uint8_t>(next()));
      out.push_back(' ');
    }
    out.resize(size);
    return out;
  }
  std::uint32_t next() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }

 private:
  std::uint32_t state;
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

Bytes realisticTape(int files) {
  Filler filler(42);
  std::vector<Chunk> chunks = {maker::originChunk("kasslint-bench")};
  for (int file = 0; file < files; ++file) {
    const auto recorded = recordedFile(file, filler);
    chunks.insert(chunks.end(), recorded.begin(), recorded.end());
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
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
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

Measure runTool(const std::string& tool, const std::string& directory, const std::string& input) {
  std::filesystem::copy_file(input, directory + "/tape.uef",
                             std::filesystem::copy_options::overwrite_existing);
  std::string name = "tape.uef";
  return measureRun(directory, {const_cast<char*>(tool.c_str()), name.data(), nullptr});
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

/// Deflates `plain` once at level 9, discarding the output.
void deflateOnce(const Bytes& plain) {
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
  deflateEnd(&stream);
}

struct Row {
  std::string name;
  double megabytes = 0;  ///< uncompressed tape data
  double toolSeconds = 0;
  long peakKiB = 0;
  double floorSeconds = 0;
  int exitCode = 0;
};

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
  row.floorSeconds = std::stod(inChild([&] {
    const Bytes stored = maker::readFile(input);
    const Bytes result = maker::gunzipBytes(maker::readFile(directory + "/tape.uef"));
    std::vector<double> floors;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      inflateOnce(stored);
      deflateOnce(result);
      floors.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return std::to_string(median(floors));
  }));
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
Measure runToolOnTapes(const std::string& tool, const std::string& work, int first, int last) {
  std::vector<std::string> names;
  for (int index = first; index < last; ++index) names.push_back(archiveName(index));
  std::vector<char*> args = {const_cast<char*>(tool.c_str())};
  for (std::string& name : names) args.push_back(name.data());
  args.push_back(nullptr);
  return measureRun(work, args);
}

/// The archive cleaned in one call and one process per tape, each against
/// the floor: inflating every tape once and deflating its result once, in
/// one process.
std::vector<Row> measureArchive(const std::string& tool, const std::string& directory, int count,
                                int runs) {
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

  Row oneCall{"archive of " + std::to_string(count) + " tapes, one call", megabytes};
  Row perTape{"the same, one process per tape", megabytes};
  std::vector<double> callTimes;
  std::vector<double> perTapeTimes;
  for (int run = 0; run < runs; ++run) {
    copyArchive(originals, work, count);
    const Measure call = runToolOnTapes(tool, work, 0, count);
    callTimes.push_back(call.seconds);
    oneCall.peakKiB = std::max(oneCall.peakKiB, call.peakKiB);
    oneCall.exitCode = call.exitCode;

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
  perTape.toolSeconds = median(perTapeTimes);

  const double floor = std::stod(inChild([&] {
    std::vector<Bytes> stored;
    std::vector<Bytes> results;
    for (int index = 0; index < count; ++index) {
      stored.push_back(maker::readFile(originals + "/" + archiveName(index)));
      results.push_back(maker::gunzipBytes(maker::readFile(work + "/" + archiveName(index))));
    }
    std::vector<double> floors;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      for (int index = 0; index < count; ++index) {
        inflateOnce(stored[static_cast<std::size_t>(index)]);
        deflateOnce(results[static_cast<std::size_t>(index)]);
      }
      floors.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return std::to_string(median(floors));
  }));
  oneCall.floorSeconds = floor;
  perTape.floorSeconds = floor;
  return {oneCall, perTape};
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
  std::printf("   exit %d\n", row.exitCode);
}

void printHeader() {
  std::printf("%-38s %9s %10s %9s %10s %7s\n", "tape", "data MB", "tool s", "peak MiB", "floor s",
              "ratio");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool quick = false;
  std::string tool;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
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

  // Realistic tapes: half, full, double.
  printHeader();
  const int fullFiles = quick ? 50 : 500;
  std::vector<Row> sized;
  for (const auto& [label, files] :
       {std::pair{"realistic, half", fullFiles / 2}, std::pair{"realistic, full", fullFiles},
        std::pair{"realistic, double", fullFiles * 2}}) {
    sized.push_back(measureTape(
        tool, directory, label, [files = files] { return realisticTape(files); }, runs, true));
    printRow(sized.back());
  }
  std::printf("\ntime double/full: %.2f   full/half: %.2f   (linear: 2.00)\n\n",
              sized[2].toolSeconds / sized[1].toolSeconds,
              sized[1].toolSeconds / sized[0].toolSeconds);

  // Hostile tapes, each at half and full size.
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
  };
  const std::vector<int> fullCounts = {1000000 / scale, 100 / scale, 200 / scale, 1000000 / scale};
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    double previous = 0;
    for (const int count : {fullCounts[i] / 2, fullCounts[i]}) {
      const Row row = measureTape(
          tool, directory, std::to_string(count) + " " + hostile[i].first,
          [&, count = count] { return hostile[i].second(count); }, hostileRuns, true);
      printRow(row);
      if (previous > 0) std::printf("%38s time full/half: %.2f\n", "", row.toolSeconds / previous);
      previous = row.toolSeconds;
    }
  }
  std::filesystem::remove_all(directory);

  // An archive of small tapes, under the build tree (beside this program)
  // rather than in a temporary directory that may live in memory.
  const std::string archive = (std::filesystem::absolute(argv[0]).parent_path() /
                               ("kasslint-bench-archive-" + std::to_string(::getpid())))
                                  .string();
  std::filesystem::create_directories(archive);
  std::printf("\narchive in %s (%s)\n", archive.c_str(), fileSystemKind(archive));
  printHeader();
  const int archiveTapes = quick ? 50 : 500;
  for (const Row& row : measureArchive(tool, archive, archiveTapes, std::min(runs, 3)))
    printRow(row);
  std::filesystem::remove_all(archive);
  return 0;
}
