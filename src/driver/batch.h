// batch.h - the whole call: reads the arguments, cleans each tape given as a
// run of its own (one after the other, or with -j several at once), shows
// each tape's console, summary and error lines in the order given, and
// answers one exit code for them all.

#ifndef DRIVER_BATCH_H_
#define DRIVER_BATCH_H_

#include <string>

#include "run/outcomes.h"
#include "run/tape_run.h"

namespace kasslint {

struct TapeCounts;

/// The counts of a tape as its summary line and its catalogue's totals give
/// them: "F files, K blocks kept, D blocks dropped, C chunks dropped", with
/// ", U unfinished" after the files where there are any, each noun singular
/// for 1 ("1 file, 1 block kept").
std::string countsText(const TapeCounts& counts);

/// The summary line of a tape: "PATH: F files, K blocks kept, D blocks
/// dropped, C chunks dropped, A -> B bytes", with ", U unfinished" after the
/// files where there are any and ", unchanged" at the end (B then A) for a
/// tape left as it was, or "PATH: failed, exit N (REASON)", REASON as the
/// tape's error line gives it. `path` as shown.
std::string summaryLine(const std::string& path, const TapeResult& result,
                        const TapeCounts& counts);

/// Runs the whole tool: reads every argument first, then cleans each tape in
/// the order given, each as if by a run of its own, and heads each tape's
/// output with "==> PATH <==" when there are two or more. Returns the code
/// of the first tape that failed; failing that, WouldChange when a check
/// found a tape that cleaning would change; failing that, Success. With
/// `-j N`, up to N tapes are cleaned at once (parallel_runs.h), each exactly
/// as by a lone run, and their output is shown as a run one tape after the
/// other would show it. Keeps no state between calls.
ExitCode runKasslint(int argc, const char* const* argv);

}  // namespace kasslint

#endif  // DRIVER_BATCH_H_
