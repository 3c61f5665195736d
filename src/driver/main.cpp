// main.cpp - entry point of kasslint.

#include <malloc.h>

#include "driver/batch.h"
#include "workfiles/work_files.h"

namespace {

/// Allocations of at least this size get pages of their own, given back to
/// the system when freed.
constexpr int kOwnPagesFrom = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: by default the C library raises it after a large
  // buffer is freed (the tape's data, kept and let go) and then keeps what a
  // pass freed (its held blocks) resident beside what the next pass takes,
  // so that a run's peak would be the sum of its passes' memory.
  mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  kasslint::installSignalHandlers();
  return static_cast<int>(kasslint::runKasslint(argc, argv));
}
