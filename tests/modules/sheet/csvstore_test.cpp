// kvsheet's csv cell store through its sheet operations: sheets of an empty book, texts
// inside the cell and copied, the row table's growth, blocks found from the row cursor in
// both directions, and the conversions of text cells.
#include <algorithm>
#include <climits>

#include "tests/modules/sheet/sheetfixture.h"

namespace {

class CsvStoreTest : public SheetTest {
 protected:
  wscsvsheet *s = nullptr;
  const wssheetops &ops = wscsvops;

  void SetUp() override {
    SheetTest::SetUp();
    s = csvof(csvbook(true));
  }
  int type(int row, int col) { return ops.celltype(s, row, col); }
  std::string text(int row, int col) { return ops.readstr(s, row, col, nullptr); }
};

TEST_F(CsvStoreTest, EmptyBookHasNoSheetUntilOneIsAdded) {
  EXPECT_EQ(ops.sheetcount(s), 0);
  EXPECT_EQ(ops.getsheet(s, 0), nullptr);
  EXPECT_EQ(ops.sheetname(s), nullptr);
  EXPECT_EQ(ops.firstrow(s), INT_MAX);
  EXPECT_EQ(ops.lastrow(s), 0);
  EXPECT_EQ(ops.firstcol(s), INT_MAX);
  EXPECT_EQ(ops.lastcol(s), 0);

  ASSERT_EQ(ops.addsheet(s, "Data", nullptr), s);
  EXPECT_EQ(ops.sheetcount(s), 1);
  EXPECT_EQ(ops.getsheet(s, 0), s);
  EXPECT_EQ(ops.getsheet(s, 1), nullptr);
  EXPECT_STREQ(ops.sheetname(s), "Sheet1");
  EXPECT_EQ(ops.firstrow(s), 0);
  EXPECT_EQ(ops.lastrow(s), 0);
  EXPECT_EQ(ops.firstcol(s), 0);
  EXPECT_EQ(ops.lastcol(s), 0);
  EXPECT_EQ(type(0, 0), WS_CELL_EMPTY);
  EXPECT_EQ(ops.addsheet(s, "Other", nullptr), nullptr);
  EXPECT_EQ(ops.namedcount(s), 0);
}

TEST_F(CsvStoreTest, ShortTextsLiveInTheCellLongerOnesAreCopied) {
  char seven[] = "abcdefg", eight[] = "abcdefgh";
  ASSERT_TRUE(ops.writestr(s, 0, 0, seven));
  ASSERT_TRUE(ops.writestr(s, 0, 1, eight));
  seven[0] = eight[0] = 'X';  // the store keeps its own bytes
  int slot = 0;
  wscellblock *b = wscellslot(s, 0, 0, &slot);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->types[0], WS_CSV_SHORTTEXT);
  EXPECT_EQ(b->types[1], WS_CSV_LONGTEXT);
  EXPECT_EQ(type(0, 0), WS_CELL_TEXT);
  EXPECT_EQ(type(0, 1), WS_CELL_TEXT);
  EXPECT_EQ(text(0, 0), "abcdefg");
  EXPECT_EQ(text(0, 1), "abcdefgh");
  // Overwriting a long text with a number or emptying it releases the copy (leak check).
  ASSERT_TRUE(ops.writenum(s, 0, 1, 2.5));
  EXPECT_EQ(type(0, 1), WS_CELL_NUMBER);
  EXPECT_EQ(ops.readnum(s, 0, 1, nullptr), 2.5);
  ASSERT_TRUE(ops.writestr(s, 0, 2, "a longer text"));
  ASSERT_TRUE(ops.writestr(s, 0, 2, nullptr));
  EXPECT_EQ(type(0, 2), WS_CELL_EMPTY);
  ASSERT_TRUE(ops.writestr(s, 0, 3, "another long text"));
  ASSERT_TRUE(ops.clearcell(s, 0, 3));
  EXPECT_EQ(type(0, 3), WS_CELL_EMPTY);
  EXPECT_EQ(text(0, 3), "");
}

TEST_F(CsvStoreTest, AbsentCellsReadEmptyAndCreateNothing) {
  ASSERT_TRUE(ops.writebool(s, 2, 3, 1));
  EXPECT_EQ(type(2, 3), WS_CELL_BOOL);
  EXPECT_EQ(ops.readbool(s, 2, 3, nullptr), 1);
  EXPECT_STREQ(ops.booltext(s, 2, 3), "TRUE");
  for (auto [row, col] : {std::pair{2, 4}, {2, 200}, {0, 0}, {100000, 0}, {-1, 0}, {2, -1}}) {
    EXPECT_EQ(type(row, col), WS_CELL_EMPTY) << row << "," << col;
    EXPECT_EQ(text(row, col), "");
    EXPECT_EQ(ops.readnum(s, row, col, nullptr), 0);
  }
  EXPECT_EQ(s->capacity, 256);
  EXPECT_EQ(ops.lastcol(s), 3);
  // Clearing outside the used area widens it.
  ASSERT_TRUE(ops.clearcell(s, 5, 9));
  EXPECT_EQ(ops.lastrow(s), 5);
  EXPECT_EQ(ops.lastcol(s), 9);
}

TEST_F(CsvStoreTest, RowTableGrows) {
  struct Case {
    int row, capacity;
  };
  // 256 first; one past the end doubles up to 8192 rows and then grows by half (a few
  // copies of a large table in all); further out, the next multiple of 256 above.
  for (const Case k :
       {Case{0, 256}, Case{255, 256}, Case{256, 512}, Case{1000, 1024}, Case{1024, 2048}, Case{5000, 5120},
        Case{5120, 10240}, Case{10240, 15360}, Case{15360, 23040}, Case{23040, 34560}}) {
    ASSERT_TRUE(ops.writenum(s, k.row, 0, k.row));
    EXPECT_EQ(s->capacity, k.capacity) << k.row;
  }
  EXPECT_EQ(ops.readnum(s, 1000, 0, nullptr), 1000);
  // A first cell far out on an empty sheet.
  wscsvsheet *other = csvof(csvbook(true));
  ASSERT_TRUE(ops.writenum(other, 700, 0, 1));
  EXPECT_EQ(other->capacity, 768);
}

TEST_F(CsvStoreTest, BlocksStayOrderedWhateverTheWriteOrder) {
  const int cols[] = {200, 5, 130, 64, 63, 1000, 0, 129};
  for (int c : cols) ASSERT_TRUE(ops.writenum(s, 1, c, c));
  for (int c : cols) EXPECT_EQ(ops.readnum(s, 1, c, nullptr), c) << c;
  // Right to left and left to right again.
  for (int c = 1000; c >= 0; --c)
    EXPECT_EQ(type(1, c), std::find(std::begin(cols), std::end(cols), c) != std::end(cols) ? 1 : 0);
  int previous = -1, blocks = 0;
  const wscellblock *b = s->rows[1].cursor;
  while (b->prev) b = b->prev;
  for (; b; b = b->next, ++blocks) {
    EXPECT_GT(b->number, previous);
    if (b->next) {
      EXPECT_EQ(b->next->prev, b);
    }
    previous = b->number;
  }
  EXPECT_EQ(blocks, 5);  // 0, 1, 2, 3, 15
  EXPECT_EQ(s->rows[1].firstcol, 0);
  EXPECT_EQ(s->rows[1].lastcol, 1000);
}

// A block is cut for the columns in use and replaced by a wider copy when a cell beyond
// it is written: the cells, the texts and the row's links survive.
TEST_F(CsvStoreTest, NarrowBlocksWidenKeepingTheirCells) {
  ASSERT_TRUE(ops.writenum(s, 0, 0, 1));
  ASSERT_TRUE(ops.writestr(s, 0, 1, "a text of more than 7 bytes"));
  ASSERT_TRUE(ops.writebool(s, 0, 2, 1));
  ASSERT_TRUE(ops.writenum(s, 0, 130, 3));
  int slot = 0;
  const wscellblock *narrow = wscellslot(s, 0, 2, &slot);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow->capacity, 4);
  ASSERT_TRUE(ops.writestr(s, 0, 50, "x"));
  const wscellblock *wide = wscellslot(s, 0, 0, &slot);
  EXPECT_EQ(wide->capacity, 64);
  EXPECT_EQ(wide->next->number, 2);
  EXPECT_EQ(wide->next->prev, wide);
  EXPECT_EQ(ops.readnum(s, 0, 0, nullptr), 1);
  EXPECT_EQ(text(0, 1), "a text of more than 7 bytes");
  EXPECT_EQ(ops.readbool(s, 0, 2, nullptr), 1);
  EXPECT_EQ(text(0, 50), "x");
  EXPECT_EQ(type(0, 49), WS_CELL_EMPTY);
  EXPECT_EQ(ops.readnum(s, 0, 130, nullptr), 3);
  // Later rows are cut as wide as the columns the sheet uses, a block past them narrow.
  ASSERT_TRUE(ops.writenum(s, 1, 0, 1));
  EXPECT_EQ(wscellslot(s, 1, 0, &slot)->capacity, 64);
  ASSERT_TRUE(ops.writenum(s, 1, 200, 1));
  EXPECT_EQ(wscellslot(s, 1, 200, &slot)->capacity, 16);
  // A narrow block's missing slots read empty and write back as empty fields.
  EXPECT_EQ(type(1, 205), WS_CELL_EMPTY);
  EXPECT_EQ(ops.readnum(s, 1, 255, nullptr), 0);
}

TEST_F(CsvStoreTest, TextCellsReadAsNumbersAndBooleans) {
  struct Case {
    const char *text;
    double number;
    int boolean;
  };
  for (const Case k : {Case{"3,25", 3, 1}, Case{"TRUE", 0, 1}, Case{"FALSE", 0, 0}, Case{"true", 0, 0},
                       Case{"-2x", -2, 1}, Case{"+0", 0, 0}, Case{"0x10", 16, 0}, Case{"abc", 0, 0}}) {
    ASSERT_TRUE(ops.writestr(s, 0, 0, k.text));
    EXPECT_EQ(ops.strtonum(s, 0, 0), k.number) << k.text;
    EXPECT_EQ(ops.strtobool(s, 0, 0), k.boolean) << k.text;
  }
  EXPECT_EQ(ops.strtonum(s, 9, 9), 0);
  EXPECT_EQ(ops.strtobool(s, 9, 9), 0);
  wscsvopts opts{1, ';', ',', "Y", "N"};
  wscsvsheet *comma = csvof(csvbook(true, &opts));
  ASSERT_TRUE(ops.writestr(comma, 0, 0, "3,25"));
  EXPECT_EQ(ops.strtonum(comma, 0, 0), 3.25);
  ASSERT_TRUE(ops.writestr(comma, 0, 0, "Y"));
  EXPECT_EQ(ops.strtobool(comma, 0, 0), 1);
  ASSERT_TRUE(ops.writebool(comma, 0, 1, 0));
  EXPECT_STREQ(ops.booltext(comma, 0, 1), "N");
}

TEST_F(CsvStoreTest, CellsOutsideEveryAddressAreRefused) {
  EXPECT_FALSE(ops.writenum(s, -1, 0, 1));
  EXPECT_FALSE(ops.writestr(s, 0, -5, "x"));
  EXPECT_EQ(ops.sheetcount(s), 0);
}

}  // namespace
