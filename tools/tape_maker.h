// tape_maker.h - builds UEF tapes, chunks and ROM-format blocks in code.
//
// Used by the tests, the benchmark, the fuzzer's seed corpus and the sample
// tape generator, so that every tape the project works on is made by its own
// code. Blocks come out well-formed, with both CRCs right; the damage helpers
// then break exactly the byte a test is about, and resealBlock() recomputes
// the CRCs after a field was changed on purpose.

#ifndef TOOLS_TAPE_MAKER_H_
#define TOOLS_TAPE_MAKER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kasslint::tapemaker {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
  std::uint16_t id = 0;
  Bytes body;

  bool operator==(const Chunk&) const = default;
};

struct BlockRecipe {
  std::string name;
  std::uint16_t number = 0;
  Bytes data;
  std::uint8_t flag = 0;
  std::uint32_t loadAddress = 0;
  std::uint32_t execAddress = 0;
  /// Overrides the data length field when not negative.
  int lengthField = -1;
};

/// A well-formed ROM-format block: h + L + 21 bytes with both CRCs right.
Bytes makeBlock(const BlockRecipe& recipe);
/// Recomputes both CRCs of a block of the standard layout.
void resealBlock(Bytes& block);

Chunk blockChunk(const BlockRecipe& recipe);
Chunk toneChunk(std::uint16_t cycles);
Chunk dataChunk(Bytes body);
/// An integer gap chunk (0x0112), a tape chunk that is neither tone nor data.
Chunk gapChunk(std::uint16_t length);
/// The origin chunk a writer names itself with.
Chunk originChunk(const std::string& text);

/// The blocks of one file of `length` bytes, `blockSize` bytes a block,
/// numbered from 0, the last flagged; its data is a pattern made from `seed`.
std::vector<Chunk> fileChunks(const std::string& name, std::size_t length, std::uint32_t seed,
                              std::size_t blockSize = 256);

/// The same blocks with a 600-cycle tone between each and the next, as the
/// cleaner writes them.
std::vector<Chunk> cleanFileChunks(const std::string& name, std::size_t length, std::uint32_t seed,
                                   std::size_t blockSize = 256);

/// The six header bytes and the body of one chunk.
Bytes chunkBytes(const Chunk& chunk);
/// The whole uncompressed file: header with the given version, then chunks.
Bytes makeTape(const std::vector<Chunk>& chunks, std::uint8_t minor = 5, std::uint8_t major = 0);

Bytes gzipBytes(const Bytes& plain, int level = 6);
/// One gzip member holding `head` and then `piece` `count` times, made
/// without ever holding those bytes whole: a tape far larger than memory
/// (one huge chunk, millions of copies of one) in a few megabytes.
Bytes gzipRepeated(const Bytes& head, const Bytes& piece, std::uint64_t count, int level = 6);
/// Decompresses a gzip stream; a plain stream is returned as it stands.
/// Sets `ok` false on damaged data.
Bytes gunzipBytes(const Bytes& stored, bool* ok = nullptr);
bool isGzip(const Bytes& stored);

struct ParsedTape {
  bool valid = false;  ///< magic right and every chunk whole
  std::uint8_t minor = 0;
  std::uint8_t major = 0;
  std::vector<Chunk> chunks;
};
/// Splits an uncompressed UEF file into its chunks.
ParsedTape parseTape(const Bytes& plain);

/// A program of 6502 machine code, made as real programs are: opcodes in
/// the proportions compiled and hand-written code use them, operands that
/// name a few dozen routines, variables and zero-page cells again and again,
/// short idioms repeated (print a character, add with carry, an unrolled
/// copy), messages in ASCII and tables between them. Deflate finds many
/// short matches in it (three-byte calls and loads) and few long ones, so a
/// fast greedy level packs it much worse than a lazy one. next() carries on
/// the same program, so that its blocks can be made one at a time.
class MachineCode {
 public:
  explicit MachineCode(std::uint32_t seed);
  Bytes next(std::size_t size);

 private:
  std::uint32_t random();
  void addInstruction(Bytes& out);
  void addOperand(Bytes& out, std::uint8_t opcode);
  void addMessage(Bytes& out);
  void addTable(Bytes& out);

  std::uint32_t state;
  std::vector<std::uint16_t> routines;
  std::vector<std::uint16_t> variables;
  std::vector<std::uint8_t> zeroPage;
  std::vector<Bytes> idioms;
  Bytes recent;   ///< the last bytes made, for a loop unrolled
  Bytes pending;  ///< made but not yet handed out
};

/// Tokens of 1 to 5 random bytes each, drawn at random from a vocabulary of
/// `vocabulary` of them made from `seed`: what a tokenised or dictionary-
/// coded file looks like to deflate (many short matches at every distance).
class TokenStream {
 public:
  explicit TokenStream(std::uint32_t seed, std::size_t vocabulary = 300);
  Bytes next(std::size_t size);

 private:
  std::uint32_t random();

  std::uint32_t state;
  std::vector<Bytes> tokens;
  Bytes pending;  ///< the part of a token a block boundary cut off
};

bool writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);

}  // namespace kasslint::tapemaker

#endif  // TOOLS_TAPE_MAKER_H_
