// The workbook kit's xls side: the xlwt fixture loads with its numbers, texts, dates,
// booleans, error cells and defined names; what the kit saves loads again with all of
// them and xlrd (Debian python3-xlrd) reads it, the books the xls_write model case
// writes too; formulas on cells and sheets are kept; shared strings that fill several
// records, a book past the FAT's first 109 sectors and a stream in the mini stream;
// damaged and hostile compound files and record streams fail their load with a
// reason, never a crash or a hang.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/sheet/kit/kitbiff.h"
#include "modules/sheet/kit/kitole.h"
#include "modules/sheet/kit/kitstore.h"

// POSIX leaves this declaration to the program. python() passes it to posix_spawn so that the
// child runs with the test's own environment.
extern char **environ;

namespace {

const std::string kTests = std::string(KAVRI_TEST_SOURCE_DIR);
// Built from kTests, so it must stay below it: globals of one file are initialized in the order
// they are written.
const std::string kXlwtBook = kTests + "/modules/sheet/fixtures/xlwt.xls";

// Lets Book hand the workbook back through kitrelease on every way out of a scope, including the
// early return a failed ASSERT makes.
struct BookDeleter {
  void operator()(kitbook *b) const { kitrelease(b); }
};
using Book = std::unique_ptr<kitbook, BookDeleter>;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison in the caller.
std::string readbytes(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The cells of a sheet as one text: "row,col:type=value" in row-major order.
std::string celltext(kitsheet *s) {
  std::string out;
  kit_eachcell(s, [&](int row, int col, const kitblock &, int) {
    // The type comes from the same public call a user of the kit would make, not from the block
    // the visitor is handed, so the text shows what a reader of the book sees.
    const int type = kitcelltype(s, row, col);
    out += std::to_string(row) + "," + std::to_string(col) + ":" + std::to_string(type) + "=";
    // Texts and errors go in as text, an error as "#DIV/0!" for one. Everything else goes through
    // kitreadnum and std::to_string, which prints six decimals: 1.5 becomes "1.500000", a true
    // boolean "1.000000", and -1e-300 only "-0.000000". Differences below the sixth decimal are
    // therefore invisible here, and the xlrd comparison has to catch them.
    if (type == KIT_CELL_STRING || type == KIT_CELL_ERROR)
      out += kitreadstr(s, row, col, nullptr);
    else
      out += std::to_string(kitreadnum(s, row, col, nullptr)) + (kitisdate(s, row, col) ? "d" : "");
    out += ";";
  });
  return out;
}

// Lists names in the order the kit numbers them, so a comparison of two results also checks their
// order. Rows come before columns, zero-based and with both ends included: $A$2:$C$5 is written as
// "1:4,0:2".
std::string nametext(kitsheet *s) {
  std::string out;
  for (int i = 0; i < kitnamedcount(s); ++i) {
    int fr, lr, fc, lc, scope, hidden;
    const char *name = kitnamedrange(s, i, &fr, &lr, &fc, &lc, &scope, &hidden);
    out += std::string(name) + "=" + std::to_string(fr) + ":" + std::to_string(lr) + "," + std::to_string(fc) + ":" +
           std::to_string(lc) + " scope " + std::to_string(scope) + (hidden ? " hidden" : "") + ";";
  }
  return out;
}

// Gives each test a fresh directory of its own, which is why different tests may use the same file
// names, such as full.xls, without meeting each other's files.
class KitXlsTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char pattern[] = "/tmp/kvkitxls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }

  std::string writebytes(const std::string &name, const std::string &bytes) const {
    const std::string file = path(name);
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // file before the path is returned. An existing file of that name is replaced, which the loops
    // that reuse one name rely on.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // Loads the file as an xls book: null after a failure, whose text must be set and
  // the book left empty.
  static Book load(const std::string &file) {
    Book book(kitcreatebook(0));
    if (kitload(book.get(), file.c_str()) == 1) return book;
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
    // Book. The caller stops the test itself with ASSERT_TRUE on the result.
    EXPECT_NE(kiterror(book.get()), nullptr);
    EXPECT_EQ(kitsheetcount(book.get()), 0);
    return nullptr;
  }
};

// Runs the Python script with the arguments: its exit status, 77 when xlrd is missing.
int python(const std::string &script, std::vector<std::string> args) {
  // Without an interpreter the status is the same 77 that the guard below exits with when the
  // import fails, so callers have one value to test for.
  if (access("/usr/bin/python3", X_OK) != 0) return 77;
  // The guard imports sys and xlrd at the top level, so the scripts use both without importing
  // them. They must leave 77 unused as an exit status of their own.
  const std::string guarded = "import sys\ntry:\n import xlrd\nexcept ImportError:\n sys.exit(77)\n" + script;
  // The array holds plain pointers into guarded and args, so both must live until the child has
  // been started. With -c, Python makes sys.argv[0] "-c" and the first of args becomes
  // sys.argv[1].
  std::vector<char *> argv = {const_cast<char *>("/usr/bin/python3"), const_cast<char *>("-c"),
                              const_cast<char *>(guarded.c_str())};
  for (std::string &a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success. The -1 returned here is
  // neither 0 nor 77, so a failed start counts as a failed check and not as a missing xlrd.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status to read, so it too is reported as -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// xlrd's view of a book: every cell as "sheet!row,col:type=value", one a line; the
// script exits 1 with its difference when that is not the expected text.
const char *const kXlrdCells =
    "book = xlrd.open_workbook(sys.argv[1])\n"
    "got = ''\n"
    "for s in book.sheets():\n"
    "  for r in range(s.nrows):\n"
    "    for c in range(s.ncols):\n"
    "      cell = s.cell(r, c)\n"
    "      if cell.ctype != xlrd.XL_CELL_EMPTY:\n"
    "        got += '%s!%d,%d:%d=%r\\n' % (s.name, r, c, cell.ctype, cell.value)\n"
    "got += ''.join('name %s %d %d %s\\n' % (n.name, n.scope, n.hidden, n.result.text) for n in "
    "book.name_obj_list)\n"
    "want = open(sys.argv[2], encoding='utf-8').read()\n"
    "sys.exit(0 if got == want else print(got) or 1)\n";

void expectxlrd(const std::string &file, const std::string &want, const std::string &scratch) {
  { std::ofstream(scratch, std::ios::binary) << want; }
  // The expected text travels through a file and not through an argument. On a difference the
  // script prints what xlrd read; print returns None, so the "or 1" after it supplies the exit
  // status.
  const int status = python(kXlrdCells, {file, scratch});
  // GTEST_SKIP returns from this helper alone: the test is marked as skipped, but the calling test
  // goes on with its next statement.
  if (status == 77) GTEST_SKIP() << "no python3-xlrd";
  EXPECT_EQ(status, 0) << file;
}

// ---- Reading ----

TEST_F(KitXlsTest, XlwtBookLoadsWithBooleansErrorsDatesAndNames) {
  Book book = load(kXlwtBook);
  ASSERT_TRUE(book);
  ASSERT_EQ(kitsheetcount(book.get()), 2);
  kitsheet *data = kitgetsheet(book.get(), 0);
  EXPECT_STREQ(kitsheetname(data), "Data");
  EXPECT_STREQ(kitsheetname(kitgetsheet(book.get(), 1)), "Other");
  EXPECT_STREQ(kitreadstr(data, 0, 0, nullptr), "i");
  EXPECT_EQ(kitreadnum(data, 1, 2, nullptr), 1.5);
  EXPECT_EQ(kitreadnum(data, 3, 2, nullptr), -3);
  // The three rows hold a date, a date with a time and a time alone; each must be recognized by
  // its number format, since the stored value is a plain number.
  for (int row : {1, 2, 3}) EXPECT_EQ(kitisdate(data, row, 4), 1) << row;
  EXPECT_EQ(kitreadnum(data, 1, 4, nullptr), 45352);
  // The counterpart of the loop above: 1.5 in a cell with no date format must not be taken for a
  // date.
  EXPECT_EQ(kitisdate(data, 1, 2), 0);
  EXPECT_EQ(kitcelltype(data, 4, 4), KIT_CELL_BOOLEAN);
  EXPECT_EQ(kitreadbool(data, 4, 4, nullptr), 1);
  EXPECT_EQ(kitcelltype(data, 0, 6), KIT_CELL_BOOLEAN);
  EXPECT_EQ(kitreadbool(data, 0, 6, nullptr), 0);
  EXPECT_EQ(kitcelltype(data, 1, 6), KIT_CELL_ERROR);
  EXPECT_STREQ(kitreadstr(data, 1, 6, nullptr), "#DIV/0!");
  // The text mixes a Latin-1 letter, a letter above 0xFF and a character outside the 16-bit range,
  // which BIFF8 stores as two UTF-16 units that the load must join again.
  EXPECT_STREQ(kitreadstr(data, 2, 6, nullptr), "\u00e9 \u03a9 \U0001d11e");
  // A formula xlwt gave no cached value has an empty text.
  EXPECT_EQ(kitcelltype(data, 5, 4), KIT_CELL_STRING);
  EXPECT_STREQ(kitreadstr(data, 5, 4, nullptr), "");
  // Scope -1 is the whole book and other values are sheet indexes. A whole-column range has -1 for
  // both rows. The name "hide" belongs to sheet 1 but is listed here, because names are found by
  // the sheet their range lies on: $G$1 of Data gives 0:0,6:6.
  EXPECT_EQ(nametext(data),
            "pairs=1:4,0:2 scope -1;cols=-1:-1,1:2 scope -1;hide=0:0,6:6 scope 1 hidden;"
            "_xlnm.Print_Area=0:4,0:2 scope 0;");
  // Although "hide" is scoped to this sheet, it is not counted here, as its range lies on Data.
  EXPECT_EQ(kitnamedcount(kitgetsheet(book.get(), 1)), 0);
}

// ---- Saving ----

// A book with every kind of cell, a 1904 date system and names of each shape.
Book fullbook() {
  Book book(kitcreatebook(0));
  // Set before the dates are written, and read back by the round trip through kitis1904. The date
  // values themselves must come back unchanged.
  book->date1904 = true;
  kitsheet *a = kitaddsheet(book.get(), "Numbers é", nullptr);
  kitsheet *b = kitaddsheet(book.get(), "It's", nullptr);
  kitwritenum(a, 0, 0, 1.5);
  kitwritenum(a, 0, 1, -1e-300);
  kitwritenum(a, 0, 2, 123456789.123456789);
  // A date, a date with a time and a time alone: 1000, 1000.25 and 0.75. All three are plain
  // numbers that kit_setdate turns into dates by their format.
  kitwritenum(a, 1, 0, 1000);
  kit_setdate(a, 1, 0, true);
  kitwritenum(a, 1, 1, 1000.25);
  kit_setdate(a, 1, 1, true);
  kitwritenum(a, 1, 2, 0.75);
  kit_setdate(a, 1, 2, true);
  kitwritebool(a, 2, 0, 1);
  kitwritebool(a, 2, 1, 0);
  kit_writeerror(a, 2, 2, "#REF!");
  kit_writeerror(a, 2, 3, "#N/A");
  kitwritestr(a, 3, 0, "Latin-1 \u00e9\u00ff");
  // The emoji lies above U+FFFF and takes a surrogate pair in UTF-16, so this text has more stored
  // units than characters.
  kitwritestr(a, 3, 1, "wide \u0416 \U0001F600");
  kitwritestr(a, 3, 2, "");
  // Zero-based 65535,255 is IV65536, the outermost cell an xls sheet can hold.
  kitwritestr(a, 65535, 255, "last cell");
  kitwriteblank(b, 0, 0);
  kitwritestr(b, 0, 1, "Latin-1 \u00e9\u00ff");  // shared with the other sheet's
  // One name for each shape of range: an area, a single cell, whole columns and whole rows. A
  // scope of 1 or 0 ties the name to that sheet, and the apostrophe of the sheet "It's" is doubled
  // inside a quoted reference.
  for (auto [name, formula, scope, hidden] :
       std::vector<std::tuple<const char *, const char *, int, bool>>{{"area", "'Numbers é'!$A$1:$C$2", -1, false},
                                                                      {"cell", "'It''s'!$B$1", 1, true},
                                                                      {"columns", "'Numbers é'!$B:$D", -1, false},
                                                                      {"rows", "'Numbers é'!$2:$3", 0, false}}) {
    kitname n;
    n.name = name, n.formula = formula, n.scope = scope, n.hidden = hidden;
    kit_addname(book.get(), n);
  }
  return book;
}

TEST_F(KitXlsTest, SavedBookLoadsAgainWithEveryCellDateAndName) {
  Book book = fullbook();
  const std::string file = path("full.xls");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
  Book again = load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(kitis1904(again.get()), 1);
  ASSERT_EQ(kitsheetcount(again.get()), 2);
  for (int i = 0; i < 2; ++i) {
    // The book in memory serves as the expected side, so a cell added to fullbook is checked here
    // without a change, while the text for xlrd below has to be extended by hand.
    kitsheet *saved = kitgetsheet(book.get(), i), *loaded = kitgetsheet(again.get(), i);
    EXPECT_STREQ(kitsheetname(loaded), kitsheetname(saved));
    // A blank cell carries formatting only: it is written, and a load passes it over.
    if (i == 1) kitwritestr(saved, 0, 0, "");
    // The second sheet is compared with a literal, because the saved book still holds a cell at
    // 0,0 that the loaded one lacks.
    EXPECT_EQ(celltext(loaded), i == 1 ? "0,1:2=Latin-1 \u00e9\u00ff;" : celltext(saved)) << i;
    EXPECT_EQ(nametext(loaded), nametext(saved)) << i;
  }
  // xlrd's types are 1 text, 2 number, 3 date, 4 boolean and 5 error, and an error's value is its
  // code, 23 for #REF! and 42 for #N/A. Numbers are printed by repr in full precision, so -1e-300
  // is really checked here. Whole columns appear as $B$1:$D$65536 and whole rows as $A$2:$IV$3.
  expectxlrd(file,
             "Numbers \u00e9!0,0:2=1.5\nNumbers \u00e9!0,1:2=-1e-300\nNumbers \u00e9!0,2:2=123456789.12345679\n"
             "Numbers \u00e9!1,0:3=1000.0\nNumbers \u00e9!1,1:3=1000.25\nNumbers \u00e9!1,2:3=0.75\n"
             "Numbers \u00e9!2,0:4=1\nNumbers \u00e9!2,1:4=0\nNumbers \u00e9!2,2:5=23\nNumbers \u00e9!2,3:5=42\n"
             "Numbers \u00e9!3,0:1='Latin-1 \u00e9\u00ff'\nNumbers \u00e9!3,1:1='wide \u0416 \U0001F600'\n"
             "Numbers \u00e9!3,2:1=''\nNumbers \u00e9!65535,255:1='last cell'\nIt's!0,1:1='Latin-1 \u00e9\u00ff'\n"
             "name area -1 0 'Numbers \u00e9'!$A$1:$C$2\nname cell 1 1 'It''s'!$B$1\n"
             "name columns -1 0 'Numbers \u00e9'!$B$1:$D$65536\nname rows 0 0 'Numbers \u00e9'!$A$2:$IV$3\n",
             path("want.txt"));
}

// Enough strings to fill several SST and CONTINUE records, some split between records
// in one byte a character and some in two, and a sheet large enough that its FAT needs
// more sectors than the header lists (a DIFAT sector).
TEST_F(KitXlsTest, LargeSharedStringsAndStreamsRoundTrip) {
  Book book(kitcreatebook(0));
  kitsheet *s = kitaddsheet(book.get(), "Big", nullptr);
  std::string want;
  // Every third text holds U+0416 and needs two bytes a character, the others one. The tail of 0
  // to 16 letters varies the lengths, so record ends fall at different places within the strings.
  for (int i = 0; i < 3000; ++i) {
    const std::string text = (i % 3 ? "narrow " : "wide \u0416 ") + std::to_string(i) + std::string(i % 17, 'x');
    ASSERT_EQ(kitwritestr(s, i, 0, text.c_str()), 1);
  }
  // 32767 characters is the longest text a cell may hold. At one byte each it is far more than the
  // 8224 bytes of data a BIFF8 record can carry, so it runs on over several CONTINUE records.
  ASSERT_EQ(kitwritestr(s, 3000, 0, std::string(32767, 'n').c_str()), 1);
  std::string wide;
  // 10000 characters of two bytes each make 20000 bytes, so the wide form crosses record ends as
  // well.
  for (int i = 0; i < 10000; ++i) wide += "\u0416";
  ASSERT_EQ(kitwritestr(s, 3001, 0, wide.c_str()), 1);
  // row * 8 + col differs for every cell, because col stays below 8. A value that lands in the
  // wrong cell is therefore noticed: row 2, column 3 holds 19 and no other cell does.
  for (int row = 0; row < 65536; ++row)
    for (int col = 1; col < 8; ++col) ASSERT_EQ(kitwritenum(s, row, col, row * 8.0 + col), 1);
  const std::string file = path("big.xls");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
  // Guards the premise of the test. A FAT sector has 128 entries of 512-byte sectors, and the
  // header lists 109 such sectors, which cover 109 * 128 * 512 = 7143424 bytes. If the writer
  // became more compact, the DIFAT path would silently go untested without this check.
  ASSERT_GT(std::filesystem::file_size(file), size_t{109} * 128 * 512);
  Book again = load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(celltext(kitgetsheet(again.get(), 0)), celltext(s));
  const std::string script =
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
      "ok = all(s.cell_value(i, 0) == (('narrow ' if i % 3 else 'wide \\u0416 ') + str(i) + 'x' * (i % 17))"
      " for i in range(3000))\n"
      "ok = ok and s.cell_value(3000, 0) == 'n' * 32767 and s.cell_value(3001, 0) == '\\u0416' * 10000\n"
      "ok = ok and s.nrows == 65536 and s.cell_value(65535, 7) == 65535 * 8 + 7\n"
      "sys.exit(0 if ok else 1)\n";
  const int status = python(script, {file});
  if (status == 77) GTEST_SKIP() << "no python3-xlrd";
  EXPECT_EQ(status, 0);
}

// More sheets than one record of the reference table holds entries for: a name on the
// last sheet still names it, for xlrd too.
TEST_F(KitXlsTest, NamesOnSheetsPastTheFirstRecordOfTheReferenceTable) {
  Book book(kitcreatebook(0));
  // An entry of the reference table takes 6 bytes after a 2-byte count, so a record of 8224 bytes
  // holds 1370 of them. 1400 sheets need a second record, and the last sheet's entry lies in it.
  for (int i = 0; i < 1400; ++i)
    ASSERT_NE(kitaddsheet(book.get(), ("S" + std::to_string(i)).c_str(), nullptr), nullptr);
  kitname n;
  n.name = "last";
  n.formula = "S1399!$B$2";
  kit_addname(book.get(), n);
  ASSERT_EQ(kitwritenum(kitgetsheet(book.get(), 1399), 1, 1, 5), 1);
  const std::string file = path("sheets.xls");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
  Book again = load(file);
  ASSERT_TRUE(again);
  // The scope was not set on the kitname, so this also pins its default, -1 for the whole book.
  EXPECT_EQ(nametext(kitgetsheet(again.get(), 1399)), "last=1:1,1:1 scope -1;");
  const int status = python(
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "sys.exit(0 if b.name_map['last'][0].result.text == 'S1399!$B$2' else print(b.name_map['last'][0].result) or "
      "1)\n",
      {file});
  // No GTEST_SKIP here: when xlrd is missing, the test still counts for the reload checked above.
  if (status != 77) {
    EXPECT_EQ(status, 0);
  }
}

// The model case xls_write compares what it writes byte for byte with these files:
// xlrd reads the same cells with their types.
TEST_F(KitXlsTest, XlrdReadsTheBooksTheModelWrites) {
  // These files belong to the model case and are read in place; what the checks write goes to the
  // test's own directory.
  const std::string files = kTests + "/models/sheet/xls_write.files/";
  expectxlrd(files + "out.xls",
             "Sheet1!0,0:2=1.5\nSheet1!0,1:2=-2.0\nSheet1!0,2:2=1e+300\nSheet1!1,0:1='one'\n"
             "Sheet1!1,1:1='zwei \u00e9'\nSheet1!1,2:1='one'\nSheet1!2,0:4=1\nSheet1!2,1:4=0\nSheet1!2,2:4=1\n"
             "Second!0,0:1='x'\nSecond!0,1:1='\u03a9'\nSecond!0,2:1=''\n",
             path("out.txt"));
  // The report keeps what xlwt wrote beside the two cells.
  expectxlrd(files + "report.xls",
             "Data!0,0:1='i'\nData!0,1:1='j'\nData!0,2:1='v'\nData!0,6:4=0\nData!1,0:2=1.0\nData!1,1:1='a'\n"
             "Data!1,2:2=1.5\nData!1,4:3=45352.0\nData!1,6:5=7\nData!2,0:2=1.0\nData!2,1:1='b'\nData!2,2:2=2.0\n"
             "Data!2,4:3=45352.520833333336\nData!2,6:1='\u00e9 \u03a9 \U0001d11e'\nData!3,0:2=2.0\n"
             "Data!3,1:1='a'\nData!3,2:2=-3.0\nData!3,4:3=0.5208333333333334\nData!4,0:2=2.0\nData!4,1:1='b'\n"
             "Data!4,2:2=4.25\nData!4,4:4=1\nData!5,4:1=''\nOther!0,0:1='kept'\nOther!0,1:2=10.0\n"
             "Other!1,0:1=''\nOther!1,1:2=20.0\n"
             "name pairs -1 0 Data!$A$2:$C$5\nname cols -1 0 Data!$B$1:$C$65536\nname hide 1 1 Data!$G$1\n",
             path("report.txt"));
}

TEST_F(KitXlsTest, SavesThatCannotBeWrittenFailAndKeepTheOldFile) {
  // Every failing save below aims at this file, so its old content shows whether a save touches
  // the target before it is sure to succeed.
  const std::string file = writebytes("kept.xls", "old content");
  // Rows and columns are zero-based while the messages use cell names: row 65536 is A65537, and
  // column 256 is IW, one past IV.
  struct {
    const char *sheet;
    int row, col;
    const char *error;
  } const cases[] = {
      {"S", 65536, 0, "the cell A65537 of the sheet 'S' lies outside an xls sheet (at most IV65536)"},
      {"S", 0, 256, "the cell IW1 of the sheet 'S' lies outside an xls sheet (at most IV65536)"},
      {"", 0, 0, "invalid sheet name ''"},
  };
  for (const auto &c : cases) {
    Book book(kitcreatebook(0));
    kitsheet *s = kit_appendsheet(book.get(), c.sheet);
    // The write itself must succeed: the xls limits are applied when the book is saved, not when a
    // cell is set.
    ASSERT_EQ(kitwritenum(s, c.row, c.col, 1), 1);
    EXPECT_EQ(kitsave(book.get(), file.c_str()), 0);
    EXPECT_STREQ(kiterror(book.get()), c.error);
    EXPECT_EQ(readbytes(file), "old content");
  }
  // Formula tokens past one record's room: a cut size field would misplace every
  // later record.
  {
    Book book(kitcreatebook(0));
    kitsheet *s = kit_appendsheet(book.get(), "S");
    ASSERT_EQ(kitwritenum(s, 0, 0, 1), 1);
    // Kept tokens start with their own length as two little-endian bytes, here 0x2328 = 9000. That
    // is more than the 8224 bytes of data a BIFF8 record may have.
    kit_setbifftokens(s, 0, 0, std::string("\x28\x23", 2) + std::string(9000, '\x03'));  // 9000 bytes of tokens
    EXPECT_EQ(kitsave(book.get(), file.c_str()), 0);
    EXPECT_STREQ(kiterror(book.get()), "a record of the workbook is too large for an xls file");
    EXPECT_EQ(readbytes(file), "old content");
  }
  // The old file is the directory's single entry, so the failed saves left no partial or temporary
  // file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  Book book(kitcreatebook(0));
  ASSERT_NE(kitaddsheet(book.get(), "S", nullptr), nullptr);
  // /dev/null is no directory, so the path cannot be opened whoever runs the test, even a user to
  // whom permissions do not apply. The system's reason must reach the message.
  EXPECT_EQ(kitsave(book.get(), "/dev/null/x.xls"), 0);
  EXPECT_STREQ(kiterror(book.get()), "cannot write the file (Not a directory)");
}

// ---- Compound files ----

// A compound file of 512-byte sectors whose workbook stream (under 4096 bytes) lives in
// the mini stream: sector 0 the FAT, 1 the directory, 2 the mini FAT, 3 on the mini
// stream itself.
std::string ministreamfile(const std::string &stream) {
  // Both counts round up. A stream of 4000 bytes takes (4000 + 63) / 64 = 63 mini sectors; these
  // are 4032 bytes and take (4032 + 511) / 512 = 8 sectors. With the header and three table
  // sectors the file has 12 * 512 = 6144 bytes.
  const uint32_t minisectors = static_cast<uint32_t>((stream.size() + 63) / 64);
  const uint32_t ministreamsectors = (minisectors * 64 + 511) / 512;
  std::string file(512 * (4 + ministreamsectors), '\0');
  // The words are stored byte by byte, low byte first, so the result does not depend on the
  // machine's byte order.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) file[at + k] = static_cast<char>(v >> (8 * k) & 0xFF);
  };
  auto put16 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 2; ++k) file[at + k] = static_cast<char>(v >> (8 * k) & 0xFF);
  };
  std::memcpy(file.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // The sector sizes are given as powers of two: 9 stands for 512 bytes and 6 for mini sectors of
  // 64. The value 0xFFFE marks the file as little-endian.
  put16(0x18, 0x3E), put16(0x1A, 3), put16(0x1C, 0xFFFE), put16(0x1E, 9), put16(0x20, 6);
  // One FAT sector, the directory at sector 1, the mini FAT at sector 2 with a length of one
  // sector, and no DIFAT chain. Streams below 4096 bytes are looked up in the mini stream, so the
  // stream passed in must be shorter than that.
  put32(0x2C, 1), put32(0x30, 1), put32(0x38, 4096), put32(0x3C, 2), put32(0x40, 1), put32(0x44, 0xFFFFFFFE);
  // The header's list of FAT sectors: the first slot names sector 0 and the rest are marked
  // unused.
  for (int i = 0; i < 109; ++i) put32(0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  // The header fills the first 512 bytes, so sector n starts at 512 * (n + 1): sector 0 at 512,
  // sector 1 at 1024, sector 2 at 1536.
  const size_t fat = 512, dir = 1024, minifat = 1536;
  for (int i = 0; i < 128; ++i) put32(fat + 4 * i, 0xFFFFFFFF);
  // Sector 0 is marked as holding the FAT itself; the directory and the mini FAT are chains of one
  // sector and end at once.
  put32(fat, 0xFFFFFFFD), put32(fat + 4, 0xFFFFFFFE), put32(fat + 8, 0xFFFFFFFE);
  // Chains the mini stream's sectors from 3 on, each entry naming the next sector. With 8 sectors,
  // entry 3 holds 4, entry 9 holds 10 and entry 10 ends the chain.
  for (uint32_t i = 0; i < ministreamsectors; ++i)
    put32(fat + 4 * (3 + i), i + 1 < ministreamsectors ? 4 + i : 0xFFFFFFFE);
  for (int i = 0; i < 128; ++i) put32(minifat + 4 * i, 0xFFFFFFFF);
  // The same kind of chain counted in mini sectors from 0. The single mini FAT sector has 128
  // entries, enough for 8192 bytes.
  for (uint32_t i = 0; i < minisectors; ++i) put32(minifat + 4 * i, i + 1 < minisectors ? i + 1 : 0xFFFFFFFE);
  auto entry = [&](size_t at, const char *name, int type, uint32_t child, uint32_t start, uint32_t size) {
    for (size_t i = 0; name[i]; ++i) put16(at + 2 * i, static_cast<unsigned char>(name[i]));
    // The name's length counts bytes of UTF-16 with the closing zero: "Workbook" gives 2 * (8 + 1)
    // = 18.
    put16(at + 0x40, static_cast<uint32_t>(2 * (std::strlen(name) + 1)));
    file[at + 0x42] = static_cast<char>(type), file[at + 0x43] = 1;
    put32(at + 0x44, 0xFFFFFFFF), put32(at + 0x48, 0xFFFFFFFF), put32(at + 0x4C, child);
    put32(at + 0x74, start), put32(at + 0x78, size);
  };
  // The root entry's start and size describe the mini stream, which begins at sector 3. Its child,
  // 1, is the index of the workbook's entry in the directory.
  entry(dir, "Root Entry", 5, 1, 3, minisectors * 64);
  // For a stream this small the start is a mini sector number, so 0 means the beginning of the
  // mini stream and not sector 0 of the file.
  entry(dir + 128, "Workbook", 2, 0xFFFFFFFF, 0, static_cast<uint32_t>(stream.size()));
  // A directory sector holds four entries of 128 bytes; the two left over stay empty but need
  // their links set to none, as zero would point at the root.
  for (size_t e = dir + 256; e < dir + 512; e += 128)
    put32(e + 0x44, 0xFFFFFFFF), put32(e + 0x48, 0xFFFFFFFF), put32(e + 0x4C, 0xFFFFFFFF);
  std::memcpy(file.data() + 512 * 4, stream.data(), stream.size());
  return file;
}

// The workbook stream of a small saved book, cut below the mini stream's limit.
std::string smallstream(const std::string &file) {
  std::string stream, error;
  EXPECT_TRUE(kit_olereadstream(readbytes(file), kBiffStreamName, &stream, &error)) << error;
  // 4000 is under the 4096 at which a stream moves to ordinary sectors. Whatever lies beyond is
  // dropped, so the records of fullbook have to end before byte 4000; a larger book would lose its
  // last ones here.
  stream.resize(4000);
  return stream;
}

TEST_F(KitXlsTest, AStreamInTheMiniStreamLoads) {
  Book book = fullbook();
  const std::string saved = path("full.xls");
  ASSERT_EQ(kitsave(book.get(), saved.c_str()), 1);
  const std::string file = writebytes("mini.xls", ministreamfile(smallstream(saved)));
  Book again = load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(celltext(kitgetsheet(again.get(), 0)), celltext(kitgetsheet(book.get(), 0)));
  // xlrd reads the hand-made file as well: it is a proper compound file.
  const int status = python("b = xlrd.open_workbook(sys.argv[1])\nsys.exit(0 if b.nsheets == 2 else 1)\n", {file});
  if (status != 77) {
    EXPECT_EQ(status, 0);
  }
}

// Patches 32-bit words of a file.
std::string patched(std::string file, std::vector<std::pair<size_t, uint32_t>> words) {
  // The words are applied in the order given, so a later one overwrites an earlier one where they
  // overlap. Bytes past the end of the file are left out and the file does not grow.
  for (auto [at, v] : words)
    for (int k = 0; k < 4 && at + k < file.size(); ++k) file[at + k] = static_cast<char>(v >> (8 * k) & 0xFF);
  return file;
}

TEST_F(KitXlsTest, DamagedCompoundFilesFailTheirLoad) {
  Book book = fullbook();
  const std::string saved = path("full.xls");
  ASSERT_EQ(kitsave(book.get(), saved.c_str()), 1);
  const std::string good = readbytes(saved);
  // The saved file: stream sectors 0-7, the directory 8, the FAT 9.
  const size_t fat = 512 * 10, dir = 512 * 9;
  const std::string mini = ministreamfile(smallstream(saved));
  // The fixed places ministreamfile gives to its mini FAT, sector 2, and its directory, sector 1.
  const size_t minifat = 1536, minidir = 1024;
  // Entry n of a FAT lies at fat + 4 * n: writing 8 into entry 8 makes the directory's chain point
  // at itself, and an end mark in entry 2 leaves the stream 3 sectors, 1536 bytes, of its 8. The
  // workbook's directory entry is the second, at dir + 128, with its size at 0x78. A null error
  // stands for a case in which the load may succeed or fail.
  struct {
    const char *what;
    std::string bytes;
    const char *error;
  } const cases[] = {
      {"the header alone", good.substr(0, 512), "the xls workbook is damaged: the compound file has a bad FAT"},
      {"cut before its FAT", good.substr(0, 512 * 4), "the xls workbook is damaged: the compound file has a bad FAT"},
      {"a signature only", good.substr(0, 8) + std::string(504, '\0'),
       "the xls workbook is damaged: the compound file has a bad header"},
      {"a looping directory chain", patched(good, {{fat + 4 * 8, 8}}),
       "the xls workbook is damaged: a sector chain of the compound file loops"},
      {"a FAT sector past the file", patched(good, {{0x4C, 1000}}),
       "the xls workbook is damaged: the compound file has a bad FAT"},
      {"a DIFAT chain into itself", patched(good, {{0x44, 9}}),
       "the xls workbook is damaged: the compound file has a bad FAT"},
      {"a chain leaving the FAT", patched(good, {{fat + 4 * 3, 0x7FFFFFFF}}),
       "the xls workbook is damaged: a sector chain of the compound file leaves its table"},
      {"a stream larger than the file", patched(good, {{dir + 128 + 0x78, 0x7FFFFFFF}}),
       "the xls workbook is damaged: a stream of the compound file is larger than the file"},
      {"a stream chain cut short", patched(good, {{fat + 4 * 2, 0xFFFFFFFE}}),
       "the xls workbook is damaged: a stream of the compound file is cut short"},
      {"siblings pointing at each other", patched(good, {{dir + 128 + 0x44, 1}, {dir + 128 + 0x40, 4}}),
       "the xls workbook is damaged: the compound file holds no workbook stream"},
      {"a looping mini chain", patched(mini, {{minifat + 4 * 5, 5}}), nullptr},
      {"a mini chain leaving the mini FAT", patched(mini, {{minifat + 4 * 5, 0xFFFF}}),
       "the xls workbook is damaged: a sector chain of the compound file leaves its table"},
      {"a mini stream past its sectors", patched(mini, {{minidir + 0x78, 64}}),
       "the xls workbook is damaged: a stream of the compound file is cut short"},
  };
  int i = 0;
  for (const auto &c : cases) {
    const std::string file = writebytes("damaged" + std::to_string(i++) + ".xls", c.bytes);
    // Made here and not through load(), since the error text and the empty book have to be looked
    // at after the failure.
    Book loaded(kitcreatebook(0));
    const int status = kitload(loaded.get(), file.c_str());
    if (!c.error) {  // a loop cut off by the stream's length: bounded, whatever it reads
      if (status == 0) {
        EXPECT_NE(kiterror(loaded.get()), nullptr) << c.what;
      }
      continue;
    }
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_STREQ(kiterror(loaded.get()), c.error) << c.what;
    EXPECT_EQ(kitsheetcount(loaded.get()), 0) << c.what;
  }
}

// ---- Records ----

std::string biffrecord(uint16_t type, const std::string &data) {
  std::string out;
  // A record is its type and the size of its data, 16 bits each, and then the data. The size field
  // limits the data to 65535 bytes.
  kit_put16(&out, type);
  kit_put16(&out, static_cast<uint32_t>(data.size()));
  return out + data;
}

std::string u16s(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) kit_put16(&out, v);
  return out;
}

// A workbook stream: globals with one sheet entry and the records given, then the
// sheet with its records.
std::string workbookstream(const std::string &globals, const std::string &sheet) {
  // Version 0x0600 is BIFF8. The type 0x0005 opens the globals, and 0x0010 further down opens a
  // worksheet. With its 4-byte header this record takes 20 bytes.
  const std::string bof = biffrecord(BIFF_BOF, u16s({0x0600, 0x0005, 0, 0, 0, 0, 0, 0}));
  std::string head = bof + globals;
  const std::string eof = biffrecord(BIFF_EOF, "");
  const std::string name("\0\0\x01\0S", 5);  // a visible worksheet "S"
  // The sheet's entry holds the offset of the sheet's BOF, so everything before it must be
  // counted: the head, the entry itself with 4 bytes of header, 4 of offset and 5 of name data,
  // and the EOF. With no further globals that is 20 + 13 + 4 = 37.
  const size_t entry = head.size() + 4 + 4 + name.size() + eof.size();
  std::string boundsheet;
  kit_put32(&boundsheet, static_cast<uint32_t>(entry));
  boundsheet += name;
  return head + biffrecord(BIFF_BOUNDSHEET, boundsheet) + eof +
         biffrecord(BIFF_BOF, u16s({0x0600, 0x0010, 0, 0, 0, 0, 0, 0})) + sheet + eof;
}

TEST_F(KitXlsTest, DamagedRecordsFailTheirLoadOrArePassedOver) {
  // Row 0, column 0 and format 0, the six bytes that the single-cell records start with.
  const std::string cell = u16s({0, 0, 0});
  // Each case is put into an otherwise sound stream, so the load gets as far as the record in
  // question. A column of 0xFFFF is 65535, named CRXP. The second sheet entry points at 0x32 = 50
  // = 20 + 13 + 13 + 4, the same BOF that "S" names; its records take 20 + 2504 + 4 = 2528 bytes,
  // which read twice exceed the 2578 of the whole stream.
  struct {
    const char *what;
    std::string globals, sheet;
    const char *error;  // null: loads
  } const cases[] = {
      {"a shared-string index past the table", biffrecord(BIFF_SST, std::string(8, '\0')),
       biffrecord(BIFF_LABELSST, cell + std::string(4, '\0')), "a shared-string index is out of range"},
      {"shared strings counting more than they hold",
       biffrecord(BIFF_SST, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + u16s({50}) + std::string("\0abc", 4)),
       "", "the shared strings of the xls workbook are damaged"},
      {"a string going on in a record that is missing",
       biffrecord(BIFF_SST, std::string(8, '\0') + u16s({5}) + std::string("\x01\x41\x00", 3)), "",
       "the shared strings of the xls workbook are damaged"},
      {"a cell record cut short", "", biffrecord(BIFF_NUMBER, cell + "\x01"),
       "a cell record of the sheet 'S' is damaged"},
      {"a number that is no number", "", biffrecord(BIFF_NUMBER, cell + std::string("\0\0\0\0\0\0\xF0\x7F", 8)),
       "a cell cannot hold an infinite number or a NaN"},
      {"a cell past the sheet", "", biffrecord(BIFF_RK, u16s({0, 0xFFFF, 0}) + std::string(4, '\0')),
       "cell CRXP1 lies outside the sheet"},
      {"a password", biffrecord(BIFF_FILEPASS, u16s({0})), "", "the xls workbook is protected by a password"},
      {"a name whose text runs past its record", biffrecord(BIFF_NAME, u16s({0}) + std::string("\0\xFF", 2)), "",
       nullptr},
      {"a name on a reference that does not exist",
       biffrecord(BIFF_NAME, u16s({0}) + std::string("\0\x01", 2) + u16s({11, 0, 0, 0, 0}) + std::string("\0n", 2) +
                                 "\x3B" + u16s({7, 0, 0, 0, 0})),
       "", nullptr},
      {"a multiple-number record of no numbers", "", biffrecord(BIFF_MULRK, u16s({0, 0, 0})), nullptr},
      {"a STRING record without its formula", "", biffrecord(BIFF_STRING, u16s({1}) + "\0x"), nullptr},
      {"a record cut short by the stream's end", "", std::string("\x03\x02\xFF\xFF", 4),
       "a record of the xls workbook is cut short"},
      // The globals' BOF (20 bytes), this entry and the one for "S" (13 each), EOF (4);
      // read twice, the sheet's records are more than the stream holds.
      {"two sheets on the same records", biffrecord(BIFF_BOUNDSHEET, std::string("\x32\0\0\0\0\0\x01\0T", 9)),
       biffrecord(BIFF_DIMENSIONS, std::string(2500, '\0')), "the sheets of the xls workbook overlap"},
      {"an embedded substream without its end", "", biffrecord(BIFF_BOF, u16s({0x0600, 0x0020})), nullptr},
  };
  int i = 0;
  for (const auto &c : cases) {
    const std::string stream = workbookstream(c.globals, c.sheet);
    const std::string file =
        writebytes("records" + std::to_string(i++) + ".xls", kit_olewritestream("Workbook", stream));
    Book book(kitcreatebook(0));
    const int status = kitload(book.get(), file.c_str());
    if (!c.error) {
      EXPECT_EQ(status, 1) << c.what << ": " << kiterror(book.get());
      // Cases that load must not leave a half-read name behind: a damaged name record is dropped,
      // and the book opens without it.
      EXPECT_EQ(kitnamedcount(kitgetsheet(book.get(), 0)), 0) << c.what;
      continue;
    }
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_STREQ(kiterror(book.get()), c.error) << c.what;
  }
}

// A FORMULA record of cell A1 with a cached number and the tokens given.
std::string formularecord(const std::string &tokens) {
  // Row 0, column 0 and format 15, followed by the cached result. The token size is taken from the
  // tokens, so a case that cuts a token short still has a well-formed record around it.
  std::string d = u16s({0, 0, 15});
  d += std::string("\0\0\0\0\0\0\xF0\x3F", 8);  // 1.0
  d += u16s({0}) + std::string(4, '\0') + u16s({static_cast<uint32_t>(tokens.size())}) + tokens;
  return biffrecord(BIFF_FORMULA, d);
}

TEST_F(KitXlsTest, FormulasAreKeptWhenTheyReferToNoRecordTheWriterRewrites) {
  // Where tokens are not kept, they refer to something outside the cell or cannot be walked to
  // their end. In the choice case a count of 1 is followed by two words, 4 and 8: a reader that
  // did not step over this table would take its bytes for tokens.
  struct {
    const char *what;
    std::string tokens;
    bool kept;
  } const cases[] = {
      {"a sum of a cell, an area and a text",
       "\x44" + u16s({0, 0}) + "\x25" + u16s({0, 1, 0, 1}) + "\x17\x02\0ab" + "\x03" + "\x22\x02" + u16s({4}), true},
      {"a choice with its jump table", "\x1E" + u16s({1}) + "\x19\x04" + u16s({1}) + u16s({4, 8}), true},
      {"a defined name", "\x23" + u16s({1, 0}), false},
      {"a shared formula", "\x01" + u16s({0, 0}), false},
      {"an add-in function", "\x22\x01" + u16s({0xFF}), false},
      {"a sheet the book has no reference for", "\x3A" + u16s({5, 0, 0}), false},
      {"a token cut short", "\x1F\x01\x02", false},
  };
  for (const auto &c : cases) {
    const std::string file =
        writebytes("formula.xls", kit_olewritestream("Workbook", workbookstream("", formularecord(c.tokens))));
    Book book = load(file);
    ASSERT_TRUE(book) << c.what;
    kitsheet *s = kitgetsheet(book.get(), 0);
    // The cached number is read in every case: dropping the tokens must not cost the cell its
    // value.
    EXPECT_EQ(kitreadnum(s, 0, 0, nullptr), 1) << c.what;
    const std::string *kept = kit_bifftokens(s, 0, 0);
    ASSERT_EQ(kept != nullptr, c.kept) << c.what;
    // The kept bytes begin with the two-byte length, so the comparison starts after it.
    if (kept) EXPECT_EQ(kept->substr(2), c.tokens) << c.what;
  }
}

TEST_F(KitXlsTest, AWrittenBookKeepsTheFormulasOfCellsNotWritten) {
  Book book = load(kXlwtBook);
  ASSERT_TRUE(book);
  kitsheet *data = kitgetsheet(book.get(), 0), *other = kitgetsheet(book.get(), 1);
  ASSERT_NE(kit_bifftokens(data, 5, 4), nullptr);              // 1/0
  const std::string *reference = kit_bifftokens(other, 1, 0);  // Data!C2*2
  ASSERT_NE(reference, nullptr);
  // xlwt's second reference entry names Data: here it is the writer's, sheet 0.
  EXPECT_EQ(reference->substr(2, 3), std::string("\x5A\0\0", 3));
  // A copy, because the pointer leads into the book, which the next lines change and save.
  const std::string tokens = *reference;
  ASSERT_EQ(kitwritenum(data, 5, 4, 7), 1);
  // Writing a value ends the cell's formula; otherwise the save would put the old tokens beside
  // the new number.
  EXPECT_EQ(kit_bifftokens(data, 5, 4), nullptr);
  const std::string file = path("kept.xls");
  ASSERT_EQ(kitsave(book.get(), file.c_str()), 1) << kiterror(book.get());
  Book again = load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(kit_bifftokens(kitgetsheet(again.get(), 0), 5, 4), nullptr);
  EXPECT_EQ(kitreadnum(kitgetsheet(again.get(), 0), 5, 4, nullptr), 7);
  ASSERT_NE(kit_bifftokens(kitgetsheet(again.get(), 1), 1, 0), nullptr);
  // The whole string with its length prefix must match, so the reference index that was renumbered
  // on the first load is stable over a save and a second load.
  EXPECT_EQ(*kit_bifftokens(kitgetsheet(again.get(), 1), 1, 0), tokens);
  // The formula cell of the sheet "Other" has an empty text as its cached result, so xlrd has to
  // see a text there and not a number or an empty cell.
  const int status = python(
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_name('Other')\n"
      "sys.exit(0 if s.cell(1, 0).ctype == xlrd.XL_CELL_TEXT and s.cell_value(0, 0) == 'kept' else 1)\n",
      {file});
  if (status != 77) {
    EXPECT_EQ(status, 0);
  }
}

// A BIFF5 workbook stream (Excel 5 and 95): texts in the code page given, one sheet
// with a number, a text, a boolean, a date and a formula's text result.
std::string biff5stream(uint16_t codepage, const std::string &sheetname, const std::string &label) {
  // In BIFF5 the BOF has four words after its header where the BIFF8 one above has eight, and the
  // version word is 0x0500.
  const std::string bof = biffrecord(BIFF_BOF, u16s({0x0500, 0x0005, 0, 0}));
  // Format number 164 with its text, whose length is one byte here: "yyyy-mm-dd" has 10
  // characters. A changed format text needs a changed length.
  std::string format = u16s({164}) + static_cast<char>(10) + "yyyy-mm-dd";
  std::string xf = u16s({0, 164}) + std::string(12, '\0');
  std::string globals = bof + biffrecord(BIFF_CODEPAGE, u16s({codepage})) + biffrecord(BIFF_FORMAT, format);
  // Sixteen formats, of which the last, number 15, uses the date format 164. Cells that name
  // format 0 stay plain numbers, and the one that names 15 becomes a date.
  for (int i = 0; i < 16; ++i) globals += biffrecord(BIFF_XF, i == 15 ? xf : u16s({0, 0}) + std::string(12, '\0'));
  // The offset of the sheet's BOF: the entry takes 4 bytes of header, 4 of offset, 2 of flags, 1
  // of name length and the name, and the EOF after it takes 4.
  const size_t entry = globals.size() + 4 + 7 + sheetname.size() + 4;
  std::string boundsheet;
  kit_put32(&boundsheet, static_cast<uint32_t>(entry));
  // BIFF5 names have a one-byte length and no flag byte for wide characters; their bytes mean what
  // the code page says.
  boundsheet += std::string("\0\0", 2) + static_cast<char>(sheetname.size()) + sheetname;
  // A result whose last two bytes are 0xFF is no number, and a first byte of 0 says that a text
  // follows in a STRING record. That record must therefore come right after this one. The closing
  // 3 is the size of the tokens added next.
  std::string formula = u16s({0, 4, 0}) + std::string("\0\0\0\0\0\0\xFF\xFF", 8) + u16s({0, 0, 0, 3});
  formula += "\x1E" + u16s({1});
  // The integer form of RK keeps its value above two flag bits: 0x162A = 5674, shifted right by
  // two, gives the 1418 expected as the date in column 3.
  return globals + biffrecord(BIFF_BOUNDSHEET, boundsheet) + biffrecord(BIFF_EOF, "") +
         biffrecord(BIFF_BOF, u16s({0x0500, 0x0010, 0, 0})) +
         biffrecord(BIFF_NUMBER, u16s({0, 0, 0}) + std::string("\0\0\0\0\0\0\xF8\x3F", 8)) +
         biffrecord(BIFF_LABEL, u16s({0, 1, 0, static_cast<uint32_t>(label.size())}) + label) +
         biffrecord(BIFF_BOOLERR, u16s({0, 2, 0}) + std::string("\x01\0", 2)) +
         biffrecord(BIFF_RK, u16s({0, 3, 15}) + std::string("\x2A\x16\0\0", 4)) + biffrecord(BIFF_FORMULA, formula) +
         biffrecord(BIFF_STRING, u16s({static_cast<uint32_t>(label.size())}) + label) + biffrecord(BIFF_EOF, "");
}

TEST_F(KitXlsTest, Biff5BooksLoadWithTheTextsOfTheirCodePage) {
  struct {
    uint16_t codepage;
    std::string name, label;
    const char *utf8name, *utf8label;
  } const cases[] = {
      {1252, "Caf\xE9", "na\xEFve \x80", "Caf\u00e9", "na\u00efve \u20ac"},
      {1251, "\xCB\xE8\xF1\xF2", "\xC4\xE0", "\u041b\u0438\u0441\u0442", "\u0414\u0430"},
      {0x8000, "Caf\x8E", "\x8A", "Caf\u00e9", "\u00e4"},  // Macintosh
  };
  for (const auto &c : cases) {
    // The stream is called "Book" here, the name BIFF5 files use, so the load has to look for it
    // besides "Workbook".
    const std::string file =
        writebytes("biff5.xls", kit_olewritestream("Book", biff5stream(c.codepage, c.name, c.label)));
    Book book = load(file);
    ASSERT_TRUE(book) << c.codepage;
    kitsheet *s = kitgetsheet(book.get(), 0);
    EXPECT_STREQ(kitsheetname(s), c.utf8name);
    // The label appears twice, once from the LABEL record and once as the formula's result, so
    // both ways of reading a text go through the code page.
    EXPECT_EQ(celltext(s), std::string("0,0:1=1.500000;0,1:2=") + c.utf8label +
                               ";0,2:3=1.000000;0,3:1=" + "1418.000000d;0,4:2=" + c.utf8label + ";")
        << c.codepage;
    EXPECT_EQ(kit_bifftokens(s, 0, 4), nullptr);  // BIFF5 tokens are not kept
    // Saved, the book becomes a BIFF8 one that xlrd reads.
    const std::string saved = path("biff8.xls");
    ASSERT_EQ(kitsave(book.get(), saved.c_str()), 1) << kiterror(book.get());
    Book again = load(saved);
    ASSERT_TRUE(again);
    EXPECT_EQ(celltext(kitgetsheet(again.get(), 0)), celltext(s));
  }
}

TEST_F(KitXlsTest, UnknownVersionsAndOtherFilesAreRefusedWithAReason) {
  // A stream that is well formed apart from its version word, 0x0400, so the refusal must come
  // from the version and not from a damaged record.
  const std::string biff4 = biffrecord(BIFF_BOF, u16s({0x0400, 0x0005, 0, 0})) + biffrecord(BIFF_EOF, "");
  const std::string older = writebytes("biff4.xls", kit_olewritestream("Workbook", biff4));
  // The contents are the same as in the case before; the stream's name alone makes the load find
  // no workbook.
  const std::string none = writebytes("none.xls", kit_olewritestream("Other", biff4));
  // Starts with an EOF record where a BOF is expected, so the stream is found by its name but
  // turned down as no workbook.
  const std::string nobof = writebytes("nobof.xls", kit_olewritestream("Workbook", biffrecord(BIFF_EOF, "")));
  const std::pair<std::string, const char *> cases[] = {
      {older, "the xls workbook is of an unknown BIFF version"},
      {none, "the xls workbook is damaged: the compound file holds no workbook stream"},
      {nobof, "the file is no xls workbook"},
  };
  for (const auto &[file, error] : cases) {
    Book book(kitcreatebook(0));
    EXPECT_EQ(kitload(book.get(), file.c_str()), 0) << file;
    EXPECT_STREQ(kiterror(book.get()), error) << file;
  }
}

}  // namespace
