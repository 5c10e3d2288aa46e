// libFuzzer target of kvsheet's csv reader and writer: any bytes, loaded as a csv file
// with separators, words and options chosen by the first byte (read as a driver's
// option prefix), must end as a reported failure at worst; what loads is saved, loaded
// again and saved again, and both saves must give the same text. With bit 0x40 of the
// first byte, the next byte gives the length of a label (with its options) taken from
// the input before the file, and the loaded sheet is read through it into an integer
// array, a string set, a list of records and a union array, which are then written
// back through the same label. Input that opens with a quoted field is also read by
// every csv reader of the modules (kvsheet's loader, kvetc's csv token, kvsystem's csv
// field parser): where the field closes before a separator, a line end or the end, all
// of them give the field that modules/common's rule decodes. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "etcmod.h"
#include "kvmod_lex.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "tests/fuzz/kvsystem_fuzz.h"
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

// The model types the readers fill: a record {integer, string} (code 10) and a union of
// integer, real and string (code 11).
struct ReadTypes {
  kvmodel *model;
  std::vector<kvutype> types = std::vector<kvutype>(2);
  const uint32_t fields[2] = {KV_TYP_INT, KV_TYP_STRING};
  const int members[3] = {KV_TYP_INT, KV_TYP_REAL, KV_TYP_STRING};
  // The label type table: a label word, then the record's field list.
  const uint32_t table[4] = {0, 2, KV_TYP_INT, KV_TYP_STRING | 1u << 12};
  static constexpr int kRecord = KV_TYP_FIRSTUSER, kUnion = KV_TYP_FIRSTUSER + 1;
  static constexpr uint32_t kRecordWord = kRecord | 1u << 22;

  explicit ReadTypes(kvmodel *m) : model(m) {
    types[0].type = KV_TYP_RECORD | uint32_t{kRecord} << KV_TYP_CODESHIFT;
    types[1].type = KV_TYP_UNION | uint32_t{kUnion} << KV_TYP_CODESHIFT;
    types[0].index = types[1].index = -1;
    model->types = types.data();
    model->nbtypes = 2;
    if (kvrecordlayout(model, &types[0], 2, fields, nullptr) != 0) abort();
    kvunionsetmembers(model, &types[1], members, 3);
  }
  ~ReadTypes() {
    model->types = nullptr;
    model->nbtypes = 0;
  }
  ReadTypes(const ReadTypes &) = delete;
  ReadTypes &operator=(const ReadTypes &) = delete;
};

// Resolves the label with its options on the book and runs the reader on the range.
template <class Read>
void readlabel(kvexecctx *ctx, wsbook *book, const std::string &text, Read read) {
  wsxlsopts xls{};
  int start = 0;
  const char *label = text.c_str();
  unsigned flags = wsparseopts(0, &label, nullptr, &start, &xls);
  wsinfdefaults(&flags, &xls);
  wsrange range{};
  if (wsgetrange(ctx, flags, start, book, &range, label) == 0) {
    range.options = &xls;
    read(&range);
  }
  wsrangefree(&range);
}

// The sheet read through the label into each kind of object; the objects must hold what
// was read and be released cleanly.
void readthrough(kvfuzz::SheetRun &run, wsbook *book, const std::string &label) {
  kvexecctx *ctx = &run.ctx;
  ReadTypes types(run.model);
  int count = 0;
  kvset *names = kvnewset(ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvset *numbers = kvnewset(ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvset *small = kvnewset(ctx, KV_TYP_INT, 1, 10);
  kvset *over[2] = {numbers, small};
  kvarray *ints = kvnewarray(ctx, KV_TYP_INT, 2, over);
  kvarray *unions = kvnewarray(ctx, ReadTypes::kUnion, 1, &names);
  kvlist *records = kvalloclist(ctx, ReadTypes::kRecord | KV_TYP_DYNAMIC);
  kvset *words = kvnewset(ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  if (!ints || !unions || !records || !words) abort();
  readlabel(ctx, book, label, [&](wsrange *r) { wsreadarray(ctx, r, KV_TYP_INT, types.table, ints, &count); });
  readlabel(ctx, book, label, [&](wsrange *r) { wsreadset(ctx, r, words, &count); });
  readlabel(ctx, book, label,
            [&](wsrange *r) { wsreadlist(ctx, r, ReadTypes::kRecordWord, types.table, records, &count); });
  readlabel(ctx, book, label, [&](wsrange *r) { wsreadarray(ctx, r, ReadTypes::kUnion, types.table, unions, &count); });
  if (count < 0) abort();
  // What was read is written back through the same label (a header row of the sheet may
  // reorder a dataframe's columns).
  const int flags = book->flags;
  book->flags |= WS_WRITING;
  readlabel(ctx, book, label, [&](wsrange *r) { wswritearray(ctx, r, KV_TYP_INT, types.table, ints); });
  readlabel(ctx, book, label, [&](wsrange *r) { wswriteset(ctx, r, KV_TYP_STRING, types.table, words); });
  readlabel(ctx, book, label, [&](wsrange *r) { wswritelist(ctx, r, ReadTypes::kRecordWord, types.table, records); });
  readlabel(ctx, book, label, [&](wsrange *r) { wswritearray(ctx, r, ReadTypes::kUnion, types.table, unions); });
  book->flags = flags;
  kvdelrefarr(ctx, ints);
  kvdelrefarr(ctx, unions);
  kvdellist(ctx, records);
  for (kvset *s : {names, numbers, small, words}) kvdelset(ctx, s);
}

// The quoted field the input opens with, as modules/common's rule decodes it, when it
// closes before a separator (a comma), a line end or the end of the input and every
// reader keeps it whole: plain ASCII (no decoding of the stream layer in between), no
// zero byte (texts are C strings), no carriage return (kvetc's dialect drops every one, as
// its lines may end in CR LF), not empty (no cell), and short enough for every reader's
// buffer.
bool quotedfield(const std::string &in, std::string *field) {
  if (in.empty() || in[0] != '"') return false;
  kvmod_csvquoted rule;
  size_t k = 1;
  for (; k < in.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(in[k]);
    if (c == 0 || c == '\r' || c >= 0x80) return false;
    const kvmod_csvstep_result step = kvmod_csvstep(&rule, c);
    if (step == KVMOD_CSV_END) break;
    if (step == KVMOD_CSV_CHAR) *field += static_cast<char>(c);
  }
  const bool ends = k == in.size() || in[k] == ',' || in[k] == '\n';
  return kvmod_csvclosed(rule) && ends && !field->empty() && field->size() < 1000;
}

// The field as kvsheet, kvetc and kvsystem read it from the file (or the bytes).
void readersagree(kvfuzz::SheetRun &run, const std::string &path, const std::string &in) {
  std::string field;
  if (!quotedfield(in, &field)) return;
  kvexecctx *ctx = &run.ctx;
  wscsvopts opts{1, 0, 0, "", ""};
  CsvBook sheet(ctx, kWsDefaultBufsize, opts);
  if (wscsvload(sheet.sheet, path.c_str(), 0, 1) != 0) abort();
  if (field != wscsvops.readstr(sheet.sheet, 0, 0, nullptr)) abort();

  if (kvmod_ni()->openfile(ctx, F_INPUT, path.c_str()) < 0) abort();
  etcscanner scanner;
  etcinitscanner(&scanner, ctx, "in.csv", '.', ',', true);
  etcgetc(&scanner);
  const int token = etcnexttoken(&scanner);
  const bool same = token == ETC_TOKQUOTED && field == scanner.token;
  etcendscanner(&scanner);
  kvmod_ni()->closefile(ctx, F_INPUT);
  if (!same) abort();

  syscontext *c = kvfuzz::startkvsystem(run);
  int stop = -1;
  systext *out = nullptr;
  const int status = sysreadcsv(ctx, c, in.data(), static_cast<int>(in.size()), false, 0, &stop, &out);
  if (status != 0 || !out || field != std::string(txtread(c, out), static_cast<size_t>(out->len))) abort();
  txtrelease(c, out);
  sysreset(ctx, c, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::Input in{data, size};
  const uint8_t pick = in.byte();
  std::string label;
  if (pick & 0x40) {
    const size_t length = std::min<size_t>(in.byte() % 48, in.size);
    label.assign(reinterpret_cast<const char *>(in.data), length);
    label.resize(strnlen(label.c_str(), label.size()));
    in.data += length;
    in.size -= length;
  }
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
  readersagree(run, input, std::string(reinterpret_cast<const char *>(in.data), in.size));
  const int alltxt = (flags & WS_ALLTXT) != 0;
  CsvBook loaded(&run.ctx, bufsize, opts);
  if (wscsvload(loaded.sheet, input.c_str(), 0, alltxt) != 0) return 0;
  const std::string text = save(&run.ctx, loaded.sheet, first);
  if (pick & 0x40) {
    // Read and written through the label, the sheet must still save into a file that
    // loads (cleared cells may leave empty fields at the ends of rows).
    loaded.book->object = loaded.sheet;
    readthrough(run, loaded.book, label);
    save(&run.ctx, loaded.sheet, second);
    CsvBook written(&run.ctx, bufsize, opts);
    if (wscsvload(written.sheet, second.c_str(), 0, alltxt) != 0) abort();
  }
  CsvBook again(&run.ctx, bufsize, opts);
  if (wscsvload(again.sheet, first.c_str(), 0, alltxt) != 0) abort();  // what was written must load
  // Saved, loaded and saved again, the text is the same (a first text opening with
  // U+FEFF included: the writer puts a byte-order mark ahead of it).
  if (save(&run.ctx, again.sheet, second) != text) abort();
  return 0;
}
