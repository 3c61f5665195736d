// map_test.cpp - the built tool's --map: a well-formed, self-contained SVG
// picture with one cell for each block copy, of the class its fate gives,
// written wherever it is asked for, and a failure of its own where it
// cannot be.

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/blocks.h"
#include "support/test_support.h"

namespace kasslint {
namespace {

using tapemaker::Bytes;
using tapemaker::Chunk;
using test::block;
using test::RunResult;
using test::TempDir;

/// Whether `text` is one well-formed XML element (after an XML declaration),
/// with quoted attributes and the five predefined entities only.
class XmlCheck {
 public:
  explicit XmlCheck(std::string text) : text(std::move(text)) {}

  bool wellFormed() {
    skipSpace();
    if (text.compare(at, 5, "<?xml") == 0) {
      const std::size_t end = text.find("?>", at);
      if (end == std::string::npos) return false;
      at = end + 2;
    }
    skipSpace();
    if (!element()) return false;
    skipSpace();
    return at == text.size();
  }

  /// The element names met, in order, with their class attribute.
  std::vector<std::pair<std::string, std::string>> elements;

 private:
  void skipSpace() {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  std::string name() {
    const std::size_t start = at;
    while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) ||
                                text[at] == '-' || text[at] == ':' || text[at] == '_'))
      ++at;
    return text.substr(start, at - start);
  }
  bool entity() {
    for (const char* known : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
      if (text.compare(at, std::strlen(known), known) == 0) {
        at += std::strlen(known);
        return true;
      }
    }
    return false;
  }
  bool element() {
    if (at >= text.size() || text[at] != '<') return false;
    ++at;
    const std::string tag = name();
    if (tag.empty()) return false;
    std::string cls;
    std::set<std::string> attributes;
    for (;;) {
      skipSpace();
      if (text.compare(at, 2, "/>") == 0) {
        at += 2;
        elements.emplace_back(tag, cls);
        return true;
      }
      if (at < text.size() && text[at] == '>') {
        ++at;
        break;
      }
      const std::string attribute = name();
      if (attribute.empty() || !attributes.insert(attribute).second) return false;
      if (text.compare(at, 2, "=\"") != 0) return false;
      at += 2;
      const std::size_t start = at;
      while (at < text.size() && text[at] != '"') {
        if (text[at] == '<') return false;
        if (text[at] == '&') {
          if (!entity()) return false;
          continue;
        }
        ++at;
      }
      if (at >= text.size()) return false;
      if (attribute == "class") cls = text.substr(start, at - start);
      ++at;
    }
    elements.emplace_back(tag, cls);
    for (;;) {
      if (at >= text.size()) return false;
      if (text.compare(at, 2, "</") == 0) {
        at += 2;
        if (name() != tag) return false;
        skipSpace();
        if (at >= text.size() || text[at] != '>') return false;
        ++at;
        return true;
      }
      if (text[at] == '<') {
        if (!element()) return false;
        continue;
      }
      if (text[at] == '&') {
        if (!entity()) return false;
        continue;
      }
      ++at;
    }
  }

  std::string text;
  std::size_t at = 0;
};

/// The classes of the cells of blocks in the lane `id` of `svg`, in order.
std::vector<std::string> blockCells(const std::string& svg, const std::string& id) {
  std::string lane = "<g id=\"";
  lane += id;
  lane += "\">";
  const std::size_t from = svg.find(lane);
  const std::size_t to = svg.find("</g>", from);
  std::vector<std::string> cells;
  if (from == std::string::npos || to == std::string::npos) return cells;
  const std::set<std::string> blockClasses = {"kept", "held", "givenup", "repeat", "damaged"};
  for (std::size_t at = svg.find("<rect class=\"", from); at < to;
       at = svg.find("<rect class=\"", at + 1)) {
    const std::size_t start = at + 13;
    const std::string cls = svg.substr(start, svg.find('"', start) - start);
    if (blockClasses.count(cls) != 0) cells.push_back(cls);
  }
  return cells;
}

class MapTest : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return test::runTool(args, {.cwd = dir.path(), .timeLimit = 30});
  }
  void store(const std::string& name, const std::vector<Chunk>& chunks) {
    tapemaker::writeFile(dir.file(name), tapemaker::makeTape(chunks, 3));
  }
  std::string read(const std::string& name) {
    const Bytes bytes = tapemaker::readFile(dir.file(name));
    return {bytes.begin(), bytes.end()};
  }

  TempDir dir;
};

// Shows, on small tapes of known content, one cell for each block copy in
// the tape's lane and one for each block written in the result's, each of
// the class its fate gives, in a picture that is well-formed and needs
// nothing from outside.
TEST_F(MapTest, OneCellForEachBlockCopyOfTheClassOfItsFate) {
  const Chunk tone = tapemaker::toneChunk(600);
  const struct {
    const char* name;
    std::vector<Chunk> tape;
    std::vector<std::string> tapeCells;
    std::vector<std::string> resultCells;
  } rows[] = {
      {"repeated and damaged",
       {tone, block("A", 0), tone, block("A", 0), test::withBadDataCrc(block("A", 1, true)),
        block("A", 1, true)},
       {"kept", "repeat", "damaged", "kept"},
       {"kept", "kept"}},
      {"held and moved",
       {block("A", 0), block("B", 0), block("B", 1, true), block("A", 1, true)},
       {"kept", "held", "held", "kept"},
       {"kept", "kept", "held", "held"}},
      {"given up",
       {block("A", 0), block("A", 1), tone, tapemaker::dataChunk(Bytes(40, 7)),
        block("B", 0, true)},
       {"givenup", "givenup", "kept"},
       {"givenup", "givenup", "kept"}},
      {"one file of one block", {block("ONE", 0, true)}, {"kept"}, {"kept"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store("t.uef", row.tape);
    const RunResult result = run({"--check", "-q", "--map=t.svg", "t.uef"});
    EXPECT_EQ(result.exitCode, 7);
    const std::string svg = read("t.svg");
    XmlCheck check(svg);
    EXPECT_TRUE(check.wellFormed());
    ASSERT_FALSE(check.elements.empty());
    EXPECT_EQ(check.elements.front().first, "svg");
    for (const auto& [tag, cls] : check.elements) {
      EXPECT_NE(tag, "script");
      EXPECT_NE(tag, "image");
      EXPECT_NE(tag, "use");
    }
    EXPECT_EQ(svg.find("href"), std::string::npos);
    EXPECT_EQ(blockCells(svg, "tape"), row.tapeCells);
    EXPECT_EQ(blockCells(svg, "result"), row.resultCells);
    EXPECT_NE(svg.find("<title>t.uef</title>"), std::string::npos);
  }
}

// Shows that a tape of very many blocks gives a picture of merged cells
// that stays small, each merged cell giving its count.
TEST_F(MapTest, ManyBlocksMergeIntoCountedCells) {
  std::vector<Chunk> tape;
  for (int file = 0; file < 40; ++file) {
    const std::string name =
        std::string(1, static_cast<char>('a' + file % 26)) + std::to_string(file);
    for (std::uint16_t number = 0; number < 200; ++number)
      tape.push_back(block(name, number, number == 199));
  }
  store("big.uef", tape);
  const RunResult result = run({"--check", "-q", "--map=big.svg", "big.uef"});
  EXPECT_EQ(result.exitCode, 7);
  const std::string svg = read("big.svg");
  EXPECT_TRUE(XmlCheck(svg).wellFormed());
  EXPECT_LT(svg.size(), 200'000u);
  EXPECT_EQ(blockCells(svg, "tape").size(), 40u);
  EXPECT_NE(svg.find("data-count=\"200\""), std::string::npos);
}

// Shows that the picture goes wherever it is asked for: with --list it is
// the one file written; with several tapes, one a tape in the directory
// named, by place and name; with cleaning, beside the cleaned tape.
TEST_F(MapTest, WrittenWhereAskedAndNothingElse) {
  store("a.uef", {block("A", 0), block("A", 0), block("A", 1, true)});
  store("b.uef", {block("B", 0, true)});
  const Bytes a = tapemaker::readFile(dir.file("a.uef"));
  RunResult result = run({"--list", "-q", "--map", "a.svg", "a.uef"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.uef", "b.uef", "a.svg"}));
  EXPECT_EQ(tapemaker::readFile(dir.file("a.uef")), a);

  result = run({"-q", "--map=pictures", "a.uef", "b.uef"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(XmlCheck(read("pictures/001-a.uef.svg")).wellFormed());
  EXPECT_TRUE(XmlCheck(read("pictures/002-b.uef.svg")).wellFormed());
  EXPECT_NE(tapemaker::readFile(dir.file("a.uef")), a);
}

// Shows that a picture that cannot be written fails its tape with exit 6
// and a reason, and the tape is not replaced.
TEST_F(MapTest, APictureNotWrittenFailsItsTape) {
  store("a.uef", {block("A", 0), block("A", 0), block("A", 1, true)});
  const Bytes a = tapemaker::readFile(dir.file("a.uef"));
  const RunResult result = run({"-q", "--map=missing/a.svg", "a.uef"});
  EXPECT_EQ(result.exitCode, 6);
  EXPECT_EQ(result.out, "ERROR : cannot write map file, input left unchanged\n");
  EXPECT_EQ(result.err,
            "kasslint: a.uef: cannot write map missing/a.svg: No such file or "
            "directory\n");
  EXPECT_EQ(tapemaker::readFile(dir.file("a.uef")), a);
  test::expectNoWorkFiles(dir);
}

}  // namespace
}  // namespace kasslint
