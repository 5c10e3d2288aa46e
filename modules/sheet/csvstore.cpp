// The csv back end's cell store: a row table of rows made of linked blocks of up to 64
// cells cut from one arena, texts of up to 7 bytes kept inside the cell, and the 22
// sheet operations over it. The text format read and written is in csvread.cpp and
// csvwrite.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvmod_array.h"
#include "kvmod_lex.h"
#include "sheetmod.h"

// A piece of the arena: the blocks are cut from it one after another.
struct wscsvchunk {
  wscsvchunk *next;
  size_t size;
};

namespace {

constexpr int kBlockCells = 64;
constexpr int64_t kFirstRows = 256;
constexpr int64_t kDoublingLimit = 8192;

wscsvsheet *csv(void *sheet) { return static_cast<wscsvsheet *>(sheet); }

int outofmemory(wscsvsheet *s) { return kvmod_error(s->ctx, sheet_messages, "SHEET: Out of memory error.\n"); }

// The capacity the row table grows to so that it holds row. Rows come in order: the
// table doubles while small and then grows by half, so that a sheet of n rows is copied
// a few times over in all, never once per few thousand rows.
int64_t rowcapacity(int64_t capacity, int64_t row) {
  int64_t grown;
  if (capacity == 0)
    grown = kFirstRows;
  else if (row == capacity)
    grown = capacity < kDoublingLimit ? 2 * capacity : capacity + capacity / 2;
  else
    grown = (row / kFirstRows + 1) * kFirstRows;
  if (grown <= row) grown = (row / kFirstRows + 1) * kFirstRows;
  return grown < INT_MAX ? grown : INT_MAX;
}

bool growrows(wscsvsheet *s, int row) {
  const int64_t capacity = rowcapacity(s->capacity, row);
  if (capacity <= row) return false;
  void *p = kvmod_resizearray(s->rows, static_cast<size_t>(s->capacity) * sizeof(wscsvrow),
                              static_cast<size_t>(capacity) * sizeof(wscsvrow));
  if (!p) return false;
  s->rows = static_cast<wscsvrow *>(p);
  for (int64_t r = s->capacity; r < capacity; ++r) s->rows[r] = wscsvrow{kWsNoFirst, kWsNoLast, nullptr};
  s->capacity = static_cast<int>(capacity);
  return true;
}

// Arena pieces double from the first size up to the last: a small sheet stays small, a
// large one needs few allocations.
constexpr size_t kFirstChunk = 16 << 10;
constexpr size_t kLastChunk = 2 << 20;
constexpr int kNarrowest = 4;

size_t blockbytes(int capacity) {
  const size_t bytes = sizeof(wscellblock) + static_cast<size_t>(capacity) * (sizeof(wscellvalue) + 1);
  return (bytes + 7) & ~size_t{7};
}

// bytes (a multiple of 8) from the sheet's arena, or null.
void *arenaalloc(wscsvsheet *s, size_t bytes) {
  if (s->arenaleft < bytes) {
    const size_t size = s->chunks ? std::min(2 * s->chunks->size, kLastChunk) : kFirstChunk;
    auto *chunk = static_cast<wscsvchunk *>(std::malloc(size));
    if (!chunk) return nullptr;
    chunk->next = s->chunks;
    chunk->size = size;
    s->chunks = chunk;
    s->arenanext = reinterpret_cast<char *>(chunk) + sizeof(wscsvchunk);
    s->arenaleft = size - sizeof(wscsvchunk);
  }
  void *p = s->arenanext;
  s->arenanext += bytes;
  s->arenaleft -= bytes;
  return p;
}

// The room a block of number n needs for a cell in slot: enough for the slot and for the
// columns the sheet already uses there (the rows of a file are mostly alike), rounded up
// to a power of two.
int blockcapacity(const wscsvsheet *s, int n, int slot) {
  const int64_t used = static_cast<int64_t>(s->lastcol) - static_cast<int64_t>(n) * kBlockCells;
  int need = slot + 1;
  if (used >= kBlockCells)
    need = kBlockCells;
  else if (used + 1 > need)
    need = static_cast<int>(used) + 1;
  int capacity = kNarrowest;
  while (capacity < need) capacity *= 2;
  return capacity;
}

// A block of number n with room for capacity cells, all empty, unlinked; null when the
// memory is short.
wscellblock *newblock(wscsvsheet *s, int n, int capacity) {
  auto *b = static_cast<wscellblock *>(arenaalloc(s, blockbytes(capacity)));
  if (!b) return nullptr;
  b->number = n;
  b->capacity = capacity;
  b->prev = b->next = nullptr;
  b->values = reinterpret_cast<wscellvalue *>(b + 1);
  b->types = reinterpret_cast<uint8_t *>(b->values + capacity);
  std::memset(b->values, 0, static_cast<size_t>(capacity) * (sizeof(wscellvalue) + 1));
  return b;
}

// The block of number n in the row, or null with *below and *above its neighbours to be
// (the last block under n and the first over it, or null).
wscellblock *seekblock(const wscsvrow &r, int n, wscellblock **below, wscellblock **above) {
  wscellblock *b = r.cursor;
  *below = *above = nullptr;
  while (b && b->number < n) {
    *below = b;
    b = b->next;
  }
  while (b && b->number > n) {
    *above = b;
    b = b->prev;
  }
  if (b && b->number == n) return b;
  if (b) *below = b;
  if (*below) *above = (*below)->next;
  return nullptr;
}

// Puts b in the row between below and above.
void link(wscellblock *b, wscellblock *below, wscellblock *above) {
  b->prev = below;
  b->next = above;
  if (below) below->next = b;
  if (above) above->prev = b;
}

// A wider copy of b in its place in the row (the old bytes stay unused in the arena).
wscellblock *widenblock(wscsvsheet *s, wscellblock *b, int capacity) {
  wscellblock *wide = newblock(s, b->number, capacity);
  if (!wide) return nullptr;
  std::memcpy(wide->values, b->values, static_cast<size_t>(b->capacity) * sizeof(wscellvalue));
  std::memcpy(wide->types, b->types, static_cast<size_t>(b->capacity));
  link(wide, b->prev, b->next);
  return wide;
}

// The block of the row holding slot of block n, created or widened as needed and made
// the row's cursor; null when the memory is short.
wscellblock *slotblock(wscsvsheet *s, wscsvrow &r, int n, int slot) {
  wscellblock *below = nullptr, *above = nullptr;
  wscellblock *b = seekblock(r, n, &below, &above);
  if (!b) {
    b = newblock(s, n, blockcapacity(s, n, slot));
    if (b) link(b, below, above);
  } else if (slot >= b->capacity) {
    b = widenblock(s, b, blockcapacity(s, n, slot));
  }
  if (b) r.cursor = b;
  return b;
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
  wscellblock *below = nullptr, *above = nullptr;
  wscellblock *b = seekblock(r, col / kBlockCells, &below, &above);
  if (!b || col % kBlockCells >= b->capacity) return nullptr;
  r.cursor = b;
  *slot = col % kBlockCells;
  return b;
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
  s->longtexts = true;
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
  if (!sep) return kvmod_cstrtod(text, nullptr);
  std::string copy(text);  // the decimal separator read as '.'
  copy[static_cast<size_t>(sep - text)] = '.';
  return kvmod_cstrtod(copy.c_str(), nullptr);
}

int csvstrtobool(void *sheet, int row, int col) {
  wscsvsheet *s = csv(sheet);
  const char *text = celltext(s, row, col);
  const int word = wscsvbool(s, text);
  if (word >= 0) return word;
  if ((*text >= '0' && *text <= '9') || *text == '+' || *text == '-')
    return kvmod_cstrtol(text, nullptr, 10) != 0 ? 1 : 0;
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
  *slot = col % kBlockCells;
  // Most writes land in the row's cursor block: no search along the row.
  wscellblock *b = r.cursor;
  if (!b || b->number != col / kBlockCells || *slot >= b->capacity) b = slotblock(s, r, col / kBlockCells, *slot);
  if (!b) return outofmemory(s), nullptr;
  widen(s->firstrow, s->lastrow, row);
  widen(r.firstcol, r.lastcol, col);
  widen(s->firstcol, s->lastcol, col);
  return b;
}

void wscsvfreeblock(wscellblock *block) {
  for (int slot = 0; slot < block->capacity; ++slot) releasetext(block, slot);
  if (block->prev) block->prev->next = block->next;
  if (block->next) block->next->prev = block->prev;
  block->prev = block->next = nullptr;
}

int64_t wscsvblockbytes(const wscellblock *block) { return static_cast<int64_t>(blockbytes(block->capacity)); }

void wscsvclear(wscsvsheet *s) {
  // Only copied texts live outside the arena: without them nothing is walked.
  for (int row = 0; s->longtexts && row < s->capacity; ++row) {
    wscellblock *b = s->rows[row].cursor;
    while (b && b->prev) b = b->prev;
    for (; b; b = b->next)
      for (int slot = 0; slot < b->capacity; ++slot) releasetext(b, slot);
  }
  while (s->chunks) {
    wscsvchunk *next = s->chunks->next;
    std::free(s->chunks);
    s->chunks = next;
  }
  s->arenanext = nullptr;
  s->arenaleft = 0;
  s->longtexts = false;
  kvmod_freearray(s->rows, static_cast<size_t>(s->capacity) * sizeof(wscsvrow));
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
