// command_line_test.cpp - the options in every form they are typed, what
// each sets, and the usage error each misuse gives.

#include "driver/command_line.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kasslint {
namespace {

/// Parses `args` as the arguments after the program name; the tapes of
/// the result point into `args`.
CommandLine parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"kasslint"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

/// What a line asks for, as a row expects it.
struct Parsed {
  Request request = Request::CleanTapes;
  std::vector<std::string> tapes{};
  std::string error{};
  bool acceptNewer = false;
  bool salvage = false;
  bool check = false;
  bool quiet = false;
  bool summary = false;
  std::string backupSuffix{};  // empty: no --backup
  std::string output{};        // empty: no -o
  unsigned jobs = 1;
};

Parsed summarize(const CommandLine& line) {
  Parsed parsed;
  parsed.request = line.request;
  parsed.tapes.assign(line.tapes.begin(), line.tapes.end());
  parsed.error = line.error;
  parsed.acceptNewer = line.acceptNewer;
  parsed.salvage = line.salvage;
  parsed.check = line.check;
  parsed.quiet = line.quiet;
  parsed.summary = line.summary;
  if (line.backupSuffix != nullptr) parsed.backupSuffix = line.backupSuffix;
  if (line.output != nullptr) parsed.output = line.output;
  parsed.jobs = line.jobs;
  return parsed;
}

void expectParsed(const Parsed& got, const Parsed& want) {
  EXPECT_EQ(got.request, want.request);
  EXPECT_EQ(got.tapes, want.tapes);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.acceptNewer, want.acceptNewer);
  EXPECT_EQ(got.salvage, want.salvage);
  EXPECT_EQ(got.check, want.check);
  EXPECT_EQ(got.quiet, want.quiet);
  EXPECT_EQ(got.summary, want.summary);
  EXPECT_EQ(got.backupSuffix, want.backupSuffix);
  EXPECT_EQ(got.output, want.output);
  EXPECT_EQ(got.jobs, want.jobs);
}

TEST(CommandLineTest, OptionsInEveryFormTheyAreTyped) {
  struct Row {
    std::vector<std::string> args;
    Parsed want;
  };
  const std::vector<Row> rows = {
      {{"-q", "a.uef"}, {.tapes = {"a.uef"}, .quiet = true}},
      {{"--quiet", "a.uef"}, {.tapes = {"a.uef"}, .quiet = true}},
      {{"a.uef", "-q", "b.uef"}, {.tapes = {"a.uef", "b.uef"}, .quiet = true}},
      {{"-o", "out.uef", "a.uef"}, {.tapes = {"a.uef"}, .output = "out.uef"}},
      {{"-oout.uef", "a.uef"}, {.tapes = {"a.uef"}, .output = "out.uef"}},
      {{"--output=out.uef", "a.uef"}, {.tapes = {"a.uef"}, .output = "out.uef"}},
      {{"--output", "out.uef", "a.uef"}, {.tapes = {"a.uef"}, .output = "out.uef"}},
      {{"-qo", "out.uef", "a.uef"}, {.tapes = {"a.uef"}, .quiet = true, .output = "out.uef"}},
      // The argument of -o is the next word, whatever it looks like.
      {{"-o", "-q", "a.uef"}, {.tapes = {"a.uef"}, .output = "-q"}},
      {{"--backup", "a.uef"}, {.tapes = {"a.uef"}, .backupSuffix = ".orig"}},
      {{"--backup=.bak", "a.uef"}, {.tapes = {"a.uef"}, .backupSuffix = ".bak"}},
      // A suffix only in the "=" form: the next word is a tape.
      {{"--backup", ".bak", "a.uef"}, {.tapes = {".bak", "a.uef"}, .backupSuffix = ".orig"}},
      {{"--check", "--summary", "--accept-newer", "--salvage", "a.uef"},
       {.tapes = {"a.uef"}, .acceptNewer = true, .salvage = true, .check = true, .summary = true}},
      // A long name may be cut to any prefix that names one option.
      {{"--sum", "--acc", "--ch", "a.uef"},
       {.tapes = {"a.uef"}, .acceptNewer = true, .check = true, .summary = true}},
      {{"-j", "4", "a.uef"}, {.tapes = {"a.uef"}, .jobs = 4}},
      {{"-j4", "a.uef"}, {.tapes = {"a.uef"}, .jobs = 4}},
      {{"--jobs=0", "a.uef"}, {.tapes = {"a.uef"}, .jobs = 0}},
      {{"--jobs", "16", "a.uef"}, {.tapes = {"a.uef"}, .jobs = 16}},
      {{"-qj2", "a.uef"}, {.tapes = {"a.uef"}, .quiet = true, .jobs = 2}},
      {{"--", "-q", "--check"}, {.tapes = {"-q", "--check"}}},
      {{"-", "--", "--"}, {.tapes = {"-", "--"}}},
      {{"-hV"}, {.request = Request::ShowHelp}},
      {{"-Vh", "a.uef"}, {.request = Request::ShowVersion, .tapes = {"a.uef"}}},
      {{"--he"}, {.request = Request::ShowHelp}},
      {{}, {.request = Request::ShowUsage}},
      {{"-q", "--check", "--"}, {.request = Request::ShowUsage, .check = true, .quiet = true}},
      // Options that cannot go together are only wrong with a tape to clean.
      {{"--check", "-o", "out.uef"},
       {.request = Request::ShowUsage, .check = true, .output = "out.uef"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    // Twice: the parser keeps no state from one call to the next.
    expectParsed(summarize(parse(row.args)), row.want);
    expectParsed(summarize(parse(row.args)), row.want);
  }
}

TEST(CommandLineTest, EachMisuseIsAUsageErrorSayingWhat) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{"-x", "a.uef"}, "unknown option -x"},
      {{"-x.uef"}, "unknown option -x"},
      {{"-qz", "a.uef"}, "unknown option -z"},
      {{"--verbose", "a.uef"}, "unknown option --verbose"},
      {{"---"}, "unknown option ---"},
      {{"--s", "a.uef"}, "ambiguous option --s"},
      {{"--help=all"}, "option --help takes no argument"},
      {{"--quiet=yes", "a.uef"}, "option --quiet takes no argument"},
      {{"a.uef", "-o"}, "option -o needs a file name"},
      {{"a.uef", "-qo"}, "option -o needs a file name"},
      {{"a.uef", "--output"}, "option --output needs a file name"},
      {{"--output=", "a.uef"}, "output file name is empty"},
      // A later run would take it for a stale work file and remove it.
      {{"-o", "____tmp1.uef", "a.uef"},
       "output file cannot be named ____tmp1.uef, a work file's name"},
      {{"--output=out/____tmp2.uef", "a.uef"},
       "output file cannot be named ____tmp2.uef, a work file's name"},
      {{"-o", "/tmp/x/____tmp1.uef", "a.uef"},
       "output file cannot be named ____tmp1.uef, a work file's name"},
      {{"-j", "x", "a.uef"}, "option -j takes a number of tapes from 0 to 1024"},
      {{"--jobs=-1", "a.uef"}, "option -j takes a number of tapes from 0 to 1024"},
      {{"-j2x", "a.uef"}, "option -j takes a number of tapes from 0 to 1024"},
      {{"-j", "1025", "a.uef"}, "option -j takes a number of tapes from 0 to 1024"},
      {{"a.uef", "-j"}, "option -j needs an argument"},
      {{"--backup=", "a.uef"}, "backup suffix is empty"},
      {{"--backup=old/", "a.uef"}, "backup suffix contains /"},
      {{"--check", "-o", "out.uef", "a.uef"}, "--check and --output cannot be used together"},
      {{"--check", "--backup", "a.uef"}, "--check and --backup cannot be used together"},
      {{"--backup", "-o", "out.uef", "a.uef"}, "--output and --backup cannot be used together"},
      {{"-o", "out.uef", "a.uef", "b.uef", "c.uef"}, "--output takes one tape, not 3"},
      // The first misuse is the one reported, and it wins over -h and -V.
      {{"-h", "--oops", "-y"}, "unknown option --oops"},
      {{"-V", "--backup=", "-x"}, "backup suffix is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    const CommandLine line = parse(row.args);
    EXPECT_EQ(line.request, Request::UsageError);
    EXPECT_EQ(line.error, row.error);
  }
}

// getopt_long would stop at the first tape under POSIXLY_CORRECT; the
// options after a tape must count all the same.
TEST(CommandLineTest, OptionsAfterATapeCountWhateverTheEnvironment) {
  ::setenv("POSIXLY_CORRECT", "1", 1);
  // The tapes point into the arguments: they must outlive the line.
  const std::vector<std::string> args = {"a.uef", "-q", "b.uef", "--summary"};
  const CommandLine line = parse(args);
  ::unsetenv("POSIXLY_CORRECT");
  expectParsed(summarize(line), {.tapes = {"a.uef", "b.uef"}, .quiet = true, .summary = true});
}

}  // namespace
}  // namespace kasslint
