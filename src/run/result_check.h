// result_check.h - the result proves itself before it takes the tape's
// place: read back as a reader of the tape would read it, it must be one
// whole gzip member holding a UEF header and chunks that end where the data
// ends, and every file the tape holds a complete recording of must stand
// complete in it, block 0 to its last block, in sequence, every block intact.
//
// Cleaning never makes a result that fails this; one that does is a fault
// of the tool, and the tape is kept as it was.

#ifndef RUN_RESULT_CHECK_H_
#define RUN_RESULT_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kasslint {

/// Whether the result open at `fd` (read from its start) is a whole tape of
/// version `minor`.`major` that holds complete each file named in
/// `completeNames` (names as their blocks carry them).
bool provesItself(int fd, std::uint8_t minor, std::uint8_t major,
                  const std::vector<std::string>& completeNames);

}  // namespace kasslint

#endif  // RUN_RESULT_CHECK_H_
