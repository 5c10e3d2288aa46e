// Range labels: a cell reference, a label resolved into a sheet and a cell area (a sheet
// and a range in brackets, or a named range), and the column selection that narrows it.
// Sheets missing from a book opened for writing are added here.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sheetmod.h"

namespace {

constexpr int kMaxColumns = 16384;  // columns A to XFD
constexpr int kAbsent = INT_MAX;    // no row (a whole column) or no column (a whole row)

bool isdecimal(char c) { return c >= '0' && c <= '9'; }
bool isletter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int letter(char c) { return (c >= 'a' ? c - 'a' : c - 'A'); }
const char *skipblanks(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The decimal number at p, saturated at INT_MAX + 1: the text after its digits.
const char *readnumber(const char *p, int64_t *n) {
  constexpr int64_t kTooLarge = int64_t{INT_MAX} + 1;
  *n = 0;
  for (; isdecimal(*p); ++p) *n = *n < kTooLarge ? std::min(*n * 10 + (*p - '0'), kTooLarge) : kTooLarge;
  return p;
}

int fail(kvexecctx *ctx, const char *msgid) {
  kvmod_error(ctx, sheet_messages, msgid);
  return 1;
}

int identerror(kvexecctx *ctx, const char *text) {
  kvmod_error(ctx, sheet_messages, "SHEET: Invalid column identifier in selection (%s).\n", text);
  return 1;
}

// The runtime's "%ld" reads an int (a long of 32 bits): a number beyond shows as INT_MAX.
int numbererror(kvexecctx *ctx, int64_t n) {
  const int shown = static_cast<int>(std::min<int64_t>(n, INT_MAX));
  kvmod_error(ctx, sheet_messages, "SHEET: Invalid column number in selection (%ld).\n", shown);
  return 1;
}

bool writing(const wsbook *book) { return (book->flags & WS_WRITING) != 0; }

// Adds a sheet to a book opened for writing: the sheet, or null after the message.
void *addsheet(kvexecctx *ctx, wsbook *book, const char *name) {
  void *sheet = book->ops->addsheet(book->object, name, nullptr);
  if (!sheet) fail(ctx, "SHEET: A new sheet cannot be added.\n");
  return sheet;
}

void *sheetnotfound(kvexecctx *ctx) {
  fail(ctx, "SHEET: Sheet not found.\n");
  return nullptr;
}

// Sheet n (from 1); a book opened for writing adds "Sheet%d" sheets up to it.
void *sheetbynumber(kvexecctx *ctx, wsbook *book, int64_t n) {
  const wssheetops &ops = *book->ops;
  int count = ops.sheetcount(book->object);
  if (n < 1 || n > INT_MAX) return sheetnotfound(ctx);
  if (n <= count) return ops.getsheet(book->object, static_cast<int>(n - 1));
  if (!writing(book)) return sheetnotfound(ctx);
  void *sheet = nullptr;
  while (count < n) {
    const std::string name = "Sheet" + std::to_string(count + 1);
    if (!(sheet = addsheet(ctx, book, name.c_str()))) return nullptr;
    ++count;
  }
  return sheet;
}

void *sheetbyname(kvexecctx *ctx, wsbook *book, const std::string &name) {
  const wssheetops &ops = *book->ops;
  const int count = ops.sheetcount(book->object);
  for (int i = 0; i < count; ++i) {
    void *sheet = ops.getsheet(book->object, i);
    const char *found = sheet ? ops.sheetname(sheet) : nullptr;
    if (found && wssameword(found, name.c_str())) return sheet;
  }
  return writing(book) ? addsheet(ctx, book, name.c_str()) : sheetnotfound(ctx);
}

// The sheet named by the part between '[' and '$' (null: none given).
void *selectsheet(kvexecctx *ctx, wsbook *book, const std::string *part, unsigned flags, bool *emptybook) {
  const wssheetops &ops = *book->ops;
  *emptybook = false;
  if (part && !part->empty()) {
    bool digits = true;
    for (char c : *part) digits = digits && isdecimal(c);
    if (!digits) return sheetbyname(ctx, book, *part);
    int64_t n = 0;
    readnumber(part->c_str(), &n);
    return sheetbynumber(ctx, book, n);
  }
  if (ops.sheetcount(book->object) > 0) return ops.getsheet(book->object, 0);
  if (writing(book)) return addsheet(ctx, book, "Sheet1");
  if (flags & WS_RANGESIZE) {
    *emptybook = true;
    return nullptr;
  }
  return sheetnotfound(ctx);
}

void usedarea(wsrange *r) {
  r->firstrow = r->ops.firstrow(r->sheet);
  r->lastrow = r->ops.lastrow(r->sheet);
  r->firstcol = r->ops.firstcol(r->sheet);
  r->lastcol = r->ops.lastcol(r->sheet);
}

// The area of the range part at p (after '[' or '$'): 0 with *rest after its ']', or 1
// after the message.
int readarea(kvexecctx *ctx, wsrange *r, bool towrite, const char *p, const char **rest) {
  if (!*p || *p == ']') {
    usedarea(r);
    if (towrite) r->flags |= WS_GROW;
    *rest = *p ? p + 1 : p;
    return 0;
  }
  int row1, col1, row2, col2;
  const char *end = nullptr;
  if (wscellref(p, &end, &row1, &col1) != 0) return fail(ctx, "SHEET: Invalid range.\n");
  if (*end == ']' && row1 != kAbsent && col1 != kAbsent) {
    r->firstrow = r->lastrow = row1;
    r->firstcol = r->lastcol = col1;
    *rest = end + 1;
    return 0;
  }
  if (*end != ':' || wscellref(end + 1, &end, &row2, &col2) != 0 || *end != ']')
    return fail(ctx, "SHEET: Invalid range.\n");
  *rest = end + 1;
  if (row2 == kAbsent) {  // whole columns
    if (row1 != kAbsent) return fail(ctx, "SHEET: Invalid range.\n");
    row1 = 0;
    row2 = r->ops.lastrow(r->sheet);
    if (towrite) r->flags |= WS_GROW;
  } else if (col2 == kAbsent) {  // whole rows
    if (col1 != kAbsent) return fail(ctx, "SHEET: Invalid range.\n");
    col1 = 0;
    col2 = r->ops.lastcol(r->sheet);
  } else if (row1 == kAbsent || col1 == kAbsent) {
    return fail(ctx, "SHEET: Invalid range.\n");
  }
  r->firstrow = row1;
  r->firstcol = col1;
  r->lastrow = row2;
  r->lastcol = col2;
  return 0;
}

// '[sheet$range]': 0 resolved, 1 failed, 2 an empty book asked only for its size.
int bracketlabel(kvexecctx *ctx, wsbook *book, wsrange *r, const char *text, const char **rest) {
  const char *dollar = text + std::strcspn(text, "$]");
  const bool hassheet = *dollar == '$';
  const std::string part(text, hassheet ? dollar : text);
  bool emptybook = false;
  r->sheet = selectsheet(ctx, book, hassheet ? &part : nullptr, r->flags, &emptybook);
  if (emptybook) {
    r->firstrow = r->firstcol = kWsNoFirst;
    r->lastrow = r->lastcol = kWsNoLast;
    return 2;
  }
  if (!r->sheet) return 1;
  return readarea(ctx, r, writing(book), hassheet ? dollar + 1 : text, rest);
}

// A named range of the book: the sheets in order, each one's names from the last.
int namedlabel(kvexecctx *ctx, wsbook *book, wsrange *r, const char *label, const char **rest) {
  const size_t len = std::strcspn(label, "(");
  const std::string name(label, len);
  *rest = label + len;
  const wssheetops &ops = *book->ops;
  const int count = ops.sheetcount(book->object);
  for (int i = 0; i < count; ++i) {
    void *sheet = ops.getsheet(book->object, i);
    if (!sheet) continue;
    for (int k = ops.namedcount(sheet) - 1; k >= 0; --k) {
      int fr = 0, lr = 0, fc = 0, lc = 0;
      const char *found = ops.namedrange(sheet, k, &fr, &lr, &fc, &lc);
      if (found && wssameword(found, name.c_str())) {
        r->sheet = sheet;
        r->firstrow = fr;
        r->lastrow = lr;
        r->firstcol = fc;
        r->lastcol = lc;
        return 0;
      }
    }
  }
  return fail(ctx, "SHEET: Range name not found.\n");
}

bool validarea(const wsrange *r) {
  return r->firstrow >= 0 && r->firstcol >= 0 && r->lastrow >= r->firstrow && r->lastcol >= r->firstcol;
}

// The first row becomes the header; a single row keeps its height. False when the rows
// cannot move down.
bool takeheader(wsrange *r) {
  if (r->lastrow == INT_MAX || r->firstrow == INT_MAX) return false;
  r->headerrow = r->firstrow;
  if (r->lastrow == r->firstrow) ++r->lastrow;
  ++r->firstrow;
  return true;
}

int64_t width(const wsrange *r) { return static_cast<int64_t>(r->lastcol) - r->firstcol + 1; }

// The column list 0 .. width - 1: 0, or 1 after the message.
int allcolumns(kvexecctx *ctx, wsrange *r) {
  const int64_t n = width(r);
  r->cols = n < INT_MAX ? static_cast<int *>(std::malloc(static_cast<size_t>(n) * sizeof(int))) : nullptr;
  if (!r->cols) return fail(ctx, "SHEET: Out of memory error.\n");
  r->ncols = static_cast<int>(n);
  for (int i = 0; i < r->ncols; ++i) r->cols[i] = i;
  return 0;
}

// Whether every header cell of the range is empty (error cells too with skiperrcell).
bool emptyheader(const wsrange *r) {
  for (int col = r->firstcol; col <= r->lastcol; ++col) {
    const int type = r->ops.celltype(r->sheet, r->headerrow, col);
    if (type != WS_CELL_EMPTY && !(type == WS_CELL_ERROR && (r->flags & WS_SKIPERRCELL))) return false;
  }
  return true;
}

// The column of the first text header cell equal to name, or -1.
int headercolumn(const wsrange *r, const std::string &name) {
  for (int col = r->firstcol; col <= r->lastcol; ++col)
    if (r->ops.celltype(r->sheet, r->headerrow, col) == WS_CELL_TEXT &&
        name == r->ops.readstr(r->sheet, r->headerrow, col, nullptr))
      return col - r->firstcol;
  return -1;
}

// The parse of one selection.
struct selection {
  kvexecctx *ctx;
  wsrange *r;
  bool byname;      // skiph: entries may be header names
  bool writenames;  // skiph+ on an empty header of a book opened for writing
  int written;      // names written so far
};

// A column number with or without '#': 0 with the position, 1 after the message.
int columnnumber(selection &s, const char *&p, int *position) {
  const char *q = skipblanks(*p == '#' ? p + 1 : p);
  if (!isdecimal(*q)) return identerror(s.ctx, p);
  int64_t n = 0;
  q = readnumber(q, &n);
  if (n < 1 || n > width(s.r) || s.writenames) return numbererror(s.ctx, n);
  *position = static_cast<int>(n - 1);
  p = q;
  return 0;
}

// A header name up to ',' or ')': 0 with the position, 1 after the message.
int columnname(selection &s, const char *&p, int *position) {
  const size_t len = std::strcspn(p, ",)");
  if (!p[len]) return identerror(s.ctx, p);
  std::string name(p, len);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return identerror(s.ctx, p);
  wsrange *r = s.r;
  if (s.writenames) {
    if (s.written >= width(r) || !r->ops.writestr(r->sheet, r->headerrow, r->firstcol + s.written, name.c_str()))
      return identerror(s.ctx, p);
    *position = s.written++;
  } else if ((*position = headercolumn(r, name)) < 0) {
    return identerror(s.ctx, p);
  }
  p += len;
  return 0;
}

int selectentry(selection &s, const char *&p, int *position) {
  p = skipblanks(p);
  if (s.byname && !(*p == '#' && isdecimal(p[1]))) return columnname(s, p, position);
  if (columnnumber(s, p, position) != 0) return 1;
  p = skipblanks(p);
  return 0;
}

// Narrows the range to the selected positions, which become offsets from its new first
// column.
void narrow(wsrange *r) {
  int low = r->cols[0], high = r->cols[0];
  for (int i = 1; i < r->ncols; ++i) {
    if (r->cols[i] < low) low = r->cols[i];
    if (r->cols[i] > high) high = r->cols[i];
  }
  r->firstcol += low;
  r->lastcol = r->firstcol + (high - low);
  for (int i = 0; i < r->ncols; ++i) r->cols[i] -= low;
}

int parseselection(selection &s, const char *p, int entries) {
  wsrange *r = s.r;
  for (int i = 0; i < entries; ++i) {
    if (selectentry(s, p, &r->cols[i]) != 0) return 1;
    const char expected = i + 1 < entries ? ',' : ')';
    if (*p != expected) return identerror(s.ctx, p);
    ++p;
  }
  if (*skipblanks(p)) return identerror(s.ctx, p);
  return 0;
}

}  // namespace

int wscellref(const char *text, const char **end, int *row, int *col) {
  int64_t r = 0, c = 0;
  const char *p = text;
  *row = *col = kAbsent;
  *end = text;
  if ((*p == 'R' || *p == 'r') && isdecimal(p[1])) {
    const char *q = readnumber(p + 1, &r);
    if ((*q == 'C' || *q == 'c') && isdecimal(q[1])) {
      *end = readnumber(q + 1, &c);
      if (r > INT_MAX || c > INT_MAX) return 1;
      *row = static_cast<int>(r - 1);
      *col = static_cast<int>(c - 1);
      return *col < kMaxColumns ? 0 : 1;
    }
  }
  if (isdecimal(*p)) {  // a whole row
    *end = readnumber(p, &r);
    if (isletter(**end) || r > INT_MAX) return 1;
    *row = static_cast<int>(r - 1);
    return 0;
  }
  int letters = 0;
  while (isletter(p[letters])) ++letters;
  if (letters < 1 || letters > 3) return 1;
  for (int i = 0; i < letters; ++i) c = (i == 0 ? 0 : (c + 1) * 26) + letter(p[i]);
  p += letters;
  if (c >= kMaxColumns) return 1;
  *col = static_cast<int>(c);
  *end = p;
  if (isdecimal(*p)) {
    *end = readnumber(p, &r);
    if (r > INT_MAX) return 1;
    *row = static_cast<int>(r - 1);
  }
  return 0;
}

int wsgetrange(kvexecctx *ctx, unsigned flags, int autondx, wsbook *book, wsrange *range, const char *label) {
  *range = wsrange{};
  range->ops = *book->ops;
  range->flags = flags;
  range->autondx = autondx;
  range->headerrow = -1;
  const char *realfmt = nullptr;
  if (kvmod_ni()->getctrlpar(ctx, 1, &realfmt) == 0) range->realfmt = realfmt;
  range->book = book->object;
  range->buffer = wsbookbuffer(book);
  range->bufsize = book->bufsize;
  if (!label) label = "";
  const char *rest = "";
  const int found =
      *label == '[' ? bracketlabel(ctx, book, range, label + 1, &rest) : namedlabel(ctx, book, range, label, &rest);
  if (found != 0) return found == 2 ? 0 : 1;
  if (!validarea(range)) return range->flags & WS_RANGESIZE ? 0 : fail(ctx, "SHEET: Invalid range.\n");
  if (*rest == '(') return wsselcols(ctx, range, rest + 1);
  if ((range->flags & WS_SKIPH) && !takeheader(range)) return fail(ctx, "SHEET: Invalid range.\n");
  return allcolumns(ctx, range);
}

int wsselcols(kvexecctx *ctx, wsrange *range, const char *text) {
  const char *p = skipblanks(text);
  if (!*p || *p == ')' || *p == ',') return identerror(ctx, p);
  int entries = 1;
  for (const char *c = p + 1; *c; ++c) entries += *c == ',';
  std::free(range->cols);
  range->ncols = 0;
  range->cols = static_cast<int *>(std::malloc(static_cast<size_t>(entries) * sizeof(int)));
  if (!range->cols) return fail(ctx, "SHEET: Out of memory error.\n");
  selection s{ctx, range, (range->flags & WS_SKIPH) != 0, false, 0};
  const bool towrite = (range->flags & WS_WRITING) != 0;
  int status = 0;
  if (s.byname) {
    const bool single = range->lastrow == range->firstrow;
    if (range->lastrow < range->firstrow || (single && towrite && !(range->flags & WS_GROW)))
      status = fail(ctx, "SHEET: Missing header row.\n");
    else if (!takeheader(range))
      status = fail(ctx, "SHEET: Invalid range.\n");
    else
      s.writenames = towrite && (range->flags & WS_SKIPHPLUS) && emptyheader(range);
  }
  if (status == 0) status = parseselection(s, p, entries);
  if (status != 0) {
    wsrangefree(range);
    return 1;
  }
  range->ncols = entries;
  narrow(range);
  return 0;
}

void wsrangefree(wsrange *range) {
  std::free(range->cols);
  range->cols = nullptr;
  range->ncols = 0;
}
