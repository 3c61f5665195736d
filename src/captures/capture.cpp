// capture.cpp - another capture of a tape, read for the blocks it holds.

#include "captures/capture.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "tape/tape_block.h"
#include "uef/uef_chunk_file.h"
#include "uef/uef_format.h"

namespace kasslint {

namespace {

/// Every version byte is let through the reader: the version is judged
/// here, so that the reason can say what it is.
constexpr std::uint8_t kAnyVersion = 0xFF;

/// Calls `visit(chunk, id, body)` for every tape chunk of the open `file`,
/// counted from 0, up to the end of what can be read.
template <typename Visit>
void forEachTapeChunk(UefChunkFile& file, Visit visit) {
  std::vector<std::uint8_t> body;
  std::uint64_t chunk = 0;
  for (Step step = file.current(); step == Step::OnChunk; step = file.next()) {
    if (!isTapeChunk(file.chunkId())) continue;
    // A chunk longer than any block holds no block to take, whatever it
    // says: it is passed over, never read whole.
    if (file.chunkLength() > kLargestBlock) {
      ++chunk;
      continue;
    }
    body.clear();
    file.readBody(body);
    visit(chunk++, file.chunkId(), std::span<const std::uint8_t>(body));
  }
}

/// Why `path` cannot be read as a capture, where the reader refused it.
std::string whyNotRead(const std::string& path) {
  errno = 0;
  const UniqueFd fd = openFileAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return std::strerror(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  return "not a UEF file";
}

/// Opens the capture at `path` for reading with `file`: a regular file,
/// opened without waiting on it, any version, what can be read of it used.
bool openCapture(UefChunkFile& file, const std::string& path) {
  const UniqueFd fd = openFileAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return file.openForReading(fd.get(), kAnyVersion, kAnyVersion, FaultHandling::Salvage);
}

}  // namespace

bool Capture::load(const std::string& path, bool acceptNewer, std::string& reason) {
  name = path;
  found.clear();
  UefChunkFile file;
  if (!openCapture(file, path)) {
    reason = whyNotRead(path);
    return false;
  }
  const std::uint8_t minor = file.versionMinor();
  const std::uint8_t major = file.versionMajor();
  const std::string version = "UEF " + std::to_string(major) + "." + std::to_string(minor);
  switch (judgeVersion(minor, major, acceptNewer)) {
    case VersionVerdict::NeedsAcceptNewer:
      reason = version + " capture: read it with --accept-newer";
      return false;
    case VersionVerdict::TooNew:
      reason = version + " is newer than this tool reads";
      return false;
    case VersionVerdict::Read:
      break;
  }
  forEachTapeChunk(
      file, [this](std::uint64_t chunk, std::uint16_t id, std::span<const std::uint8_t> body) {
        const BlockFacts facts = readBlockFacts(id, body);
        // A block whose header is wrong cannot tell which file it belongs to:
        // nothing can be taken from it.
        if (facts.headerRight) found.push_back({chunk, facts});
      });
  return true;
}

void Capture::readBodies(std::span<const CapturedBlock> wanted,
                         std::vector<std::vector<std::uint8_t>>& bodies) const {
  bodies.assign(wanted.size(), {});
  if (wanted.empty()) return;
  UefChunkFile file;
  if (!openCapture(file, name)) return;
  std::size_t next = 0;
  forEachTapeChunk(
      file, [&](std::uint64_t chunk, std::uint16_t id, std::span<const std::uint8_t> body) {
        for (; next < wanted.size() && wanted[next].chunk <= chunk; ++next) {
          if (wanted[next].chunk != chunk) continue;
          const BlockFacts facts = readBlockFacts(id, body);
          const BlockFacts& recorded = wanted[next].facts;
          if (facts.key == recorded.key && facts.intact == recorded.intact && facts.headerRight &&
              facts.lengthRight && facts.contentHash == recorded.contentHash)
            bodies[next].assign(body.begin(), body.end());
        }
      });
}

}  // namespace kasslint
