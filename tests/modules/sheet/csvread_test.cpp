// kvsheet's csv reader: fields (quotes, separators, line ends), numbers, booleans and
// texts as the loader stores them, the buffer limit, and missing files.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "kvmod_lex.h"
#include "tests/modules/sheet/sheetfixture.h"

namespace {

// Feeds short csv texts through the sheet loader and checks what ends up stored. Tests make a
// fresh sheet with csvbook and csvof and load it with loadtext, or with wscsvload where the file
// itself matters; loadtext leaves the loader's messages in `printed`. `cell` and `dump` turn the
// used area into one string with a type prefix on every filled cell, so a single comparison covers
// types, values and positions. The number tests skip the loader: they put a text into the sheet's
// buffer and call wscsvnumber directly.
class CsvReadTest : public SheetTest {
 protected:
  const wssheetops &ops = wscsvops;

  // One cell as "n:VALUE", "t:TEXT", "b:0/1" or "-" for an empty one.
  static std::string cell(wscsvsheet *s, int row, int col) {
    switch (wscsvops.celltype(s, row, col)) {
      case WS_CELL_NUMBER: {
        char buf[64];
        // 17 significant digits tell different doubles apart, and -0 prints with its sign, which
        // the case "-0" relies on.
        std::snprintf(buf, sizeof buf, "n:%.17g", wscsvops.readnum(s, row, col, nullptr));
        return buf;
      }
      case WS_CELL_TEXT:
        return std::string("t:") + wscsvops.readstr(s, row, col, nullptr);
      case WS_CELL_BOOL:
        return "b:" + std::to_string(wscsvops.readbool(s, row, col, nullptr));
      default:
        return "-";
    }
  }
  // The used area, rows joined by '|' and cells by ' '.
  static std::string dump(wscsvsheet *s) {
    std::string out;
    // A book without a sheet also answers 0 for lastrow and lastcol, so without this test an empty
    // load would look like one empty cell, "-".
    if (wscsvops.sheetcount(s) == 0) return "(none)";
    for (int row = 0; row <= wscsvops.lastrow(s); ++row) {
      if (row) out += '|';
      // The loop runs to the sheet's last column in every row, so a short row is padded: a last
      // line "2" under a two-column row gives "n:2 -".
      for (int col = 0; col <= wscsvops.lastcol(s); ++col) out += (col ? " " : "") + cell(s, row, col);
    }
    return out;
  }
};

TEST_F(CsvReadTest, FieldsBecomeNumbersBooleansAndTexts) {
  struct Case {
    const char *line;
    const char *cells;
  };
  // An integer becomes a number only while a double holds it exactly: 9007199254740991 (2^53 - 1)
  // does, 9007199254740992 stays text. Leading zeros ("007", "00"), a trailing blank ("1 ") and an
  // overflow (1e999) also keep the field as text.
  const Case cases[] = {
      {"007,12abc,+", "t:007 t:12abc t:+"},
      {"0.5,-3,1e3", "n:0.5 n:-3 n:1000"},
      {"9999999999,12345678901234567", "n:9999999999 t:12345678901234567"},
      {"-9999999999,9007199254740991,9007199254740992", "n:-9999999999 n:9007199254740991 t:9007199254740992"},
      {"TRUE,FALSE,true", "b:1 b:0 t:true"},
      {"1,,3", "n:1 - n:3"},
      {"\"ab\"cd,a\"b", "t:abcd t:a\"b"},
      {"a,\"b,c\",\"say \"\"hi\"\"\"", "t:a t:b,c t:say \"hi\""},
      {".5,1.,-.5e1,1e999,0x10", "n:0.5 n:1 n:-5 t:1e999 n:16"},
      {"00,-0,1 ,+1", "t:00 n:-0 t:1  n:1"},
  };
  for (const Case &k : cases) {
    wscsvsheet *s = csvof(csvbook(false));
    ASSERT_EQ(loadtext(s, std::string(k.line) + "\n"), 0) << k.line << printed;
    EXPECT_EQ(dump(s), k.cells) << k.line;
  }
}

TEST_F(CsvReadTest, LineEndsAndQuotedLineBreaks) {
  struct Case {
    const char *text;
    const char *cells;
  };
  // A CR is dropped only as part of a CR LF line end; inside quotes, or at the end of the file
  // without an LF, it stays in the text. Leading blank lines count as rows, trailing ones do not
  // widen the used area.
  const Case cases[] = {
      {"a,b\r\nc,d\r\n", "t:a t:b|t:c t:d"},
      {"a,b\nc,d\n", "t:a t:b|t:c t:d"},
      {"a,b\nc,d", "t:a t:b|t:c t:d"},
      {"\"x\ny\",\"r\r\n\"\n2", "t:x\ny t:r\r\n|n:2 -"},
      {"\"a\r\"\nb\r", "t:a\r|t:b\r"},
      {"\n\nx\n\n", "-|-|t:x"},
      {"", "(none)"},
  };
  for (const Case &k : cases) {
    wscsvsheet *s = csvof(csvbook(false));
    ASSERT_EQ(loadtext(s, k.text), 0) << k.text;
    EXPECT_EQ(dump(s), k.cells) << k.text;
  }
}

TEST_F(CsvReadTest, OptionsChangeSeparatorsWordsAndTypes) {
  // With ';' between fields and ',' as the decimal sign, both "2,5" and "2.5" read as 2.5. The
  // words given replace the default ones, so TRUE is plain text here.
  wscsvopts opts{1, ';', ',', "yes", "no"};
  wscsvsheet *s = csvof(csvbook(false, &opts));
  ASSERT_EQ(loadtext(s, "2,5;2.5;yes;no;TRUE;\"a;b\"\n"), 0);
  EXPECT_EQ(dump(s), "n:2.5 n:2.5 b:1 b:0 t:TRUE t:a;b");
  wscsvsheet *all = csvof(csvbook(false));
  // The last argument turns off type recognition: 1 and TRUE are stored as texts.
  ASSERT_EQ(loadtext(all, "1,TRUE,x\n", 0, 1), 0);
  EXPECT_EQ(dump(all), "t:1 t:TRUE t:x");
}

TEST_F(CsvReadTest, NumberRecognition) {
  wscsvsheet *s = csvof(csvbook(false));
  struct Case {
    const char *text;
    bool number;
    double value;
  };
  for (const Case k :
       {Case{"42", true, 42}, Case{"+7", true, 7}, Case{"0", true, 0}, Case{"007", false, 0}, Case{"-", false, 0},
        Case{".", false, 0}, Case{"1e", false, 0}, Case{"1.5.2", false, 0}, Case{"1e-400", false, 0},
        Case{"99999999999999999", false, 0}, Case{"inf", false, 0}, Case{" 1", false, 0}}) {
    // wscsvnumber takes its input from the sheet's own buffer, not from an argument, and returns 0
    // when the text is a number.
    std::strcpy(s->buffer, k.text);
    double v = -1;
    EXPECT_EQ(wscsvnumber(s, &v) == 0, k.number) << k.text;
    if (k.number) {
      EXPECT_EQ(v, k.value) << k.text;
    }
  }
}

// Decimal reals are read to exactly strtod's double, and refused exactly where strtod
// stops early or reports a range error.
TEST_F(CsvReadTest, RealsReadAsStrtodReadsThem) {
  wscsvsheet *s = csvof(csvbook(false));
  for (const char *text : {"0.1",
                           "123.456789",
                           "+.5",
                           "5.",
                           "-0.0",
                           "0.000",
                           "0.30000000000000004",
                           "1.00000000000000011102230246251565",
                           "9007199254740993.0",
                           "123456789012345678901234567890.5",
                           "2.2250738585072014e-308",
                           "2.2250738585072011e-308",
                           "4.9e-324",
                           "1e-320",
                           "1.7976931348623157e308",
                           "1.7976931348623159e308",
                           "1E+5",
                           "1e+",
                           "++1.5",
                           "+-1.5",
                           "-+1.5",
                           "1.5e3x",
                           "0x1.8p1",
                           "1.5 ",
                           "-.5e-2"}) {
    std::strcpy(s->buffer, text);
    // strtod sets errno on a range error but does not clear it on success, so a value left from
    // the previous text would spoil this one.
    errno = 0;
    char *end = nullptr;
    const double expected = kvmod_cstrtod(text, &end);
    const bool isnumber = errno == 0 && end != text && *end == 0;
    double v = -1;
    EXPECT_EQ(wscsvnumber(s, &v) == 0, isnumber) << text;
    if (isnumber) {
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own for "-0.0".
      EXPECT_EQ(std::signbit(v), std::signbit(expected)) << text;
      EXPECT_EQ(v, expected) << text;
    }
  }
}

TEST_F(CsvReadTest, FieldOfBufferSizeOverflows) {
  const int bufsize = kWsDefaultBufsize;
  wscsvsheet *s = csvof(csvbook(false, nullptr, bufsize));
  // The terminating zero takes one byte of the buffer, so bufsize - 1 characters is the longest
  // field that fits.
  const std::string fits(bufsize - 1, 'x');
  ASSERT_EQ(loadtext(s, "a\n" + fits + "\n"), 0) << printed;
  EXPECT_EQ(std::strlen(ops.readstr(s, 1, 0, nullptr)), static_cast<size_t>(bufsize - 1));
  const std::string full(bufsize, 'x');
  EXPECT_EQ(loadtext(s, "a\nb\n1," + full + ",2\n"), 1);
  EXPECT_EQ(printed, "SHEET: Buffer overflow at line 3.\n");
  // Inside quotes too.
  EXPECT_EQ(loadtext(s, "\"" + full + "\""), 1);
  EXPECT_EQ(printed, "SHEET: Buffer overflow at line 1.\n");
}

TEST_F(CsvReadTest, ZeroBytesEndATextAndAnEmptyOneStoresNothing) {
  wscsvsheet *s = csvof(csvbook(false));
  // The length must be given: built from the literal alone, the string would end at the first zero
  // byte, after "ab".
  ASSERT_EQ(loadtext(s, std::string("ab\0cd,\0x,1\n", 11)), 0);
  EXPECT_EQ(dump(s), "t:ab - n:1");
}

TEST_F(CsvReadTest, MissingFiles) {
  wscsvsheet *s = csvof(csvbook(false));
  int result = 0;
  printed = messages([&] { result = wscsvload(s, path("none.csv").c_str(), 0, 0); });
  EXPECT_EQ(result, -1);
  EXPECT_NE(printed, "");  // the stream layer's message
  // For writing, a missing file is created empty; the sheet stays without cells.
  wscsvsheet *w = csvof(csvbook(true));
  // This cell is there so that the count of 0 below shows the load dropped the old content.
  ASSERT_TRUE(ops.writenum(w, 0, 0, 1));
  printed = messages([&] { result = wscsvload(w, path("new.csv").c_str(), 1, 0); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(std::filesystem::exists(path("new.csv")));
  EXPECT_EQ(ops.sheetcount(w), 0);
  printed = messages([&] { result = wscsvload(w, (path("no/dir") + "/x.csv").c_str(), 1, 0); });
  EXPECT_EQ(result, -1);
}

}  // namespace
