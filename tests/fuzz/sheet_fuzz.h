// kvsheet in a fuzz target: its objects reach the runtime through the real
// native-interface table, on a test model's context and streams.
#ifndef KAVRI_TESTS_FUZZ_SHEET_FUZZ_H
#define KAVRI_TESTS_FUZZ_SHEET_FUZZ_H

#include "modules/sheet/sheetmod.h"
#include "runtime/exec/dsomgr.h"
#include "tests/fuzz/fuzz_support.h"

namespace kvfuzz {

// A model run whose context kvsheet's code uses.
struct SheetRun : ModelRun {
  SheetRun() { kvmod_setni(kvgetnitable()); }
};

}  // namespace kvfuzz

// Huge allocations (a cell or header far down a sheet) fail cleanly instead of ending
// the target; the row table then reports that it is out of memory.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

#endif
