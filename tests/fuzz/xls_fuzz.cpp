// libFuzzer target of the workbook kit's xls reader (FreeXL): any bytes, loaded as an
// xls file, must end as a load error at worst; what loads is read cell by cell, dates as
// texts. FreeXL runs in a child process that the kit forks: a fault of FreeXL there
// must fail the load, not this process. Built only with clang (KAVRI_FUZZ); not a unit
// test.
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "modules/sheet/kit/kitstore.h"
#include "modules/sheet/sheetmod.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// In the reader's child a fault is FreeXL's, which the kit contains: the child only
// dies, without the fuzzer's crash report and saved input, which are for this process.
void plainchild() {
  __sanitizer_set_death_callback(nullptr);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(sig, SIG_DFL);
}

const int kAtFork = pthread_atfork(nullptr, nullptr, plainchild);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)kAtFork;
  const std::string input = kvfuzz::scratchFile("in.xls");
  kvfuzz::writeFile(input, data, size);
  kitbook *book = kitcreatebook(0);
  if (!book) abort();
  if (kitload(book, input.c_str()) != 1) {
    if (!kiterror(book) || kitsheetcount(book) != 0) abort();
    kitrelease(book);
    return 0;
  }
  for (int i = 0; i < kitsheetcount(book); ++i) {
    kitsheet *s = kitgetsheet(book, i);
    if (!kitsheetname(s)) abort();
    kit_eachcell(s, [&](int row, int col, const kitblock &, int) {
      const int type = kitcelltype(s, row, col);
      if (type == KIT_CELL_NUMBER && !std::isfinite(kitreadnum(s, row, col, nullptr))) abort();
      if (type == KIT_CELL_STRING && !kitreadstr(s, row, col, nullptr)) abort();
      char text[64];
      if (kitisdate(s, row, col)) wsdatetext(book, kitreadnum(s, row, col, nullptr), text, sizeof text);
    });
  }
  kitrelease(book);
  return 0;
}
