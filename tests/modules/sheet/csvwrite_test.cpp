// kvsheet's csv writer: rows written from row 0, runs of empty cells, quoting of texts
// and numbers, and texts that read back unchanged whatever they hold.
#include "tests/modules/sheet/sheetfixture.h"

namespace {

class CsvWriteTest : public SheetTest {
 protected:
  const wssheetops &ops = wscsvops;
};

TEST_F(CsvWriteTest, RowsBeforeTheFirstCellAreEmptyLines) {
  wscsvsheet *s = csvof(csvbook(true));
  EXPECT_EQ(savetext(s), "");  // no row table: an empty file
  ASSERT_TRUE(ops.writestr(s, 3, 1, "x"));
  EXPECT_EQ(savetext(s), "\n\n\n,x\n");
  EXPECT_EQ(saved, 0);
}

TEST_F(CsvWriteTest, CellsOfEveryTypeAndGapsOfWholeBlocks) {
  wscsvsheet *s = csvof(csvbook(true));
  ASSERT_TRUE(ops.writenum(s, 0, 0, 2.5));
  ASSERT_TRUE(ops.writebool(s, 0, 1, 1));
  ASSERT_TRUE(ops.writebool(s, 0, 2, 0));
  ASSERT_TRUE(ops.writestr(s, 0, 3, "text"));
  ASSERT_TRUE(ops.writenum(s, 1, 130, -1));
  const std::string row1 = std::string(130, ',') + "-1\n";
  EXPECT_EQ(savetext(s), "2.5,TRUE,FALSE,text\n" + row1);
  // A block cut for the first columns only: the rest of its group is empty fields.
  wscsvsheet *narrow = csvof(csvbook(true));
  ASSERT_TRUE(ops.writenum(narrow, 0, 1, 7));
  ASSERT_TRUE(ops.writenum(narrow, 0, 70, 8));
  EXPECT_EQ(savetext(narrow), ",7" + std::string(69, ',') + "8\n");
}

TEST_F(CsvWriteTest, QuotingOfTextsAndNumbers) {
  struct Case {
    const char *text;
    const char *written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"a;b", "a;b"},
  };
  for (const Case &k : cases) {
    wscsvsheet *s = csvof(csvbook(true));
    ASSERT_TRUE(ops.writestr(s, 0, 0, k.text));
    EXPECT_EQ(savetext(s), std::string(k.written) + "\n") << k.text;
  }
  // A number whose decimal comma is the field separator is quoted.
  wscsvopts opts{1, 0, ',', "", ""};
  wscsvsheet *comma = csvof(csvbook(true, &opts));
  ASSERT_TRUE(ops.writenum(comma, 0, 0, 2.5));
  ASSERT_TRUE(ops.writenum(comma, 0, 1, 3));
  EXPECT_EQ(savetext(comma), "\"2,5\",3\n");
}

TEST_F(CsvWriteTest, TextsReadBackUnchanged) {
  const char *texts[] = {"a,b", "q\"uote", "\"", "line\nfeed", "cr\r", "\r\n", "ends\r\n", "x;y", "\"\"a\",", " sp "};
  wscsvsheet *s = csvof(csvbook(true));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ops.writestr(s, i % 4, i, texts[i]));
  const std::string text = savetext(s);
  wscsvsheet *back = csvof(csvbook(false));
  ASSERT_EQ(loadtext(back, text), 0) << printed;
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(ops.readstr(back, i % 4, i, nullptr), texts[i]) << i;
  EXPECT_EQ(savetext(back), text);
}

// A first text opening with U+FEFF would read back without it (the load takes those bytes
// for a byte-order mark): the writer puts a mark ahead of it. Elsewhere it is text.
TEST_F(CsvWriteTest, AFirstTextOpeningWithAByteOrderMarkReadsBackWhole) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    int row, col;
    std::string text, written;
  };
  const Case cases[] = {
      {0, 0, bom + "a", bom + bom + "a\n"},
      {0, 0, bom + "long enough to be copied", bom + bom + "long enough to be copied\n"},
      {0, 1, bom + "b", "," + bom + "b\n"},
      {1, 0, bom + "c", "\n" + bom + "c\n"},
  };
  for (const Case &k : cases) {
    wscsvsheet *s = csvof(csvbook(true));
    ASSERT_TRUE(ops.writestr(s, k.row, k.col, k.text.c_str()));
    const std::string text = savetext(s);
    EXPECT_EQ(text, k.written) << k.text;
    wscsvsheet *back = csvof(csvbook(false));
    ASSERT_EQ(loadtext(back, text), 0) << printed;
    EXPECT_STREQ(ops.readstr(back, k.row, k.col, nullptr), k.text.c_str());
    EXPECT_EQ(savetext(back), text);
  }
}

TEST_F(CsvWriteTest, RealFormatAndANumberTooWideForTheBuffer) {
  wscsvsheet *s = csvof(csvbook(true));
  ASSERT_TRUE(ops.writenum(s, 0, 0, 1.0 / 3));
  s->realfmt = "%.3f";
  EXPECT_EQ(savetext(s), "0.333\n");
  s->realfmt = "%.3000f";  // wider than the buffer: the save stops
  savetext(s);
  EXPECT_EQ(saved, 1);
}

}  // namespace
