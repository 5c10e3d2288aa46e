// The csv back end's cell store: a row table of rows made of linked 64-cell blocks,
// texts of up to 7 bytes kept inside the cell, and the 22 sheet operations over it. The
// text format read and written is in csvread.cpp and csvwrite.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sheetmod.h"

namespace {

constexpr int kBlockCells = 64;
constexpr int64_t kFirstRows = 256;
constexpr int64_t kDoublingLimit = 8192;

wscsvsheet *csv(void *sheet) { return static_cast<wscsvsheet *>(sheet); }

int outofmemory(wscsvsheet *s) { return kvmod_error(s->ctx, sheet_messages, "SHEET: Out of memory error.\n"); }

// The capacity the row table grows to so that it holds row.
int64_t rowcapacity(int64_t capacity, int64_t row) {
  int64_t grown;
  if (capacity == 0)
    grown = kFirstRows;
  else if (row == capacity)
    grown = capacity < kDoublingLimit ? 2 * capacity : capacity + kDoublingLimit;
  else
    grown = (row / kFirstRows + 1) * kFirstRows;
  if (grown <= row) grown = (row / kFirstRows + 1) * kFirstRows;
  return grown < INT_MAX ? grown : INT_MAX;
}

bool growrows(wscsvsheet *s, int row) {
  const int64_t capacity = rowcapacity(s->capacity, row);
  if (capacity <= row) return false;
  void *p = std::realloc(s->rows, static_cast<size_t>(capacity) * sizeof(wscsvrow));
  if (!p) return false;
  s->rows = static_cast<wscsvrow *>(p);
  for (int64_t r = s->capacity; r < capacity; ++r) s->rows[r] = wscsvrow{kWsNoFirst, kWsNoLast, nullptr};
  s->capacity = static_cast<int>(capacity);
  return true;
}

// The block of number n in the row, moving the cursor there; created when `create`.
wscellblock *rowblock(wscsvrow &r, int n, bool create) {
  wscellblock *b = r.cursor;
  wscellblock *before = nullptr, *after = nullptr;
  while (b && b->number < n) {
    before = b;
    b = b->next;
  }
  while (b && b->number > n) {
    after = b;
    b = b->prev;
  }
  if (b && b->number == n) {
    r.cursor = b;
    return b;
  }
  if (!create) return nullptr;
  // b is now the last block below n (or null); its next is the first above n.
  if (b) before = b;
  if (before) after = before->next;
  auto *block = static_cast<wscellblock *>(std::calloc(1, sizeof(wscellblock)));
  if (!block) return nullptr;
  block->number = n;
  block->prev = before;
  block->next = after;
  if (before) before->next = block;
  if (after) after->prev = block;
  r.cursor = block;
  return block;
}

void widen(int &first, int &last, int v) {
  if (v < first) first = v;
  if (v > last) last = v;
}

// The existing cell at (row, col), or null; never creates anything.
wscellblock *findcell(wscsvsheet *s, int row, int col, int *slot) {
  if (row < 0 || col < 0 || row >= s->capacity) return nullptr;
  wscsvrow &r = s->rows[row];
  if (!r.cursor || col < r.firstcol || col > r.lastcol) return nullptr;
  *slot = col % kBlockCells;
  return rowblock(r, col / kBlockCells, false);
}

uint8_t storedtype(wscsvsheet *s, int row, int col) {
  int slot = 0;
  wscellblock *b = findcell(s, row, col, &slot);
  return b ? b->types[slot] : uint8_t{WS_CSV_EMPTY};
}

void releasetext(wscellblock *b, int slot) {
  if (b->types[slot] == WS_CSV_LONGTEXT) std::free(b->values[slot].text);
  b->types[slot] = WS_CSV_EMPTY;
  b->values[slot].num = 0;
}

// The cell's text: "" when it holds none.
const char *celltext(wscsvsheet *s, int row, int col) {
  int slot = 0;
  wscellblock *b = findcell(s, row, col, &slot);
  if (!b) return "";
  if (b->types[slot] == WS_CSV_SHORTTEXT) return b->values[slot].inl;
  if (b->types[slot] == WS_CSV_LONGTEXT) return b->values[slot].text;
  return "";
}

// Stores text (length bytes, no terminator needed) in a cell: 1, or 0 after the message.
int storetext(wscsvsheet *s, int row, int col, const char *text, size_t length) {
  int slot = 0;
  wscellblock *b = wscellslot(s, row, col, &slot);
  if (!b) return 0;
  if (length == 0) {
    releasetext(b, slot);
    return 1;
  }
  if (length <= kWsShortTextMax) {
    releasetext(b, slot);
    std::memcpy(b->values[slot].inl, text, length);
    b->values[slot].inl[length] = 0;
    b->types[slot] = WS_CSV_SHORTTEXT;
    return 1;
  }
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (!copy) return outofmemory(s), 0;
  std::memcpy(copy, text, length);
  copy[length] = 0;
  releasetext(b, slot);
  b->values[slot].text = copy;
  b->types[slot] = WS_CSV_LONGTEXT;
  return 1;
}

// ---- The operations ----

int csvsheetcount(void *book) { return csv(book)->rows ? 1 : 0; }
void *csvgetsheet(void *book, int index) { return index == 0 && csv(book)->rows ? book : nullptr; }

void *csvaddsheet(void *book, const char *, void *templ) {
  wscsvsheet *s = csv(book);
  if (s->rows || templ) return nullptr;
  int slot = 0;
  return wscellslot(s, 0, 0, &slot) ? book : nullptr;
}

const char *csvsheetname(void *sheet) { return sheet && csv(sheet)->rows ? "Sheet1" : nullptr; }
int csvnamedcount(void *) { return 0; }
const char *csvnamedrange(void *, int, int *, int *, int *, int *) { return nullptr; }
int csvfirstrow(void *sheet) { return csv(sheet)->firstrow; }
int csvlastrow(void *sheet) { return csv(sheet)->lastrow; }
int csvfirstcol(void *sheet) { return csv(sheet)->firstcol; }
int csvlastcol(void *sheet) { return csv(sheet)->lastcol; }
int csvcelltype(void *sheet, int row, int col) { return storedtype(csv(sheet), row, col) & 0x3; }
int csvisdate(void *, int, int) { return 0; }

int csvreadbool(void *sheet, int row, int col, void **) {
  int slot = 0;
  wscellblock *b = findcell(csv(sheet), row, col, &slot);
  return b && b->types[slot] == WS_CSV_BOOL ? b->values[slot].boolean : 0;
}

const char *csvbooltext(void *sheet, int row, int col) {
  return wscsvboolword(csv(sheet), csvreadbool(sheet, row, col, nullptr));
}

double csvreadnum(void *sheet, int row, int col, void **) {
  int slot = 0;
  wscellblock *b = findcell(csv(sheet), row, col, &slot);
  return b && b->types[slot] == WS_CSV_NUMBER ? b->values[slot].num : 0;
}

const char *csvreadstr(void *sheet, int row, int col, void **) { return celltext(csv(sheet), row, col); }

int csvwritebool(void *sheet, int row, int col, int value) {
  int slot = 0;
  wscellblock *b = wscellslot(csv(sheet), row, col, &slot);
  if (!b) return 0;
  releasetext(b, slot);
  b->values[slot].boolean = value;
  b->types[slot] = WS_CSV_BOOL;
  return 1;
}

int csvwritenum(void *sheet, int row, int col, double value) {
  int slot = 0;
  wscellblock *b = wscellslot(csv(sheet), row, col, &slot);
  if (!b) return 0;
  releasetext(b, slot);
  b->values[slot].num = value;
  b->types[slot] = WS_CSV_NUMBER;
  return 1;
}

int csvwritestr(void *sheet, int row, int col, const char *text) {
  return storetext(csv(sheet), row, col, text, text ? std::strlen(text) : 0);
}

int csvclearcell(void *sheet, int row, int col) { return storetext(csv(sheet), row, col, "", 0); }

double csvstrtonum(void *sheet, int row, int col) {
  wscsvsheet *s = csv(sheet);
  const char *text = celltext(s, row, col);
  const char *sep = s->dsep != '.' ? std::strchr(text, s->dsep) : nullptr;
  if (!sep) return wsstrtod(text, nullptr);
  std::string copy(text);  // the decimal separator read as '.'
  copy[static_cast<size_t>(sep - text)] = '.';
  return wsstrtod(copy.c_str(), nullptr);
}

int csvstrtobool(void *sheet, int row, int col) {
  wscsvsheet *s = csv(sheet);
  const char *text = celltext(s, row, col);
  const int word = wscsvbool(s, text);
  if (word >= 0) return word;
  if ((*text >= '0' && *text <= '9') || *text == '+' || *text == '-') return wsstrtol(text, nullptr, 10) != 0 ? 1 : 0;
  return 0;
}

}  // namespace

const wssheetops wscsvops = {
    csvsheetcount, csvgetsheet, csvaddsheet, csvsheetname, csvnamedcount, csvnamedrange, csvfirstrow, csvlastrow,
    csvfirstcol,   csvlastcol,  csvcelltype, csvisdate,    csvreadbool,   csvbooltext,   csvreadnum,  csvreadstr,
    csvwritebool,  csvwritenum, csvwritestr, csvclearcell, csvstrtonum,   csvstrtobool,
};

wscsvsheet *wscsvnew(kvexecctx *ctx, char *buffer, int bufsize, const wscsvopts *opts) {
  auto *s = static_cast<wscsvsheet *>(std::calloc(1, sizeof(wscsvsheet)));
  if (!s) return nullptr;
  s->ctx = ctx;
  s->buffer = buffer;
  s->bufsize = bufsize;
  s->fsep = opts && opts->fsep ? opts->fsep : ',';
  s->dsep = opts && opts->dsep ? opts->dsep : '.';
  std::snprintf(s->trueword, sizeof s->trueword, "%s", opts && opts->trueword[0] ? opts->trueword : "TRUE");
  std::snprintf(s->falseword, sizeof s->falseword, "%s", opts && opts->falseword[0] ? opts->falseword : "FALSE");
  s->firstrow = s->firstcol = kWsNoFirst;
  s->lastrow = s->lastcol = kWsNoLast;
  return s;
}

void wscsvdelete(wscsvsheet *sheet) {
  if (!sheet) return;
  wscsvclear(sheet);
  std::free(sheet);
}

wscellblock *wscellslot(wscsvsheet *s, int row, int col, int *slot) {
  if (row < 0 || col < 0) return nullptr;
  if (row >= s->capacity && !growrows(s, row)) return outofmemory(s), nullptr;
  wscsvrow &r = s->rows[row];
  wscellblock *b = rowblock(r, col / kBlockCells, true);
  if (!b) return outofmemory(s), nullptr;
  *slot = col % kBlockCells;
  widen(s->firstrow, s->lastrow, row);
  widen(r.firstcol, r.lastcol, col);
  widen(s->firstcol, s->lastcol, col);
  return b;
}

void wscsvfreeblock(wscellblock *block) {
  for (int slot = 0; slot < kBlockCells; ++slot) releasetext(block, slot);
  if (block->prev) block->prev->next = block->next;
  if (block->next) block->next->prev = block->prev;
  std::free(block);
}

void wscsvclear(wscsvsheet *s) {
  for (int row = 0; row < s->capacity; ++row) {
    wscellblock *b = s->rows[row].cursor;
    while (b && b->prev) b = b->prev;
    while (b) {
      wscellblock *next = b->next;
      wscsvfreeblock(b);
      b = next;
    }
  }
  std::free(s->rows);
  s->rows = nullptr;
  s->capacity = 0;
  s->firstrow = s->firstcol = kWsNoFirst;
  s->lastrow = s->lastcol = kWsNoLast;
}

int wscsvputtext(wscsvsheet *sheet, int row, int col, int length) {
  return storetext(sheet, row, col, sheet->buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

const char *wscsvboolword(const wscsvsheet *sheet, int value) {
  return value >= 1 ? sheet->trueword : sheet->falseword;
}

int wscsvbool(const wscsvsheet *sheet, const char *text) {
  if (std::strcmp(text, sheet->trueword) == 0) return 1;
  if (std::strcmp(text, sheet->falseword) == 0) return 0;
  return -1;
}
