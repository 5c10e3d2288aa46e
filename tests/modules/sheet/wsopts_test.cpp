// kvsheet's driver options: the items of a file name or a label, which record knows
// which items, where the options end, and the derived infinity options.
#include <cmath>
#include <cstring>

#include "tests/modules/sheet/sheetfixture.h"

namespace {

// What one call of wsparseopts yields; rest is the text at which it stopped, normally the file
// name.
struct Parsed {
  unsigned flags;
  std::string rest;
  int bufsize;
  int autondx;
};

// The record decides which items are known: null for the common ones, or a csv or workbook record
// for those plus its own. Sizes start at 0, so 0 afterwards means that the item was not taken.
Parsed parse(const char *text, void *record, unsigned flags = 0) {
  Parsed p{0, "", 0, 0};
  const char *t = text;
  p.flags = wsparseopts(flags, &t, &p.bufsize, &p.autondx, record);
  p.rest = t;
  return p;
}

TEST(SheetOptions, ItemsEveryDriverKnows) {
  struct Case {
    const char *text;
    unsigned flags;
    const char *rest;
  };
  // An item counts only with its closing ';', so "noindex" alone is a name. The first unknown or
  // malformed item ends the options and stays whole in the rest. Among dataframe, partndx and
  // autondx the later one wins: dataframe gives 0x20001 and also clears them, while a following
  // autondx leaves just 0x40.
  const Case cases[] = {
      {"noindex;skiph;data.xls", 0x5, "data.xls"},
      {"NoIndex;x.csv", 0x1, "x.csv"},
      {"grow;alltxt;emptyndx;x", 0x222, "x"},
      {"skiph+;x", 0xc, "x"},
      {"partndx;dataframe;x", 0x20001, "x"},
      {"dataframe;partindex;x", 0x10, "x"},
      {"autondx;dataframe;x", 0x20001, "x"},
      {"dataframe;autondx;x", 0x40, "x"},
      {"noindex", 0, "noindex"},
      {"noindex;grow", 0x1, "grow"},
      {"skiperrcell;x", 0, "skiperrcell;x"},
      {"fsep=;x.csv", 0, "fsep=;x.csv"},
      {"autondx=5", 0, "autondx=5"},
      {"autondx=x;f", 0, "autondx=x;f"},
      {"autondx=99999999999;f", 0, "autondx=99999999999;f"},
  };
  for (const Case &k : cases) {
    const Parsed p = parse(k.text, nullptr);
    EXPECT_EQ(p.flags, k.flags) << k.text;
    EXPECT_EQ(p.rest, k.rest) << k.text;
  }
  // The start is stored one lower than written, 5 as 4 and -2 as -3. A later plain autondx puts it
  // back to 0.
  EXPECT_EQ(parse("autondx=5;x", nullptr).autondx, 4);
  EXPECT_EQ(parse("autondx=5;x", nullptr).flags, 0x40u);
  EXPECT_EQ(parse("autondx=-2;x", nullptr).autondx, -3);
  EXPECT_EQ(parse("autondx=5;autondx;x", nullptr).autondx, 0);
  // Starting flags are kept.
  EXPECT_EQ(parse("grow;x", nullptr, 0x104).flags, 0x106u);
}

TEST(SheetOptions, BufferSizes) {
  struct Case {
    const char *text;
    int bufsize;
    const char *rest;
  };
  // The number counts units of 1024 bytes, with 2048 bytes as the least, and follows C notation:
  // 0x10 is 16 and 010 is 8. 2097151 is the largest count whose bytes fit an int; one more would
  // be 2 to the power 31. The ';' may be missing, as in 8x.csv, but without digits it is no item.
  const Case cases[] = {
      {"bufsize=4;x.csv", 4096, "x.csv"},
      {"bufsize=0;x.csv", 2048, "x.csv"},
      {"bufsize=0x10;x.csv", 16384, "x.csv"},
      {"bufsize=010;x.csv", 8192, "x.csv"},
      {"bufsize=8x.csv", 8192, "x.csv"},
      {"bufsize=2097151;x", 2097151 * 1024, "x"},
      {"bufsize=2097152;x", kWsBufsizeTooLarge, "x"},
      {"bufsize=99999999999999999999999;x", kWsBufsizeTooLarge, "x"},
      {"bufsize=;x", 0, "bufsize=;x"},
  };
  for (const Case &k : cases) {
    const Parsed p = parse(k.text, nullptr);
    EXPECT_EQ(p.bufsize, k.bufsize) << k.text;
    EXPECT_EQ(p.rest, k.rest) << k.text;
  }
  // Labels give no buffer size: the item is read and dropped.
  const char *t = "bufsize=4;[A1]";
  int start = 0;
  wsparseopts(0, &t, nullptr, &start, nullptr);
  EXPECT_STREQ(t, "[A1]");
}

TEST(SheetOptions, CsvItems) {
  struct Case {
    const char *text;
    int fsep, dsep;
    const char *trueword, *falseword, *rest;
  };
  // A separator is the one character after '=', so ';' can be one itself and the closing ';' is
  // optional. A word without its ';' is stored, yet the rest still begins right after '='. Words
  // are cut to 31 characters.
  const Case cases[] = {
      {"fsep=;;x.csv", ';', 0, "", "", "x.csv"},
      {"fsep=;x.csv", ';', 0, "", "", "x.csv"},
      {"FSEP=\t;dsep=,;x.csv", '\t', ',', "", "", "x.csv"},
      {"true=Y;false=N;x.csv", 0, 0, "Y", "N", "x.csv"},
      {"true=Y", 0, 0, "Y", "", "Y"},
      {"fsep=", 0, 0, "", "", "fsep="},
      {"dsep=", 0, 0, "", "", "dsep="},
      {"grow;fsep=", 0, 0, "", "", "fsep="},
      {"inf=1e300;x.csv", 0, 0, "", "", "inf=1e300;x.csv"},
      {"true=0123456789012345678901234567890123456789;x", 0, 0, "0123456789012345678901234567890", "", "x"},
  };
  for (const Case &k : cases) {
    // A fresh record for each case, since the parser changes just the members it has items for.
    wscsvopts o{1, 0, 0, "", ""};
    const Parsed p = parse(k.text, &o);
    EXPECT_EQ(o.fsep, k.fsep) << k.text;
    EXPECT_EQ(o.dsep, k.dsep) << k.text;
    EXPECT_STREQ(o.trueword, k.trueword) << k.text;
    EXPECT_STREQ(o.falseword, k.falseword) << k.text;
    EXPECT_EQ(p.rest, k.rest) << k.text;
  }
}

TEST(SheetOptions, WorkbookItems) {
  wsxlsopts o{};
  // A value that reads completely as a number sets the number form, any other the text form. The
  // csv item fsep is unknown to a workbook record and ends the options.
  Parsed p = parse("skiperrcell;inf=1e300;nan=-1;minf=LOW;fsep=;x.xls", &o);
  EXPECT_EQ(p.flags, unsigned{WS_SKIPERRCELL | WS_INF_NUM | WS_NAN_NUM | WS_MINF_TEXT});
  EXPECT_EQ(p.rest, "fsep=;x.xls");
  EXPECT_EQ(o.infnum, 1e300);
  EXPECT_EQ(o.nannum, -1);
  EXPECT_STREQ(o.minftext, "LOW");
  // A later item of the same kind replaces the bit of the other form.
  o = wsxlsopts{};
  // "1x" merely starts like a number and "-" has no digits, so both are texts. The two forms must
  // not be set together.
  p = parse("inf=1;inf=1x;nan=-;x", &o);
  EXPECT_EQ(p.flags, unsigned{WS_INF_TEXT | WS_NAN_TEXT});
  EXPECT_STREQ(o.inftext, "1x");
  EXPECT_STREQ(o.nantext, "-");
  // Without ';' the options end after '='; texts are cut.
  o = wsxlsopts{};
  p = parse("inf=abc", &o);
  EXPECT_EQ(p.rest, "abc");
  EXPECT_EQ(p.flags, 0u);
  // The text is cut to 30 characters, one fewer than csv words, which leaves room for the sign
  // that wsinfdefaults may put in front.
  p = parse("inf=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh;x", &o);
  EXPECT_EQ(std::string(o.inftext), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
}

TEST(SheetOptions, InfinityDefaults) {
  struct Case {
    const char *text;
    const char *inftext, *minftext;
    double infnum, minfnum;
  };
  // The missing side is the given one with its sign turned: a number is negated, a leading +
  // becomes -, a leading - is dropped, and a text without a sign gets one. An empty text stays
  // empty, and if both are given neither changes.
  const Case cases[] = {
      {"inf=1e300;", "", "", 1e300, -1e300}, {"minf=-5;", "", "", 5, -5},       {"inf=+INF;", "+INF", "-INF", 0, 0},
      {"inf=INF;", "INF", "-INF", 0, 0},     {"inf=;", "", "", 0, 0},           {"minf=-INF;", "INF", "-INF", 0, 0},
      {"minf=low;", "+low", "low", 0, 0},    {"inf=a;minf=b;", "a", "b", 0, 0},
  };
  for (const Case &k : cases) {
    wsxlsopts o{};
    unsigned flags = parse(k.text, &o).flags;
    wsinfdefaults(&flags, &o);
    EXPECT_STREQ(o.inftext, k.inftext) << k.text;
    EXPECT_STREQ(o.minftext, k.minftext) << k.text;
    EXPECT_EQ(o.infnum, k.infnum) << k.text;
    EXPECT_EQ(o.minfnum, k.minfnum) << k.text;
    EXPECT_TRUE((flags & (WS_INF_TEXT | WS_INF_NUM)) && (flags & (WS_MINF_TEXT | WS_MINF_NUM))) << k.text;
  }
  wsxlsopts o{};
  // With no infinity option there is nothing to derive from, and no flag may appear.
  unsigned none = 0;
  wsinfdefaults(&none, &o);
  EXPECT_EQ(none, 0u);
  // The longest texts derive whole.
  unsigned flags = parse("inf=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh;", &o).flags;
  wsinfdefaults(&flags, &o);
  EXPECT_EQ(std::string(o.minftext), "-ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
  // The record is reset so that the texts derived above cannot satisfy the check in the other
  // direction.
  o = wsxlsopts{};
  flags = parse("minf=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh;", &o).flags;
  wsinfdefaults(&flags, &o);
  EXPECT_EQ(std::string(o.inftext), "+ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
}

}  // namespace

namespace {

TEST(SheetBook, OneBlockWithBufferOptionsAndName) {
  wsxlsopts opts{};
  std::strcpy(opts.inftext, "INF");
  wsbook *book = wsbooknew(nullptr, "data.xls", &wscsvops, 4096, &opts);
  ASSERT_NE(book, nullptr);
  EXPECT_STREQ(book->name, "data.xls");
  EXPECT_EQ(book->refs, 1);
  EXPECT_EQ(book->bufsize, 4096);
  ASSERT_NE(book->options, nullptr);
  EXPECT_STREQ(book->options->inftext, "INF");
  char *buffer = wsbookbuffer(book);
  std::memset(buffer, 'x', 4096 + 8);  // the whole buffer is the book's (ASan checks)
  // The name is checked again after the buffer was filled, to show that the two do not overlap
  // within the block.
  EXPECT_STREQ(book->name, "data.xls");
  wsbookfree(book);
  // A size the option parser refused is refused here too.
  EXPECT_EQ(wsbooknew(nullptr, "x.csv", &wscsvops, kWsBufsizeTooLarge, nullptr), nullptr);
  // A size of 0 is refused as well, so a caller must pass a real size, such as the default, when
  // no bufsize was given.
  EXPECT_EQ(wsbooknew(nullptr, "x.csv", &wscsvops, 0, nullptr), nullptr);
}

}  // namespace
