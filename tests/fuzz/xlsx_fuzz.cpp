// libFuzzer target of the workbook kit's xlsx reader and writer: any bytes, loaded as an
// xlsx file, must end as a load error at worst. What loads is read cell by cell (also
// through the workbook back end's table, names included), saved, and loaded again; the
// saved book must load, with the same sheets and, outside formula cells, the same cell
// types and numbers. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <string>

#include "modules/sheet/kit/kitstore.h"
#include "modules/sheet/sheetmod.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Cells visited per sheet: a sheet's used area may span the whole grid.
constexpr int64_t kVisitLimit = 20000;

// Visits the first cells of the used area (row-major, at most kVisitLimit).
template <class Visit>
void eachcell(kitsheet *s, Visit visit) {
  int64_t visited = 0;
  for (int row = kitfirstrow(s); row < kitlastrow(s) && visited < kVisitLimit; ++row)
    for (int col = kitfirstcol(s); col < kitlastcol(s) && visited < kVisitLimit; ++col, ++visited) visit(row, col);
}

void readall(kitbook *book) {
  for (int i = 0; i < kitsheetcount(book); ++i) {
    void *sheet = wsxlsops.getsheet(book, i);
    if (!sheet || !wsxlsops.sheetname(sheet)) abort();
    for (int n = 0; n < wsxlsops.namedcount(sheet); ++n) {
      int fr, lr, fc, lc;
      if (!wsxlsops.namedrange(sheet, n, &fr, &lr, &fc, &lc) || fr > lr || fc > lc || fr < 0 || fc < 0) abort();
    }
    if (wsxlsops.firstrow(sheet) != INT_MAX && wsxlsops.lastrow(sheet) < wsxlsops.firstrow(sheet)) abort();
    eachcell(static_cast<kitsheet *>(sheet), [&](int row, int col) {
      switch (wsxlsops.celltype(sheet, row, col)) {
        case WS_CELL_NUMBER: {
          char text[64];
          const double x = wsxlsops.readnum(sheet, row, col, nullptr);
          if (!std::isfinite(x)) abort();
          if (wsxlsops.isdate(sheet, row, col)) wsdatetext(book, x, text, sizeof text);
          break;
        }
        case WS_CELL_TEXT:
        case WS_CELL_ERROR:
          if (!wsxlsops.readstr(sheet, row, col, nullptr)) abort();
          wsxlsops.strtonum(sheet, row, col);
          wsxlsops.strtobool(sheet, row, col);
          break;
        case WS_CELL_BOOL:
          wsxlsops.booltext(sheet, row, col);
          break;
        default:
          break;
      }
    });
  }
}

void compare(kitbook *first, kitbook *again) {
  if (kitsheetcount(first) != kitsheetcount(again)) abort();
  for (int i = 0; i < kitsheetcount(first); ++i) {
    kitsheet *a = kitgetsheet(first, i), *b = kitgetsheet(again, i);
    if (std::string(kitsheetname(a)) != kitsheetname(b)) abort();
    eachcell(a, [&](int row, int col) {
      const int type = kitcelltype(a, row, col);
      if (kitreadformula(a, row, col) || type == KIT_CELL_BLANK) return;
      if (kitcelltype(b, row, col) != type) abort();
      if (type != KIT_CELL_NUMBER) return;
      // The save copies the parts of cells nobody wrote: numbers and dates stay exact.
      if (kitisdate(a, row, col) != kitisdate(b, row, col)) abort();
      if (kitreadnum(a, row, col, nullptr) != kitreadnum(b, row, col, nullptr)) abort();
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Small caps keep each run quick; the caps themselves are what is fuzzed.
  kit_maxpartbytes = 4 << 20;
  kit_maxbookbytes = 16 << 20;
  const std::string input = kvfuzz::scratchFile("in.xlsx"), saved = kvfuzz::scratchFile("saved.xlsx");
  kvfuzz::writeFile(input, data, size);
  kitbook *book = kitcreatebook(1);
  if (!book) abort();
  if (kitload(book, input.c_str()) != 1) {
    if (!kiterror(book) || kitsheetcount(book) != 0) abort();
    kitrelease(book);
    return 0;
  }
  readall(book);
  if (kitsave(book, saved.c_str()) == 1) {
    kitbook *again = kitcreatebook(1);
    if (!again || kitload(again, saved.c_str()) != 1) abort();  // what was saved must load
    compare(book, again);
    kitrelease(again);
  }
  kitrelease(book);
  return 0;
}
