// The bin driver: canonical token encodings (golden bytes), the writer's layouts, the
// reader's accepted forms and its handling of corrupt data, and round trips.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "binfixture.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/records.h"
#include "runtime/values/unions.h"

namespace {

using kvtest::Bytes;
using kvtest::bytes;
using kvtest::Item;
using kvtest::kBool;
using kvtest::kInt;
using kvtest::kReal;
using kvtest::kString;
using kvtest::str;
using BinTest = kvtest::BinaryDriverTest;

// The buffer is sized by kvbinintmax, the bound for one integer token. kvbin_encint returns the
// number of bytes it wrote, so only the token itself is compared, not the unused tail.
Bytes encint(int32_t v) {
  uint8_t b[kvbinintmax];
  return Bytes(b, b + kvbin_encint(b, v));
}
Bytes encreal(double x) {
  uint8_t b[kvbinrealmax];
  return Bytes(b, b + kvbin_encreal(b, x));
}

// ---- Encodings ----

TEST(BinEncoding, IntegersTakeTheirShortestForm) {
  struct Case {
    int32_t v;
    Bytes b;
  };
  // Values from -32 to 31 fit in one byte: 5 is 0x05, and a negative is 0x20 plus its complement,
  // so -32 gives 0x20 + 31 = 0x3F. Beyond that the head is 0x40 plus the magnitude's byte count
  // less one, plus 0x08 for a negative, and the magnitude follows low byte first. 65536 needs
  // three bytes, hence 0x42, 0x00, 0x00, 0x01. The minimum has magnitude 2^31, which fits only
  // when taken as unsigned.
  const Case cases[] = {
      {0, {0x00}},
      {5, {0x05}},
      {31, {0x1F}},
      {32, {0x40, 0x20}},
      {-1, {0x20}},
      {-32, {0x3F}},
      {-33, {0x48, 0x21}},
      {200, {0x40, 0xC8}},
      {-200, {0x48, 0xC8}},
      {65536, {0x42, 0x00, 0x00, 0x01}},
      {std::numeric_limits<int32_t>::max(), {0x43, 0xFF, 0xFF, 0xFF, 0x7F}},
      {std::numeric_limits<int32_t>::min(), {0x4B, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case &c : cases) EXPECT_EQ(encint(c.v), c.b) << c.v;
}

TEST(BinEncoding, RealsKeepTheirSignificantHighBytes) {
  struct Case {
    double x;
    Bytes b;
  };
  // The head is 0x80 plus the number of bytes kept. The IEEE double follows high byte first with
  // its trailing zero bytes dropped: 0.5 is 3F E0 and six zeros, so two bytes remain. Plain zero
  // keeps none, while -0.0 must keep the byte that holds its sign. 0.1 has no zero byte at the end
  // and needs all eight.
  const Case cases[] = {
      {0.0, {0x80}},
      {-0.0, {0x81, 0x80}},
      {0.5, {0x82, 0x3F, 0xE0}},
      {1.0, {0x82, 0x3F, 0xF0}},
      {0.1, {0x88, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
  };
  for (const Case &c : cases) EXPECT_EQ(encreal(c.x), c.b) << c.x;
}

// ---- Writer ----

TEST_F(BinTest, ScalarItemsAreLabelledTokens) {
  int32_t i = 5;
  // 0xE1 announces a label, which is itself a string token (0xA1 is length 1), and the value token
  // comes straight after it.
  EXPECT_EQ(write({{"a", kInt, &i}}), str({0xE1, 0xA1, 'a', 0x05}));
  struct Case {
    uint32_t type;
    kvvalue v;
    Bytes value;
  };
  const std::string s30(30, 'x'), s31(31, 'y');
  // A string of up to 30 bytes has its length in the head: 0xA0 + 30 = 0xBE. From 31 on the head
  // is 0xBF, followed by an integer token for the length less 31, so 31 gives 0x00. The expected
  // bytes for that case contain a NUL, which is why the literal is built with an explicit size of
  // 2. A null string and an empty one write the same token.
  const Case cases[] = {
      {kInt, ival(200), {0x40, 0xC8}},
      {kInt, ival(-200), {0x48, 0xC8}},
      {kReal, rval(-0.0), {0x81, 0x80}},
      {kReal, rval(0.5), {0x82, 0x3F, 0xE0}},
      {kBool, ival(1), {0xC1}},
      {kBool, ival(0), {0xC0}},
      {kString, sval(nullptr), {0xA0}},
      {kString, sval(""), {0xA0}},
      {kString, sval(label(s30.c_str())), bytes("\xBE" + s30)},
      {kString, sval(label(s31.c_str())), bytes(std::string("\xBF\x00", 2) + s31)},
  };
  for (const Case &c : cases) {
    // The address of this one variable is passed for integers, reals and strings alike, so the
    // test relies on the value's alternatives all starting at the same address.
    kvvalue v = c.v;
    EXPECT_EQ(write({{"v", c.type, &v}}), str({0xE1, 0xA1, 'v'}) + str(c.value));
  }
}

TEST_F(BinTest, SetsWriteRangesByTheirEnds) {
  // 0xE2 and 0xE3 enclose a group of values. A range writes just its two ends, so 1 to 10 takes
  // two tokens, 0x01 and 0x0A, and a range of one element writes that element once.
  EXPECT_EQ(write({{"s", KV_TYP_SET | KV_TYP_INT, range(1, 10)}}), str({0xE1, 0xA1, 's', 0xE2, 0x01, 0x0A, 0xE3}));
  EXPECT_EQ(write({{"s", KV_TYP_SET | KV_TYP_INT, range(7, 7)}}), str({0xE1, 0xA1, 's', 0xE2, 0x07, 0xE3}));
  EXPECT_EQ(write({{"s", KV_TYP_SET | KV_TYP_INT, hashed(KV_TYP_INT, {})}}), str({0xE1, 0xA1, 's', 0xE2, 0xE3}));
  // A hashed set has no ends to abbreviate with, so each element is written out.
  kvset *h = hashed(KV_TYP_STRING, {sval(label("p")), sval(label("q"))});
  EXPECT_EQ(write({{"s", KV_TYP_SET | KV_TYP_STRING, h}}), str({0xE1, 0xA1, 's', 0xE2, 0xA1, 'p', 0xA1, 'q', 0xE3}));
}

TEST_F(BinTest, ArraysOmitTuplesOfFollowingCells) {
  kvset *s = range(1, 3);
  kvarray *full = array(KV_TYP_INT, {s});
  for (int k = 1; k <= 3; k++) kvsetarrint(ctx(), full, &k, 10 * k);
  // 0xE4 and 0xE5 enclose an index tuple. The tuple 1 is written before 10, and the values 20 and
  // 30 go without one because their cells follow directly.
  EXPECT_EQ(write({{"t", KV_TYP_ARRAY | KV_TYP_INT, full}}),
            str({0xE1, 0xA1, 't', 0xE2, 0xE4, 0x01, 0xE5, 0x0A, 0x14, 0x1E, 0xE3}));
  kvarray *gap = array(KV_TYP_INT | KVARR_STHASH, {s});
  int one = 1, three = 3;
  kvsetarrint(ctx(), gap, &one, 5);
  kvsetarrint(ctx(), gap, &three, 6);
  // Cell 2 has no value, so 6 cannot be taken as the successor of 5 and needs its own tuple, 3.
  EXPECT_EQ(write({{"t", KV_TYP_ARRAY | KV_TYP_INT, gap}}),
            str({0xE1, 0xA1, 't', 0xE2, 0xE4, 0x01, 0xE5, 0x05, 0xE4, 0x03, 0xE5, 0x06, 0xE3}));
  kvarray *empty = array(KV_TYP_INT | KVARR_STHASH, {s});
  EXPECT_EQ(write({{"t", KV_TYP_ARRAY | KV_TYP_INT, empty}}), str({0xE1, 0xA1, 't', 0xE2, 0xE3}));
}

TEST_F(BinTest, HashmapArraysWriteEveryTuple) {
  kvset *s = range(1, 3);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {s});
  for (int k = 1; k <= 2; k++) kvsetarrint(ctx(), a, &k, k);
  // Tuple 2 is written although it directly follows tuple 1: a hashed array does not use the
  // shortened form that the dense array above gets.
  EXPECT_EQ(write({{"t", KV_TYP_ARRAY | KV_TYP_INT, a}}),
            str({0xE1, 0xA1, 't', 0xE2, 0xE4, 0x01, 0xE5, 0x01, 0xE4, 0x02, 0xE5, 0x02, 0xE3}));
}

TEST_F(BinTest, GroupOfArraysWritesOneRowPerTuple) {
  kvset *s = range(1, 2);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {s});
  kvarray *b = array(KV_TYP_INT | KVARR_STHASH, {s});
  int one = 1, two = 2;
  kvsetarrint(ctx(), a, &one, 11);
  kvsetarrint(ctx(), a, &two, 12);
  kvsetarrint(ctx(), b, &two, 22);
  kvlist *g = list(0);
  for (kvarray *x : {a, b}) {
    kvvalue v = pval(x);
    kvaddlistelt(ctx(), g, static_cast<int>(KV_TYP_ARRAY | KV_TYP_INT), &v);
  }
  // The arrays share their index tuples: a row is written for each tuple that has a cell in either
  // one. Tuple 1 exists only in the first array, so its row is 0x0B for 11 and then 0xE0, the nil
  // that holds the second array's place. Tuple 2 has both values, 12 and 22.
  EXPECT_EQ(write({{"g", KV_TYP_LIST, g}}), str({0xE1, 0xA1, 'g', 0xE2, 0xE4, 0x01, 0xE5, 0xE2, 0x0B, 0xE0, 0xE3, 0xE4,
                                                 0x02, 0xE5, 0xE2, 0x0C, 0x16, 0xE3, 0xE3}));
}

TEST_F(BinTest, RecordValuesOfAGroupHaveNoFieldListAndWriteUndefined) {
  kvlist *g = intRecordGroup(range(1, 1)).group;
  EXPECT_EQ(write({{"g", KV_TYP_LIST, g}}),
            str({0xE1, 0xA1, 'g', 0xE2, 0xE4, 0x01, 0xE5, 0xE2, 0x0B, 0xE6, 0xE3, 0xE3}));
  // Groups are read only into arrays of basic values.
  std::string out = messages([&] {
    EXPECT_EQ(read({0xE1, 0xA1, 'g', 0xE2, 0xE4, 0x01, 0xE5, 0xE2, 0x0B, 0xE6, 0xE3, 0xE3}, {{"g", KV_TYP_LIST, g}}),
              1);
  });
  EXPECT_NE(out.find("General error in `readlstab' (wrong type)"), std::string::npos) << out;
}

TEST_F(BinTest, WrongElementTypesAreReportedAndWriteNothing) {
  kvset *s = range(1, 2);
  std::string out;
  EXPECT_EQ(messages([&] {
              out = write({{"s", KV_TYP_SET | KV_TYP_REAL, s}});
            }),
            "Kavri: E-2: General error in `writeset' (wrong type).\n");
  // The label goes out before the element type is checked, so a failed write still leaves the
  // label in the output, with no value behind it.
  EXPECT_EQ(out, str({0xE1, 0xA1, 's'}));
}

TEST_F(BinTest, OneFilePerLabelHoldsTheValueAlone) {
  int32_t i = 200;
  std::string name = path("v.bin");
  // With no file name after the driver prefix, each label names its own file. The file then has
  // neither the 0xE1 marker nor a label, just the value token.
  EXPECT_EQ(transfer(true, "bin:", {{name.c_str(), kInt, &i}}), 0);
  EXPECT_EQ(readFile(name), str({0x40, 0xC8}));
  // The append option stands in the label, before the file name. The second token lands behind the
  // first and leaves it intact.
  EXPECT_EQ(transfer(true, "bin:append", {{("append," + name).c_str(), kInt, &i}}), 0);
  EXPECT_EQ(readFile(name), str({0x40, 0xC8, 0x40, 0xC8}));
  int32_t back = 0;
  EXPECT_EQ(transfer(false, "bin:", {{name.c_str(), kInt, &back}}), 0);
  EXPECT_EQ(back, 200);
}

TEST_F(BinTest, OpenNeedsAnInitialisationsBlock) {
  // Opening the driver directly as a stream must fail with a negative status, since it works
  // through initialisations blocks alone.
  EXPECT_LT(kvopenfile(ctx(), F_OUTPUT | F_SILENT | KVST_QUIETOPEN, ("bin:" + file()).c_str()), 0);
}

// ---- Reader ----

TEST_F(BinTest, ReaderTakesEntriesInAnyOrderAndSkipsUnknownLabels) {
  int32_t a = 0;
  double b = 0;
  std::vector<int> counts;
  EXPECT_EQ(messages([&] {
              // The unknown label z carries a whole group, which has to be skipped up to its
              // closing 0xE3 for the next label to be found. Entry b comes before a although a is
              // listed first, and its integer token 5 is accepted for a real target.
              EXPECT_EQ(read({0xE1, 0xA1, 'z', 0xE2, 0xA2, 'h', 'i', 0xE3, 0xE1, 0xA1, 'b', 0x05, 0xE1, 0xA1, 'a', 0x48,
                              0xC8},
                             {{"a", kInt, &a}, {"b", kReal, &b}}, &counts),
                        0);
            }),
            "");
  EXPECT_EQ(a, -200);
  EXPECT_EQ(b, 5.0);
  EXPECT_EQ(counts, (std::vector<int>{1, 1}));
}

TEST_F(BinTest, DuplicateLabelIsReportedAndSkipped) {
  int32_t a = 0;
  int32_t c = 0;
  std::string out = messages([&] {
    // The second value of a, 7, must still be consumed, or c would not be read. The duplicate is
    // only a warning: the status stays 0 and the first value, 5, is kept.
    EXPECT_EQ(
        read({0xE1, 0xA1, 'a', 0x05, 0xE1, 0xA1, 'a', 0x07, 0xE1, 0xA1, 'c', 0x01}, {{"a", kInt, &a}, {"c", kInt, &c}}),
        0);
  });
  EXPECT_NE(out.find("E-30: Duplicate label `a' at line"), std::string::npos) << out;
  EXPECT_NE(out.find("(ignored)"), std::string::npos) << out;
  EXPECT_EQ(a, 5);
  EXPECT_EQ(c, 1);
}

TEST_F(BinTest, NilValueTransfersWithoutChange) {
  int32_t a = 42;
  std::vector<int> counts;
  // A nil is accepted as a value but stores nothing, so the target keeps 42 and the count for the
  // label is 0.
  EXPECT_EQ(read({0xE1, 0xA1, 'a', 0xE0}, {{"a", kInt, &a}}, &counts), 0);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(counts[0], 0);
}

TEST_F(BinTest, ScalarsMayComeWrappedInAGroup) {
  int32_t a = 0;
  const char *s = nullptr;
  int32_t c = 0;
  // The first value in the group is taken and the rest is skipped up to 0xE3: a gets 5, not 7, and
  // s gets "b". Label c afterwards shows that the reader stopped at the right place.
  EXPECT_EQ(read({0xE1, 0xA1, 'a', 0xE2, 0x05, 0x07, 0xE3, 0xE1, 0xA1, 's',
                  0xE2, 0xA1, 'b', 0xA1, 'c',  0xE3, 0xE1, 0xA1, 'c',  0x03},
                 {{"a", kInt, &a}, {"s", kString, &s}, {"c", kInt, &c}}),
            0);
  EXPECT_EQ(a, 5);
  EXPECT_STREQ(s, "b");
  EXPECT_EQ(c, 3);
}

TEST_F(BinTest, BooleanForms) {
  struct Case {
    Bytes value;
    int expect;
  };
  // A number counts as true when it is not zero, which includes the NaN in the last case.
  // Undefined (0xE6) gives false. The literal for "false" is split because f and a are hex digits
  // and would otherwise be absorbed into the \xA5 escape.
  const Case good[] = {{{0xC1}, 1},
                       {{0x01}, 1},
                       {{0x00}, 0},
                       {{0x82, 0x3F, 0xF0}, 1},
                       {{0xE6}, 0},
                       {bytes("\xA4true"), 1},
                       {bytes("\xA4TRUE"), 1},
                       {bytes("\xA5"
                              "false"),
                        0},
                       {{0x88, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, 1}};
  for (const Case &c : good) {
    int32_t b = 7;
    Bytes data = {0xE1, 0xA1, 'b'};
    data.insert(data.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(read(data, {{"b", kBool, &b}}), 0);
    EXPECT_EQ(b, c.expect);
  }
  int32_t b = 7;
  std::string out = messages([&] {
    // Text is matched in all lower or all upper case, so "True" is refused. The target does not
    // keep its 7 after the failure but ends up 0.
    EXPECT_EQ(read(bytes("\xE1\xA1"
                         "b\xA4True"),
                   {{"b", kBool, &b}}),
              1);
  });
  EXPECT_NE(out.find("Read error (Boolean expected)"), std::string::npos) << out;
  EXPECT_NE(out.find("E-31: Error when reading label `b' at position"), std::string::npos) << out;
  EXPECT_EQ(b, 0);
}

TEST_F(BinTest, CorruptDataIsAReadErrorNeverACrash) {
  struct Case {
    Bytes data;
    const char *message;
  };
  // 0x44 is not a valid integer head, and 0x89 announces nine bytes where a double has eight. 0x42
  // promises three bytes but one follows. After 0xBF comes the length less 31: 0x28 decodes to -9,
  // and the largest int32 overflows once 31 is added. The length starting 0x43 and ending 0x70 is
  // in range but far exceeds the single byte present, so it must end as end of file.
  const Case cases[] = {
      {{0xE1, 0xA1, 'a', 0x44, 0x01}, "Read error (datafile corrupted)"},
      {{0xE1, 0xA1, 'a', 0x89}, "Read error (datafile corrupted)"},
      {{0xE1, 0xA1, 'a', 0x42, 0x01}, "Read error (unexpected end of file)"},
      {{0xE1, 0xBF, 0x28}, "Read error (datafile corrupted)"},                          // negative length
      {{0xE1, 0xBF, 0x43, 0xFF, 0xFF, 0xFF, 0x7F}, "Read error (datafile corrupted)"},  // overflows
      {{0xE1, 0xBF, 0x43, 0x00, 0x00, 0x00, 0x70, 'x'}, "Read error (unexpected end of file)"},
      {{0xE1, 0xBF, 0xC1}, "Number expected"},
      {{0xE1, 0xA1, 'a', 0xA1, 'x'}, "Read error (integer expected)"},
      {{}, "Read error (unexpected end of file)"},
  };
  for (const Case &c : cases) {
    int32_t a = 9;
    std::string out = messages([&] { EXPECT_EQ(read(c.data, {{"a", kInt, &a}}), 1); });
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST_F(BinTest, SetsGrowFromSingleValuesAndEmptyOnUndefined) {
  kvset *s = hashed(KV_TYP_INT, {ival(1)});
  // Reading adds to a set rather than replacing it: 5 joins the existing 1. A lone value needs no
  // enclosing group. The undefined token read next is what empties the set.
  EXPECT_EQ(read({0xE1, 0xA1, 's', 0x05}, {{"s", KV_TYP_SET | KV_TYP_INT, s}}), 0);
  EXPECT_EQ(s->size, 2u);
  EXPECT_EQ(read({0xE1, 0xA1, 's', 0xE6}, {{"s", KV_TYP_SET | KV_TYP_INT, s}}), 0);
  EXPECT_EQ(s->size, 0u);
  kvset *fixed = range(1, 3);
  std::string out = messages([&] {
    // A range set cannot take new elements, so the 9 ends the read with status 1.
    EXPECT_EQ(read({0xE1, 0xA1, 's', 0xE2, 0x09, 0xE3}, {{"s", KV_TYP_SET | KV_TYP_INT, fixed}}), 1);
  });
  EXPECT_NE(out.find("Trying to modify a finalized or fixed set"), std::string::npos) << out;
}

TEST_F(BinTest, ArrayEntriesKeepIndicesGivenAsNil) {
  kvset *r = range(1, 3);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {r, r});
  std::vector<int> counts;
  // A nil inside a tuple repeats that index from the previous one, so (nil, 3) after (2, 1) means
  // (2, 3). The value 9 has no tuple and goes to the next cell; the last index moves fastest and 3
  // is its end, so that cell is (3, 1).
  EXPECT_EQ(read({0xE1, 0xA1, 't', 0xE2, 0xE4, 0x02, 0x01, 0xE5, 0x07, 0xE4, 0xE0, 0x03, 0xE5, 0x08, 0x09, 0xE3},
                 {{"t", KV_TYP_ARRAY | KV_TYP_INT, a}}, &counts),
            0);
  EXPECT_EQ(ints(a), (std::vector<std::vector<int>>{{2, 1, 7}, {2, 3, 8}, {3, 1, 9}}));
  EXPECT_EQ(counts[0], 3);
  kvarray *b = array(KV_TYP_INT, {range(1, 2)});
  std::string out = messages([&] {
    // Without any tuple, values fill the array from its first cell. The array has two cells, so
    // the third value has nowhere to go.
    EXPECT_EQ(read({0xE1, 0xA1, 't', 0xE2, 0x01, 0x02, 0x03, 0xE3}, {{"t", KV_TYP_ARRAY | KV_TYP_INT, b}}), 1);
  });
  EXPECT_NE(out.find("An index is out of range"), std::string::npos) << out;
}

TEST_F(BinTest, GroupRowsFillEachArrayAndSkipExtraValues) {
  kvset *s = range(1, 2);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {s});
  kvarray *b = array(KV_TYP_INT | KVARR_STHASH, {s});
  int32_t after = 0;
  kvlist *g = list(0);
  for (kvarray *x : {a, b}) {
    kvvalue v = pval(x);
    kvaddlistelt(ctx(), g, static_cast<int>(KV_TYP_ARRAY | KV_TYP_INT), &v);
  }
  EXPECT_EQ(
      read({0xE1, 0xA1, 'g', 0xE2, 0xE4, 0x01, 0xE5, 0xE2, 0x0B, 0xE0, 0x0C, 0x0D, 0xE3, 0xE3, 0xE1, 0xA1, 'x', 0x04},
           {{"g", KV_TYP_LIST, g}, {"x", kInt, &after}}),
      0);
  EXPECT_EQ(ints(a), (std::vector<std::vector<int>>{{1, 11}}));
  EXPECT_TRUE(ints(b).empty());
  EXPECT_EQ(after, 4);
}

// ---- Round trips ----

TEST_F(BinTest, EveryBasicKindReadsBackEqual) {
  int32_t i = -123456;
  double r = -0.1;
  // A length of 300 forces the long string form, with 269 as the integer after 0xBF.
  const char *s = label(std::string(300, 'q').c_str());
  int32_t b = 1;
  kvset *set = hashed(KV_TYP_REAL, {rval(1.5), rval(-2)});
  kvlist *l = list(KV_TYP_STRING);
  // The repeated "u" makes sure that a list keeps both its order and its duplicates.
  for (const char *x : {"u", "v", "u"}) {
    kvvalue v = sval(label(x));
    kvaddlistelt(ctx(), l, KV_TYP_STRING, &v);
  }
  kvset *idx = range(1, 4);
  std::vector<kvarray *> arrs;
  // Each storage kind goes through the same trip with two cells far apart, (1, 4) = 100 and (3, 2)
  // = 300, so their tuples have to survive as well as their values.
  for (uint32_t store : {KVARR_STDENSE, KVARR_STHASH, KVARR_STBLOCK, KVARR_STDYN}) {
    kvarray *a = array(KV_TYP_INT | store, {idx, idx});
    for (int k = 1; k <= 4; k += 2) {
      int t[2] = {k, 5 - k};
      kvsetarrint(ctx(), a, t, k * 100);
    }
    arrs.push_back(a);
  }
  std::vector<Item> items = {{"i", kInt, &i},
                             {"r", kReal, &r},
                             {"s", kString, &s},
                             {"b", kBool, &b},
                             {"set", KV_TYP_SET | KV_TYP_REAL, set},
                             {"l", KV_TYP_LIST | KV_TYP_STRING, l}};
  const char *names[] = {"a0", "a1", "a2", "a3"};
  for (size_t k = 0; k < arrs.size(); k++) items.push_back({names[k], KV_TYP_ARRAY | KV_TYP_INT, arrs[k]});
  ASSERT_EQ(transfer(true, "bin:" + file(), items), 0);

  int32_t i2 = 0, b2 = 0;
  double r2 = 0;
  const char *s2 = nullptr;
  kvset *set2 = hashed(KV_TYP_REAL, {});
  kvlist *l2 = list(KV_TYP_STRING);
  std::vector<Item> back = {{"i", kInt, &i2},
                            {"r", kReal, &r2},
                            {"s", kString, &s2},
                            {"b", kBool, &b2},
                            {"set", KV_TYP_SET | KV_TYP_REAL, set2},
                            {"l", KV_TYP_LIST | KV_TYP_STRING, l2}};
  std::vector<kvarray *> arrs2;
  for (size_t k = 0; k < arrs.size(); k++) {
    // The target gets the same base type and storage kind as its source and is created empty, so
    // what it holds afterwards comes from the file.
    arrs2.push_back(array(arrs[k]->type & (KV_TYP_BASEMASK | KVARR_STOREMASK), {idx, idx}));
    back.push_back({names[k], KV_TYP_ARRAY | KV_TYP_INT, arrs2.back()});
  }
  ASSERT_EQ(transfer(false, "bin:" + file(), back), 0);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(std::signbit(r2), true);
  EXPECT_EQ(r2, r);
  // This compares pointers, not text: the reader must return the very pointer that label() gave
  // for the same characters.
  EXPECT_EQ(s2, s);
  EXPECT_EQ(b2, 1);
  EXPECT_EQ(kvseteq(ctx(), set, set2), 1);
  EXPECT_EQ(kvlisteq(ctx(), l, l2), 1);
  for (size_t k = 0; k < arrs.size(); k++) EXPECT_EQ(ints(arrs2[k]), ints(arrs[k])) << k;
}

TEST_F(BinTest, RecordsAndUnionsReadBackEqual) {
  uint32_t rec = deftype(0, KV_TYP_RECORD);
  std::vector<uint32_t> ftypes = {KV_TYP_INT, KV_TYP_STRING, KV_TYP_BOOL, KV_TYP_REAL};
  ASSERT_EQ(kvrecordlayout(model_, &types_[0], 4, ftypes.data(), nullptr), 0);
  uint32_t un = deftype(1, KV_TYP_UNION);
  // A string token reads back through the union's text form: its first member's type.
  const int members[] = {KV_TYP_STRING, KV_TYP_INT};
  kvunionsetmembers(model_, &types_[1], members, 2);
  // Items: a record with fields 3, 1 and 2 (in that order), one with field 0 alone, a union.
  auto field = [](uint32_t base, uint32_t number) { return base | number << 12; };
  // Each list is a count followed by its fields: the first starts at index 0 with count 3, the
  // second at index 4 with count 1. The type codes below refer to them as 3 and 7, which is the
  // index plus 3, so inserting an entry here means changing those codes too.
  extra_ = {3, field(KV_TYP_REAL, 3), field(KV_TYP_STRING, 1), field(KV_TYP_BOOL, 2), 1, field(KV_TYP_INT, 0)};
  uint32_t whole = rec | 0x1000 | 3u << 22, one = rec | 0x1000 | 7u << 22, unw = un | 0x1000;
  void *r = kvvalcreate(ctx(), rec, nullptr, 0);
  void *u = kvvalcreate(ctx(), un, nullptr, 0);
  kvvalue v = rval(2.5);
  kvwritefield(ctx(), static_cast<int>(rec), r, 3, &v);
  v = sval(label("name"));
  kvwritefield(ctx(), static_cast<int>(rec), r, 1, &v);
  v = ival(1);
  kvwritefield(ctx(), static_cast<int>(rec), r, 2, &v);
  v = ival(77);
  kvwritefield(ctx(), static_cast<int>(rec), r, 0, &v);
  v = sval(label("held"));
  ASSERT_EQ(kvassignunion(ctx(), static_cast<kvunion *>(u), KV_TYP_STRING, &v), 0);
  // The record with three fields is a group in the order of its list: 2.5, "name", true. A list of
  // one field writes its value bare, here 77 as 0x40, 0x4D. The union writes the value it holds
  // without naming its type.
  EXPECT_EQ(write({{"r", whole, r}, {"f", one, r}, {"u", unw, u}}),
            str({0xE1, 0xA1, 'r', 0xE2, 0x82, 0x40, 0x04, 0xA4, 'n',  'a', 'm', 'e', 0xC1, 0xE3,
                 0xE1, 0xA1, 'f', 0x40, 0x4D, 0xE1, 0xA1, 'u',  0xA4, 'h', 'e', 'l', 'd'}));

  void *r2 = kvvalcreate(ctx(), rec, nullptr, 0);
  void *u2 = kvvalcreate(ctx(), un, nullptr, 0);
  // Both record entries fill the same r2: the first sets fields 3, 1 and 2, the second sets field
  // 0. The comparison below can succeed only if reading one field leaves the others alone.
  ASSERT_EQ(transfer(false, "bin:" + file(), {{"r", whole, r2}, {"f", one, r2}, {"u", unw, u2}}), 0);
  EXPECT_EQ(kvvalcompare(ctx(), rec, r, r2, 0), 1);
  EXPECT_EQ(kvvalcompare(ctx(), un, u, u2, 0), 1);
  // An empty union has no external form; reading it resets the target.
  EXPECT_EQ(kvvalcopy(ctx(), un, u, nullptr, 0), 0);
  EXPECT_EQ(write({{"u", unw, u}}), str({0xE1, 0xA1, 'u', 0xE6}));
  // Here u2 still holds "held" from the previous read, so equality with the empty u shows that the
  // undefined token really cleared it.
  ASSERT_EQ(transfer(false, "bin:" + file(), {{"u", unw, u2}}), 0);
  EXPECT_EQ(kvvalcompare(ctx(), un, u, u2, 0), 1);
  for (void *x : {r, r2}) kvvaldelete(ctx(), rec, x);
  for (void *x : {u, u2}) kvvaldelete(ctx(), un, x);
}

}  // namespace
