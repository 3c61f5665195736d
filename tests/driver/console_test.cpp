// console_test.cpp - what the console prints, what it holds back when quiet,
// and the counts it keeps for a tape's summary.

#include "driver/console.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kasslint {
namespace {

/// What `show` prints through a console on a memory stream.
std::string printed(bool quiet, const std::function<void(Console&)>& show) {
  // open_memstream stores the buffer's address and length in these two only when the stream is
  // flushed or closed, so until then they don't describe the text.
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&bytes, &size);
  // This text matches no expectation, so a failed open shows up as a failed comparison in the
  // calling test.
  if (stream == nullptr) return "(no stream)";
  {
    // The inner block ends the console's life while its stream is still open; closing the stream
    // first would leave the console holding a dead one.
    Console console(stream, quiet);
    show(console);
  }
  // Closing writes out what is still buffered and settles bytes and size; the buffer itself
  // outlives the stream and has to be freed here.
  std::fclose(stream);
  // Taking the length from size keeps a zero byte in the output from cutting the text short.
  std::string text(bytes, size);
  std::free(bytes);
  return text;
}

// The span borrows the text and leaves out its terminator, so the text must outlive it; string
// literals do. The length stops at the first zero byte.
std::span<const std::uint8_t> nameOf(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::char_traits<char>::length(text)};
}

// A C1 control is two bytes in UTF-8 but gives one question mark: C2 9B 31 6D becomes "?31m". C2
// A0 lies just past the range, which ends at C2 9F, and stays. Inputs holding a zero byte need the
// explicit length, and the literal is split after \x9b because the hex escape would otherwise take
// in the digits 31.
TEST(ConsoleTest, TerminalSafeShowsControlBytesAsQuestionMarks) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"tapes/game.uef", "tapes/game.uef"},
      {"a\nb\tc\rd", "a?b?c?d"},
      {std::string("\x1b[2Jx\x7f", 6), "?[2Jx?"},
      {"\xc2\x9b"
       "31m",
       "?31m"},                                          // CSI as a C1 control
      {"\xc2\x80\xc2\x9f", "??"},                        // both ends of the C1 range
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // letters and U+00A0 stay
      {"\xc2", "\xc2"},                                  // a lead byte at the end stays
      {std::string("a\0b", 3), "a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in), c.out) << c.in;
}

// Unlike terminalSafe, this keeps every byte recoverable: C2 9B becomes two escapes, not one mark.
// Control bytes with a C escape letter use it, others take two hex digits, so a zero byte gives
// \x00. Doubling the backslash keeps a name that spells out \n distinct from one holding a
// newline.
TEST(ConsoleTest, ErrorSafeEscapesControlBytesBackslashesAndQuotes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"tapes/game.uef", "tapes/game.uef"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\a\b\v\f", "\\a\\b\\v\\f"},
      {std::string("\x1b[2Jx\x7f\x01\x1f", 8), "\\x1b[2Jx\\x7f\\x01\\x1f"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},                                 // CSI as a C1 control
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},      // both ends of the C1 range
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // letters and U+00A0 stay
      {"\xc2", "\xc2"},                                  // a lead byte at the end stays
      {std::string("a\0b", 3), "a\\x00b"},
      {"C:\\say \"hi\"", "C:\\\\say \\\"hi\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorSafe(c.in), c.out) << c.in;
}

TEST(ConsoleTest, EntriesLinesAndDotsAsThePassesPrintThem) {
  // Names are right-aligned in ten columns and block numbers are lowercase hex of at least two
  // digits: GAME gets six spaces, TENLETTERS none, and 0x123 prints as 123. A message ends its own
  // line, while progress text must bring its newline along.
  const std::string text = printed(false, [](Console& console) {
    console.progress("Reformatting :\n");
    console.nonRomNotice();
    console.blockEntry(nameOf("GAME"), 0);
    console.blockEntry(nameOf("GAME"), 0x1a);
    console.fileComplete();
    console.blockEntry(nameOf("TENLETTERS"), 0x123);
    console.fileGivenUp();
    console.progressDot();
    console.message("ERROR : something");
  });
  EXPECT_EQ(text,
            "Reformatting :\n[non-ROM data]\n      GAME 00\t      GAME 1a\t[\\0]\n"
            "TENLETTERS 123\t[unfinished]\n.ERROR : something\n");
}

TEST(ConsoleTest, NamesReachATerminalPrintableOnly) {
  // The helper printed() has no terminal flag, so this repeats its steps; stderr only fills the
  // place before that flag.
  const auto entry = [](bool toTerminal) {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&bytes, &size);
    {
      Console console(stream, false, stderr, toTerminal);
      console.blockEntry(nameOf("\x1b]0;X\x07\xe9"), 1);
    }
    std::fclose(stream);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
  };
  // Replacement goes byte by byte, so the seven-byte name keeps its width and its three spaces of
  // padding. The lone E9 is masked too, though it is no control byte.
  EXPECT_EQ(entry(true), "   ?]0;X?? 01\t");
  EXPECT_EQ(entry(false), "   \x1b]0;X\x07\xe9 01\t");
}

TEST(ConsoleTest, QuietKeepsMessagesAndTheHeadingOnlyBeforeThem) {
  const auto show = [](bool withMessage) {
    // The flag is captured by value because this inner function runs after the call to show has
    // returned.
    return [withMessage](Console& console) {
      console.setHeading("==> t.uef <==");
      console.progress("Reformatting :\n");
      console.blockEntry(nameOf("A"), 0);
      console.fileComplete();
      console.progressDot();
      if (withMessage) console.message("ERROR : something");
      console.namedLine("t.uef: 1 files");
    };
  };
  // A named line already says which tape it is about, so in quiet mode it doesn't bring out the
  // held heading; a message does.
  EXPECT_EQ(printed(true, show(false)), "t.uef: 1 files\n");
  EXPECT_EQ(printed(true, show(true)), "==> t.uef <==\nERROR : something\nt.uef: 1 files\n");
  EXPECT_EQ(printed(false, show(false)),
            "==> t.uef <==\nReformatting :\n         A 00\t[\\0]\n.t.uef: 1 files\n");
}

TEST(ConsoleTest, CountsFilesBlocksAndUnfinishedFiles) {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&bytes, &size);
  ASSERT_NE(stream, nullptr);
  {
    // The console is quiet, which shows that counting doesn't depend on printing.
    Console console(stream, true);
    console.blockEntry(nameOf("A"), 0);
    console.blockEntry(nameOf("A"), 1);
    console.fileComplete();
    console.blockDropped();
    console.blockEntry(nameOf("B"), 0);
    console.blockEntry(nameOf("B"), 1);
    console.fileGivenUp();
    console.chunksDropped(3);
    console.blockEntry(nameOf("C"), 0);
    const TapeCounts& counts = console.counts();
    // C counts as a file though it was neither completed nor given up, and for the same reason it
    // isn't among the unfinished. The five blocks kept are two of A, two of B and one of C; the
    // dropped block takes nothing off them.
    EXPECT_EQ(counts.files, 3u);
    EXPECT_EQ(counts.unfinished, 1u);
    EXPECT_EQ(counts.blocksKept, 5u);
    EXPECT_EQ(counts.blocksDropped, 1u);
    EXPECT_EQ(counts.chunksDropped, 3u);
    // A fatal check, since the lines below index the first element.
    ASSERT_EQ(console.unfinishedFiles().size(), 1u);
    EXPECT_EQ(console.unfinishedFiles()[0].name, "B");
    EXPECT_EQ(console.unfinishedFiles()[0].lastBlock, 1u);
  }
  std::fclose(stream);
  std::free(bytes);
}

TEST(ConsoleTest, ErrorLinesGoToTheirOwnStreamQuietOrNot) {
  char* outBytes = nullptr;
  char* errBytes = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  std::FILE* out = open_memstream(&outBytes, &outSize);
  std::FILE* err = open_memstream(&errBytes, &errSize);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  {
    Console console(out, true, err);
    // Error lines don't release the heading: standard output is expected to stay empty to the end.
    console.setHeading("==> t.uef <==");
    console.blockEntry(nameOf("GAME"), 0x0f);
    console.fileGivenUp();
    console.blockEntry(nameOf("X"), 0x123);
    console.fileGivenUp();
    // One name mixes what needs escaping, such as a newline, a C1 control, a quote and a
    // backslash, with a lone E9, which passes through unchanged.
    console.blockEntry(nameOf("A\nB\x1b]0;\x07\xc2\x85\"\\\xe9"), 2);
    console.fileGivenUp();
    // An empty name still gets its line, shown as a pair of quotes.
    console.blockEntry({}, 0);
    console.fileGivenUp();
    console.reportUnfinished("t.uef");
    console.errorLine("t.uef: would change");
  }
  // Both streams are closed before either buffer is read, as their contents and sizes are final
  // only then.
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(std::string(outBytes, outSize), "");
  // Each name quoted and escaped, on a terminal or not: one line each.
  EXPECT_EQ(
      std::string(errBytes, errSize),
      "kasslint: t.uef: \"GAME\" unfinished after block 0f\n"
      "kasslint: t.uef: \"X\" unfinished after block 123\n"
      "kasslint: t.uef: \"A\\nB\\x1b]0;\\a\\xc2\\x85\\\"\\\\\xe9\" unfinished after block 02\n"
      "kasslint: t.uef: \"\" unfinished after block 00\n"
      "kasslint: t.uef: would change\n");
  std::free(outBytes);
  std::free(errBytes);
}

}  // namespace
}  // namespace kasslint
