// capture.h - another capture of a tape, read for the blocks it holds: one
// record of each block whose header is right, and, on request, the bodies
// of a few of them read again.
//
// A capture is only ever read: plain or gzip, of any version the call
// reads, and damaged or cut short as it may be (what can be read of it is
// used). Its first reading keeps records, not bodies, so that a capture
// costs what the first look over a tape costs; a body is read again only
// for a block that is to be taken or voted on, and each is checked to be
// the block its record describes, so that a capture changed since is
// never trusted.

#ifndef CAPTURES_CAPTURE_H_
#define CAPTURES_CAPTURE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tape/block_facts.h"

namespace kasslint {

/// One block of a capture whose header is right.
struct CapturedBlock {
  /// Its place among the capture's tape chunks, counted from 0.
  std::uint64_t chunk = 0;
  BlockFacts facts;
};

class Capture {
 public:
  /// Reads the capture at `path` (its versions up to 0.8, or 0.10 with
  /// `acceptNewer`). False, with what is wrong in `reason`, where it cannot
  /// be opened, is not a UEF file or is of a version not read.
  bool load(const std::string& path, bool acceptNewer, std::string& reason);

  /// The path as given.
  const std::string& path() const { return name; }
  /// Its blocks whose header is right, in tape order.
  std::span<const CapturedBlock> blocks() const { return found; }

  /// Reads the capture again for the bodies of the blocks `wanted` (records
  /// of blocks(), in tape order); `bodies` gets one body each, empty where
  /// the chunk no longer holds the block its record describes.
  void readBodies(std::span<const CapturedBlock> wanted,
                  std::vector<std::vector<std::uint8_t>>& bodies) const;

 private:
  std::string name;
  bool newer = false;
  std::vector<CapturedBlock> found;
};

}  // namespace kasslint

#endif  // CAPTURES_CAPTURE_H_
