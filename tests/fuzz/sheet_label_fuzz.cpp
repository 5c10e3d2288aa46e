// libFuzzer target of kvsheet's range labels: any text, as a driver's option prefix
// followed by a label, goes through the option parser, the cell-reference reader, the
// label resolution and the column selection on a small csv sheet, read or written; every
// failure must be a message, never a crash, an overflow or a leak. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "tests/fuzz/sheet_fuzz.h"

namespace {

// The small sheet: a header row and two data rows, a boolean and a long text.
void fill(wscsvsheet *s) {
  const char *const header[] = {"id", "name", "price", "a longer header"};
  for (int col = 0; col < 4; ++col) wscsvops.writestr(s, 0, col, header[col]);
  for (int row = 1; row <= 2; ++row) {
    wscsvops.writenum(s, row, 0, row);
    wscsvops.writestr(s, row, 1, row == 1 ? "one" : "two");
    wscsvops.writenum(s, row, 2, 2.5 * row);
    wscsvops.writebool(s, row, 3, row & 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::Input in{data, size};
  const uint8_t pick = in.byte();
  const std::string text(reinterpret_cast<const char *>(in.data),
                         strnlen(reinterpret_cast<const char *>(in.data), in.size));
  kvfuzz::SheetRun run;

  // The option prefix, read as a csv, a workbook or a label's.
  wscsvopts csv{1, 0, 0, "", ""};
  wsxlsopts xls{};
  void *const records[] = {&csv, &xls, nullptr};
  int bufsize = kWsDefaultBufsize, start = 0;
  const char *label = text.c_str();
  unsigned flags = wsparseopts(0, &label, (pick & 4) ? &bufsize : nullptr, &start, records[pick % 3]);
  wsinfdefaults(&flags, &xls);
  const char *end = nullptr;
  int row = 0, col = 0;
  wscellref(label, &end, &row, &col);

  // The label on a filled or an empty sheet, read or written.
  wsbook *book = wsbooknew(&run.ctx, "f.csv", &wscsvops, kWsDefaultBufsize, nullptr);
  if (!book) abort();
  wscsvsheet *sheet = wscsvnew(&run.ctx, wsbookbuffer(book), book->bufsize, nullptr);
  if (!sheet) abort();
  book->object = sheet;
  if (pick & 8) book->flags = WS_WRITING;
  if (!(pick & 16)) fill(sheet);
  flags = (flags | book->flags) & ~unsigned{WS_RANGESIZE};
  if (pick & 32) flags |= WS_RANGESIZE;
  wsrange range{};
  if (wsgetrange(&run.ctx, flags, start, book, &range, label) == 0) {
    // A selection of its own on what resolved.
    if (const char *paren = std::strchr(label, '(')) wsselcols(&run.ctx, &range, paren + 1);
  }
  wsrangefree(&range);
  wscsvdelete(sheet);
  wsbookfree(book);
  return 0;
}
