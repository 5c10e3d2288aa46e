// libFuzzer target of the workbook kit's xls writer on books no xls file could bring:
// the input is a program of sheet additions, cell writes (any bytes as texts, UTF-8 or
// not), date flags and defined names, run on a new xls book that is then saved and
// loaded again. The save must succeed and the loaded book hold the same sheets, cells
// and names, texts as UTF-16 carries them (a malformed UTF-8 sequence as U+FFFD).
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>

#include "modules/sheet/kit/kitbiff.h"
#include "modules/sheet/kit/kitstore.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char *const kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};

std::string text(kvfuzz::Input &in) {
  std::string out;
  for (int n = in.byte(); n > 0 && in.size > 0; --n) out += static_cast<char>(in.byte());
  const size_t nul = out.find('\0');
  return nul == std::string::npos ? out : out.substr(0, nul);
}

std::string carried(const std::string &utf8) { return kit_utf16toutf8(kit_utf8toutf16(utf8)); }

std::string cells(kitsheet *s, bool normalise) {
  std::string out = normalise ? carried(kitsheetname(s)) : kitsheetname(s);
  kit_eachcell(s, [&](int row, int col, const kitblock &, int) {
    const int type = kitcelltype(s, row, col);
    if (type == KIT_CELL_BLANK) return;  // formatting only: a load passes it over
    out += ";" + std::to_string(row) + "," + std::to_string(col) + ":" + std::to_string(type) + "=";
    if (type == KIT_CELL_STRING || type == KIT_CELL_ERROR) {
      const std::string t = kitreadstr(s, row, col, nullptr);
      out += normalise ? carried(t) : t;
    } else {
      char bits[32];
      std::snprintf(bits, sizeof bits, "%a%s", kitreadnum(s, row, col, nullptr), kitisdate(s, row, col) ? "d" : "");
      out += bits;
    }
  });
  for (int i = 0; i < kitnamedcount(s); ++i) {
    int fr, lr, fc, lc, scope, hidden;
    const char *name = kitnamedrange(s, i, &fr, &lr, &fc, &lc, &scope, &hidden);
    out += ";" + (normalise ? carried(name) : std::string(name)) + "=" + std::to_string(fr) + ":" + std::to_string(lr) +
           "," + std::to_string(fc) + ":" + std::to_string(lc) + "/" + std::to_string(scope) + "/" +
           std::to_string(hidden);
  }
  return out;
}

void run(kitbook *book, kvfuzz::Input &in) {
  kitsheet *sheet = kitaddsheet(book, "S", nullptr);
  book->date1904 = in.byte() & 1;
  while (in.size > 0) {
    const int op = in.byte() % 8;
    const int row = in.word(), col = in.byte();
    switch (op) {
      case 0: {
        // Names UTF-16 carries unchanged: two that it would make one could swap the
        // sheets a defined name refers to.
        const std::string name = text(in);
        if (carried(name) != name) break;
        if (kitsheet *added = kitaddsheet(book, name.c_str(), nullptr)) sheet = added;
        break;
      }
      case 1: {
        double x = 0;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in.byte()) << (8 * i);
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x)) kitwritenum(sheet, row, col, x);
        break;
      }
      case 2:
        kitwritestr(sheet, row, col, text(in).c_str());
        break;
      case 3:
        kitwritebool(sheet, row, col, in.byte() & 1);
        break;
      case 4:
        kit_writeerror(sheet, row, col, kErrors[in.byte() % std::size(kErrors)]);
        break;
      case 5:
        kit_setdate(sheet, row, col, true);
        break;
      case 6:
        kitwriteblank(sheet, row, col);
        break;
      default: {
        kitname n;
        n.name = text(in);
        if (n.name.empty() || n.name.rfind("_xlnm.", 0) == 0) break;
        const int sheets = kitsheetcount(book);
        // Areas short of whole rows or columns, which a load gives as such.
        const int target = in.byte() % sheets, lastrow = row + in.byte(), lastcol = col + in.byte();
        n.formula = "'" + std::string(kitsheetname(kitgetsheet(book, target))) + "'!$" + kit_columnname(col) +
                    std::to_string(row + 1) + ":$" + kit_columnname(std::min(lastcol, kBiffMaxCols - 2)) +
                    std::to_string(std::min(lastrow, kBiffMaxRows - 2) + 1);
        n.scope = in.byte() % (sheets + 1) - 1;
        n.hidden = in.byte() & 1;
        if (n.formula.find('\'', 1) == n.formula.find("'!")) kit_addname(book, n);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::Input in{data, size};
  const std::string output = kvfuzz::scratchFile("saved.xls");
  kitbook *book = kitcreatebook(0);
  if (!book) abort();
  run(book, in);
  if (kitsave(book, output.c_str()) != 1) abort();
  kitbook *again = kitcreatebook(0);
  if (!again || kitload(again, output.c_str()) != 1 || kitsheetcount(again) != kitsheetcount(book)) abort();
  for (int i = 0; i < kitsheetcount(book); ++i)
    if (cells(kitgetsheet(book, i), true) != cells(kitgetsheet(again, i), false)) abort();
  kitrelease(again);
  kitrelease(book);
  return 0;
}
