// kvsheet's range labels: cell references, sheets by number and by name (added when
// writing), areas, named ranges and column selections, on csv books and on a test
// workbook of several sheets.
#include <climits>
#include <cstring>

#include "kvmod_lex.h"
#include "tests/modules/sheet/sheetfixture.h"

// ---- The test workbook's operations ----

namespace {

// The operations receive books and sheets as untyped pointers; these two casts are where the test
// workbook gets its types back.
fakebook *wb(void *book) { return static_cast<fakebook *>(book); }
fakesheet *sh(void *sheet) { return static_cast<fakesheet *>(sheet); }

int fcount(void *book) { return static_cast<int>(wb(book)->sheets.size()); }
// An index outside the book gives null, which callers take as a sheet that does not exist.
void *fget(void *book, int i) {
  return i >= 0 && i < fcount(book) ? wb(book)->sheets[static_cast<size_t>(i)] : nullptr;
}
// The book keeps pointers, so sheets handed out earlier stay valid when its list grows. With
// refuseadd set it acts like a book that takes no more sheets.
void *fadd(void *book, const char *name, void *) {
  if (wb(book)->refuseadd) return nullptr;
  wb(book)->sheets.push_back(new fakesheet{name, {}, {}});
  return wb(book)->sheets.back();
}
const char *fname(void *sheet) { return sh(sheet)->name.c_str(); }
int fnamedcount(void *sheet) { return static_cast<int>(sh(sheet)->names.size()); }
// The index is not checked here; it must be below fnamedcount.
const char *fnamed(void *sheet, int i, int *fr, int *lr, int *fc, int *lc) {
  const fakename &n = sh(sheet)->names[static_cast<size_t>(i)];
  *fr = n.firstrow, *lr = n.lastrow, *fc = n.firstcol, *lc = n.lastcol;
  return n.name.c_str();
}
// Serves all four bounds by scanning every cell, since the map is ordered by row first and says
// nothing direct about columns. A sheet without cells gives the marker values kWsNoFirst and
// kWsNoLast instead of the extremes the search starts from.
int bound(void *sheet, bool row, bool last) {
  const auto &cells = sh(sheet)->cells;
  if (cells.empty()) return last ? kWsNoLast : kWsNoFirst;
  int v = last ? INT_MIN : INT_MAX;
  for (const auto &[at, c] : cells) {
    const int x = row ? at.first : at.second;
    v = last ? std::max(v, x) : std::min(v, x);
  }
  return v;
}
int ffirstrow(void *s) { return bound(s, true, false); }
int flastrow(void *s) { return bound(s, true, true); }
int ffirstcol(void *s) { return bound(s, false, false); }
int flastcol(void *s) { return bound(s, false, true); }
int ftype(void *s, int r, int c) {
  auto it = sh(s)->cells.find({r, c});
  return it == sh(s)->cells.end() ? WS_CELL_EMPTY : it->second.type;
}
// Looks a cell up without creating it, because a new empty cell would widen the used area that
// bound reports. A missing cell is answered with one shared empty cell, which must not be changed.
const fakecell &cellat(void *s, int r, int c) {
  static const fakecell none;
  auto it = sh(s)->cells.find({r, c});
  return it == sh(s)->cells.end() ? none : it->second;
}
int fisdate(void *s, int r, int c) { return cellat(s, r, c).date ? 1 : 0; }
int freadbool(void *s, int r, int c, void **) { return cellat(s, r, c).number != 0; }
const char *fbooltext(void *s, int r, int c) { return cellat(s, r, c).number != 0 ? "true" : "false"; }
double freadnum(void *s, int r, int c, void **) { return cellat(s, r, c).number; }
const char *freadstr(void *s, int r, int c, void **) { return cellat(s, r, c).text.c_str(); }
int fwritebool(void *s, int r, int c, int v) {
  // Booleans are kept as 1 or 0 in the number member, where freadbool and fbooltext look for them.
  sh(s)->cells[{r, c}] = fakecell{WS_CELL_BOOL, "", v ? 1.0 : 0.0};
  return 1;
}
int fwritenum(void *s, int r, int c, double v) {
  sh(s)->cells[{r, c}] = fakecell{WS_CELL_NUMBER, "", v};
  return 1;
}
int fwritestr(void *s, int r, int c, const char *t) {
  // A null text is stored as an empty one, as a string cannot be built from null.
  sh(s)->cells[{r, c}] = fakecell{WS_CELL_TEXT, t ? t : "", 0};
  return 1;
}
// Clearing a cell that does not exist also succeeds.
int fclear(void *s, int r, int c) { return sh(s)->cells.erase({r, c}), 1; }
double fstrtonum(void *s, int r, int c) { return kvmod_cstrtod(cellat(s, r, c).text.c_str(), nullptr); }
int fstrtobool(void *s, int r, int c) { return wssameword(cellat(s, r, c).text.c_str(), "true") ? 1 : 0; }

}  // namespace

// The members are filled by position. Several neighbours, such as the four bounds, have the same
// signature, so a swapped pair would compile and show up only as wrong areas.
const wssheetops fakeops = {fcount,     fget,      fadd,      fname,   fnamedcount, fnamed,    ffirstrow, flastrow,
                            ffirstcol,  flastcol,  ftype,     fisdate, freadbool,   fbooltext, freadnum,  freadstr,
                            fwritebool, fwritenum, fwritestr, fclear,  fstrtonum,   fstrtobool};

namespace {

// Fixture for labels: a book with the sheets Data and Sheet2, and one range r that label()
// resolves into and that area() and cols() describe for comparison.
class RangeTest : public SheetTest {
 protected:
  fakebook book;
  wsrange r{};

  void SetUp() override {
    SheetTest::SetUp();
    for (const char *name : {"Data", "Sheet2"}) fadd(&book, name, nullptr);
  }
  void TearDown() override {
    // The range is released while the base fixture is still in place.
    wsrangefree(&r);
    SheetTest::TearDown();
  }
  // "sheet:firstrow-lastrow:firstcol-lastcol" of the resolved range.
  std::string area() const {
    // Rows and columns are shown as stored, counted from zero: B2:C10 of Sheet2 is
    // "Sheet2:1-9:1-2". A range without a sheet shows "-".
    return std::string(r.sheet ? r.ops.sheetname(r.sheet) : "-") + ":" + std::to_string(r.firstrow) + "-" +
           std::to_string(r.lastrow) + ":" + std::to_string(r.firstcol) + "-" + std::to_string(r.lastcol);
  }
  // The selected columns in order, counted from the range's first column and not from the sheet's.
  std::vector<int> cols() const { return std::vector<int>(r.cols, r.cols + r.ncols); }
  // Resolves label; the range of the previous label is released first.
  int label(wsbook *b, const char *text, unsigned flags = 0) {
    // The first call releases a range that was never resolved, so wsrangefree has to cope with an
    // all-zero one.
    wsrangefree(&r);
    return resolve(b, text, &r, flags);
  }
};

TEST(SheetCellRef, ReferenceForms) {
  struct Case {
    const char *text;
    int valid, row, col;
    const char *rest;
  };
  // Columns count in base 26 without a zero: XFD is 24*676 + 6*26 + 4 = 16384, index 16383 and the
  // last one allowed. INT_MAX marks a missing row or column. R5 without a column number is column
  // R, the 18th letter, hence 17. A0 passes with row -1, so the caller has to refuse it. The
  // largest row gives INT_MAX - 1 and cannot be mistaken for the marker.
  const Case cases[] = {
      {"A1]", 0, 0, 0, "]"},
      {"b2:", 0, 1, 1, ":"},
      {"XFD1", 0, 0, 16383, ""},
      {"XFE1", 1, 0, 0, ""},
      {"AA10", 0, 9, 26, ""},
      {"ZZ3", 0, 2, 701, ""},
      {"AAA1", 0, 0, 702, ""},
      {"ABCD1", 1, 0, 0, ""},
      {"A0", 0, -1, 0, ""},
      {"C", 0, INT_MAX, 2, ""},
      {"12", 0, 11, INT_MAX, ""},
      {"12x", 1, 0, 0, ""},
      {"R2C3]", 0, 1, 2, "]"},
      {"r10c16384", 0, 9, 16383, ""},
      {"R1C16385", 1, 0, 0, ""},
      {"R5", 0, 4, 17, ""},
      {"R5C", 0, 4, 17, "C"},
      {"A2147483647", 0, INT_MAX - 1, 0, ""},
      {"A2147483648", 1, 0, 0, ""},
      {"A99999999999999999999", 1, 0, 0, ""},
      {"2147483648", 1, 0, 0, ""},
      {"R1C99999999999", 1, 0, 0, ""},
      {"R2147483648C1", 1, 0, 0, ""},
      {"$A$1", 1, 0, 0, ""},
      {"", 1, 0, 0, ""},
  };
  for (const Case &k : cases) {
    const char *end = nullptr;
    // Values that no reference yields, so a result that was not set is noticed.
    int row = -7, col = -7;
    EXPECT_EQ(wscellref(k.text, &end, &row, &col), k.valid) << k.text;
    if (k.valid != 0) continue;
    EXPECT_EQ(row, k.row) << k.text;
    EXPECT_EQ(col, k.col) << k.text;
    EXPECT_STREQ(end, k.rest) << k.text;
  }
}

TEST_F(RangeTest, SheetsByNameAndByNumberNameTheSameArea) {
  wsbook *b = fakebookof(&book, false);
  // Sheet numbers count from one, sheet names ignore case, and both reference styles lead to the
  // same cells.
  for (const char *text : {"[Sheet2$B2:C10]", "[2$B2:C10]", "[sheet2$R2C2:R10C3]"}) {
    ASSERT_EQ(label(b, text), 0) << text << printed;
    EXPECT_EQ(area(), "Sheet2:1-9:1-2") << text;
    EXPECT_EQ(cols(), (std::vector<int>{0, 1})) << text;
  }
  // Without a sheet part the first sheet is taken.
  ASSERT_EQ(label(b, "[A1:B3]"), 0);
  EXPECT_EQ(area(), "Data:0-2:0-1");
  EXPECT_EQ(r.headerrow, -1);
  EXPECT_EQ(r.book, &book);
  EXPECT_EQ(r.bufsize, kWsDefaultBufsize);
  EXPECT_EQ(r.ops.sheetcount, fakeops.sheetcount);
}

TEST_F(RangeTest, WholeColumnsRowsAndUsedArea) {
  // These two cells make the used area rows 3 to 99 and columns 1 to 4.
  fwritenum(book.sheets[0], 99, 4, 1);
  fwritenum(book.sheets[0], 3, 1, 1);
  wsbook *reading = fakebookof(&book, false);
  // Whole columns start at row 0 and end at the last used row; whole rows likewise start at column
  // 0. The empty label below instead starts at the first used cell.
  ASSERT_EQ(label(reading, "[Data$A:C]"), 0) << printed;
  EXPECT_EQ(area(), "Data:0-99:0-2");
  EXPECT_EQ(r.flags & WS_GROW, 0u);
  ASSERT_EQ(label(reading, "[Data$3:4]"), 0);
  EXPECT_EQ(area(), "Data:2-3:0-4");
  ASSERT_EQ(label(reading, "[]"), 0);
  EXPECT_EQ(area(), "Data:3-99:1-4");
  EXPECT_EQ(r.ncols, 4);
  wsbook *writing = fakebookof(&book, true);
  // When writing, an area without a given last row may grow, so the flag is set for A:C and for
  // the whole sheet but not for rows 3:4.
  ASSERT_EQ(label(writing, "[Data$A:C]"), 0);
  EXPECT_EQ(r.flags & WS_GROW, unsigned{WS_GROW});
  ASSERT_EQ(label(writing, "[Data$]"), 0);
  EXPECT_EQ(r.flags & WS_GROW, unsigned{WS_GROW});
  ASSERT_EQ(label(writing, "[Data$3:4]"), 0);
  EXPECT_EQ(r.flags & WS_GROW, 0u);
}

TEST_F(RangeTest, MissingSheetsAreAddedOnlyWhenWriting) {
  wsbook *reading = fakebookof(&book, false);
  // The number 0, a number too large for an int and a missing name all end in the same message.
  for (const char *text : {"[9$A1]", "[Sheet9$A1]", "[0$A1]", "[99999999999$A1]"}) {
    EXPECT_EQ(label(reading, text), 1) << text;
    EXPECT_EQ(printed, "SHEET: Sheet not found.\n") << text;
  }
  wsbook *writing = fakebookof(&book, true);
  // Asking for sheet 9 fills the gap: with two sheets present, seven are added and named after
  // their positions, Sheet3 to Sheet9.
  ASSERT_EQ(label(writing, "[9$A1]"), 0) << printed;
  ASSERT_EQ(book.sheets.size(), 9u);
  for (size_t i = 2; i < 9; ++i) EXPECT_EQ(book.sheets[i]->name, "Sheet" + std::to_string(i + 1));
  EXPECT_EQ(r.sheet, book.sheets[8]);
  ASSERT_EQ(label(writing, "[New$A1]"), 0);
  EXPECT_EQ(book.sheets.back()->name, "New");
  book.refuseadd = true;
  EXPECT_EQ(label(writing, "[Other$A1]"), 1);
  EXPECT_EQ(printed, "SHEET: A new sheet cannot be added.\n");
}

TEST_F(RangeTest, BooksWithoutSheets) {
  fakebook empty;
  wsbook *reading = fakebookof(&empty, false);
  EXPECT_EQ(label(reading, "[A1:B2]"), 1);
  EXPECT_EQ(printed, "SHEET: Sheet not found.\n");
  // A size query succeeds even without a sheet. The first row and column then lie above the last
  // ones, which marks an empty area, and no column list is made.
  ASSERT_EQ(label(reading, "[A1:B2]", WS_RANGESIZE), 0);
  EXPECT_EQ(r.firstrow, INT_MAX);
  EXPECT_EQ(r.firstcol, INT_MAX);
  EXPECT_EQ(r.lastrow, 0);
  EXPECT_EQ(r.cols, nullptr);
  EXPECT_EQ(label(reading, "prices"), 1);
  EXPECT_EQ(printed, "SHEET: Range name not found.\n");
  wsbook *writing = fakebookof(&empty, true);
  ASSERT_EQ(label(writing, "[A1:B2]"), 0);
  ASSERT_EQ(empty.sheets.size(), 1u);
  EXPECT_EQ(empty.sheets[0]->name, "Sheet1");
}

TEST_F(RangeTest, InvalidAreas) {
  wsbook *b = fakebookof(&book, false);
  // Both ends must be of the same form and in order, and the bracket must close. The row -1 that
  // wscellref lets through for A0 is refused here, and a lone column such as A is no area.
  for (const char *text : {"[A0]", "[A1:B2", "[A1B2]", "[A:3]", "[3:C]", "[A:B3]", "[A1:C]", "[B2:A1]", "[A]", "[XFE1]",
                           "[A2147483648]", "[R1C0]", "[Data$A1:B2:C3]"}) {
    EXPECT_EQ(label(b, text), 1) << text;
    EXPECT_EQ(printed, "SHEET: Invalid range.\n") << text;
  }
  // Asking for the size keeps an area that is not one.
  ASSERT_EQ(label(b, "[B2:A1]", WS_RANGESIZE), 0);
  EXPECT_EQ(area(), "Data:1-0:1-0");
  EXPECT_EQ(r.cols, nullptr);
}

TEST_F(RangeTest, NamedRangesFromTheLastIndexDown) {
  book.sheets[0]->names = {{"Prices", 0, 4, 0, 3}, {"prices", 10, 14, 2, 5}};
  book.sheets[1]->names = {{"PRICES", 20, 20, 0, 0}, {"other", 1, 2, 1, 2}};
  wsbook *b = fakebookof(&book, false);
  // Three names match when case is ignored. The first sheet goes before the second, and within it
  // the higher index wins, so the area is rows 10 to 14.
  ASSERT_EQ(label(b, "PRICES"), 0) << printed;
  EXPECT_EQ(area(), "Data:10-14:2-5");
  ASSERT_EQ(label(b, "other"), 0);
  EXPECT_EQ(area(), "Sheet2:1-2:1-2");
  EXPECT_EQ(label(b, "missing(#1)"), 1);
  EXPECT_EQ(printed, "SHEET: Range name not found.\n");
  book.sheets[0]->names = {{"prices", 0, 9, 0, 3}};
  // Columns 3 and 1 are indexes 2 and 0. The area shrinks to the columns from the lowest to the
  // highest one chosen, dropping the fourth.
  ASSERT_EQ(label(b, "prices(#3,#1)"), 0) << printed;
  EXPECT_EQ(area(), "Data:0-9:0-2");
  EXPECT_EQ(cols(), (std::vector<int>{2, 0}));
  // The indexes are 3, 1 and 3. The area becomes 1-3, and relative to its first column they are 2,
  // 0 and 2. Repeats and order are kept, and both blanks and the # are optional.
  ASSERT_EQ(label(b, "prices( 4 , #2,4)"), 0) << printed;
  EXPECT_EQ(area(), "Data:0-9:1-3");
  EXPECT_EQ(cols(), (std::vector<int>{2, 0, 2}));
}

TEST_F(RangeTest, SelectionsByNumberFail) {
  book.sheets[0]->names = {{"p", 0, 9, 0, 3}};
  wsbook *b = fakebookof(&book, false);
  struct Case {
    const char *text, *message;
  };
  // The range has four columns, so 1 to 4 are valid, and a number too large for an int is reported
  // as the largest int. For other mistakes the message quotes the label from the bad spot to its
  // end, which is why its own closing bracket may follow another one.
  const Case cases[] = {
      {"p(#5)", "SHEET: Invalid column number in selection (5).\n"},
      {"p(0)", "SHEET: Invalid column number in selection (0).\n"},
      {"p(99999999999999999999)", "SHEET: Invalid column number in selection (2147483647).\n"},
      {"p()", "SHEET: Invalid column identifier in selection ()).\n"},
      {"p(", "SHEET: Invalid column identifier in selection ().\n"},
      {"p(#1,)", "SHEET: Invalid column identifier in selection ()).\n"},
      {"p(#1", "SHEET: Invalid column identifier in selection ().\n"},
      {"p(#1 #2)", "SHEET: Invalid column identifier in selection (#2)).\n"},
      {"p(name)", "SHEET: Invalid column identifier in selection (name)).\n"},
      {"p(#1)x", "SHEET: Invalid column identifier in selection (x).\n"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(label(b, k.text), 1) << k.text;
    EXPECT_EQ(printed, k.message) << k.text;
    // A failed selection must not leave a column list behind.
    EXPECT_EQ(r.cols, nullptr) << k.text;
  }
}

TEST_F(RangeTest, HeaderRowsAndNamedColumns) {
  fakesheet *s = book.sheets[0];
  fwritestr(s, 0, 0, "id");
  fwritestr(s, 0, 1, "name");
  fwritestr(s, 0, 2, "price");
  fwritenum(s, 5, 2, 1);
  wsbook *b = fakebookof(&book, false);
  // The names are looked up in the first row, which then leaves the area: rows 0-5 become 1-5, and
  // headerrow remembers row 0.
  ASSERT_EQ(label(b, "[A1:C6](price, id)", WS_SKIPH), 0) << printed;
  EXPECT_EQ(cols(), (std::vector<int>{2, 0}));
  EXPECT_EQ(r.headerrow, 0);
  EXPECT_EQ(area(), "Data:1-5:0-2");
  // Column names must match in case, unlike the names of ranges and sheets.
  EXPECT_EQ(label(b, "[A1:C6](Price)", WS_SKIPH), 1);
  EXPECT_EQ(printed, "SHEET: Invalid column identifier in selection (Price)).\n");
  // Numbers and names can be mixed; indexes 1 and 2 become 0 and 1 once the area starts at column
  // 1.
  ASSERT_EQ(label(b, "[A1:C6](#2,price)", WS_SKIPH), 0) << printed;
  EXPECT_EQ(cols(), (std::vector<int>{0, 1}));
  EXPECT_EQ(area(), "Data:1-5:1-2");
  // Without a selection the header is skipped the same way; a single row keeps its height.
  ASSERT_EQ(label(b, "[A1:C6]", WS_SKIPH), 0);
  EXPECT_EQ(area(), "Data:1-5:0-2");
  // With a single row there is nothing left below the header, so the area moves down by one
  // instead of shrinking to nothing.
  ASSERT_EQ(label(b, "[A1:C1]", WS_SKIPH), 0);
  EXPECT_EQ(area(), "Data:1-1:0-2");
  EXPECT_EQ(r.headerrow, 0);
  ASSERT_EQ(label(b, "[A1:C1](name)", WS_SKIPH), 0);
  EXPECT_EQ(area(), "Data:1-1:1-1");
  wsbook *w = fakebookof(&book, true);
  // For writing, a one-row range has no place for both a header and data, so the names are refused
  // unless the range may grow.
  EXPECT_EQ(label(w, "[A1:C1](name)", WS_SKIPH), 1);
  EXPECT_EQ(printed, "SHEET: Missing header row.\n");
  EXPECT_EQ(label(w, "[A1:C1](name)", WS_SKIPH | WS_GROW), 0) << printed;
}

TEST_F(RangeTest, NamesAreWrittenIntoAnEmptyHeader) {
  wsbook *w = fakebookof(&book, true);
  fakesheet *s = book.sheets[1];
  // The header cells B2 to D2 are empty, so the names go in from the left in the order of the
  // selection, without their blanks, and the unused third column leaves the area.
  ASSERT_EQ(label(w, "[Sheet2$B2:D5](b, a )", WS_SKIPH | WS_SKIPHPLUS), 0) << printed;
  EXPECT_EQ(cols(), (std::vector<int>{0, 1}));
  EXPECT_EQ((s->cells[{1, 1}].text), "b");
  EXPECT_EQ((s->cells[{1, 2}].text), "a");
  EXPECT_EQ(area(), "Sheet2:2-4:1-2");
  // The header now holds names: they are looked up, not written again.
  ASSERT_EQ(label(w, "[Sheet2$B2:D5](a)", WS_SKIPH | WS_SKIPHPLUS), 0) << printed;
  EXPECT_EQ(area(), "Sheet2:2-4:2-2");
  // Numbers cannot be written as names; more names than columns do not fit.
  EXPECT_EQ(label(w, "[Sheet2$F2:G5](#1)", WS_SKIPH | WS_SKIPHPLUS), 1);
  EXPECT_EQ(printed, "SHEET: Invalid column number in selection (1).\n");
  // F2:G5 has two columns; x and y would fit, so the message names z, the first one that does not.
  EXPECT_EQ(label(w, "[Sheet2$F2:G5](x,y,z)", WS_SKIPH | WS_SKIPHPLUS), 1);
  EXPECT_EQ(printed, "SHEET: Invalid column identifier in selection (z)).\n");
}

// ---- On csv books ----

TEST_F(RangeTest, CsvBookHasOneSheetCalledSheet1) {
  wsbook *b = csvbook(false);
  // The cell at row 4, column 3 gives the csv sheet some content outside the areas asked for
  // below.
  ASSERT_TRUE(wscsvops.writenum(csvof(b), 4, 3, 1));
  for (const char *text : {"[Sheet1$A1:B2]", "[1$A1:B2]", "[A1:B2]"}) {
    ASSERT_EQ(label(b, text), 0) << text << printed;
    EXPECT_EQ(area(), "Sheet1:0-1:0-1") << text;
  }
  EXPECT_EQ(label(b, "[Data$A1]"), 1);
  EXPECT_EQ(printed, "SHEET: Sheet not found.\n");
  EXPECT_EQ(label(b, "[2$A1]"), 1);
  EXPECT_EQ(printed, "SHEET: Sheet not found.\n");
  EXPECT_EQ(label(b, "name"), 1);
  EXPECT_EQ(printed, "SHEET: Range name not found.\n");
}

TEST_F(RangeTest, CsvBookForWritingAddsItsOnlySheetOnce) {
  wsbook *b = csvbook(true);
  // The sheet is added under the name asked for, but a csv sheet calls itself Sheet1 all the same.
  // The second request therefore finds no Data, tries to add another sheet and is refused.
  ASSERT_EQ(label(b, "[Data$A1]"), 0) << printed;
  EXPECT_EQ(area(), "Sheet1:0-0:0-0");
  EXPECT_EQ(wscsvops.sheetcount(csvof(b)), 1);
  EXPECT_EQ(label(b, "[Data$A1]"), 1);
  EXPECT_EQ(printed, "SHEET: A new sheet cannot be added.\n");
  wsbook *nine = csvbook(true);
  // Sheet 9 would need nine sheets; the first is added and the next refused, so the book is left
  // with one although the label failed.
  EXPECT_EQ(label(nine, "[9$A1]"), 1);
  EXPECT_EQ(printed, "SHEET: A new sheet cannot be added.\n");
  EXPECT_EQ(wscsvops.sheetcount(csvof(nine)), 1);
  wsbook *plain = csvbook(true);
  // A label without a sheet part also makes the book's sheet when there is none yet.
  ASSERT_EQ(label(plain, "[B2:C3]"), 0) << printed;
  EXPECT_EQ(area(), "Sheet1:1-2:1-2");
}

}  // namespace
