// batch_test.cpp - the built tool on several tapes in one call, and its
// options: each tape as if by a run of its own, the header lines, the exit
// code of a batch, and what -h, -V, -- and unknown options do.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "run/outcomes.h"
#include "support/blocks.h"
#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::expectNoWorkFiles;
using test::RunResult;
using test::TempDir;

const char* const kUnknownOptionTail = "\nUSAGE : kasslint <filename>\n";

/// A file as a recorder takes it down: lead-in, blocks with short tones.
std::vector<Chunk> recorded(const std::vector<Chunk>& blocks) {
  std::vector<Chunk> tape = {tapemaker::toneChunk(5000)};
  for (const Chunk& block : blocks) {
    tape.push_back(block);
    tape.push_back(tapemaker::toneChunk(720));
  }
  return tape;
}

void append(std::vector<Chunk>& to, const std::vector<Chunk>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

/// Three tapes unlike each other, so that a result put in the wrong place,
/// or a console line printed under the wrong header, shows.
std::vector<std::pair<std::string, Bytes>> threeTapes() {
  std::vector<Chunk> repeated = {tapemaker::originChunk("Recorder")};
  const auto game = tapemaker::fileChunks("GAME", 900, 1);
  append(repeated, recorded({game[0], game[1]}));
  append(repeated, recorded(game));

  std::vector<Chunk> twoFiles;
  append(twoFiles, recorded(tapemaker::fileChunks("BOOT", 300, 2)));
  twoFiles.push_back(tapemaker::dataChunk(Bytes(80, 0xE5)));
  append(twoFiles, recorded(tapemaker::fileChunks("MAIN", 600, 3)));

  std::vector<Chunk> unfinished;
  const auto lost = tapemaker::fileChunks("LOST", 700, 4);
  append(unfinished, recorded({lost[0], lost[1]}));
  append(unfinished, recorded(tapemaker::fileChunks("AFTER", 200, 5)));

  return {{"repeated.uef", tapemaker::gzipBytes(tapemaker::makeTape(repeated, 3, 0))},
          {"two-files.uef", tapemaker::makeTape(twoFiles, 1, 0)},
          {"unfinished.uef", tapemaker::gzipBytes(tapemaker::makeTape(unfinished))}};
}

/// A gzip tape whose compressed data is damaged in the middle.
Bytes damagedTape() {
  std::vector<Chunk> chunks;
  for (int file = 0; file < 6; ++file)
    append(chunks, tapemaker::fileChunks(std::string(1, static_cast<char>('A' + file)), 2000,
                                         static_cast<std::uint32_t>(file)));
  return test::flippedMiddle(tapemaker::gzipBytes(tapemaker::makeTape(chunks)), 0x44);
}

/// What one run left: its console, its exit code, and the tape's bytes
/// (empty when there is no file).
struct TapeOutcome {
  int exitCode = -1;
  std::string out;
  Bytes after;
};

Bytes bytesIfAny(const std::string& path) {
  return std::filesystem::exists(path) ? tapemaker::readFile(path) : Bytes{};
}

// Shows that one call over several tapes gives, tape for tape, what lone
// runs give: the same result files, the same console under a header line
// naming each tape as given, and the exit code of the first tape that failed
// while the tapes after it are still cleaned.
TEST(BatchTest, EachTapeAsIfByItsOwnRun) {
  const auto tapes = threeTapes();
  const std::pair<std::string, Bytes> notUef = {"notes.uef", Bytes{'t', 'e', 'x', 't', '\n'}};
  const std::pair<std::string, Bytes> damaged = {"damaged.uef", damagedTape()};
  // A path without a file is a missing tape.
  const std::pair<std::string, Bytes> missing = {"missing.uef", Bytes{}};
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> batch;
    int exitCode;
  };
  const std::vector<Row> rows = {
      {"three tapes", tapes, 0},
      {"missing tape in the middle", {tapes[0], missing, tapes[1]}, 2},
      {"first failure decides", {damaged, tapes[2], notUef, missing, tapes[0]}, 5},
      {"failure last", {tapes[1], tapes[2], notUef}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir lone;
    TempDir batch;
    // The tapes sit in a directory below the working one, so that the
    // header shows the path as given and the work files stay apart.
    std::filesystem::create_directory(lone.file("in"));
    std::filesystem::create_directory(batch.file("in"));
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : row.batch) {
      paths.push_back("in/" + name);
      if (bytes.empty()) continue;
      tapemaker::writeFile(lone.file(paths.back()), bytes);
      tapemaker::writeFile(batch.file(paths.back()), bytes);
    }

    std::vector<TapeOutcome> expected;
    std::string expectedOut;
    for (const std::string& path : paths) {
      const RunResult run = test::runTool({path}, {.cwd = lone.path()});
      expected.push_back({run.exitCode, run.out, bytesIfAny(lone.file(path))});
      expectedOut += "==> " + path + " <==\n" + run.out;
    }

    const RunResult all = test::runTool(paths, {.cwd = batch.path()});
    EXPECT_EQ(all.exitCode, row.exitCode);
    EXPECT_EQ(all.out, expectedOut);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(bytesIfAny(batch.file(paths[i])), expected[i].after);
      // Every good tape of the batch was cleaned, wherever a failure stood.
      if (expected[i].exitCode == 0) {
        EXPECT_FALSE(test::readResult(batch.file(paths[i])).empty());
      }
    }
    expectNoWorkFiles(batch);
  }
}

/// Whether `dir` holds a parallel run's work directory.
bool hasJobsDirectory(const TempDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind(".kasslint-jobs-", 0) == 0) return true;
  return false;
}

// Shows that tapes cleaned at once show exactly what a run one tape after
// the other shows, on standard output and standard error, with the same
// exit code and the same results, whatever order the workers end in; a tape
// named twice is cleaned twice, one run after the other; and no work
// directory is left.
TEST(BatchTest, ParallelRunShowsWhatASerialRunShows) {
  const auto tapes = threeTapes();
  const std::pair<std::string, Bytes> damaged = {"damaged.uef", damagedTape()};
  const std::pair<std::string, Bytes> missing = {"missing.uef", Bytes{}};
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, Bytes>> batch;
    int exitCode;
  };
  // The largest tape first, so that the workers end out of order.
  std::vector<std::pair<std::string, Bytes>> many = {damaged};
  for (const char* copy : {"a-", "b-", "c-"})
    for (const auto& [name, bytes] : tapes) many.push_back({copy + name, bytes});
  const std::vector<Row> rows = {
      {"many tapes", {"-j", "4"}, many, 5},
      {"one per processor, summaries", {"-j0", "--summary"}, {tapes[0], missing, tapes[2]}, 2},
      {"quiet check", {"--jobs=3", "-q", "--check", "--summary"}, tapes, 7},
      {"a tape named twice", {"--jobs", "2"}, {tapes[0], tapes[1], tapes[0], tapes[0]}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir serial;
    TempDir parallel;
    std::vector<std::string> paths;
    std::set<std::string> written;
    for (const auto& [name, bytes] : row.batch) {
      paths.push_back(name);
      if (bytes.empty() || !written.insert(name).second) continue;
      tapemaker::writeFile(serial.file(name), bytes);
      tapemaker::writeFile(parallel.file(name), bytes);
    }
    std::vector<std::string> serialArgs = {"-j", "1"};
    std::vector<std::string> parallelArgs = row.options;
    for (const std::string& option : row.options)
      if (option.rfind("-j", 0) != 0 && option.rfind("--jobs", 0) != 0 && option[0] == '-')
        serialArgs.push_back(option);
    serialArgs.insert(serialArgs.end(), paths.begin(), paths.end());
    parallelArgs.insert(parallelArgs.end(), paths.begin(), paths.end());

    const RunResult one = test::runTool(serialArgs, {.cwd = serial.path()});
    const RunResult all = test::runTool(parallelArgs, {.cwd = parallel.path()});
    EXPECT_EQ(one.exitCode, row.exitCode);
    EXPECT_EQ(all.exitCode, row.exitCode);
    EXPECT_EQ(all.out, one.out);
    EXPECT_EQ(all.err, one.err);
    for (const std::string& path : written) {
      SCOPED_TRACE(path);
      EXPECT_EQ(bytesIfAny(parallel.file(path)), bytesIfAny(serial.file(path)));
    }
    expectNoWorkFiles(parallel);
    EXPECT_FALSE(hasJobsDirectory(parallel));
  }
}

// Shows that a terminating signal sent to a parallel run reaches its
// workers: every tape is left as it was or cleaned whole, and neither work
// files nor work directories stay.
TEST(BatchTest, SignalToAParallelRunLeavesNothingBehind) {
  TempDir dir;
  std::vector<std::string> args = {"-j", "4"};
  std::vector<Chunk> chunks;
  for (int file = 0; file < 400; ++file)
    append(chunks, recorded(tapemaker::fileChunks(std::to_string(file), 2000,
                                                  static_cast<std::uint32_t>(file))));
  const Bytes big = tapemaker::gzipBytes(tapemaker::makeTape(chunks));
  for (int tape = 0; tape < 8; ++tape) {
    const std::string name = "big" + std::to_string(tape) + ".uef";
    tapemaker::writeFile(dir.file(name), big);
    args.push_back(name);
  }
  test::RunningTool tool = test::startToolPiped(args, {.cwd = dir.path()});
  // The run is under way once a tape's heading is out... or when its
  // workers have been started; wait for the work directory either way.
  for (int wait = 0; wait < 200 && !hasJobsDirectory(dir); ++wait) ::usleep(10'000);
  ::usleep(50'000);
  ::kill(tool.pid, SIGTERM);
  const RunResult result = test::finishTool(tool);
  EXPECT_EQ(result.signal, SIGTERM);
  expectNoWorkFiles(dir);
  EXPECT_FALSE(hasJobsDirectory(dir));
  for (int tape = 0; tape < 8; ++tape) {
    const Bytes now = tapemaker::readFile(dir.file("big" + std::to_string(tape) + ".uef"));
    if (now != big) {
      EXPECT_FALSE(test::readResult(dir.file("big" + std::to_string(tape) + ".uef")).empty());
    }
  }
  // Nothing but the tapes is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            8);
}

/// The processes `parent` has started, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

// Shows that a worker of a parallel run ended from outside fails its tape
// with exit status 6, and says so in that tape's turn, on its summary line
// and on standard error; its work files go, the tape is as it was or whole
// and cleaned, and the other tapes are cleaned as usual.
TEST(BatchTest, WorkerEndedFromOutsideFailsItsTapeAndSaysSo) {
  TempDir dir;
  std::vector<Chunk> chunks;
  for (int file = 0; file < 1500; ++file)
    append(chunks, recorded(tapemaker::fileChunks(std::to_string(file), 2000,
                                                  static_cast<std::uint32_t>(file))));
  const Bytes big = tapemaker::gzipBytes(tapemaker::makeTape(chunks));
  std::vector<std::string> args = {"-j", "2", "-q", "--summary"};
  for (const char* name : {"a.uef", "b.uef", "c.uef"}) {
    tapemaker::writeFile(dir.file(name), big);
    args.emplace_back(name);
  }
  test::RunningTool tool = test::startToolPiped(args, {.cwd = dir.path()});
  std::vector<pid_t> workers;
  for (int wait = 0; wait < 500 && workers.empty(); ++wait) {
    workers = childrenOf(tool.pid);
    if (workers.empty()) ::usleep(2'000);
  }
  ASSERT_FALSE(workers.empty());
  // The first worker started cleans a.uef.
  ::kill(workers.front(), SIGKILL);
  std::string err;
  for (char buffer[4096];;) {
    const ssize_t got = ::read(tool.err, buffer, sizeof buffer);
    if (got <= 0) break;
    err.append(buffer, static_cast<std::size_t>(got));
  }
  const RunResult result = test::finishTool(tool);
  EXPECT_EQ(result.exitCode, 6) << result.out;
  EXPECT_EQ(result.out.rfind("a.uef: failed, exit 6 (its cleaning was ended by signal " +
                                 std::to_string(SIGKILL) +
                                 "; the tape is as it was, or whole and cleaned)\n",
                             0),
            0u)
      << result.out;
  EXPECT_NE(result.out.find("\nb.uef: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nc.uef: "), std::string::npos) << result.out;
  EXPECT_EQ(
      err.rfind("kasslint: a.uef: its cleaning was ended by signal " + std::to_string(SIGKILL) +
                    "; the tape is as it was, or whole and cleaned\n",
                0),
      0u)
      << err;
  expectNoWorkFiles(dir);
  EXPECT_FALSE(hasJobsDirectory(dir));
  const Bytes a = tapemaker::readFile(dir.file("a.uef"));
  if (a != big) {
    EXPECT_FALSE(test::readResult(dir.file("a.uef")).empty());
  }
  for (const char* name : {"b.uef", "c.uef"}) {
    EXPECT_NE(tapemaker::readFile(dir.file(name)), big) << name << " was cleaned";
  }
}

/// The state of process `pid` as the kernel shows it ('T' stopped, 'Z' ended
/// but not yet collected), or 0 where there is no such process.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() ? '\0' : text[name + 2];
}

/// The regular files under `dir`, by path relative to it.
std::set<std::string> filesUnder(const TempDir& dir) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file())
      files.insert(std::filesystem::relative(entry.path(), dir.path()).string());
  return files;
}

// Shows that the workers of a parallel run end with it: killed outright
// (SIGKILL, which it cannot pass on) while its workers stand right before
// their last check of the tape, the run leaves every tape as it was and no
// work file, its workers gone with it. The run is started with SIGHUP
// ignored, so that the kernel's SIGHUP to a stopped group left without its
// leader cannot end the workers in its place.
TEST(BatchTest, WorkersEndWithARunKilledOutright) {
  TempDir dir;
  const auto tapes = threeTapes();
  std::vector<std::string> args = {"-c", "trap '' HUP; exec \"$0\" \"$@\"", KASSLINT_PAUSED_BINARY,
                                   "-j", "2"};
  for (std::size_t tape = 0; tape < 2; ++tape) {
    tapemaker::writeFile(dir.file(tapes[tape].first), tapes[tape].second);
    args.push_back(tapes[tape].first);
  }
  test::RunningTool tool = test::startToolPiped(args, {.cwd = dir.path(), .binary = "/bin/sh"});
  std::vector<pid_t> workers;
  for (int wait = 0; wait < 2000; ++wait) {
    workers = childrenOf(tool.pid);
    if (workers.size() == 2 && std::all_of(workers.begin(), workers.end(), [](pid_t worker) {
          return processState(worker) == 'T';
        }))
      break;
    ::usleep(5'000);
  }
  ASSERT_EQ(workers.size(), 2u);
  for (const pid_t worker : workers) ASSERT_EQ(processState(worker), 'T');
  ::kill(tool.pid, SIGKILL);
  const RunResult result = test::finishTool(tool);
  EXPECT_EQ(result.signal, SIGKILL);
  for (const pid_t worker : workers) {
    ::kill(worker, SIGCONT);
    for (int wait = 0; wait < 3000; ++wait) {
      const char state = processState(worker);
      if (state == 0 || state == 'Z') break;
      ::usleep(10'000);
    }
    const char state = processState(worker);
    EXPECT_TRUE(state == 0 || state == 'Z') << "worker " << worker << " goes on: " << state;
  }
  for (std::size_t tape = 0; tape < 2; ++tape)
    EXPECT_TRUE(tapemaker::readFile(dir.file(tapes[tape].first)) == tapes[tape].second)
        << tapes[tape].first << " is as it was";
  EXPECT_EQ(filesUnder(dir), (std::set<std::string>{tapes[0].first, tapes[1].first}));
}

// Shows that -j N cleans a lone tape in a private directory too: what stands
// at the first work file's name in the current directory, which stops a run
// there, does not stop it.
TEST(BatchTest, LoneTapeWithJobsHasAPrivateDirectory) {
  TempDir dir;
  const auto [name, bytes] = threeTapes()[1];
  tapemaker::writeFile(dir.file(name), bytes);
  std::filesystem::create_directory(dir.file("____tmp1.uef"));
  const RunResult here = test::runTool({name}, {.cwd = dir.path()});
  ASSERT_NE(here.exitCode, 0) << "a run in the current directory makes no first work file";
  ASSERT_EQ(tapemaker::readFile(dir.file(name)), bytes);
  const RunResult alone = test::runTool({"-j", "2", name}, {.cwd = dir.path()});
  EXPECT_EQ(alone.exitCode, 0) << alone.out << alone.err;
  EXPECT_TRUE(tapemaker::readFile(dir.file(name)) == test::cleanedAlone(bytes));
  EXPECT_FALSE(hasJobsDirectory(dir));
}

// Shows that tapes cleaned at once come out byte for byte as in a run one
// tape after the other where their results fit the memory budget alone but
// not together, and where one is larger than all of it: a worker waits for
// the memory others hold instead of writing its result otherwise. The test
// build's budget is 1 MiB, these results some hundred KB.
TEST(BatchTest, ParallelResultsAreASerialRunsWhereTheBudgetIsShort) {
  const std::pair<const char*, std::size_t> sizes[] = {
      {"a.uef", 260}, {"b.uef", 300}, {"c.uef", 700}, {"d.uef", 220}, {"e.uef", 280}};
  TempDir serial;
  TempDir parallel;
  std::vector<std::string> names;
  std::uint32_t seed = 0;
  for (const auto& [name, files] : sizes) {
    std::vector<Chunk> chunks;
    for (std::size_t file = 0; file < files; ++file)
      append(chunks, recorded(tapemaker::fileChunks(std::to_string(file), 2000, ++seed)));
    const Bytes tape = tapemaker::gzipBytes(tapemaker::makeTape(chunks));
    tapemaker::writeFile(serial.file(name), tape);
    tapemaker::writeFile(parallel.file(name), tape);
    names.emplace_back(name);
  }
  std::vector<std::string> serialArgs = {"-j", "1", "-q"};
  std::vector<std::string> parallelArgs = {"-j", "5", "-q"};
  serialArgs.insert(serialArgs.end(), names.begin(), names.end());
  parallelArgs.insert(parallelArgs.end(), names.begin(), names.end());
  const RunResult one =
      test::runTool(serialArgs, {.cwd = serial.path(), .binary = KASSLINT_SMALL_BUDGET_BINARY});
  const RunResult all =
      test::runTool(parallelArgs, {.cwd = parallel.path(), .binary = KASSLINT_SMALL_BUDGET_BINARY});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(all.exitCode, 0) << all.err;
  for (const std::string& name : names)
    EXPECT_TRUE(tapemaker::readFile(parallel.file(name)) == tapemaker::readFile(serial.file(name)))
        << name << " came out otherwise than in a run one after the other";
}

// Shows that a lone tape gets no header line, wherever it stands among the
// options.
TEST(BatchTest, LoneTapeHasNoHeader) {
  TempDir lone;
  TempDir withEnd;
  const auto tape = threeTapes()[0];
  tapemaker::writeFile(lone.file(tape.first), tape.second);
  tapemaker::writeFile(withEnd.file(tape.first), tape.second);
  const RunResult plain = test::runTool({tape.first}, {.cwd = lone.path()});
  const RunResult ended = test::runTool({"--", tape.first}, {.cwd = withEnd.path()});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out.rfind("Reformatting :\n", 0), 0u);
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_EQ(ended.out, plain.out);
  EXPECT_EQ(tapemaker::readFile(withEnd.file(tape.first)),
            tapemaker::readFile(lone.file(tape.first)));
}

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    tapemaker::writeFile(dir.file("tape.uef"), tape);
    tapemaker::writeFile(dir.file("-x.uef"), tape);
  }
  RunResult run(const std::vector<std::string>& args) {
    return test::runTool(args, {.cwd = dir.path()});
  }
  bool untouched(const std::string& name) { return tapemaker::readFile(dir.file(name)) == tape; }

  const Bytes tape = threeTapes()[1].second;
  TempDir dir;
};

// Shows what each informative option does, and that no tape is cleaned
// where an option answers the call or is misused, wherever the tapes stand:
// the error line says what is wrong, then comes the usage line.
TEST_F(OptionsTest, OptionsAreReadBeforeAnyTape) {
  const std::string usage = run({}).out;
  const std::string help = run({"--help"}).out;
  const std::string version = "Kasslint v" KASSLINT_VERSION "\n";
  const auto wrong = [](const std::string& what) { return "ERROR : " + what + kUnknownOptionTail; };
  const auto unknown = [&](const std::string& option) { return wrong("unknown option " + option); };
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  const std::vector<Row> rows = {
      {{"-h"}, 0, help},
      {{"--help"}, 0, help},
      {{"-V"}, 0, version},
      {{"--version"}, 0, version},
      {{"tape.uef", "-V"}, 0, version},
      {{"-h", "tape.uef", "--version"}, 0, help},
      {{"-V", "-h"}, 0, version},
      {{"tape.uef", "-h", "--", "-x.uef"}, 0, help},
      {{"-hV"}, 0, help},
      {{"--vers"}, 0, version},
      {{"-x"}, 1, unknown("-x")},
      {{"-x.uef"}, 1, unknown("-x")},
      {{"-qx", "tape.uef"}, 1, unknown("-x")},
      {{"tape.uef", "--verbose"}, 1, unknown("--verbose")},
      {{"-h", "-hV", "--oops"}, 1, unknown("--oops")},
      {{"--help=all"}, 1, wrong("option --help takes no argument")},
      {{"---", "tape.uef"}, 1, unknown("---")},
      // An option taken from a crafted file name is echoed terminal-safe.
      {{"--\x1b]2;X\x07.uef", "tape.uef"}, 1, unknown("--?]2;X?.uef")},
      {{"--a\xc2\x9b"
        "1m\n",
        "tape.uef"},
       1,
       unknown("--a?1m?")},
      {{"-q\x1b", "tape.uef"}, 1, unknown("-?")},
      {{"--s", "tape.uef"}, 1, wrong("ambiguous option --s")},
      {{"tape.uef", "-o"}, 1, wrong("option -o needs a file name")},
      {{"--backup=", "tape.uef"}, 1, wrong("backup suffix is empty")},
      {{"--backup=a/", "tape.uef"}, 1, wrong("backup suffix contains /")},
      {{"--check", "-o", "x.uef", "tape.uef"},
       1,
       wrong("--check and --output cannot be used together")},
      {{"--check", "--backup", "tape.uef"},
       1,
       wrong("--check and --backup cannot be used together")},
      {{"--backup", "-o", "x.uef", "tape.uef"},
       1,
       wrong("--output and --backup cannot be used together")},
      {{"-o", "x.uef", "tape.uef", "--", "-x.uef"}, 1, wrong("--output takes one tape, not 2")},
      {{"-o", "./tape.uef", "tape.uef"}, 1, wrong("output file is the tape itself")},
      {{"--"}, 1, usage},
      {{"--check", "-q"}, 1, usage},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& arg : row.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const RunResult result = run(row.args);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, row.out);
    EXPECT_TRUE(untouched("tape.uef"));
    EXPECT_TRUE(untouched("-x.uef"));
    expectNoWorkFiles(dir);
  }
}

// Shows that the help starts with the banner and description of the usage
// text, then its own usage line, and ends with every exit code; that the
// usage text is as it always was; and that the version line, the banner and
// the origin chunk of the work file all show the one version of the build.
TEST_F(OptionsTest, HelpAndVersionTexts) {
  const RunResult usage = run({});
  const RunResult help = run({"-h"});
  ASSERT_EQ(usage.exitCode, 1);
  ASSERT_EQ(help.exitCode, 0);
  const std::string usageLine = "USAGE : kasslint <filename>\n";
  ASSERT_TRUE(test::endsWith(usage.out, "\n\n" + usageLine)) << usage.out;
  const std::string head = usage.out.substr(0, usage.out.size() - usageLine.size());
  EXPECT_EQ(help.out.rfind(head + "USAGE : kasslint [OPTIONS] TAPE...\n", 0), 0u) << help.out;
  for (int code = 0; code <= 7; ++code)
    EXPECT_NE(help.out.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  EXPECT_NE(help.out.find("each keeps its own\n                         version (0.9 or 0.10)"),
            std::string::npos)
      << "the help says that a 0.9 or 0.10 tape keeps its version";

  const std::string version = run({"-V"}).out;
  EXPECT_EQ(version, "Kasslint v" KASSLINT_VERSION "\n");
  EXPECT_EQ(usage.out.substr(0, version.size()), version);

  // A directory standing at the second work file's name stops the run after
  // the first work file is written; that file starts with the origin chunk.
  std::filesystem::create_directory(dir.file("____tmp2.uef"));
  ASSERT_EQ(run({"tape.uef"}).exitCode, 4);
  const auto work =
      tapemaker::parseTape(tapemaker::gunzipBytes(tapemaker::readFile(dir.file("____tmp1.uef"))));
  ASSERT_FALSE(work.chunks.empty());
  const std::string origin = "Kasslint " KASSLINT_VERSION;
  EXPECT_EQ(work.chunks[0], tapemaker::originChunk(origin));
  EXPECT_EQ(work.chunks[0].body.size(), origin.size() + 1);
}

// Shows that a tape whose name begins with "-" is cleaned after "--" or
// written as ./-x.uef, and that "-" alone is a path, not an option.
TEST_F(OptionsTest, TapesNamedLikeOptions) {
  TempDir lone;
  tapemaker::writeFile(lone.file("lone.uef"), tape);
  const RunResult reference = test::runTool({"lone.uef"}, {.cwd = lone.path()});
  ASSERT_EQ(reference.exitCode, 0);
  const Bytes cleaned = tapemaker::readFile(lone.file("lone.uef"));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--", "-x.uef"}, std::vector<std::string>{"./-x.uef"}}) {
    SCOPED_TRACE(args.back());
    tapemaker::writeFile(dir.file("-x.uef"), tape);
    const RunResult result = run(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, reference.out);
    EXPECT_EQ(tapemaker::readFile(dir.file("-x.uef")), cleaned);
    EXPECT_TRUE(untouched("tape.uef"));
  }

  const RunResult both = run({"tape.uef", "--", "-x.uef", "--"});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_NE(both.out.find("==> tape.uef <==\nReformatting :\n"), std::string::npos);
  EXPECT_NE(both.out.find("==> -x.uef <==\nReformatting :\n"), std::string::npos);
  EXPECT_NE(both.out.find("==> -- <==\nERROR : cannot open specified file for input, or not UEF\n"),
            std::string::npos);

  const RunResult dash = run({"-"});
  EXPECT_EQ(dash.exitCode, 2);
  EXPECT_EQ(dash.out, "ERROR : cannot open specified file for input, or not UEF\n");
}

/// The option names in `text`: every word that is "--", or is one or two
/// dashes and then a name of letters, digits and inner dashes, such as
/// "--accept-newer", up to an argument joined with "=" ("--output=FILE")
/// or a roff font change ("\fI"). Brackets, bars, commas and parentheses
/// part words.
std::set<std::string> optionWords(std::string text) {
  for (char& c : text)
    if (c == '[' || c == ']' || c == '|' || c == ',' || c == '(' || c == ')') c = ' ';
  std::set<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) {
    if (word == "--") {
      words.insert(word);
      continue;
    }
    const std::size_t dashes = word.find_first_not_of('-');
    if (dashes != 1 && dashes != 2) continue;
    const std::size_t end = std::min(word.find_first_of("=\\", dashes), word.size());
    const std::string name = word.substr(dashes, end - dashes);
    const bool named = !name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) != 0 &&
                       name.back() != '-' &&
                       std::all_of(name.begin(), name.end(), [](unsigned char c) {
                         return std::isalnum(c) != 0 || c == '-';
                       });
    if (named) words.insert(word.substr(0, end));
  }
  return words;
}

/// One section of the manual page, from its .SH line to the next, with the
/// roff escapes for a minus turned into plain dashes.
std::string manualSection(const std::string& name) {
  std::ifstream page(KASSLINT_MANUAL);
  std::string text;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inside = line == ".SH " + name || line == ".SH \"" + name + "\"";
      continue;
    }
    if (!inside) continue;
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i)
      if (line[i] != '\\' || i + 1 == line.size() || line[i + 1] != '-') plain += line[i];
    line = plain;
    // Requests (.B, .TP, ...) and quotes are roff's, not words of the text.
    if (line.rfind('.', 0) == 0) {
      const std::size_t space = line.find(' ');
      line = space == std::string::npos ? "" : line.substr(space + 1);
    }
    std::erase(line, '"');
    text += line + "\n";
  }
  return text;
}

// Shows that the words taken for options are the names, whatever follows
// them, and that a name with a dash inside is one.
TEST(OptionWordsTest, NamesWithDashesAndArguments) {
  EXPECT_EQ(optionWords("-h, --help [--accept-newer] --backup[=SUFFIX] -o FILE,\n"
                        "--output=FILE --output=\\fIFILE\\fP -- - 0.9- re-run (-q)"),
            (std::set<std::string>{"-h", "--help", "--accept-newer", "--backup", "-o", "--output",
                                   "--", "-q"}));
}

// Shows that the help, the manual page's options and its synopsis each list
// every option the parser takes, and that the tool takes each of them as an
// option.
TEST_F(OptionsTest, ManualPageMatchesTheOptions) {
  const std::vector<std::string> names = optionNames();
  const std::set<std::string> parsed(names.begin(), names.end());
  EXPECT_EQ(parsed.count("--accept-newer"), 1u);
  const std::string help = run({"-h"}).out;
  const std::size_t from = help.find("OPTIONS :");
  const std::size_t to = help.find("\n\n", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::set<std::string> helpOptions = optionWords(help.substr(from, to - from));
  EXPECT_EQ(helpOptions, parsed);

  const std::string options = manualSection("OPTIONS");
  ASSERT_FALSE(options.empty()) << "no OPTIONS section in " << KASSLINT_MANUAL;
  EXPECT_EQ(optionWords(options), helpOptions);
  const std::set<std::string> synopsis = optionWords(manualSection("SYNOPSIS"));
  for (const std::string& option : helpOptions) {
    SCOPED_TRACE(option);
    EXPECT_EQ(synopsis.count(option), 1u);
    // An option that takes an argument takes the next word: "-h" is that,
    // or a number where it wants one; a second "-h" asks for the help.
    const bool wantsNumber = option == "-j" || option == "--jobs";
    const RunResult result =
        option == "--" ? run({option}) : run({option, wantsNumber ? "1" : "-h", "-h"});
    EXPECT_EQ(result.out.find("ERROR : "), std::string::npos) << result.out;
    EXPECT_TRUE(untouched("tape.uef"));
  }
}

// Shows that the help and the manual page list exactly the exit codes that
// a run can end with (the table of outcomes) and the command line's own.
TEST_F(OptionsTest, ExitCodesListedAreTheTableOfOutcomes) {
  std::set<int> codes = {static_cast<int>(ExitCode::Usage)};
  for (const OutcomeRow& row : outcomeTable()) codes.insert(static_cast<int>(row.code));

  const std::string help = run({"-h"}).out;
  const std::size_t from = help.find("EXIT CODES :");
  ASSERT_NE(from, std::string::npos);
  std::set<int> helpCodes;
  std::istringstream helpLines(help.substr(from));
  for (std::string line; std::getline(helpLines, line);)
    if (line.size() > 4 && line.rfind("  ", 0) == 0 && std::isdigit(line[2]) != 0 &&
        line.substr(3, 2) == "  ")
      helpCodes.insert(line[2] - '0');
  EXPECT_EQ(helpCodes, codes);

  std::set<int> manualCodes;
  std::istringstream manualLines(manualSection("EXIT STATUS"));
  for (std::string line; std::getline(manualLines, line);)
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
      manualCodes.insert(std::stoi(line));
  EXPECT_EQ(manualCodes, codes);
}

}  // namespace
}  // namespace kasslint
