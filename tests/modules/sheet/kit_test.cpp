// The workbook kit on its own: the committed fixtures (crafted.xlsx, date1904.xlsx,
// openpyxl.xlsx; xls books: kitxls_test.cpp) load with their values, formulas, dates and names; what it
// saves loads again and openpyxl reads it; date numbers in both systems; the limits of
// sheet names, texts and cells; hostile packages (zip bombs, bad indexes and references,
// missing parts) fail their load with a text and never crash; the archive a loaded book
// keeps is closed on exec; the workbook back end's table maps the kit's conventions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/sheet/kit/kitpackage.h"
#include "modules/sheet/sheetmod.h"

// Drives the workbook kit through whole round trips: a book is loaded from a fixture or from a
// package built in memory, changed, saved, and loaded again or unpacked to compare its parts.
// KitTest gives every test its own directory and writes zip archives into it; `package` supplies
// the smallest loadable set of parts, which tests then extend or break. Failures are checked by
// the return value together with the text from kiterror. The patch tests need no file, since they
// hand sheet text straight to kit_patchsheet.
extern char **environ;

namespace {

// The source directory is compiled in, so the fixtures are found whatever directory the tests are
// started from.
const std::string kFixtures = std::string(KAVRI_TEST_SOURCE_DIR) + "/modules/sheet/fixtures/";

// Releases a book when its Book goes out of scope, also when a failed ASSERT leaves the test
// early. The kitsheet pointers taken from a book are plain ones that the tests do not release, so
// the Book has to outlive their use.
struct BookDeleter {
  void operator()(kitbook *b) const { kitrelease(b); }
};
using Book = std::unique_ptr<kitbook, BookDeleter>;

// True gives an xlsx book, false an xls one; a book loads only files of its own kind.
Book newbook(bool xml) { return Book(kitcreatebook(xml ? 1 : 0)); }

// Every test gets a new directory under /tmp, removed with its content afterwards. File names such
// as saved.xlsx can therefore repeat between tests, and a test can count the directory's entries
// to see whether something was left behind.
class KitTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kvkit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // A zip archive of the parts, deflated.
  std::string writezip(const std::string &name, const std::map<std::string, std::string> &parts) const {
    const std::string file = path(name);
    zipFile zf = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
    // The helper returns a value, and ASSERT macros work only in functions returning void; a
    // failure is recorded with EXPECT and the helper goes on.
    EXPECT_NE(zf, nullptr);
    for (const auto &[part, text] : parts) {
      EXPECT_EQ(zipOpenNewFileInZip(zf, part.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9), ZIP_OK);
      // Written in pieces: a bomb's part is large.
      for (size_t at = 0; at < text.size(); at += 1 << 20) {
        // The last piece is shorter: 2.5 MB is written as 1 MB, 1 MB and 0.5 MB. An empty part
        // skips the loop and is still stored, with no bytes.
        const size_t n = std::min<size_t>(1 << 20, text.size() - at);
        EXPECT_EQ(zipWriteInFileInZip(zf, text.data() + at, static_cast<unsigned>(n)), ZIP_OK);
      }
      zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
    return file;
  }
};

const char *const kNs =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// The smallest package: one sheet "S" with the sheet data given, shared strings.
std::map<std::string, std::string> package(const std::string &sheetdata, const std::string &strings = "") {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The parts refer to each other by name: the workbook's r:id "rId1" is looked up in the
  // relationships, whose target is relative to xl/ and leads to the sheet. A change to one of
  // these names has to be made at both ends. There is no [Content_Types].xml: loading does without
  // it, and the tests that write into such a book and save it add one.
  std::map<std::string, std::string> parts;
  parts["xl/workbook.xml"] = std::string("<workbook ") + kNs +
                             "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>" + "</sheets></workbook>";
  parts["xl/_rels/workbook.xml.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" +
      rel + "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  parts["xl/sharedStrings.xml"] = std::string("<sst ") + kNs + ">" + strings + "</sst>";
  parts["xl/worksheets/sheet1.xml"] =
      std::string("<worksheet ") + kNs + "><sheetData>" + sheetdata + "</sheetData></worksheet>";
  return parts;
}

std::string datetext(kitbook *book, double x) {
  int y, mo, d, h, mi, s, ms;
  // The kit returns a date as separate fields; printed at fixed width they can be compared as one
  // text. A serial with no day part leaves year, month and day at 0, which shows as 0000-00-00.
  kitdateunpack(book, x, &y, &mo, &d, &h, &mi, &s, &ms);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  return out;
}

// ---- Fixtures ----

TEST_F(KitTest, CraftedWorkbookLoadsWithItsValuesFormulasAndDates) {
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), (kFixtures + "crafted.xlsx").c_str()), 1) << kiterror(book.get());
  ASSERT_EQ(kitsheetcount(book.get()), 2);
  kitsheet *data = kitgetsheet(book.get(), 0);
  EXPECT_STREQ(kitsheetname(data), "Data");
  EXPECT_STREQ(kitreadstr(data, 0, 0, nullptr), "name");
  EXPECT_STREQ(kitreadstr(data, 0, 2, nullptr), "flag");  // inline string
  EXPECT_STREQ(kitreadstr(data, 0, 3, nullptr), "when");  // rich runs joined, phonetic left out
  EXPECT_EQ(kitcelltype(data, 1, 2), KIT_CELL_BOOLEAN);
  EXPECT_EQ(kitreadbool(data, 1, 2, nullptr), 1);
  EXPECT_EQ(kitreadbool(data, 2, 2, nullptr), 0);
  // A formula keeps its text and its cached value.
  EXPECT_EQ(kitreadnum(data, 3, 1, nullptr), 3);
  EXPECT_STREQ(kitreadformula(data, 3, 1), "B2*2");
  EXPECT_STREQ(kitreadstr(data, 4, 0, nullptr), "ab");
  EXPECT_STREQ(kitreadformula(data, 4, 0), "A2&A3");
  EXPECT_EQ(kitcelltype(data, 3, 2), KIT_CELL_ERROR);
  EXPECT_STREQ(kitreadstr(data, 3, 2, nullptr), "#DIV/0!");
  // Built-in and custom date formats give dates; a colour section or a quoted text
  // with date letters does not.
  struct {
    int row, col, date;
  } const dates[] = {{1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {1, 1, 0}, {4, 1, 0}, {4, 2, 0}};
  for (const auto &c : dates) EXPECT_EQ(kitisdate(data, c.row, c.col), c.date) << c.row << "," << c.col;
  // Serial 60 is 29 February 1900, a day that never was but that the 1900 date system counts; the
  // kit reports it as the format does instead of moving it to a neighbour.
  EXPECT_EQ(datetext(book.get(), kitreadnum(data, 4, 3, nullptr)), "1900-02-29 00:00:00.000");
  // A styled cell without a value is no cell; the used area ends at B6.
  EXPECT_EQ(kitcelltype(data, 5, 0), KIT_CELL_EMPTY);
  EXPECT_EQ(kitreadnum(data, 5, 1, nullptr), 1e300);
  EXPECT_EQ(kitfirstrow(data), 0);
  // The kit's last row and column are one past the last used index: B6 is row index 5, so 6 is
  // returned. The workbook back end's table gives 5 for the same sheet, so the two conventions
  // must not be mixed.
  EXPECT_EQ(kitlastrow(data), 6);
  EXPECT_EQ(kitlastcol(data), 4);
  kitsheet *empty = kitgetsheet(book.get(), 1);
  // A sheet without cells answers 0 for all four bounds, which as a half-open range is empty. The
  // back end's table answers INT_MAX for the first row and column instead.
  EXPECT_EQ(kitfirstrow(empty) + kitlastrow(empty) + kitfirstcol(empty) + kitlastcol(empty), 0);
}

TEST_F(KitTest, NamedRangesOfASheetWithWholeRowsAndColumns) {
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), (kFixtures + "crafted.xlsx").c_str()), 1);
  kitsheet *data = kitgetsheet(book.get(), 0);
  // The constant name names no area and is not listed.
  ASSERT_EQ(kitnamedcount(data), 4);
  EXPECT_EQ(kitnamedcount(kitgetsheet(book.get(), 1)), 0);
  // Bounds count from 0 and include the last row and column. A pair of -1 means that direction is
  // unbounded: "cols" covers columns 1 to 2 in every row, "rows" rows 1 to 2 in every column.
  // Scope -1 is a name of the whole book, otherwise it is the index of the sheet the name is local
  // to, 0 for "local". The order of the entries is the order the kit lists them in.
  struct {
    const char *name;
    int firstrow, lastrow, firstcol, lastcol, scope;
  } const names[] = {
      {"cols", -1, -1, 1, 2, -1}, {"rows", 1, 2, -1, -1, -1}, {"table", 0, 3, 0, 3, -1}, {"local", 1, 3, 0, 0, 0}};
  for (int i = 0; i < 4; ++i) {
    int fr, lr, fc, lc, scope, hidden;
    ASSERT_STREQ(kitnamedrange(data, i, &fr, &lr, &fc, &lc, &scope, &hidden), names[i].name);
    EXPECT_EQ(fr, names[i].firstrow);
    EXPECT_EQ(lr, names[i].lastrow);
    EXPECT_EQ(fc, names[i].firstcol);
    EXPECT_EQ(lc, names[i].lastcol);
    EXPECT_EQ(scope, names[i].scope);
  }
  int fr, lr, fc, lc;
  // An index equal to the count is past the last name and gives null, which is how a caller
  // running through the names can tell the end.
  EXPECT_EQ(kitnamedrange(data, 4, &fr, &lr, &fc, &lc, nullptr, nullptr), nullptr);
}

TEST_F(KitTest, WorkbookBackEndMapsTheKitsConventions) {
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), (kFixtures + "crafted.xlsx").c_str()), 1);
  void *data = wsxlsops.getsheet(book.get(), 0);
  void *empty = wsxlsops.getsheet(book.get(), 1);
  EXPECT_EQ(wsxlsops.getsheet(book.get(), 2), nullptr);
  // The table's callers expect the csv back end's answers for a sheet without cells, so the kit's
  // 0 becomes INT_MAX for the first row and column.
  EXPECT_EQ(wsxlsops.firstrow(empty), INT_MAX);
  EXPECT_EQ(wsxlsops.lastrow(empty), 0);
  EXPECT_EQ(wsxlsops.firstcol(empty), INT_MAX);
  EXPECT_EQ(wsxlsops.lastcol(empty), 0);
  EXPECT_EQ(wsxlsops.lastrow(data), 5);
  int fr, lr, fc, lc;
  EXPECT_STREQ(wsxlsops.namedrange(data, 0, &fr, &lr, &fc, &lc), "cols");
  // The kit's -1 for whole columns is replaced with real bounds, row 0 to 1048575 (2^20 - 1). For
  // whole rows the columns likewise run from 0 to 16383 (2^14 - 1).
  EXPECT_EQ(fr, 0);
  EXPECT_EQ(lr, 1048575);
  EXPECT_EQ(fc, 1);
  EXPECT_EQ(lc, 2);
  EXPECT_STREQ(wsxlsops.namedrange(data, 1, &fr, &lr, &fc, &lc), "rows");
  EXPECT_EQ(fc, 0);
  EXPECT_EQ(lc, 16383);
  EXPECT_STREQ(wsxlsops.booltext(data, 1, 2), "true");
  EXPECT_STREQ(wsxlsops.booltext(data, 2, 2), "false");
  // A null text makes an empty text cell here, whereas the csv back end empties the cell. Code
  // using both tables cannot rely on null to clear a cell; clearcell does that in both.
  ASSERT_EQ(wsxlsops.writestr(data, 7, 0, nullptr), 1);
  EXPECT_EQ(wsxlsops.celltype(data, 7, 0), WS_CELL_TEXT);
  ASSERT_EQ(wsxlsops.writestr(data, 7, 1, " 2.5e1x"), 1);
  // The conversion skips the leading blank and stops at the first character that does not belong
  // to the number, so " 2.5e1x" gives 2.5e1, that is 25.
  EXPECT_EQ(wsxlsops.strtonum(data, 7, 1), 25);
  ASSERT_EQ(wsxlsops.writestr(data, 7, 2, "TRUE"), 1);
  EXPECT_EQ(wsxlsops.strtobool(data, 7, 2), 1);
  ASSERT_EQ(wsxlsops.clearcell(data, 7, 2), 1);
  EXPECT_EQ(wsxlsops.celltype(data, 7, 2), WS_CELL_EMPTY);  // blank reads as empty
  EXPECT_EQ(wsxlsops.writebool(data, 7, 3, 5), 1);
  // The handle the table passes around is the kit's own sheet, so the kit can read the cell
  // directly. The 5 written as a boolean comes back as 1.
  EXPECT_EQ(kitreadnum(static_cast<kitsheet *>(data), 7, 3, nullptr), 1);  // normalised
}

TEST_F(KitTest, Dates1904AndThe1900SystemsPhantomDay) {
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), (kFixtures + "date1904.xlsx").c_str()), 1);
  EXPECT_EQ(kitis1904(book.get()), 1);
  kitsheet *s = kitgetsheet(book.get(), 0);
  EXPECT_EQ(datetext(book.get(), kitreadnum(s, 0, 1, nullptr)), "2024-03-01 00:00:00.000");
  EXPECT_EQ(datetext(book.get(), kitreadnum(s, 0, 2, nullptr)), "2024-03-01 12:30:00.000");

  Book plain = newbook(true);
  // The same serial names days 1462 apart in the two systems: 45352 is 2024-03-01 counted from
  // 1900 and 2028-03-02 counted from 1904. Serial 1 is 1 January in the 1900 system but 2 January
  // in the 1904 one, which starts at 0. The fraction is the time of day: .25 of 24 hours is 06:00.
  // Serials below 1 have no day, and a negative one gives zeros throughout.
  struct {
    double serial;
    const char *text1900, *text1904;
  } const cases[] = {
      {1, "1900-01-01 00:00:00.000", "1904-01-02 00:00:00.000"},
      {59, "1900-02-28 00:00:00.000", "1904-02-29 00:00:00.000"},
      {60, "1900-02-29 00:00:00.000", "1904-03-01 00:00:00.000"},
      {61, "1900-03-01 00:00:00.000", "1904-03-02 00:00:00.000"},
      {45352.25, "2024-03-01 06:00:00.000", "2028-03-02 06:00:00.000"},
      {0.5, "0000-00-00 12:00:00.000", "0000-00-00 12:00:00.000"},  // a time of day alone
      {-1, "0000-00-00 00:00:00.000", "0000-00-00 00:00:00.000"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(datetext(plain.get(), c.serial), c.text1900) << c.serial;
    EXPECT_EQ(datetext(book.get(), c.serial), c.text1904) << c.serial;
  }
  // Unpacking and packing again must return the same serial in both systems. 59, 60 and 61
  // surround the phantom day: if packing refused 29 February 1900 or skipped it, 60 would not come
  // back as 60. The values have fractions that binary holds exactly, so they can be compared
  // without a tolerance.
  for (double serial : {1.0, 59.0, 60.0, 61.0, 45352.5}) {
    int y, mo, d, h, mi, s2, ms;
    kitdateunpack(plain.get(), serial, &y, &mo, &d, &h, &mi, &s2, &ms);
    EXPECT_EQ(kitdatepack(plain.get(), y, mo, d, h, mi, s2, ms), serial);
    kitdateunpack(book.get(), serial, &y, &mo, &d, &h, &mi, &s2, &ms);
    EXPECT_EQ(kitdatepack(book.get(), y, mo, d, h, mi, s2, ms), serial);
  }
}

TEST_F(KitTest, WrongKindAndMissingFilesFailWithATextAndLeaveTheBookEmpty) {
  struct {
    bool xml;
    std::string file;
    const char *error;
  } const cases[] = {
      {true, kFixtures + "xlwt.xls", "the file is an xls workbook, not an xlsx one"},
      {false, kFixtures + "crafted.xlsx", "the file is an xlsx workbook, not an xls one"},
      {true, kFixtures + "make_fixtures.py", "the file is no xlsx workbook"},
      {false, kFixtures + "make_fixtures.py", "the file is no xls workbook"},
      {true, "/nonexistent/book.xlsx", "can't open file (No such file or directory)"},
  };
  for (const auto &c : cases) {
    Book book = newbook(c.xml);
    // The sheet is added before the load so that the count of 0 below proves something: a failed
    // load also discards what the book held before, and does not leave half of the new content.
    ASSERT_NE(kitaddsheet(book.get(), "Before", nullptr), nullptr);
    EXPECT_EQ(kitload(book.get(), c.file.c_str()), 0) << c.file;
    EXPECT_STREQ(kiterror(book.get()), c.error);
    EXPECT_EQ(kitsheetcount(book.get()), 0);
  }
}

// ---- Saving ----

TEST_F(KitTest, SavedBookLoadsAgainWithItsCellsFormulasAndNames) {
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), (kFixtures + "crafted.xlsx").c_str()), 1);
  kitsheet *added = kitaddsheet(book.get(), "Added é", nullptr);
  ASSERT_NE(added, nullptr);
  // Both limits are used to the full here, the longest text allowed and the bottom right cell, to
  // show that saving and loading accept what the write calls accept.
  ASSERT_EQ(kitwritestr(added, 0, 0, std::string(kKitMaxText, 'x').c_str()), 1);
  ASSERT_EQ(kitwritenum(added, kKitMaxRows - 1, kKitMaxCols - 1, -0.25), 1);
  // The format writes control characters as _xHHHH_, so the bell needs that form, and a typed
  // "_x0041_" has to be escaped itself or it would come back as "A".
  const char *const control = "tab\there, bell\a, _x0041_ as typed";
  ASSERT_EQ(kitwritestr(added, 1, 0, control), 1);
  const std::string file = path("saved.xlsx");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());

  Book again = newbook(true);
  ASSERT_EQ(kitload(again.get(), file.c_str()), 1) << kiterror(again.get());
  ASSERT_EQ(kitsheetcount(again.get()), 3);
  kitsheet *data = kitgetsheet(again.get(), 0);
  kitsheet *first = kitgetsheet(book.get(), 0);
  for (int row = 0; row < 6; ++row)
    for (int col = 0; col < 4; ++col) {
      // The type is compared first and ends the test on a difference, because it decides which of
      // the reads below applies. The loops cover A1:D6, the used area of the fixture's first
      // sheet.
      const int type = kitcelltype(first, row, col);
      ASSERT_EQ(kitcelltype(data, row, col), type) << row << "," << col;
      EXPECT_EQ(kitisdate(data, row, col), kitisdate(first, row, col)) << row << "," << col;
      // The writer keeps 16 significant digits.
      if (type == KIT_CELL_NUMBER || type == KIT_CELL_BOOLEAN)
        EXPECT_DOUBLE_EQ(kitreadnum(data, row, col, nullptr), kitreadnum(first, row, col, nullptr));
      if (type == KIT_CELL_STRING || type == KIT_CELL_ERROR)
        EXPECT_STREQ(kitreadstr(data, row, col, nullptr), kitreadstr(first, row, col, nullptr));
    }
  EXPECT_STREQ(kitreadformula(data, 3, 1), "B2*2");
  EXPECT_STREQ(kitreadformula(data, 3, 2), "1/0");
  EXPECT_EQ(kitnamedcount(data), 4);
  kitsheet *back = kitgetsheet(again.get(), 2);
  EXPECT_STREQ(kitsheetname(back), "Added é");
  EXPECT_EQ(std::string(kitreadstr(back, 0, 0, nullptr)).size(), static_cast<size_t>(kKitMaxText));
  EXPECT_EQ(kitreadnum(back, kKitMaxRows - 1, kKitMaxCols - 1, nullptr), -0.25);
  EXPECT_STREQ(kitreadstr(back, 1, 0, nullptr), control);
}

TEST_F(KitTest, A1904BooksDatesKeepTheirDaysWhenSaved) {
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), (kFixtures + "date1904.xlsx").c_str()), 1);
  const std::string file = path("dates.xlsx");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
  Book again = newbook(true);
  ASSERT_EQ(kitload(again.get(), file.c_str()), 1);
  kitsheet *s = kitgetsheet(again.get(), 0);
  // The serials and the book's 1904 setting have to be saved together: serials kept without the
  // setting would come out 1462 days off.
  EXPECT_EQ(datetext(again.get(), kitreadnum(s, 0, 1, nullptr)), "2024-03-01 00:00:00.000");
  EXPECT_EQ(datetext(again.get(), kitreadnum(s, 0, 2, nullptr)), "2024-03-01 12:30:00.000");
}

// A write that fails half-way (here the file size limit of `ulimit -f`, as a full disk
// would) is a failed save with its reason: the old file stays whole, and neither a
// temporary file nor a scratch file is left anywhere.
TEST_F(KitTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string file = path("kept.xlsx");
  {
    std::ofstream out(file);
    out << "old content";
  }
  Book book = newbook(true);
  kitsheet *s = kitaddsheet(book.get(), "S", nullptr);
  // The rows must compress to well over the 16 KB limit set below, or the save would succeed.
  // Multiplying by 7919 modulo 10007 scatters the texts, with row 1 giving 7919 and row 2 giving
  // 5831, so neighbouring rows have little in common.
  for (int row = 0; row < 20000; ++row) {
    ASSERT_EQ(kitwritenum(s, row, 0, row * 1.25), 1);
    ASSERT_EQ(kitwritestr(s, row, 1, ("text " + std::to_string(row * 7919 % 10007)).c_str()), 1);
  }
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with EFBIG instead, the "File too large" in the message
  // expected below.
  void (*oldsignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
  // again afterwards.
  low.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  const int saved = kitsave(book.get(), file.c_str());
  // The limit and the signal handler belong to the whole process, so both are restored before
  // anything is checked: a failed check cannot leave later tests under a 16 KB limit.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldsignal);
  EXPECT_EQ(saved, 0);
  EXPECT_STREQ(kiterror(book.get()), "cannot write the workbook (File too large)");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "old content");
  // The one entry is kept.xlsx itself; a temporary file left beside it would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // Without the limit the same book saves.
  EXPECT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
}

namespace {

// Runs a python3 script with openpyxl on a file: its exit status, 77 without openpyxl.
int withopenpyxl(const std::string &body, const std::string &file) {
  // The import is tried apart from the test's own script, so a missing openpyxl ends with 77 and
  // the caller can skip, while a wrong result ends with some other status and fails.
  const std::string script = "import sys\ntry:\n import openpyxl\nexcept ImportError:\n sys.exit(77)\n" + body;
  const char *argv[] = {"/usr/bin/python3", "-c", script.c_str(), file.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, and it is given the environment
  // explicitly, hence the declaration of environ at the top. The const_cast is there for its
  // parameter type only.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and is reported as -1, like a failed start. No
  // caller takes -1 for success or for a reason to skip.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// openpyxl (Debian python3-openpyxl) reads what the kit saves: a new book's cells, and a
// loaded book's dates, names and untouched cells beside the ones written into it.
TEST_F(KitTest, OpenpyxlReadsTheSavedBook) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  Book book = newbook(true);
  kitsheet *s = kitaddsheet(book.get(), "Data", nullptr);
  ASSERT_EQ(kitwritestr(s, 0, 0, " text & <more> "), 1);
  ASSERT_EQ(kitwritenum(s, 0, 1, 2.5), 1);
  ASSERT_EQ(kitwritebool(s, 0, 2, 1), 1);
  // Row and column count from 0: column 25 is Z, 26 is AA and 27 is AB, so this is the AB4 that
  // the script reads.
  ASSERT_EQ(kitwritenum(s, 3, 27, 1e-300), 1);
  ASSERT_EQ(kitwritestr(s, 1, 0, "code _x0041_"), 1);
  ASSERT_EQ(kitwritestr(s, 2, 0, "two\nlines"), 1);
  ASSERT_NE(kitaddsheet(book.get(), "Zwei", nullptr), nullptr);
  const std::string file = path("check.xlsx");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
  // In the scripts print returns None, so on a difference `print(got) or 1` shows what was read
  // and exits with 1.
  int status = withopenpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "ws = wb['Data']\n"
      "got = [wb.sheetnames, ws['A1'].value, ws['B1'].value, ws['C1'].value, ws['AB4'].value, ws['A2'].value,\n"
      "       ws['A3'].value]\n"
      "want = [['Data', 'Zwei'], ' text & <more> ', 2.5, True, 1e-300, 'code _x0041_',\n"
      "        'two\\nlines']\n"
      "sys.exit(0 if got == want else print(got) or 1)\n",
      file);
  if (status == 77) GTEST_SKIP() << "no openpyxl";
  EXPECT_EQ(status, 0);

  Book loaded = newbook(true);
  ASSERT_EQ(kitload(loaded.get(), (kFixtures + "openpyxl.xlsx").c_str()), 1) << kiterror(loaded.get());
  kitsheet *data = kitgetsheet(loaded.get(), 0);
  ASSERT_EQ(kitwritenum(data, 1, 2, 99), 1);     // C2, in a row the file has
  ASSERT_EQ(kitwritestr(data, 9, 0, "new"), 1);  // A10, a new row
  ASSERT_EQ(kitwritebool(data, 0, 6, 0), 1);     // G1, new in row 1
  kitsheet *added = kitaddsheet(loaded.get(), "Added", nullptr);
  ASSERT_EQ(kitwritenum(added, 1, 1, 12), 1);
  ASSERT_EQ(kitsave(loaded.get(), file.c_str()), 1) << kiterror(loaded.get());
  // The want list mixes the values just written with those that must survive the save: the
  // untouched cells E1, C3 and Other!A1, the dates in E2 and E3, which depend on their cell
  // formats being kept, and the defined name.
  status = withopenpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "ws = wb['Data']\n"
      "got = [ws['C2'].value, ws['A10'].value, ws['G1'].value, ws['E1'].value, str(ws['E2'].value),\n"
      "       str(ws['E3'].value), ws['C3'].value, wb['Other']['A1'].value, wb.defined_names['pairs'].attr_text,\n"
      "       wb.sheetnames, wb['Added']['B2'].value]\n"
      "want = [99, 'new', False, True, '2024-03-01 00:00:00', '2024-03-01 12:30:00', 2, 'kept', 'Data!$A$2:$C$5',\n"
      "        ['Data', 'Other', 'Added'], 12]\n"
      "sys.exit(0 if got == want else print(got) or 1)\n",
      file);
  EXPECT_EQ(status, 0);
}

// ---- Writing into a loaded book ----

// The sheet text with cells written into it, each write a cell reference and a value
// (a number, "'text", "true"/"false", or "" for a blank): the patched text, then the
// shared-string items its texts add, or "error: ".
std::string patched(const std::string &xml, const std::vector<std::pair<const char *, const char *>> &writes) {
  Book book = newbook(true);
  // This sheet holds nothing but the writes; the text to be patched is passed to kit_patchsheet
  // separately, as if it came from a loaded file.
  kitsheet *s = kitaddsheet(book.get(), "S", nullptr);
  for (const auto &[ref, value] : writes) {
    int row = 0, col = 0;
    EXPECT_EQ(kit_cellref(ref, &row, &col), 1) << ref;
    const std::string v = value;
    // The apostrophe marks a text, so "'5" would be written as the text 5 and "5" as a number. The
    // empty value has to be tested first, since v[0] is looked at next.
    if (v.empty())
      kitwriteblank(s, row, col);
    else if (v[0] == '\'')
      kitwritestr(s, row, col, v.c_str() + 1);
    else if (v == "true" || v == "false")
      kitwritebool(s, row, col, v == "true");
    else
      kitwritenum(s, row, col, std::stod(v));
  }
  std::string out, error;
  kitnewstrings strings;
  // Numbering of added texts starts at the base: the first one gets index 2, which is the <v>2</v>
  // in the expected cells, and the next one 3.
  strings.base = 2;  // the book's shared strings hold two items already
  if (!kit_patchsheet(xml, *s, &strings, &out, &error)) return "error: " + error;
  // The added items follow in index order, so a case shows both the index in the cell and the item
  // it refers to. A text written twice appears here once.
  for (const std::string &text : strings.added) out += " | " + kit_stringitem(text, "");
  return out;
}

// The sheet is edited as text, so attributes the patch has no use for, such as ht or customFormat,
// come through untouched. What does change follows from the writes: an overwritten cell loses its
// formula, its type and cm but keeps its style s; a row that gains cells loses its spans hint; the
// dimension grows, from A2:A4 to A1:B9 when A1 and B9 are written.
TEST(KitPatchTest, WrittenCellsGoIntoTheSheetTextAndNothingElseChanges) {
  struct {
    const char *what;
    std::string xml;
    // The writes need not be in sheet order: A3, B9, A1 come out as rows 1, 3 and 9, since rows
    // and cells have to ascend in the text. A new cell takes its style from its row if the row has
    // one (s="4"), or else from its column. Column ranges count only within 1 to 16384 and in
    // ascending order, so of the four ranges in that case only 3 to 16384 gives a style, and XFD1,
    // column 16384, gets s="5".
    std::vector<std::pair<const char *, const char *>> writes;
    std::string want;
  } const cases[] = {
      {"a cell keeps its style, loses its formula and type",
       R"(<worksheet><sheetData><row r="2"><c r="B2" s="3" t="s" cm="1"><f>X</f><v>0</v></c></row></sheetData></worksheet>)",
       {{"B2", "5"}},
       R"(<worksheet><sheetData><row r="2"><c r="B2" s="3"><v>5</v></c></row></sheetData></worksheet>)"},
      {"a new cell goes before the first one right of it; the span hint goes",
       R"(<worksheet><sheetData><row r="2" spans="1:3" ht="20"><c r="A2"><v>1</v></c><c r="C2"><v>3</v></c></row></sheetData></worksheet>)",
       {{"B2", "'x"}, {"D2", "true"}},
       R"(<worksheet><sheetData><row r="2" ht="20"><c r="A2"><v>1</v></c><c r="B2" t="s"><v>2</v></c><c r="C2"><v>3</v></c><c r="D2" t="b"><v>1</v></c></row></sheetData></worksheet> | <si><t>x</t></si>)"},
      {"new rows go between and after the rows, in order; the dimension widens",
       R"(<worksheet><dimension ref="A2:A4"/><sheetData><row r="2"/><row r="4"><c r="A4"><v>4</v></c></row></sheetData></worksheet>)",
       {{"A3", "3"}, {"B9", "9"}, {"A1", "1"}},
       R"(<worksheet><dimension ref="A1:B9"/><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"/><row r="3"><c r="A3"><v>3</v></c></row><row r="4"><c r="A4"><v>4</v></c></row><row r="9"><c r="B9"><v>9</v></c></row></sheetData></worksheet>)"},
      {"an empty cell table and an empty row open up",
       R"(<worksheet><sheetData/></worksheet>)",
       {{"C2", "0.1"}},
       R"(<worksheet><sheetData><row r="2"><c r="C2"><v>0.1</v></c></row></sheetData></worksheet>)"},
      {"an empty row element takes its cells",
       R"(<worksheet><sheetData><row r="2" s="4" customFormat="1"/></sheetData></worksheet>)",
       {{"A2", "2"}},
       R"(<worksheet><sheetData><row r="2" s="4" customFormat="1"><c r="A2" s="4"><v>2</v></c></row></sheetData></worksheet>)"},
      {"a new cell takes its column's format",
       R"(<worksheet><cols><col min="2" max="3" style="7" width="12"/></cols><sheetData/></worksheet>)",
       {{"C1", "1"}, {"A1", "2"}},
       R"(<worksheet><cols><col min="2" max="3" style="7" width="12"/></cols><sheetData><row r="1"><c r="A1"><v>2</v></c><c r="C1" s="7"><v>1</v></c></row></sheetData></worksheet>)"},
      {"a column range outside the sheet formats no cell; one over every column does",
       R"(<worksheet><cols><col min="-2147483648" max="2" style="7"/><col min="0" max="1" style="8"/><col min="3" max="2" style="6"/><col min="3" max="16384" style="5"/></cols><sheetData/></worksheet>)",
       {{"A1", "1"}, {"XFD1", "2"}},
       R"(<worksheet><cols><col min="-2147483648" max="2" style="7"/><col min="0" max="1" style="8"/><col min="3" max="2" style="6"/><col min="3" max="16384" style="5"/></cols><sheetData><row r="1"><c r="A1"><v>1</v></c><c r="XFD1" s="5"><v>2</v></c></row></sheetData></worksheet>)"},
      {"prefixed elements get the same prefix",
       R"(<x:worksheet xmlns:x="m"><x:sheetData><x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>)",
       {{"B1", "'t"}, {"A2", "2"}},
       R"(<x:worksheet xmlns:x="m"><x:sheetData><x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c><x:c r="B1" t="s"><x:v>2</x:v></x:c></x:row><x:row r="2"><x:c r="A2"><x:v>2</x:v></x:c></x:row></x:sheetData></x:worksheet> | <si><t>t</t></si>)"},
      {"rows and cells without numbers count as a reader counts them",
       R"(<worksheet><sheetData><row r="1"><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row></sheetData></worksheet>)",
       {{"B1", "20"}, {"A2", "30"}},
       R"(<worksheet><sheetData><row r="1"><c><v>1</v></c><c r="B1"><v>20</v></c></row><row><c r="A2"><v>30</v></c></row></sheetData></worksheet>)"},
      {"a blank keeps a styled cell's format; an unstyled one stays a cell",
       R"(<worksheet><sheetData><row r="1"><c r="A1" s="2"><v>1</v></c><c r="B1"><v>2</v></c><c><v>3</v></c></row></sheetData></worksheet>)",
       {{"A1", ""}, {"B1", ""}},
       R"(<worksheet><sheetData><row r="1"><c r="A1" s="2"/><c r="B1"/><c><v>3</v></c></row></sheetData></worksheet>)"},
      {"a repeated cell is written once and its copies emptied",
       R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="1"><c r="A1"><v>2</v></c></row></sheetData></worksheet>)",
       {{"A1", "9"}},
       R"(<worksheet><sheetData><row r="1"><c r="A1"><v>9</v></c></row><row r="1"><c r="A1"/></row></sheetData></worksheet>)"},
      {"texts are escaped for the format and each is added once",
       R"(<worksheet><sheetData/></worksheet>)",
       {{"A1", "' <_x0041_&\r> "}, {"A2", "'b"}, {"A3", "' <_x0041_&\r> "}},
       R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>2</v></c></row><row r="2"><c r="A2" t="s"><v>3</v></c></row><row r="3"><c r="A3" t="s"><v>2</v></c></row></sheetData></worksheet> | <si><t xml:space="preserve"> &lt;_x005F_x0041_&amp;_x000D_&gt; </t></si> | <si><t>b</t></si>)"},
      {"a cell naming another row is refused",
       R"(<worksheet><sheetData><row r="1"><c r="A2"><v>1</v></c></row></sheetData></worksheet>)",
       {{"A1", "1"}},
       "error: a cell of row 1 names another row"},
      {"a formula other cells share goes only with all of them",
       R"(<worksheet><sheetData><row r="1"><c r="A1"><f t="shared" ref="A1:A2" si="0">B1</f><v>0</v></c></row><row r="2"><c r="A2"><f t="shared" si="0"/><v>0</v></c></row></sheetData></worksheet>)",
       {{"A1", "1"}},
       "error: the cell A1 holds the formula that the cells of A1:A2 share: write them all, or none"},
      {"a shared formula written over with all its cells",
       R"(<worksheet><sheetData><row r="1"><c r="A1"><f t="shared" ref="A1:A2" si="0">B1</f><v>0</v></c></row><row r="2"><c r="A2"><f t="shared" si="0"/><v>0</v></c></row></sheetData></worksheet>)",
       {{"A1", "1"}, {"A2", "2"}},
       R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row></sheetData></worksheet>)"},
      {"a sheet without a cell table is refused",
       R"(<worksheet/>)",
       {{"A1", "1"}},
       "error: the sheet has no cell table"},
      {"no change leaves the text as it is",
       R"(<worksheet><sheetData><row r="1"/></sheetData></worksheet>)",
       {},
       R"(<worksheet><sheetData><row r="1"/></sheetData></worksheet>)"},
  };
  // Refusals go through the same comparison, because `patched` returns them as "error: " and the
  // text. EXPECT lets the other cases run after a failure, and `what` names the failed one.
  for (const auto &c : cases) EXPECT_EQ(patched(c.xml, c.writes), c.want) << c.what;
}

namespace {

// The parts of a zip archive by name.
std::map<std::string, std::string> unzipped(const std::string &file) {
  std::map<std::string, std::string> parts;
  unzFile zip = unzOpen64(file.c_str());
  EXPECT_NE(zip, nullptr) << file;
  // EXPECT only records the failure, so the null archive has to be kept from the calls below; the
  // empty map then fails the caller's comparisons.
  if (!zip) return parts;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    // The size from the archive's directory fits the buffer to the whole part, so one read is
    // enough. A short read would leave zero bytes at the end and show up as a difference.
    std::string text(info.uncompressed_size, '\0');
    unzOpenCurrentFile(zip);
    if (!text.empty()) unzReadCurrentFile(zip, text.data(), static_cast<unsigned>(text.size()));
    unzCloseCurrentFile(zip);
    parts[name] = text;
  }
  unzClose(zip);
  return parts;
}

}  // namespace

// A loaded book written into keeps its other parts byte for byte; its calculation chain
// goes (it could name a cell that holds a value now) and a full calculation is asked
// for; a new sheet gets a part, a relationship, a content type and a workbook entry.
TEST_F(KitTest, WritingIntoALoadedBookKeepsItsOtherParts) {
  auto parts = package("<row r=\"1\"><c r=\"A1\"><f>1+1</f><v>2</v></c></row>");
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  parts["[Content_Types].xml"] =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
      "PartName=\"/xl/calcChain.xml\" ContentType=\"cc\"/></Types>";
  // Extra elements are inserted right before the closing tag, so the helper's package stays well
  // formed and needs no variants.
  parts["xl/workbook.xml"].insert(parts["xl/workbook.xml"].find("</workbook>"), "<calcPr calcId=\"1\"/>");
  parts["xl/_rels/workbook.xml.rels"].insert(
      parts["xl/_rels/workbook.xml.rels"].find("</Relationships>"),
      "<Relationship Id=\"rId9\" Type=\"" + rel + "calcChain\" Target=\"calcChain.xml\"/>");
  parts["xl/calcChain.xml"] = "<calcChain><c r=\"A1\" i=\"1\"/></calcChain>";
  // Nothing refers to this part, and the kit has no use for its content; it stands for whatever
  // else a real workbook carries and must be copied over.
  parts["xl/theme/theme1.xml"] = "<theme>kept</theme>";
  const std::string file = writezip("loaded.xlsx", parts);
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), file.c_str()), 1) << kiterror(book.get());
  // A1 is the cell that the calculation chain lists. Writing a number over its formula makes that
  // entry stale, which is why the chain part, its relationship and its content type must all be
  // gone from the saved file.
  ASSERT_EQ(kitwritenum(kitgetsheet(book.get(), 0), 0, 0, 7), 1);  // the formula cell
  kitsheet *added = kitaddsheet(book.get(), "New & more", nullptr);
  ASSERT_EQ(kitwritestr(added, 0, 0, "n"), 1);
  const std::string saved = path("saved.xlsx");
  ASSERT_EQ(kitsave(book.get(), saved.c_str()), 1) << kiterror(book.get());

  auto after = unzipped(saved);
  EXPECT_EQ(after.count("xl/calcChain.xml"), 0u);
  EXPECT_EQ(after["xl/theme/theme1.xml"], parts["xl/theme/theme1.xml"]);
  // The new sheet's text joins the shared strings.
  EXPECT_EQ(after["xl/sharedStrings.xml"], std::string("<sst ") + kNs + "><si><t>n</t></si></sst>");
  // The whole part is compared, which shows two changes at once: the override for the calculation
  // chain has gone and one for the new sheet's part has come in.
  EXPECT_EQ(after["[Content_Types].xml"],
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
            "PartName=\"/xl/worksheets/sheet2.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>");
  // The new sheet takes sheetId 2, after the existing 1, and rId3, which neither rId1 nor rId2
  // uses. The same rId3 must appear in the relationships checked below, as it is the only link
  // from the workbook's entry to the sheet's part. The ampersand of the name has to be escaped.
  EXPECT_NE(after["xl/workbook.xml"].find("<sheet name=\"New &amp; more\" sheetId=\"2\" r:id=\"rId3\"/></sheets>"),
            std::string::npos)
      << after["xl/workbook.xml"];
  EXPECT_NE(after["xl/workbook.xml"].find("<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>"), std::string::npos);
  const std::string &rels = after["xl/_rels/workbook.xml.rels"];
  EXPECT_EQ(rels.find("calcChain"), std::string::npos) << rels;
  EXPECT_NE(rels.find("<Relationship Id=\"rId3\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet2.xml\"/>"),
            std::string::npos)
      << rels;
  EXPECT_NE(after["xl/worksheets/sheet1.xml"].find("<c r=\"A1\"><v>7</v></c>"), std::string::npos);

  Book again = newbook(true);
  ASSERT_EQ(kitload(again.get(), saved.c_str()), 1) << kiterror(again.get());
  ASSERT_EQ(kitsheetcount(again.get()), 2);
  EXPECT_STREQ(kitsheetname(kitgetsheet(again.get(), 1)), "New & more");
  EXPECT_STREQ(kitreadstr(kitgetsheet(again.get(), 1), 0, 0, nullptr), "n");
  EXPECT_EQ(kitreadformula(kitgetsheet(again.get(), 0), 0, 0), nullptr);
  // A book nobody wrote into saves as the very same parts.
  const std::string copy = path("copy.xlsx");
  ASSERT_EQ(kitsave(again.get(), copy.c_str()), 1);
  // The comparison is of part names and unpacked contents, so the two archives may still differ in
  // how they are compressed.
  EXPECT_EQ(unzipped(copy), unzipped(saved));
}

// A book written into asks for a full calculation when next opened, whatever its
// calculation settings said, keeping the others.
// The archive a loaded book keeps open for its save is closed on exec: a program the
// model starts must not hold the workbook.
TEST_F(KitTest, TheKeptArchiveIsClosedOnExec) {
  const std::string file = writezip("kept.xlsx", package("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
  Book book = newbook(true);
  ASSERT_EQ(kitload(book.get(), file.c_str()), 1) << kiterror(book.get());
  int held = 0;
  // Linux lists a process's open descriptors here as links to the files they refer to, so the
  // archive is found without asking the kit for its descriptor.
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can be gone by the time its link is read. This overload then returns an empty
    // path instead of throwing, and the entry is passed over.
    if (std::filesystem::read_symlink(entry.path(), error) != file) continue;
    ++held;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this count the test would also pass if no descriptor on the archive were found and the
  // flag were never checked.
  EXPECT_EQ(held, 1);
}

TEST_F(KitTest, WrittenBookAsksForAFullCalculation) {
  // A setting of "0" or "false" is taken out and "1" put at the end of the attributes, so the
  // order can change; a "1" already there stays where it is. Two attributes of the same name would
  // not be well-formed XML, so adding without removing is no option.
  struct {
    const char *calc, *want;
  } const cases[] = {
      {"<calcPr calcId=\"1\"/>", "<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>"},
      {"<calcPr fullCalcOnLoad=\"0\" calcId=\"5\" calcMode=\"manual\"/>",
       "<calcPr calcId=\"5\" calcMode=\"manual\" fullCalcOnLoad=\"1\"/>"},
      {"<calcPr fullCalcOnLoad=\"false\"></calcPr>", "<calcPr fullCalcOnLoad=\"1\"></calcPr>"},
      {"<calcPr fullCalcOnLoad=\"1\" calcId=\"2\"/>", "<calcPr fullCalcOnLoad=\"1\" calcId=\"2\"/>"},
  };
  for (const auto &c : cases) {
    auto parts = package("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    parts["[Content_Types].xml"] = "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    parts["xl/workbook.xml"].insert(parts["xl/workbook.xml"].find("</workbook>"), c.calc);
    const std::string file = writezip("calc.xlsx", parts);
    Book book = newbook(true);
    ASSERT_EQ(kitload(book.get(), file.c_str()), 1) << kiterror(book.get());
    // The write is what triggers the request: a book that was not written into is saved with its
    // parts unchanged.
    ASSERT_EQ(kitwritenum(kitgetsheet(book.get(), 0), 0, 0, 2), 1);
    const std::string saved = path("saved.xlsx");
    ASSERT_EQ(kitsave(book.get(), saved.c_str()), 1) << kiterror(book.get());
    const std::string after = unzipped(saved)["xl/workbook.xml"];
    // The neighbouring tags are part of the searched text, so a second calcPr before or after the
    // expected one would make the search fail.
    EXPECT_NE(after.find(std::string("</sheets>") + c.want + "</workbook>"), std::string::npos)
        << c.calc << ": " << after;
  }
}

// A new sheet's number follows the largest the book's sheets have, even one past the
// largest int; past the format's largest it is the first free one.
TEST_F(KitTest, NewSheetNumbersStayUnsigned32BitNumbers) {
  // 2147483647 is the largest int, and its successor 2147483648 still fits 32 unsigned bits.
  // 4294967295 is the largest of those, so there is no next number and the first free one, 1, is
  // taken. The third value does not fit at all and must not keep 1 from being used.
  struct {
    const char *ids;  // sheetId attributes of the loaded book's sheets
    const char *want;
  } const cases[] = {
      {"2147483647", "sheetId=\"2147483648\""},
      {"4294967295", "sheetId=\"1\""},
      {"99999999999999999999999", "sheetId=\"1\""},
  };
  for (const auto &c : cases) {
    auto parts = package("");
    parts["[Content_Types].xml"] = "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    std::string &workbook = parts["xl/workbook.xml"];
    // 11 is the length of the replaced text sheetId="1", quotes included.
    workbook.replace(workbook.find("sheetId=\"1\""), 11, std::string("sheetId=\"") + c.ids + "\"");
    const std::string file = writezip("ids.xlsx", parts);
    Book book = newbook(true);
    ASSERT_EQ(kitload(book.get(), file.c_str()), 1) << kiterror(book.get());
    ASSERT_EQ(kitwritenum(kitaddsheet(book.get(), "New", nullptr), 0, 0, 1), 1);
    const std::string saved = path("saved.xlsx");
    ASSERT_EQ(kitsave(book.get(), saved.c_str()), 1) << kiterror(book.get());
    const std::string after = unzipped(saved)["xl/workbook.xml"];
    const std::size_t entry = after.find("<sheet name=\"New\"");
    ASSERT_NE(entry, std::string::npos) << after;
    // 18 is the length of <sheet name="New" with the blank after it, so the comparison starts at
    // the sheetId attribute.
    EXPECT_EQ(after.substr(entry + 18, std::string(c.want).size()), c.want) << c.ids << ": " << after;
  }
}

// ---- Limits ----

TEST_F(KitTest, SheetNamesTheFormatRefuses) {
  Book book = newbook(true);
  ASSERT_NE(kitaddsheet(book.get(), "Data", nullptr), nullptr);
  // The limit is 31 characters, so 32 are refused. An apostrophe is refused at either end but
  // allowed inside, as "it's" shows below. "DATA" clashes with the existing "Data", because names
  // are compared without regard to case.
  const std::string refused[] = {
      "", std::string(32, 'n'), "a[b", "a]b", "a:b", "a*b", "a?b", "a/b", "a\\b", "'ab", "ab'", "DATA"};
  for (const std::string &name : refused) {
    EXPECT_EQ(kitaddsheet(book.get(), name.c_str(), nullptr), nullptr) << name;
    EXPECT_NE(kiterror(book.get()), nullptr);
  }
  std::string accented;
  for (int i = 0; i < 31; ++i) accented += "é";  // 31 characters, 62 bytes
  for (const std::string &name : {std::string(31, 'n'), accented, std::string("it's")})
    EXPECT_NE(kitaddsheet(book.get(), name.c_str(), nullptr), nullptr) << name;
  EXPECT_EQ(kitaddsheet(book.get(), "T", kitgetsheet(book.get(), 0)), nullptr);  // no templates
}

TEST_F(KitTest, WritesOutsideTheSheetOrOverlongTextsFail) {
  Book book = newbook(true);
  kitsheet *s = kitaddsheet(book.get(), "S", nullptr);
  // Valid indexes run from 0 to the maximum minus 1, so the maximum itself is already outside. All
  // four kinds of write have to apply the same bounds, a blank included.
  struct {
    int row, col;
    int ok;
  } const cells[] = {{0, 0, 1},           {kKitMaxRows - 1, kKitMaxCols - 1, 1},
                     {kKitMaxRows, 0, 0}, {0, kKitMaxCols, 0},
                     {-1, 0, 0},          {0, -1, 0}};
  for (const auto &c : cells) {
    EXPECT_EQ(kitwritenum(s, c.row, c.col, 1), c.ok) << c.row << "," << c.col;
    EXPECT_EQ(kitwritestr(s, c.row, c.col, "t"), c.ok);
    EXPECT_EQ(kitwritebool(s, c.row, c.col, 1), c.ok);
    EXPECT_EQ(kitwriteblank(s, c.row, c.col), c.ok);
  }
  EXPECT_EQ(kitwritestr(s, 1, 1, std::string(kKitMaxText + 1, 'x').c_str()), 0);
  // A number cell has no way to write an infinity or NaN, so these are refused when written and
  // not first noticed when the book is saved.
  for (double x : {HUGE_VAL, -HUGE_VAL, double{NAN}}) EXPECT_EQ(kitwritenum(s, 1, 1, x), 0);
  // The refused text and numbers were all aimed at this cell; it must still be empty, without a
  // half-made entry.
  EXPECT_EQ(kitcelltype(s, 1, 1), KIT_CELL_EMPTY);
  // The bounds come from the accepted write in the last cell and are one past its index, so they
  // equal the maxima. The refused writes beyond it have not widened them.
  EXPECT_EQ(kitlastrow(s), kKitMaxRows);
  EXPECT_EQ(kitlastcol(s), kKitMaxCols);
}

// ---- Hostile packages ----

TEST_F(KitTest, HostilePackagesFailTheirLoad) {
  // The cases sit right at the limits: with one shared string only index 0 is valid, so 1 is
  // refused; XFE is the column after the last one, XFD; and the cell without a reference after
  // XFD1 takes the next column, which does not exist. The array is not const because one case gets
  // its sheet text replaced below.
  struct {
    const char *what;
    std::map<std::string, std::string> parts;
    const char *error;
  } cases[] = {
      {"shared-string index past the end", package("<row><c r=\"A1\" t=\"s\"><v>1</v></c></row>", "<si><t>a</t></si>"),
       "a shared-string index is out of range"},
      {"negative shared-string index", package("<row><c r=\"A1\" t=\"s\"><v>-1</v></c></row>"),
       "a shared-string index is out of range"},
      {"column past XFD", package("<row><c r=\"XFE1\"><v>1</v></c></row>"), "bad cell reference 'XFE1'"},
      {"row past 1048576", package("<row><c r=\"A1048577\"><v>1</v></c></row>"), "bad cell reference 'A1048577'"},
      {"row number past the sheet", package("<row r=\"1048577\"/>"), "a row lies outside the sheet"},
      {"cells past the last column", package("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>"),
       "a cell lies outside the sheet"},
      {"bad number", package("<row><c r=\"A1\"><v>1x</v></c></row>"), "a number cell has a bad value"},
      {"unknown cell type", package("<row><c r=\"A1\" t=\"q\"><v>1</v></c></row>"), "a cell has an unknown type"},
      {"not XML", package("<row><c r=\"A1\"><v>1</v></row>"), "is no well-formed XML"},
  };
  // Index 8 is the "not XML" case, the last of the list. A case inserted before it means changing
  // this number, or another case loses its own sheet text.
  cases[8].parts["xl/worksheets/sheet1.xml"] = "<worksheet><sheetData><row><c></row></sheetData></worksheet>";
  int i = 0;
  for (auto &c : cases) {
    // The counter runs on through the second loop too, so every package gets its own file.
    const std::string file = writezip("hostile" + std::to_string(i++) + ".xlsx", c.parts);
    Book book = newbook(true);
    EXPECT_EQ(kitload(book.get(), file.c_str()), 0) << c.what;
    ASSERT_NE(kiterror(book.get()), nullptr) << c.what;
    // Only a piece of the message is looked for, since it may name the part concerned as well.
    EXPECT_NE(std::string(kiterror(book.get())).find(c.error), std::string::npos)
        << c.what << ": " << kiterror(book.get());
    EXPECT_EQ(kitsheetcount(book.get()), 0);
  }
  // Missing parts, and a document type (entity expansion stays out).
  struct {
    const char *part;
    const char *replacement;  // null: the part is left out
    const char *error;
  } const parts[] = {
      {"xl/workbook.xml", nullptr, "the workbook has no part 'xl/workbook.xml'"},
      {"xl/worksheets/sheet1.xml", nullptr, "the workbook has no part 'xl/worksheets/sheet1.xml'"},
      {"xl/sharedStrings.xml", nullptr, "the workbook has no part 'xl/sharedStrings.xml'"},
      {"xl/_rels/workbook.xml.rels", nullptr, "the workbook has no part 'xl/_rels/workbook.xml.rels'"},
      {"xl/sharedStrings.xml", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><sst/>",
       "document types are not allowed"},
  };
  for (const auto &p : parts) {
    // The only cell holds a number, and still the package fails without its shared strings: a part
    // that the relationships name has to exist, whether or not a cell refers to it.
    auto files = package("<row><c r=\"A1\"><v>1</v></c></row>");
    if (p.replacement)
      files[p.part] = p.replacement;
    else
      files.erase(p.part);
    const std::string file = writezip("part" + std::to_string(i++) + ".xlsx", files);
    Book book = newbook(true);
    EXPECT_EQ(kitload(book.get(), file.c_str()), 0) << p.part;
    ASSERT_NE(kiterror(book.get()), nullptr);
    EXPECT_NE(std::string(kiterror(book.get())).find(p.error), std::string::npos) << kiterror(book.get());
  }
  // A zip signature before anything but a zip archive.
  const std::string junk = path("junk.xlsx");
  // The stream is a temporary that is closed at the end of this statement, so the bytes are in the
  // file before the load below opens it. The first four are a zip entry's signature, enough to
  // look like an archive at first sight.
  std::ofstream(junk) << "PK\x03\x04 and nothing of a zip archive";
  Book book = newbook(true);
  EXPECT_EQ(kitload(book.get(), junk.c_str()), 0);
  EXPECT_NE(kiterror(book.get()), nullptr);
}

TEST_F(KitTest, ZipBombsStopAtTheirCaps) {
  // The caps are global variables, lowered here so that small files can reach them. They must be
  // put back before the test ends, so the checks in between are EXPECTs, which do not leave the
  // test early as a failed ASSERT would.
  const int64_t part = kit_maxpartbytes, total = kit_maxbookbytes;
  kit_maxpartbytes = 1 << 20;
  kit_maxbookbytes = 3 << 20;
  // One part past its cap: 2 MB of blanks compress to a few kilobytes.
  auto files = package(std::string(2 << 20, ' '));
  const std::string bomb = writezip("bomb.xlsx", files);
  Book book = newbook(true);
  EXPECT_EQ(kitload(book.get(), bomb.c_str()), 0);
  EXPECT_STREQ(kiterror(book.get()), "the part 'xl/worksheets/sheet1.xml' decompresses to too many bytes");
  // Parts each under the cap, together past the book's.
  files = package("<row><c r=\"A1\"><v>1</v></c></row>" + std::string(900 << 10, ' '));
  // Four parts with 900 KB of blanks each stay under the 1024 KB allowed for one, but together
  // they come to 3600 KB, over the 3072 KB for the book. Only a running total across the parts can
  // catch this.
  files["xl/sharedStrings.xml"] = std::string("<sst ") + kNs + ">" + std::string(900 << 10, ' ') + "</sst>";
  files["xl/workbook.xml"].insert(files["xl/workbook.xml"].find("<sheets>"), std::string(900 << 10, ' '));
  files["xl/_rels/workbook.xml.rels"].insert(files["xl/_rels/workbook.xml.rels"].find("<Relationship "),
                                             std::string(900 << 10, ' '));
  const std::string spread = writezip("spread.xlsx", files);
  EXPECT_EQ(kitload(book.get(), spread.c_str()), 0);
  EXPECT_NE(std::string(kiterror(book.get())).find("decompresses to too many bytes"), std::string::npos);
  kit_maxpartbytes = part;
  kit_maxbookbytes = total;
  // The same file loads once the caps are back, so the size was the only reason it failed. It also
  // shows that a book can be loaded after failed attempts.
  EXPECT_EQ(kitload(book.get(), spread.c_str()), 1) << kiterror(book.get());
}

}  // namespace
