// libFuzzer target of kvsheet's csv reader and writer: any bytes, loaded as a csv file
// with separators, words and options chosen by the first byte (read as a driver's
// option prefix), must end as a reported failure at worst; what loads is saved, loaded
// again and saved again, and both saves must give the same text. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/sheet_fuzz.h"

namespace {

// Option prefixes the first byte picks from: separators and words that a writer can
// keep apart from the texts it writes.
const char *const kSeparators[] = {"", "fsep=;;", "fsep=\t;", "fsep=|;dsep=,;", "dsep=,;", "fsep=;;dsep=,;"};
const char *const kWords[] = {"", "true=yes;false=no;"};

std::string readfile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct CsvBook {
  wsbook *book;
  wscsvsheet *sheet;
  CsvBook(kvexecctx *ctx, int bufsize, const wscsvopts &opts) {
    book = wsbooknew(ctx, "f.csv", &wscsvops, bufsize, nullptr);
    if (!book) abort();
    sheet = wscsvnew(ctx, wsbookbuffer(book), bufsize, &opts);
    if (!sheet) abort();
  }
  ~CsvBook() {
    wscsvdelete(sheet);
    wsbookfree(book);
  }
};

// The sheet saved to path: its text.
std::string save(kvexecctx *ctx, wscsvsheet *sheet, const std::string &path) {
  if (kvmod_ni()->openfile(ctx, F_OUTPUT, path.c_str()) < 0) abort();
  const int saved = wscsvsave(sheet);
  if (kvmod_ni()->closefile(ctx, F_OUTPUT) != 0 || saved != 0) abort();
  return readfile(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::Input in{data, size};
  const uint8_t pick = in.byte();
  const std::string prefix = std::string(kSeparators[pick % 6]) + kWords[(pick >> 3) & 1] +
                             ((pick & 0x10) ? "alltxt;" : "") + ((pick & 0x20) ? "bufsize=8;" : "") + "f.csv";
  wscsvopts opts{1, 0, 0, "", ""};
  int bufsize = kWsDefaultBufsize, start = 0;
  const char *name = prefix.c_str();
  const unsigned flags = wsparseopts(0, &name, &bufsize, &start, &opts);
  if (std::string(name) != "f.csv") abort();

  kvfuzz::SheetRun run;
  const std::string input = kvfuzz::scratchFile("in.csv"), first = kvfuzz::scratchFile("first.csv"),
                    second = kvfuzz::scratchFile("second.csv");
  kvfuzz::writeFile(input, in.data, in.size);
  const int alltxt = (flags & WS_ALLTXT) != 0;
  CsvBook loaded(&run.ctx, bufsize, opts);
  if (wscsvload(loaded.sheet, input.c_str(), 0, alltxt) != 0) return 0;
  const std::string text = save(&run.ctx, loaded.sheet, first);
  CsvBook again(&run.ctx, bufsize, opts);
  if (wscsvload(again.sheet, first.c_str(), 0, alltxt) != 0) abort();  // what was written must load
  if (save(&run.ctx, again.sheet, second) != text) abort();
  return 0;
}
