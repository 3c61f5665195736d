// paused_main.cpp - the tool, built for the tests only, stopping itself
// (SIGSTOP) right before its last check that the tape is unchanged, or with
// -o right before the result takes the output file's name, so that a test
// can change the tape, its directory or the work files at that very moment
// and then let the run go on (SIGCONT).

#include <signal.h>

#include "driver/batch.h"
#include "result/output_file.h"
#include "result/safe_replace.h"
#include "workfiles/work_files.h"

int main(int argc, char** argv) {
  kasslint::installSignalHandlers();
  kasslint::beforeFinalCheck = [] { ::raise(SIGSTOP); };
  kasslint::beforeOutputRename = [] { ::raise(SIGSTOP); };
  return static_cast<int>(kasslint::runKasslint(argc, argv));
}
