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

std::size_t nameLengthOf(const Bytes& block) {
  const auto end = std::find(block.begin() + kNameOffset, block.end(), std::uint8_t{0});
  return static_cast<std::size_t>(end - block.begin()) - kNameOffset;
}

}  // namespace

Bytes makeBlock(const BlockRecipe& recipe) {
  const std::size_t base = headerBase(recipe.name.size());
  const bool empty = (recipe.flag & kEmptyBlockFlag) != 0;
  const std::size_t dataLength = empty ? 0 : recipe.data.size();
  Bytes block(blockLength(recipe.name.size(), dataLength), 0);
  block[0] = kSyncByte;
  std::copy(recipe.name.begin(), recipe.name.end(), block.begin() + kNameOffset);
  writeLe32(&block[base + kLoadAddressOffset], recipe.loadAddress);
  writeLe32(&block[base + kExecAddressOffset], recipe.execAddress);
  writeLe16(&block[base + kBlockNumberOffset], recipe.number);
  const std::uint16_t field = recipe.lengthField >= 0
                                  ? static_cast<std::uint16_t>(recipe.lengthField)
                                  : static_cast<std::uint16_t>(recipe.data.size());
  writeLe16(&block[base + kDataLengthOffset], field);
  block[base + kBlockFlagOffset] = recipe.flag;
  if (!empty)
    std::copy(recipe.data.begin(), recipe.data.end(),
              block.begin() + static_cast<std::ptrdiff_t>(base + kDataOffset));
  resealBlock(block);
  return block;
}

void resealBlock(Bytes& block) {
  const std::size_t base = headerBase(nameLengthOf(block));
  const std::size_t headerCrcAt = base + kHeaderCrcOffset;
  writeBe16(&block[headerCrcAt], tapeCrc16(&block[kNameOffset], headerCrcAt - kNameOffset));
  const std::size_t dataStart = base + kDataOffset;
  if (block.size() < dataStart + kCrcSize) return;
  const std::size_t dataLength = block.size() - dataStart - kCrcSize;
  writeBe16(&block[dataStart + dataLength], tapeCrc16(block.data() + dataStart, dataLength));
}

Chunk blockChunk(const BlockRecipe& recipe) { return {kTapeDataChunkId, makeBlock(recipe)}; }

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
  body.push_back(0);
  return {kOriginChunkId, body};
}

std::vector<Chunk> fileChunks(const std::string& name, std::size_t length, std::uint32_t seed,
                              std::size_t blockSize) {
  std::vector<Chunk> chunks;
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t offset = 0;
  std::uint16_t number = 0;
  do {
    const std::size_t size = std::min(blockSize, length - offset);
    BlockRecipe recipe{name, number++, Bytes(size)};
    for (auto& byte : recipe.data) {
      state = state * 1103515245u + 12345u;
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
    if (!chunks.empty()) chunks.push_back(toneChunk(600));
    chunks.push_back(block);
  }
  return chunks;
}

Bytes chunkBytes(const Chunk& chunk) {
  Bytes bytes(kChunkHeaderSize + chunk.body.size());
  writeLe16(bytes.data(), chunk.id);
  writeLe32(bytes.data() + 2, static_cast<std::uint32_t>(chunk.body.size()));
  std::copy(chunk.body.begin(), chunk.body.end(), bytes.begin() + kChunkHeaderSize);
  return bytes;
}

Bytes makeTape(const std::vector<Chunk>& chunks, std::uint8_t minor, std::uint8_t major) {
  Bytes tape(kUefMagic.begin(), kUefMagic.end());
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
  deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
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
  const std::uint64_t perBatch =
      piece.empty() ? 0 : std::max<std::uint64_t>(1, (std::size_t{1} << 20) / piece.size());
  for (std::uint64_t i = 0; i < std::min(perBatch, count); ++i)
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  const auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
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
    feed(pieces.data(), static_cast<std::size_t>(batch * piece.size()), Z_NO_FLUSH);
    left -= batch;
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

bool isGzip(const Bytes& stored) {
  return stored.size() >= 2 && stored[0] == 0x1f && stored[1] == 0x8b;
}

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
    if (plain.size() - at < length) return tape;
    chunk.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(at),
                      plain.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    tape.chunks.push_back(std::move(chunk));
  }
  tape.valid = at == plain.size();
  return tape;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kasslint::tapemaker
