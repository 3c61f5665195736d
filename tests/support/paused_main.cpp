// paused_main.cpp - the tool, built for the tests only, stopping itself
// (SIGSTOP) right before its last check that the tape is unchanged (or,
// with KASSLINT_PAUSE_AFTER_CHECK set, right after it), or with -o right
// before the result takes the output file's name, so that a test can change
// the tape, its directory or the work files at that very moment and then let
// the run go on (SIGCONT). With KASSLINT_SPOIL_RESULT set it stops nowhere,
// and cuts the result short right before the result proves itself, as a
// fault of the cleaning would leave it.

#include <cstdlib>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/batch.h"
#include "result/output_file.h"
#include "result/safe_replace.h"
#include "run/tape_run.h"
#include "workfiles/work_files.h"

int main(int argc, char** argv) {
  kasslint::installSignalHandlers();
  if (std::getenv("KASSLINT_SPOIL_RESULT") != nullptr) {
    kasslint::beforeResultCheck = [](int fd) {
      struct stat result {};
      if (::fstat(fd, &result) == 0 && ::ftruncate(fd, result.st_size / 2) != 0) ::_exit(125);
    };
  } else if (std::getenv("KASSLINT_PAUSE_AFTER_CHECK") != nullptr) {
    kasslint::afterFinalCheck = [] { ::raise(SIGSTOP); };
  } else {
    kasslint::beforeFinalCheck = [] { ::raise(SIGSTOP); };
    kasslint::beforeOutputRename = [] { ::raise(SIGSTOP); };
  }
  return static_cast<int>(kasslint::runKasslint(argc, argv));
}
