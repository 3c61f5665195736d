// main.cpp - entry point of kasslint.

#include "driver/batch.h"
#include "workfiles/work_files.h"

int main(int argc, char** argv) {
  kasslint::installSignalHandlers();
  return static_cast<int>(kasslint::runKasslint(argc, argv));
}
