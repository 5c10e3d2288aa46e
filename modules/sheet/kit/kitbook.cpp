// The kit's book and sheet operations over its in-memory store: cells in 64-cell
// blocks, the used area, named ranges, date numbers in the 1900 and 1904 systems, and
// the load and save entries that pick the file format.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "kitstore.h"

namespace {

// Keeps a workbook's cells in memory and turns every row and column pair into a block key and a
// slot. Writes pass through resetcell and cellblock, which range-check the cell, create its block
// and grow the used area; reads pass through findblock, which creates nothing. Formulas and token
// strings sit in side maps keyed by cell, and a write erases them, so a loader stores the value
// first and the formula or date flag after it. Failures set the book's error text through kit_fail
// and come back as 0 or null. Loading clears the book first and picks the reader from the book's
// kind and the file's first bytes.
constexpr int64_t kFormulaRowStride = kKitMaxCols;
constexpr double kLastDate1900 = 2958465.0;  // 9999-12-31
// Dates and times are split and joined in whole milliseconds, so the smallest time step that
// survives packing and unpacking is 1/86400000 of a day.
constexpr int64_t kMsPerDay = 86400000;

// With 64 cells a block, row 2, column 70 falls in block 1 of its row: key 2 * 256 + 1 = 513, slot
// 6. Keys stay unique as long as a row has at most 256 blocks.
int64_t blockkey(int row, int col) { return static_cast<int64_t>(row) * 256 + col / kKitBlockCells; }
// One number per cell for the side maps. It is unique only for columns below the stride, so
// callers check the position first or pass one known to be inside the sheet.
int64_t cellkey(int row, int col) { return static_cast<int64_t>(row) * kFormulaRowStride + col; }
bool insheet(int row, int col) { return row >= 0 && row < kKitMaxRows && col >= 0 && col < kKitMaxCols; }

// Leaves *slot untouched when it returns null, so callers test the block before they use the slot.
// A null sheet, a position outside the sheet and a block never written all look the same: no
// block.
const kitblock *findblock(const kitsheet *s, int row, int col, int *slot) {
  if (!s || !insheet(row, col)) return nullptr;
  auto it = s->blocks.find(blockkey(row, col));
  if (it == s->blocks.end()) return nullptr;
  *slot = col % kKitBlockCells;
  return &it->second;
}

// The area is half-open: a first write at row 4, column 2 gives rows 4 to 5 and columns 2 to 3,
// and a second at row 1, column 6 gives rows 1 to 5 and columns 2 to 7. It only grows here;
// blanking a cell does not shrink it.
void widen(kitsheet *s, int row, int col) {
  if (!s->used) {
    s->used = true;
    s->firstrow = row, s->lastrow = row + 1, s->firstcol = col, s->lastcol = col + 1;
    return;
  }
  if (row < s->firstrow) s->firstrow = row;
  if (row >= s->lastrow) s->lastrow = row + 1;
  if (col < s->firstcol) s->firstcol = col;
  if (col >= s->lastcol) s->lastcol = col + 1;
}

// The block holding the cell, created when missing: null after the error text.
kitblock *cellblock(kitsheet *s, int row, int col, int *slot) {
  // A negative column is shown as A in the message, since kit_columnname would give an empty name
  // for it.
  if (!insheet(row, col)) {
    kit_fail(s->book,
             "cell " + kit_columnname(col < 0 ? 0 : col) + std::to_string(row + 1) + " lies outside the sheet");
    return nullptr;
  }
  const int64_t key = blockkey(row, col);
  auto it = s->blocks.find(key);
  if (it == s->blocks.end()) {
    // The limit counts blocks over all sheets of the book, not cells: one cell in an otherwise
    // empty stretch of 64 costs as much as 64 filled ones.
    if (s->book->blockcount >= kKitMaxBlocks) {
      kit_fail(s->book, "too many cells in the workbook");
      return nullptr;
    }
    try {
      it = s->blocks.try_emplace(key).first;
    } catch (const std::bad_alloc &) {
      kit_fail(s->book, "out of memory");
      return nullptr;
    }
    // Counted only after the insertion worked, so the count matches the blocks that exist.
    ++s->book->blockcount;
  }
  *slot = col % kKitBlockCells;
  // Done last, so a cell that was refused never widens the used area.
  widen(s, row, col);
  return &it->second;
}

// Makes the cell a plain one of the type: its text, formula and date flag go.
kitblock *resetcell(kitsheet *s, int row, int col, int type, int *slot) {
  // Every write function goes through here, which makes it the one place where the old content
  // goes and the change is recorded.
  kitblock *b = cellblock(s, row, col, slot);
  if (!b) return nullptr;
  // The string array exists only in blocks that have held text; number-only blocks skip this.
  if (b->texts) b->texts[*slot].clear();
  b->types[*slot] = static_cast<uint8_t>(type);
  b->dates[*slot] = 0;
  b->nums[*slot] = 0;
  // One bit per slot, which is why a block's mask is 64 bits wide.
  b->changed |= uint64_t{1} << *slot;
  s->changed = true;
  // A new value makes the old formula stale. It also means that a formula set before its value
  // would be lost here.
  if (!s->formulas.empty()) s->formulas.erase(cellkey(row, col));
  if (!s->bifftokens.empty()) s->bifftokens.erase(cellkey(row, col));
  return b;
}

// Shared by strings and error values. Null text is stored as an empty string, and the length is in
// bytes, not characters.
int writetext(kitsheet *s, int row, int col, const char *text, int type) {
  const size_t length = std::strlen(text ? text : "");
  // Checked before resetcell, so a text that is too long leaves the cell's old content as it was.
  if (length > static_cast<size_t>(kKitMaxText))
    return kit_fail(s->book, "text of " + std::to_string(length) + " bytes is too long for a cell");
  int slot = 0;
  kitblock *b = resetcell(s, row, col, type, &slot);
  if (!b) return 0;
  try {
    // Allocated on the first text in the block, for all its slots at once.
    if (!b->texts) b->texts = std::make_unique<std::string[]>(kKitBlockCells);
    b->texts[slot].assign(text ? text : "", length);
  } catch (const std::bad_alloc &) {
    // Without its text the cell must not keep a text type, so it falls back to empty. The old
    // content is already gone by then.
    b->types[slot] = KIT_CELL_EMPTY;
    return kit_fail(s->book, "out of memory");
  }
  return 1;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t daysfromcivil(int64_t y, int m, int d) {
  // The year is taken to start in March, which puts the leap day at its end: January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The adjustment for negative years makes the division round
  // down instead of towards zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1970-01-01: year 1969, era 4 and year 369 of the era give 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilfromdays(int64_t z, int *year, int *month, int *day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The three corrections take out the leap days counted so far, so that dividing by 365 gives the
  // year of the era even on a leap day.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0: day 306 gives 1532 / 153 = 10, which becomes January, and the
  // year then goes up by one.
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

// Day 0 of each date system, in days since 1970-01-01: 1899-12-31 (1900 system, whose
// day 60 is the 29 February 1900 that never was) and 1904-01-01.
const int64_t kEpoch1900 = daysfromcivil(1899, 12, 31);
// The epochs lie at -25568 and -24107, 1461 days apart. The numbers of one date differ by 1462
// between the systems, because the 1900 system also counts its phantom day.
const int64_t kEpoch1904 = daysfromcivil(1904, 1, 1);
constexpr int64_t kPhantomLeapDay = 60;

// False means the file could not be opened. A short file still succeeds, with *got below size, so
// the caller compares the count as well as the bytes.
bool readsignature(const char *path, unsigned char *head, size_t size, size_t *got) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  *got = std::fread(head, 1, size, f);
  std::fclose(f);
  return true;
}

}  // namespace

// ---- Store helpers ----

int kit_fail(kitbook *book, std::string text) {
  // The flag and text stay until kit_clear or the next failure: a write that succeeds later does
  // not reset them. The 0 returned lets callers write the failure as one return statement.
  book->failed = true;
  book->error = std::move(text);
  return 0;
}

// Destroys the sheets, so sheet pointers handed out earlier become invalid. The book's kind, xml,
// is kept, since it decides what the book may load next.
void kit_clear(kitbook *book) {
  book->sheets.clear();
  book->names.clear();
  book->blockcount = 0;
  book->source.reset();
  book->date1904 = false;
  book->failed = false;
  book->error.clear();
}

// Takes the name as given; the rules for names are checked in kitaddsheet. The sheet points back
// to its book, which the cell functions need for errors and the block limit.
kitsheet *kit_appendsheet(kitbook *book, const std::string &name) {
  try {
    auto sheet = std::make_unique<kitsheet>();
    sheet->book = book;
    sheet->name = name;
    book->sheets.push_back(std::move(sheet));
    return book->sheets.back().get();
  } catch (const std::bad_alloc &) {
    kit_fail(book, "out of memory");
    return nullptr;
  }
}

// Call it after the value is written, because resetcell erases the entry. An empty formula is
// ignored and does not remove one already there.
void kit_setformula(kitsheet *sheet, int row, int col, const std::string &formula) {
  if (insheet(row, col) && !formula.empty()) sheet->formulas[cellkey(row, col)] = formula;
}

// Like a formula, the tokens last only until the next write to the cell.
void kit_setbifftokens(kitsheet *sheet, int row, int col, std::string tokens) {
  if (insheet(row, col)) sheet->bifftokens[cellkey(row, col)] = std::move(tokens);
}

// The position is not range-checked, so it must lie inside the sheet: a column equal to the stride
// would give the key of the next row's first cell.
const std::string *kit_bifftokens(const kitsheet *sheet, int row, int col) {
  if (sheet->bifftokens.empty()) return nullptr;
  auto it = sheet->bifftokens.find(cellkey(row, col));
  return it == sheet->bifftokens.end() ? nullptr : &it->second;
}

void kit_setdate(kitsheet *sheet, int row, int col, bool date) {
  int slot = 0;
  auto *b = const_cast<kitblock *>(findblock(sheet, row, col, &slot));
  // Works only on a cell that already holds a number, so the number is written first; other types
  // ignore the call.
  if (b && b->types[slot] == KIT_CELL_NUMBER) b->dates[slot] = date ? 1 : 0;
}

int kit_writeerror(kitsheet *sheet, int row, int col, const char *text) {
  return writetext(sheet, row, col, text, KIT_CELL_ERROR);
}

std::string kit_columnname(int col) {
  std::string name;
  // Base 26 without a zero digit, hence the n - 1 in both places: column 27 starts at n = 28,
  // gives B, then n = 1 gives A, so AB. Column 25 gives Z and stops.
  for (int n = col + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

// Reads "$AB$12" as column 1 * 26 + 2 = 28 and row 12, and returns them from zero as 27 and 11.
// The outputs are written only on success, and text must not be null.
int kit_cellref(const char *text, int *row, int *col) {
  const char *p = text;
  if (*p == '$') ++p;
  int64_t c = 0, r = 0;
  int letters = 0, digits = 0;
  for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); ++p, ++letters) {
    // The caps on letters and digits keep the sums small however long the text is; the sheet's
    // real limits are tested after the loops.
    if (letters == 3) return 0;
    c = c * 26 + ((*p | 0x20) - 'a' + 1);
  }
  if (*p == '$') ++p;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (digits == 7) return 0;
    r = r * 10 + (*p - '0');
  }
  // Text left over after the digits fails the whole reference, so "A1:B2" is refused here and has
  // to be split by the caller.
  if (*p || letters == 0 || digits == 0 || r < 1 || r > kKitMaxRows || c > kKitMaxCols) return 0;
  *row = static_cast<int>(r - 1);
  *col = static_cast<int>(c - 1);
  return 1;
}

bool kit_isdatecode(const std::string &code) {
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, underscore or asterisk is literal or padding, so a d or m
      // there is no date letter.
      ++i;
    } else if (c == '[') {
      const size_t close = code.find(']', i);
      if (close == std::string::npos) return false;
      // Elapsed-time sections ([h], [mm], [ss]) are times.
      const char first = static_cast<char>(code[i + 1] | 0x20);
      if (close > i + 1 && (first == 'h' || first == 'm' || first == 's') &&
          code.find_first_not_of("hHmMsS", i + 1) == close)
        return true;
      // Other brackets, such as a colour or a condition, are skipped whole: the d in "[Red]0" does
      // not make a date.
      i = close;
    } else if (std::strchr("dmyhsDMYHS", c) && c != '\0') {
      // strchr also finds the terminating zero of its string, hence the second test for a zero
      // byte in the code.
      return true;
    } else if (c == ';') {
      return false;  // only the positive section decides
    }
  }
  return false;
}

// Both ranges include their ends: 22 and 45 are dates, 23 and 44 are not.
bool kit_isbuiltindate(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// ---- Books ----

kitbook *kitcreatebook(int xml) {
  // Returns null when memory runs out; there is no book yet to hold an error text. The kind set
  // here decides which format the book loads and saves.
  auto *book = new (std::nothrow) kitbook;
  if (book) book->xml = xml != 0;
  return book;
}

// Frees the sheets too, so every sheet pointer and text pointer taken from the book ends here.
void kitrelease(kitbook *book) { delete book; }

int kitsetlocale(kitbook *book, const char *locale) {
  if (locale && std::strcmp(locale, "UTF-8") == 0) return 1;
  return kit_fail(book, "unknown locale");
}

int kitload(kitbook *book, const char *path) {
  // The old content goes before the file is even opened, so a failed load leaves an empty book,
  // not the previous one.
  kit_clear(book);
  unsigned char head[8] = {};
  size_t got = 0;
  if (!path || !readsignature(path, head, sizeof head, &got))
    return kit_fail(book, std::string("can't open file (") + std::strerror(errno) + ")");
  static const unsigned char kZip[4] = {'P', 'K', 3, 4};
  static const unsigned char kOle2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  const bool zip = got >= 4 && std::memcmp(head, kZip, 4) == 0;
  const bool ole2 = got == 8 && std::memcmp(head, kOle2, 8) == 0;
  int loaded;
  if (book->xml)
    loaded =
        zip ? kit_loadxlsx(book, path)
            : kit_fail(book, ole2 ? "the file is an xls workbook, not an xlsx one" : "the file is no xlsx workbook");
  else
    loaded = ole2
                 ? kit_loadxls(book, path)
                 : kit_fail(book, zip ? "the file is an xlsx workbook, not an xls one" : "the file is no xls workbook");
  if (!loaded) {
    // Copied because kit_clear erases the error text; the second clear drops whatever a reader had
    // built before it failed.
    const std::string error = book->error;
    kit_clear(book);
    kit_fail(book, error);
  }
  return loaded;
}

int kitsave(kitbook *book, const char *path) {
  if (!path) return kit_fail(book, "no file name");
  // The format follows the book's kind, not the file name's extension.
  return book->xml ? kit_savexlsx(book, path) : kit_savexls(book, path);
}

// Null means no failure is recorded. The pointer refers to the book's own text, which the next
// failure or kit_clear replaces.
const char *kiterror(kitbook *book) { return book && book->failed ? book->error.c_str() : nullptr; }

int kitsheetcount(kitbook *book) { return static_cast<int>(book->sheets.size()); }

// A bad index gives null without an error text. Sheets are held by pointer, so one obtained here
// stays valid while more are added.
kitsheet *kitgetsheet(kitbook *book, int index) {
  if (index < 0 || index >= kitsheetcount(book)) return nullptr;
  return book->sheets[static_cast<size_t>(index)].get();
}

kitsheet *kitaddsheet(kitbook *book, const char *name, kitsheet *templ) {
  if (templ) return kit_fail(book, "sheet templates are not supported"), nullptr;
  const std::string text = name ? name : "";
  // Counted in characters: UTF-8 continuation bytes do not count.
  size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  // A null name arrives here as empty and stops at the first test, before front and back are
  // reached; those need at least one byte.
  if (characters == 0 || characters > 31 || text.find_first_of("[]:*?/\\") != std::string::npos ||
      text.front() == '\'' || text.back() == '\'')
    return kit_fail(book, "invalid sheet name '" + text + "'"), nullptr;
  // Names that differ only in ASCII case count as the same: "Data" blocks "DATA".
  for (const auto &sheet : book->sheets) {
    if (sheet->name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < text.size() && same; ++i)
      same = (text[i] | 0x20) == (sheet->name[i] | 0x20) || text[i] == sheet->name[i];
    if (same) return kit_fail(book, "the workbook has a sheet named '" + text + "'"), nullptr;
  }
  return kit_appendsheet(book, text);
}

// A null book counts as one in the 1900 system, so the date functions can be used without a book.
int kitis1904(kitbook *book) { return book && book->date1904 ? 1 : 0; }

int kitdateunpack(kitbook *book, double value, int *year, int *month, int *day, int *hour, int *minute, int *second,
                  int *msec) {
  *year = *month = *day = *hour = *minute = *second = *msec = 0;
  const bool system1904 = kitis1904(book) != 0;
  // 1904-01-01 is day 1462 in the 1900 system and day 0 in the other, so the same last date has a
  // number lower by 1462.
  const double last = system1904 ? kLastDate1900 - 1462 : kLastDate1900;
  // The last day is allowed with any time of day. On a refusal all seven outputs are already zero.
  if (!std::isfinite(value) || value < 0 || value >= last + 1) return 0;
  int64_t days = static_cast<int64_t>(value);
  int64_t ms = std::llround((value - static_cast<double>(days)) * static_cast<double>(kMsPerDay));
  // Rounding can reach a full day: 1.9999999999 is day 1 plus 86400000 ms, which becomes day 2 at
  // midnight instead of hour 24.
  if (ms >= kMsPerDay) ++days, ms -= kMsPerDay;
  *hour = static_cast<int>(ms / 3600000);
  *minute = static_cast<int>(ms / 60000 % 60);
  *second = static_cast<int>(ms / 1000 % 60);
  *msec = static_cast<int>(ms % 1000);
  // 0.5 gives 12:00 with a zero year, month and day, and kitdatepack turns exactly that back into
  // 0.5.
  if (days == 0) return 1;  // a time of day alone
  if (system1904) {
    civilfromdays(kEpoch1904 + days, year, month, day);
  } else if (days == kPhantomLeapDay) {
    *year = 1900, *month = 2, *day = 29;
  } else {
    // Days after the phantom one count one too many: 61 becomes 60 days after 1899-12-31, 1 March
    // 1900, while 59 stays 28 February.
    civilfromdays(kEpoch1900 + days - (days > kPhantomLeapDay ? 1 : 0), year, month, day);
  }
  return 1;
}

// The fields are not checked against the calendar or the clock; they are simply added up.
double kitdatepack(kitbook *book, int year, int month, int day, int hour, int minute, int second, int msec) {
  // The floating-point constants keep the sums out of int arithmetic. Six o'clock gives 21600000 /
  // 86400000 = 0.25.
  const double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / static_cast<double>(kMsPerDay);
  if (year == 0 && month == 0 && day == 0) return time;
  int64_t days;
  if (kitis1904(book)) {
    days = daysfromcivil(year, month, day) - kEpoch1904;
  } else if (year == 1900 && month == 2 && day == 29) {
    days = kPhantomLeapDay;
  } else {
    days = daysfromcivil(year, month, day) - kEpoch1900;
    // Makes room for the phantom day: 1 March 1900 lies 60 days after the epoch and gets number
    // 61.
    if (days >= kPhantomLeapDay) ++days;
  }
  // Dates before day 0 of the book's system have no number and give -1, which kitdateunpack
  // refuses.
  return days < 0 ? -1 : static_cast<double>(days) + time;
}

// ---- Sheets ----

const char *kitsheetname(kitsheet *sheet) { return sheet ? sheet->name.c_str() : nullptr; }

int kitcelltype(kitsheet *sheet, int row, int col) {
  int slot = 0;
  const kitblock *b = findblock(sheet, row, col, &slot);
  return b ? static_cast<int>(b->types[slot]) : static_cast<int>(KIT_CELL_EMPTY);
}

// The flag counts only on number cells; a missing or other cell gives 0.
int kitisdate(kitsheet *sheet, int row, int col) {
  int slot = 0;
  const kitblock *b = findblock(sheet, row, col, &slot);
  return b && b->types[slot] == KIT_CELL_NUMBER ? b->dates[slot] : 0;
}

// No cell formats are kept here, so a caller that asks for one gets null. A cell of any type but
// boolean reads as 0, so test kitcelltype to tell false from absent.
int kitreadbool(kitsheet *sheet, int row, int col, void **format) {
  if (format) *format = nullptr;
  int slot = 0;
  const kitblock *b = findblock(sheet, row, col, &slot);
  return b && b->types[slot] == KIT_CELL_BOOLEAN && b->nums[slot] != 0 ? 1 : 0;
}

// Booleans read as 0 or 1. Text and missing cells read as 0 too, just like a real zero.
double kitreadnum(kitsheet *sheet, int row, int col, void **format) {
  if (format) *format = nullptr;
  int slot = 0;
  const kitblock *b = findblock(sheet, row, col, &slot);
  return b && (b->types[slot] == KIT_CELL_NUMBER || b->types[slot] == KIT_CELL_BOOLEAN) ? b->nums[slot] : 0;
}

// The pointer refers to the stored string, so copy it before writing to the cell again. Null means
// the cell holds neither text nor an error value.
const char *kitreadstr(kitsheet *sheet, int row, int col, void **format) {
  if (format) *format = nullptr;
  int slot = 0;
  const kitblock *b = findblock(sheet, row, col, &slot);
  if (!b || !b->texts || (b->types[slot] != KIT_CELL_STRING && b->types[slot] != KIT_CELL_ERROR)) return nullptr;
  return b->texts[slot].c_str();
}

// The pointer lasts only until the cell is next written, which erases the formula.
const char *kitreadformula(kitsheet *sheet, int row, int col) {
  if (!sheet || !insheet(row, col) || sheet->formulas.empty()) return nullptr;
  auto it = sheet->formulas.find(cellkey(row, col));
  return it == sheet->formulas.end() ? nullptr : it->second.c_str();
}

int kitwritebool(kitsheet *sheet, int row, int col, int value) {
  int slot = 0;
  kitblock *b = resetcell(sheet, row, col, KIT_CELL_BOOLEAN, &slot);
  if (b) b->nums[slot] = value ? 1 : 0;
  return b ? 1 : 0;
}

int kitwritenum(kitsheet *sheet, int row, int col, double value) {
  // A workbook holds finite numbers only: an infinity would make the file unreadable.
  if (!std::isfinite(value)) return kit_fail(sheet->book, "a cell cannot hold an infinite number or a NaN");
  int slot = 0;
  kitblock *b = resetcell(sheet, row, col, KIT_CELL_NUMBER, &slot);
  if (b) b->nums[slot] = value;
  return b ? 1 : 0;
}

int kitwritestr(kitsheet *sheet, int row, int col, const char *text) {
  return writetext(sheet, row, col, text, KIT_CELL_STRING);
}

// A blank cell has a block and belongs to the used area; it is a different type from an empty one,
// which may have no block at all.
int kitwriteblank(kitsheet *sheet, int row, int col) {
  int slot = 0;
  return resetcell(sheet, row, col, KIT_CELL_BLANK, &slot) ? 1 : 0;
}

// First bounds are included, last bounds are one past the end: rows 1 to 4 in use give 1 and 5, so
// a loop runs while row < last.
int kitfirstrow(kitsheet *sheet) { return sheet->firstrow; }
int kitlastrow(kitsheet *sheet) { return sheet->lastrow; }
int kitfirstcol(kitsheet *sheet) { return sheet->firstcol; }
int kitlastcol(kitsheet *sheet) { return sheet->lastcol; }

// ---- Named ranges ----

namespace {

// A sheet does not know its own position, so it is found by comparing pointers.
int sheetindex(const kitsheet *sheet) {
  const auto &sheets = sheet->book->sheets;
  for (size_t i = 0; i < sheets.size(); ++i)
    if (sheets[i].get() == sheet) return static_cast<int>(i);
  return -1;
}

// The index-th name of the book whose area lies on this sheet.
const kitname *namedon(const kitsheet *sheet, int index) {
  const int self = sheetindex(sheet);
  // The order of the tests matters: index drops only for names on this sheet. For names on sheets
  // 0, 1, 0 and sheet 0, index 1 skips the second name and gives the third.
  for (const kitname &n : sheet->book->names)
    if (n.sheet == self && self >= 0 && index-- == 0) return &n;
  return nullptr;
}

// One end of an area: "$B$3", "B", "3" (row or column -1 when absent).
bool areaend(const std::string &text, int *row, int *col) {
  std::string letters, digits;
  size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) letters += text[i++];
  if (i < text.size() && text[i] == '$') ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) digits += text[i++];
  if (i != text.size() || (letters.empty() && digits.empty())) return false;
  // The dollar signs are already dropped, so kit_cellref sees a plain reference and applies the
  // sheet's limits.
  if (!letters.empty() && !digits.empty()) return kit_cellref((letters + digits).c_str(), row, col) == 1;
  int r = 0, c = 0;
  // The missing half is filled with A or 1 so that the same limits apply to whole columns and
  // rows: "B" is checked as B1, then its row is reported as -1.
  if (!kit_cellref((letters.empty() ? "A" : letters).append(digits.empty() ? "1" : digits).c_str(), &r, &c))
    return false;
  *row = digits.empty() ? -1 : r;
  *col = letters.empty() ? -1 : c;
  return true;
}

// "Sheet!A1:B2", "'It''s'!$B:$C": the sheet's name and the area; false for anything else.
bool parsearea(const std::string &formula, std::string *sheet, kitname *n) {
  // The area fields of n are set only on success; the name's text and formula are not touched.
  size_t i = 0;
  std::string text = formula;
  if (!text.empty() && text[0] == '=') text.erase(0, 1);
  sheet->clear();
  if (!text.empty() && text[0] == '\'') {
    for (i = 1; i < text.size(); ++i) {
      if (text[i] != '\'') {
        *sheet += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '\'') {
        *sheet += '\'', ++i;
      } else {
        break;
      }
    }
    if (i >= text.size()) return false;
    // Steps over the closing quote, so that both branches end where the exclamation mark must
    // stand.
    ++i;
  } else {
    while (i < text.size() && text[i] != '!') *sheet += text[i++];
  }
  if (i >= text.size() || text[i] != '!' || sheet->empty()) return false;
  const std::string area = text.substr(i + 1);
  const size_t colon = area.find(':');
  int r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  if (!areaend(area.substr(0, colon), &r1, &c1)) return false;
  if (colon == std::string::npos) {
    // Without a colon only a full cell will do: a bare "B" or "3" is refused, while "B:B" is
    // accepted.
    if (r1 < 0 || c1 < 0) return false;
    r2 = r1, c2 = c1;
  } else if (!areaend(area.substr(colon + 1), &r2, &c2) || (r1 < 0) != (r2 < 0) || (c1 < 0) != (c2 < 0)) {
    return false;
  }
  // The ends may come in any order, so B2:A1 equals A1:B2. Last row and column are included here,
  // unlike in the used area; whole columns keep -1 in both rows.
  n->firstrow = std::min(r1, r2), n->lastrow = std::max(r1, r2);
  n->firstcol = std::min(c1, c2), n->lastcol = std::max(c1, c2);
  return true;
}

}  // namespace

// The sheets must be in the book before its names, because the sheet is looked up once, here, by
// its exact name. A formula that is no plain area is kept with sheet -1, and the sheet queries
// pass over it.
void kit_addname(kitbook *book, kitname name) {
  std::string sheet;
  name.sheet = -1;
  if (parsearea(name.formula, &sheet, &name))
    for (size_t i = 0; i < book->sheets.size(); ++i)
      if (book->sheets[i]->name == sheet) name.sheet = static_cast<int>(i);
  try {
    book->names.push_back(std::move(name));
  } catch (const std::bad_alloc &) {
    kit_fail(book, "out of memory");
  }
}

// Counts by asking for each index until none is left, so valid indexes for kitnamedrange run from
// 0 to the count less one.
int kitnamedcount(kitsheet *sheet) {
  int count = 0;
  while (namedon(sheet, count)) ++count;
  return count;
}

// The four bounds must be non-null; scope and hidden may be null. When the index is out of range
// no output is written.
const char *kitnamedrange(kitsheet *sheet, int index, int *firstrow, int *lastrow, int *firstcol, int *lastcol,
                          int *scope, int *hidden) {
  const kitname *n = namedon(sheet, index);
  if (!n) return nullptr;
  *firstrow = n->firstrow, *lastrow = n->lastrow, *firstcol = n->firstcol, *lastcol = n->lastcol;
  if (scope) *scope = n->scope;
  if (hidden) *hidden = n->hidden ? 1 : 0;
  return n->name.c_str();
}
