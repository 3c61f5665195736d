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

// Shows what each option does, and that no tape is cleaned where an option
// answers the call or is unknown, wherever the tapes stand.
TEST_F(OptionsTest, OptionsAreReadBeforeAnyTape) {
  const std::string usage = run({}).out;
  const std::string help = run({"--help"}).out;
  const std::string version = "Kasslint v" KASSLINT_VERSION "\n";
  const auto unknown = [](const std::string& option) {
    return "ERROR : unknown option " + option + kUnknownOptionTail;
  };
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
      {{"-x"}, 1, unknown("-x")},
      {{"-x.uef"}, 1, unknown("-x.uef")},
      {{"tape.uef", "--verbose"}, 1, unknown("--verbose")},
      {{"-h", "-hV", "--oops"}, 1, unknown("-hV")},
      {{"--help=all"}, 1, unknown("--help=all")},
      {{"---", "tape.uef"}, 1, unknown("---")},
      {{"--"}, 1, usage},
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

// Shows that the help starts with the usage text and ends with every exit
// code, and that the version line, the banner and the origin chunk of the
// work file all show the one version of the build.
TEST_F(OptionsTest, HelpAndVersionTexts) {
  const RunResult usage = run({});
  const RunResult help = run({"-h"});
  ASSERT_EQ(usage.exitCode, 1);
  ASSERT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind(usage.out, 0), 0u);
  for (int code = 0; code <= 6; ++code)
    EXPECT_NE(help.out.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;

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

/// The option names in `text`: every word that is "--" or is one or two
/// dashes and then letters. Brackets, bars and commas part words.
std::set<std::string> optionWords(std::string text) {
  for (char& c : text)
    if (c == '[' || c == ']' || c == '|' || c == ',') c = ' ';
  std::set<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) {
    const std::size_t letters = word.find_first_not_of('-');
    const bool named = (letters == 1 || letters == 2) &&
                       std::all_of(word.begin() + static_cast<std::ptrdiff_t>(letters), word.end(),
                                   [](unsigned char c) { return std::isalpha(c) != 0; });
    if (word == "--" || named) words.insert(word);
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

// Shows that the manual page's synopsis and options list the options the
// help lists, and that the tool takes each of them as an option.
TEST_F(OptionsTest, ManualPageMatchesTheOptions) {
  const std::string help = run({"-h"}).out;
  const std::size_t from = help.find("OPTIONS :");
  const std::size_t to = help.find("EXIT CODES :");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::set<std::string> helpOptions = optionWords(help.substr(from, to - from));
  EXPECT_EQ(helpOptions,
            (std::set<std::string>{"-h", "--help", "-V", "--version", "--salvage", "--"}));

  const std::string options = manualSection("OPTIONS");
  ASSERT_FALSE(options.empty()) << "no OPTIONS section in " << KASSLINT_MANUAL;
  EXPECT_EQ(optionWords(options), helpOptions);
  const std::set<std::string> synopsis = optionWords(manualSection("SYNOPSIS"));
  for (const std::string& option : helpOptions) {
    SCOPED_TRACE(option);
    EXPECT_EQ(synopsis.count(option), 1u);
    const RunResult result = run({option});
    EXPECT_EQ(result.out.find("ERROR : unknown option"), std::string::npos);
    EXPECT_TRUE(untouched("tape.uef"));
  }
}

}  // namespace
}  // namespace kasslint
