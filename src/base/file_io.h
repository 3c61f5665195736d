// file_io.h - writing whole buffers and copying whole files through
// descriptors, retrying where a signal or a short count interrupts.

#ifndef BASE_FILE_IO_H_
#define BASE_FILE_IO_H_

#include <cstddef>

namespace kasslint {

/// Writes all `count` bytes of `data` to `fd`. False on an error (errno
/// says which; a write that takes nothing counts as EIO).
bool writeAll(int fd, const void* data, std::size_t count);

/// Appends every byte of the file open at `from`, read from its start
/// whatever its position, to `to`: in the kernel where it can copy between
/// the two (copy_file_range), through a buffer otherwise. False on an error.
bool copyContents(int from, int to);

}  // namespace kasslint

#endif  // BASE_FILE_IO_H_
