// libFuzzer target of the workbook kit's xls reader (compound file and BIFF8 records)
// and of its writer: any bytes, loaded as an xls file, must end as a load error at
// worst, never a crash or a hang. What loads is read cell by cell, saved as xls and
// loaded again: a save that succeeds gives a book with the same sheets, date system
// and cells, the kept formulas of cells other than texts too. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cmath>
#include <string>

#include "modules/sheet/kit/kitstore.h"
#include "modules/sheet/sheetmod.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A sheet's cells as one text, dates rendered as the readers render them.
std::string cells(kitsheet *s) {
  std::string out = kitsheetname(s);
  kit_eachcell(s, [&](int row, int col, const kitblock &, int) {
    const int type = kitcelltype(s, row, col);
    out += ";" + std::to_string(row) + "," + std::to_string(col) + ":" + std::to_string(type) + "=";
    if (type == KIT_CELL_STRING || type == KIT_CELL_ERROR) {
      const char *text = kitreadstr(s, row, col, nullptr);
      if (!text) abort();
      out += text;
      return;
    }
    const double x = kitreadnum(s, row, col, nullptr);
    if (!std::isfinite(x)) abort();
    out += std::to_string(x);
    if (const std::string *tokens = kit_bifftokens(s, row, col)) out += "=" + *tokens;  // a kept formula
    if (kitisdate(s, row, col)) {
      char text[64];
      wsdatetext(s->book, x, text, sizeof text);
      out += text;
    }
  });
  return out;
}

std::string booktext(kitbook *book) {
  std::string out = kitis1904(book) ? "1904" : "1900";
  for (int i = 0; i < kitsheetcount(book); ++i) out += "\n" + cells(kitgetsheet(book, i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = kvfuzz::scratchFile("in.xls");
  const std::string output = kvfuzz::scratchFile("out.xls");
  kvfuzz::writeFile(input, data, size);
  kitbook *book = kitcreatebook(0);
  if (!book) abort();
  if (kitload(book, input.c_str()) != 1) {
    if (!kiterror(book) || kitsheetcount(book) != 0) abort();
    kitrelease(book);
    return 0;
  }
  const std::string loaded = booktext(book);
  for (int i = 0; i < kitsheetcount(book); ++i) {
    kitsheet *s = kitgetsheet(book, i);
    int fr, lr, fc, lc, scope, hidden;
    for (int n = 0; n < kitnamedcount(s); ++n)
      if (!kitnamedrange(s, n, &fr, &lr, &fc, &lc, &scope, &hidden)) abort();
  }
  if (kitsave(book, output.c_str()) != 1) {
    if (!kiterror(book)) abort();
    kitrelease(book);
    return 0;
  }
  kitbook *again = kitcreatebook(0);
  if (!again || kitload(again, output.c_str()) != 1 || booktext(again) != loaded) abort();
  kitrelease(again);
  kitrelease(book);
  return 0;
}
