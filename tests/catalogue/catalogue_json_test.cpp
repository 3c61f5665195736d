// catalogue_json_test.cpp - the bytes of names as JSON strings, and the
// object of a tape.

#include "catalogue/catalogue_json.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/blocks.h"
#include "support/test_support.h"

namespace kasslint {
namespace {

/// The bytes a string of characters U+0000..U+00FF in UTF-8 stands for.
std::string charactersAsBytes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes += text[i];
      continue;
    }
    EXPECT_TRUE(lead == 0xC2 || lead == 0xC3) << "character above U+00FF at " << i;
    if (i + 1 >= text.size()) break;
    bytes +=
        static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
  }
  return bytes;
}

// Shows that every byte value, zero and controls included, goes into a JSON
// string that parses back to it.
TEST(CatalogueJsonTest, EveryByteValueRoundTrips) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  const std::string dumped = nlohmann::json(bytesAsCharacters(every)).dump();
  EXPECT_EQ(charactersAsBytes(nlohmann::json::parse(dumped).get<std::string>()), every);
  EXPECT_EQ(bytesAsCharacters("GAME"), "GAME");
  EXPECT_EQ(bytesAsCharacters("\xe9"), "\xc3\xa9");
}

// Shows the object of a tape: its counts and entries as numbers and flags,
// and of a tape that failed, its exit code and reason alone.
TEST(CatalogueJsonTest, ObjectOfATape) {
  Catalogue catalogue(true);
  catalogue.tapeVersion(3, 0);
  catalogue.originMet(std::vector<std::uint8_t>{'W', 0});
  const tapemaker::Chunk block =
      tapemaker::blockChunk({"A", 0, std::vector<std::uint8_t>(100, 1), 0x80, 0x1900, 0x8023});
  TapeChunkNote note;
  note.id = block.id;
  note.body = block.body;
  note.fate = ChunkFate::BlockWritten;
  note.hasKey = true;
  note.intact = true;
  note.key.name[0] = 'A';
  note.key.nameLength = 1;
  note.why = Why::BeginsFile;
  note.end = FileEnd::Complete;
  catalogue.tapeChunkMet(note);
  const JsonTape tape = {
      .path = "t\xff.uef", .files = 1, .blocksKept = 1, .sizeBefore = 200, .sizeAfter = 180};
  const nlohmann::json object = nlohmann::json::parse(jsonLine(tape, catalogue));
  EXPECT_EQ(charactersAsBytes(object["path"]), "t\xff.uef");
  EXPECT_EQ(object["exit"], 0);
  EXPECT_EQ(object["failed"], false);
  EXPECT_FALSE(object.contains("changes"));
  EXPECT_EQ(object["versionMinor"], 3);
  EXPECT_EQ(object["writers"], nlohmann::json::array({"W"}));
  EXPECT_EQ(object["files"], 1);
  EXPECT_EQ(object["sizeAfter"], 180);
  ASSERT_EQ(object["entries"].size(), 1u);
  const nlohmann::json& file = object["entries"][0];
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["name"], "A");
  EXPECT_EQ(file["loadAddress"], 0x1900);
  EXPECT_EQ(file["execAddress"], 0x8023);
  EXPECT_EQ(file["length"], 100);
  EXPECT_EQ(file["complete"], true);
  EXPECT_EQ(file["start"], 0.0);
  EXPECT_DOUBLE_EQ(object["tapeSeconds"].get<double>(), 1.033);  // 124 bytes at 1200 baud

  const JsonTape failed = {
      .path = "x.uef", .exitCode = 2, .failed = true, .reason = "not a UEF file"};
  EXPECT_EQ(jsonLine(failed, Catalogue(true)),
            R"({"path":"x.uef","exit":2,"failed":true,"reason":"not a UEF file"})");
}

}  // namespace
}  // namespace kasslint
