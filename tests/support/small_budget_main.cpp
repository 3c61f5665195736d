// small_budget_main.cpp - the tool, built for the tests only, with a memory
// budget of 1 MiB instead of 64 MiB, so that tapes of some hundred KB do to
// the budget what tapes of tens of MB do to the tool's.

#include "driver/batch.h"
#include "uef/gzip_writer.h"
#include "workfiles/work_files.h"

int main(int argc, char** argv) {
  kasslint::installSignalHandlers();
  kasslint::MemoryBudget& budget = kasslint::sharedResultBudget();
  // Taken for good before anything draws on it, or shares it.
  budget.take(budget.available() - (std::size_t{1} << 20));
  return static_cast<int>(kasslint::runKasslint(argc, argv));
}
