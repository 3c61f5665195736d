// file_io.h - writing whole buffers and copying whole files through
// descriptors, retrying where a signal or a short count interrupts.

#ifndef BASE_FILE_IO_H_
#define BASE_FILE_IO_H_

#include <compare>
#include <cstddef>
#include <optional>

#include <sys/stat.h>

namespace kasslint {

/// Which file a name or a descriptor leads to: its device and inode. Two
/// names of one file (hard links, or a symbolic link and what it names) have
/// the same identity; a file saved anew under the old name has another.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

inline FileId fileIdOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

/// The identity of the file `path` names, symbolic links followed; none where
/// it names nothing.
std::optional<FileId> fileIdOf(const char* path);

/// Writes all `count` bytes of `data` to `fd`. False on an error (errno
/// says which; a write that takes nothing counts as EIO).
bool writeAll(int fd, const void* data, std::size_t count);

/// Writes all `count` bytes of `data` to `fd` at `offset` (pwrite: the
/// descriptor's position stays). False on an error, as writeAll().
bool writeAllAt(int fd, const void* data, std::size_t count, off_t offset);

/// Reads exactly `count` bytes of `fd` at `offset` into `dest` (pread).
/// False on an error, or where the file holds fewer (errno EIO).
bool readAllAt(int fd, void* dest, std::size_t count, off_t offset);

/// Appends every byte of the file open at `from`, read from its start
/// whatever its position, to `to`: in the kernel where it can copy between
/// the two (copy_file_range), through a buffer otherwise. False on an error.
bool copyContents(int from, int to);

/// Appends the bytes of the file open at `from` from offset `start` up to
/// `end` (or its end, where fewer) to `to`, through a buffer, leaving the
/// position of `from` as it was. False on an error.
bool copyRange(int from, off_t start, off_t end, int to);

}  // namespace kasslint

#endif  // BASE_FILE_IO_H_
