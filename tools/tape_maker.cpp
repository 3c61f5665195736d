// tape_maker.cpp - builds UEF tapes, chunks and ROM-format blocks in code.

#include "tape_maker.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "base/byte_order.h"
#include "tape/tape_block.h"
#include "tape/tape_crc.h"
#include "uef/uef_format.h"

namespace kasslint::tapemaker {

namespace {

// The name ends at its first zero byte, so a name must hold none itself: makeBlock() lays the
// block out by the recipe's name size, while resealBlock() finds the header through this search.
std::size_t nameLengthOf(const Bytes& block) {
  const auto end = std::find(block.begin() + kNameOffset, block.end(), std::uint8_t{0});
  return static_cast<std::size_t>(end - block.begin()) - kNameOffset;
}

}  // namespace

Bytes makeBlock(const BlockRecipe& recipe) {
  const std::size_t base = headerBase(recipe.name.size());
  // An empty block carries no data bytes even if the recipe has some, yet its length field still
  // takes the size of recipe.data unless lengthField overrides it.
  const bool empty = (recipe.flag & kEmptyBlockFlag) != 0;
  const std::size_t dataLength = empty ? 0 : recipe.data.size();
  // The zero fill matters: it supplies the name's terminator, which nothing below writes and which
  // nameLengthOf() looks for.
  Bytes block(blockLength(recipe.name.size(), dataLength), 0);
  block[0] = kSyncByte;
  std::copy(recipe.name.begin(), recipe.name.end(), block.begin() + kNameOffset);
  writeLe32(&block[base + kLoadAddressOffset], recipe.loadAddress);
  writeLe32(&block[base + kExecAddressOffset], recipe.execAddress);
  writeLe16(&block[base + kBlockNumberOffset], recipe.number);
  // The field may disagree with the data on purpose. With 10 data bytes and lengthField 300 the
  // block says 300 but still holds 10, and both CRCs are right for what it holds.
  const std::uint16_t field = recipe.lengthField >= 0
                                  ? static_cast<std::uint16_t>(recipe.lengthField)
                                  : static_cast<std::uint16_t>(recipe.data.size());
  writeLe16(&block[base + kDataLengthOffset], field);
  block[base + kBlockFlagOffset] = recipe.flag;
  if (!empty)
    std::copy(recipe.data.begin(), recipe.data.end(),
              block.begin() + static_cast<std::ptrdiff_t>(base + kDataOffset));
  // This has to come last, since the header CRC covers the fields written above and the data CRC
  // covers the copied bytes.
  resealBlock(block);
  return block;
}

void resealBlock(Bytes& block) {
  const std::size_t base = headerBase(nameLengthOf(block));
  const std::size_t headerCrcAt = base + kHeaderCrcOffset;
  // The header CRC runs from the name up to the CRC itself, leaving out the sync byte. Both CRCs
  // are stored high byte first, unlike the other header fields.
  writeBe16(&block[headerCrcAt], tapeCrc16(&block[kNameOffset], headerCrcAt - kNameOffset));
  const std::size_t dataStart = base + kDataOffset;
  // A block that ends too soon to hold a data CRC gets only its header CRC.
  if (block.size() < dataStart + kCrcSize) return;
  // The data length comes from the block's real size, not from its length field, so a falsified
  // field does not move the data CRC.
  const std::size_t dataLength = block.size() - dataStart - kCrcSize;
  writeBe16(&block[dataStart + dataLength], tapeCrc16(block.data() + dataStart, dataLength));
}

Chunk blockChunk(const BlockRecipe& recipe) { return {kTapeDataChunkId, makeBlock(recipe)}; }

// The body is the cycle count, low byte first: 5000 is 0x1388 and becomes 88 13.
Chunk toneChunk(std::uint16_t cycles) {
  Bytes body(2);
  writeLe16(body.data(), cycles);
  return {kCarrierToneChunkId, body};
}

Chunk dataChunk(Bytes body) { return {kTapeDataChunkId, std::move(body)}; }

Chunk gapChunk(std::uint16_t length) {
  Bytes body(2);
  writeLe16(body.data(), length);
  return {0x0112, body};
}

Chunk originChunk(const std::string& text) {
  Bytes body(text.begin(), text.end());
  // The text is stored with a closing zero byte, which counts towards the chunk's length.
  body.push_back(0);
  return {kOriginChunkId, body};
}

// A length of 600 with blocks of 256 gives blocks 0, 1 and 2 of 256, 256 and 88 bytes, the last
// one flagged. An exact multiple such as 512 gives two full blocks and no empty one after them.
// blockSize must be above zero, or offset would never reach a nonzero length.
std::vector<Chunk> fileChunks(const std::string& name, std::size_t length, std::uint32_t seed,
                              std::size_t blockSize) {
  std::vector<Chunk> chunks;
  // The generator runs on across blocks and steps once a byte, so the byte at a given offset
  // depends on the seed alone, not on blockSize or length.
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t offset = 0;
  std::uint16_t number = 0;
  // The test stands at the end so that a file of length 0 still yields one block, with no data and
  // the last-block flag.
  do {
    const std::size_t size = std::min(blockSize, length - offset);
    BlockRecipe recipe{name, number++, Bytes(size)};
    for (auto& byte : recipe.data) {
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short cycles, so the byte is taken from bits
      // 16 to 23.
      byte = static_cast<std::uint8_t>(state >> 16);
    }
    offset += size;
    if (offset == length) recipe.flag = kLastBlockFlag;
    recipe.loadAddress = 0x1900;
    recipe.execAddress = 0x8023;
    chunks.push_back(blockChunk(recipe));
  } while (offset < length);
  return chunks;
}

std::vector<Chunk> cleanFileChunks(const std::string& name, std::size_t length, std::uint32_t seed,
                                   std::size_t blockSize) {
  std::vector<Chunk> chunks;
  for (const Chunk& block : fileChunks(name, length, seed, blockSize)) {
    // The tone goes before each block but the first, so none leads or trails: three blocks make
    // five chunks.
    if (!chunks.empty()) chunks.push_back(toneChunk(600));
    chunks.push_back(block);
  }
  return chunks;
}

Bytes chunkBytes(const Chunk& chunk) {
  Bytes bytes(kChunkHeaderSize + chunk.body.size());
  writeLe16(bytes.data(), chunk.id);
  // The length counts the body alone, without the six header bytes; parseTape() steps over the two
  // separately.
  writeLe32(bytes.data() + 2, static_cast<std::uint32_t>(chunk.body.size()));
  std::copy(chunk.body.begin(), chunk.body.end(), bytes.begin() + kChunkHeaderSize);
  return bytes;
}

Bytes makeTape(const std::vector<Chunk>& chunks, std::uint8_t minor, std::uint8_t major) {
  Bytes tape(kUefMagic.begin(), kUefMagic.end());
  // The minor version stands before the major one, so version 0.3 is stored as 03 00.
  tape.push_back(minor);
  tape.push_back(major);
  for (const Chunk& chunk : chunks) {
    const Bytes bytes = chunkBytes(chunk);
    tape.insert(tape.end(), bytes.begin(), bytes.end());
  }
  return tape;
}

Bytes gzipBytes(const Bytes& plain, int level) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // One deflate() call must finish the whole stream, so the buffer is sized for the worst case
  // first and cut to total_out afterwards.
  Bytes out(deflateBound(&stream, plain.size()) + 32);
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes gzipRepeated(const Bytes& head, const Bytes& piece, std::uint64_t count, int level) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  Bytes out;
  Bytes room(std::size_t{256} * 1024);
  // Copies of the piece, about a megabyte at a time.
  Bytes pieces;
  // A piece of 300 bytes goes 3495 to a batch, and a count of 10000 is fed as 3495, 3495 and 3010.
  // A piece larger than a megabyte still gets one copy a batch. An empty piece gives 0, which
  // avoids the division and skips the feeding loop below.
  const std::uint64_t perBatch =
      piece.empty() ? 0 : std::max<std::uint64_t>(1, (std::size_t{1} << 20) / piece.size());
  for (std::uint64_t i = 0; i < std::min(perBatch, count); ++i)
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  const auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    // A full output buffer means deflate() may have more to give, so it is called again until some
    // room is left over. Only then may next_in be pointed at other data.
    do {
      stream.next_out = room.data();
      stream.avail_out = static_cast<uInt>(room.size());
      deflate(&stream, flush);
      out.insert(out.end(), room.data(), room.data() + (room.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  for (std::uint64_t left = perBatch == 0 ? 0 : count; left > 0;) {
    const std::uint64_t batch = std::min(left, perBatch);
    // A short last batch is simply the front of the buffer, as all copies in it are alike.
    feed(pieces.data(), static_cast<std::size_t>(batch * piece.size()), Z_NO_FLUSH);
    left -= batch;
  }
  // Z_FINISH with no input flushes what deflate() still holds and writes the gzip trailer.
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

bool isGzip(const Bytes& stored) {
  return stored.size() >= 2 && stored[0] == 0x1f && stored[1] == 0x8b;
}

// Damaged or cut-off data still returns the bytes decoded before the failure, so a caller who
// cares must pass ok. Plain input counts as a success.
Bytes gunzipBytes(const Bytes& stored, bool* ok) {
  if (ok != nullptr) *ok = true;
  if (!isGzip(stored)) return stored;
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  Bytes out;
  Bytes buffer(std::size_t{64} * 1024);
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  int result = Z_OK;
  do {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer.begin(),
               buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - stream.avail_out));
  } while (result == Z_OK);
  inflateEnd(&stream);
  if (ok != nullptr) *ok = result == Z_STREAM_END;
  return out;
}

// On a cut-off tape the chunks read so far are kept and valid stays false. A header with no chunks
// after it is valid.
ParsedTape parseTape(const Bytes& plain) {
  ParsedTape tape;
  if (plain.size() < kUefHeaderSize ||
      !std::equal(kUefMagic.begin(), kUefMagic.end(), plain.begin()))
    return tape;
  tape.minor = plain[kMinorVersionOffset];
  tape.major = plain[kMajorVersionOffset];
  std::size_t at = kUefHeaderSize;
  while (at + kChunkHeaderSize <= plain.size()) {
    Chunk chunk;
    chunk.id = readLe16(&plain[at]);
    const std::uint32_t length = readLe32(&plain[at + 2]);
    at += kChunkHeaderSize;
    // Here at never exceeds the size, so the subtraction cannot wrap, whereas adding an untested
    // length to at could where size_t has 32 bits.
    if (plain.size() - at < length) return tape;
    chunk.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(at),
                      plain.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    tape.chunks.push_back(std::move(chunk));
  }
  // One to five stray bytes after the last chunk are too few for a chunk header; they end the loop
  // and make the tape invalid.
  tape.valid = at == plain.size();
  return tape;
}

namespace {

/// A linear congruential step: the same bytes on every machine.
std::uint32_t step(std::uint32_t& state) {
  state = state * 1103515245u + 12345u;
  // Dropping the weak low eight bits leaves a value of 24 bits.
  return state >> 8;
}

/// How many of the last bytes made a program keeps, for a loop unrolled.
constexpr std::size_t kRecentBytes = 64;

}  // namespace

// The order of the pools matters: addInstruction() draws on routines, variables and zeroPage, so
// those must be filled before the idioms are made. Every draw also moves the shared state, so
// adding, removing or reordering one changes all later bytes for a seed.
MachineCode::MachineCode(std::uint32_t seed) : state(seed * 2654435761u + 99) {
  // The operating system's entry points (write a character, a byte call,
  // read a character, new line, a word call) are called most often.
  routines = {0xFFEE, 0xFFF4, 0xFFE3, 0xFFE0, 0xFFE7, 0xFFF1};
  // These addresses run from 0x1900 to 0x58FF, below the variables at 0x5A00 to 0x5FFF. addTable()
  // relies on exactly six entry points standing before them.
  for (int i = 0; i < 40; ++i)
    routines.push_back(static_cast<std::uint16_t>(0x1900 + random() % 0x4000));
  for (int i = 0; i < 60; ++i)
    variables.push_back(static_cast<std::uint16_t>(0x5A00 + random() % 0x600));
  // Screen memory, copied to and cleared.
  for (const std::uint16_t screen : {0x3000, 0x5800, 0x7C00}) variables.push_back(screen);
  for (int i = 0; i < 24; ++i) zeroPage.push_back(static_cast<std::uint8_t>(0x70 + i));
  for (int i = 0; i < 30; ++i) {
    Bytes idiom;
    const std::uint32_t instructions = 2 + random() % 5;
    for (std::uint32_t n = 0; n < instructions; ++n) addInstruction(idiom);
    idioms.push_back(std::move(idiom));
  }
}

std::uint32_t MachineCode::random() { return step(state); }

// What is made beyond size waits in pending, so next(100) followed by next(156) gives the same
// bytes as one next(256).
Bytes MachineCode::next(std::size_t size) {
  while (pending.size() < size) {
    Bytes out;
    // Out of 100 draws about 62 give an instruction, 16 an idiom, 6 an unrolled loop, 8 a message
    // and 8 a table. Until recent holds 16 bytes, the unrolled loop's share goes to messages.
    const std::uint32_t kind = random() % 100;
    if (kind < 62) {
      addInstruction(out);
    } else if (kind < 78) {
      // An idiom, now and then with its last operand changed.
      out = idioms[std::min(random() % idioms.size(), random() % idioms.size())];
      // An idiom has at least two instructions, so there is a last byte to change; out is a copy,
      // and the stored idiom stays as it was.
      if (random() % 5 == 0) out.back() = static_cast<std::uint8_t>(random());
    } else if (kind < 84 && recent.size() >= 16) {
      // A loop unrolled: the last few bytes again, one of them moved on.
      const std::size_t length = 6 + random() % 10;
      // The length is 6 to 15, which the test for 16 recent bytes covers.
      out.assign(recent.end() - static_cast<std::ptrdiff_t>(length), recent.end());
      ++out[random() % length];
    } else if (kind < 92) {
      addMessage(out);
    } else {
      addTable(out);
    }
    pending.insert(pending.end(), out.begin(), out.end());
    recent.insert(recent.end(), out.begin(), out.end());
    if (recent.size() > kRecentBytes)
      recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kRecentBytes));
  }
  Bytes made(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
  return made;
}

void MachineCode::addInstruction(Bytes& out) {
  // Opcodes about as often as they stand in 6502 programs: loads, stores,
  // calls and branches first.
  static const std::uint8_t kOpcodes[] = {
      0xA9, 0xA9, 0xA9, 0x20, 0x20, 0x20, 0x85, 0x85, 0xA5, 0xA5, 0x8D, 0x8D, 0xAD, 0xD0,
      0xD0, 0xF0, 0x60, 0x60, 0xA2, 0xA0, 0xC9, 0xC9, 0xB1, 0x91, 0xBD, 0x9D, 0xB9, 0x99,
      0xE8, 0xC8, 0xCA, 0x88, 0x18, 0x38, 0x69, 0xE9, 0x29, 0x09, 0x4C, 0x48, 0x68, 0x0A,
      0x4A, 0xE6, 0xC6, 0x90, 0xB0, 0x10, 0x30, 0xAA, 0xA8, 0x8A, 0x98, 0x65, 0x26, 0x66};
  // Repeats in the list act as weights: 0xA9 fills 3 of the 56 entries and comes up about 5 times
  // in 100. A new opcode that takes an operand also needs a case in addOperand(), or it is written
  // as a single byte.
  const std::uint8_t opcode = kOpcodes[random() % sizeof kOpcodes];
  out.push_back(opcode);
  addOperand(out, opcode);
}

void MachineCode::addOperand(Bytes& out, std::uint8_t opcode) {
  // A pool's first entries are used most: the lower of two draws.
  auto skewed = [this](std::size_t size) { return std::min(random() % size, random() % size); };
  auto address = [&out](std::uint16_t value) {
    // The 6502 takes addresses low byte first: 0xFFEE is written EE FF.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  switch (opcode) {
    case 0x20:
    case 0x4C:
      address(routines[skewed(routines.size())]);
      return;
    case 0x8D:
    case 0xAD:
    case 0xBD:
    case 0x9D:
    case 0xB9:
    case 0x99:
      address(variables[skewed(variables.size())]);
      return;
    case 0x85:
    case 0xA5:
    case 0xB1:
    case 0x91:
    case 0xE6:
    case 0xC6:
    case 0x65:
    case 0x26:
    case 0x66:
      out.push_back(zeroPage[skewed(zeroPage.size())]);
      return;
    case 0xD0:
    case 0xF0:
    case 0x90:
    case 0xB0:
    case 0x10:
    case 0x30:
      // Mostly short loops back, some skips forward.
      out.push_back(static_cast<std::uint8_t>(random() % 3 == 0 ? 2 + random() % 30
                                                                : 256 - 3 - random() % 40));
      return;
    case 0xA9:
    case 0xA2:
    case 0xA0:
    case 0xC9:
    case 0x69:
    case 0xE9:
    case 0x29:
    case 0x09: {
      static const std::uint8_t kCommon[] = {0x00, 0x01, 0x02, 0xFF, 0x80, 0x0F, 0x0D, 0x20,
                                             0x7F, 0x03, 0x08, 0x10, 0x16, 0x11, 0x1F, 0x07};
      // Four in ten are common constants, three are small numbers below 40, one is a capital
      // letter and two are arbitrary bytes.
      const std::uint32_t kind = random() % 10;
      if (kind < 4)
        out.push_back(kCommon[skewed(sizeof kCommon)]);
      else if (kind < 7)
        out.push_back(static_cast<std::uint8_t>(random() % 40));
      else if (kind < 8)
        out.push_back(static_cast<std::uint8_t>('A' + random() % 26));
      else
        out.push_back(static_cast<std::uint8_t>(random()));
      return;
    }
    default:
      return;  // one byte, no operand
  }
}

void MachineCode::addMessage(Bytes& out) {
  static const char* const kWords[] = {"PRESS", "SPACE", "TO",    "START", "SCORE",  "LIVES",
                                       "GAME",  "OVER",  "HIGH",  "LEVEL", "PLAYER", "YOU",
                                       "HAVE",  "THE",   "WELL",  "DONE",  "KEYS",   "Z X",
                                       "FIRE",  "BONUS", "ENTER", "NAME",  "SOUND",  "ON"};
  // Now and then a screen position first: VDU 31, x, y.
  if (random() % 3 == 0) {
    out.push_back(31);
    out.push_back(static_cast<std::uint8_t>(random() % 40));
    out.push_back(static_cast<std::uint8_t>(random() % 32));
  }
  const std::uint32_t words = 2 + random() % 5;
  for (std::uint32_t n = 0; n < words; ++n) {
    const char* word = kWords[random() % (sizeof kWords / sizeof *kWords)];
    out.insert(out.end(), word, word + std::strlen(word));
    // Words are parted by spaces and the last is followed by a carriage return, so each message of
    // two to six words ends in 0x0D.
    out.push_back(n + 1 < words ? ' ' : 0x0D);
  }
}

void MachineCode::addTable(Bytes& out) {
  const std::uint32_t kind = random() % 3;
  const std::uint32_t length = 8 + random() % 40;
  if (kind == 0) {
    // A smooth table: a start and a step, as a table of sines or offsets.
    std::uint8_t value = static_cast<std::uint8_t>(random());
    const std::uint8_t stepBy = static_cast<std::uint8_t>(random() % 9);
    for (std::uint32_t n = 0; n < length; ++n) {
      out.push_back(value);
      // The sum wraps at 256, so 250 with a step of 8 goes on at 2. The extra 1, added about one
      // time in four, keeps the steps from being all equal.
      value = static_cast<std::uint8_t>(value + stepBy + (random() % 4 == 0 ? 1 : 0));
    }
  } else if (kind == 1) {
    // A table of routines, low bytes then high bytes.
    const std::uint32_t entries = length / 2;
    Bytes high;
    for (std::uint32_t n = 0; n < entries; ++n) {
      // Skipping the first six entries leaves out the operating system's entry points, so a table
      // names only the program's own routines.
      const std::uint16_t target = routines[6 + random() % (routines.size() - 6)];
      out.push_back(static_cast<std::uint8_t>(target));
      high.push_back(static_cast<std::uint8_t>(target >> 8));
    }
    out.insert(out.end(), high.begin(), high.end());
  } else {
    // Sprite or font data: bytes of their own.
    for (std::uint32_t n = 0; n < length; ++n) out.push_back(static_cast<std::uint8_t>(random()));
  }
}

// The vocabulary must not be empty, because next() divides by its size. The added 3 differs from
// the constant in MachineCode, so one seed starts the two at different states.
TokenStream::TokenStream(std::uint32_t seed, std::size_t vocabulary)
    : state(seed * 2654435761u + 3) {
  for (std::size_t n = 0; n < vocabulary; ++n) {
    Bytes token(1 + random() % 5);
    for (std::uint8_t& byte : token) byte = static_cast<std::uint8_t>(random());
    tokens.push_back(std::move(token));
  }
}

std::uint32_t TokenStream::random() { return step(state); }

// At most four bytes stay in pending, the rest of a five-byte token, and they open the next call's
// result.
Bytes TokenStream::next(std::size_t size) {
  while (pending.size() < size) {
    const Bytes& token = tokens[random() % tokens.size()];
    pending.insert(pending.end(), token.begin(), token.end());
  }
  Bytes made(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
  return made;
}

// If the file cannot be opened the stream is already in a failed state, the write does nothing and
// the result is false.
bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty result, just as an empty file does. The stream
// buffer iterators take every byte as it is, where formatted reading would skip white space.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kasslint::tapemaker
