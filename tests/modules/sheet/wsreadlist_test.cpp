// kvsheet's list, set and scalar readers: the range size, one element per non-empty
// cell, records per group of columns, unions, lists of arrays column by column,
// scalars from the top-left cell and dynamic sets with autofinal.
#include <climits>

#include "tests/modules/sheet/readfixture.h"

namespace {

// Checks the readers that turn sheet cells into lists, sets, single variables and groups of
// arrays. A test puts cells in the sheet with rows(), sets the block in r with range(), and calls
// a reader through run(), which returns the status and leaves the messages in printed. The readers
// add to count without clearing it, so its value covers the calls made so far in a test.
// ColumnsReadTest builds on the same helpers for lists whose elements are arrays.
class ListReadTest : public ReadTest {
 protected:
  int readlist(kvlist *l, uint32_t elemtype) {
    return run([&] { return wsreadlist(&ctx, &r, elemtype, table.data(), l, &count); });
  }
  int readset(kvset *s) {
    return run([&] { return wsreadset(&ctx, &r, s, &count); });
  }
  // The value is pushed first because kvsetctrlparpop takes it from the stack. A failed ASSERT
  // leaves only this helper, and the calling test would run on.
  void setautofinal(bool on) {
    pushInt(on ? 1 : 0);
    ASSERT_EQ(kvsetctrlparpop(&ctx, 7), 0);
  }
  kvset *intset() { return keep(kvnewset(&ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0)); }
};

TEST_F(ListReadTest, RangesizeAppendsTheRowAndColumnCounts) {
  kvlist *l = list(KV_TYP_INT);
  kvvalue seven{};
  seven.i = 7;
  kvaddlistelt(&ctx, l, KV_TYP_INT, &seven);
  // Rows 4 to 13 make 10 and columns 1 to 3 make 3. Both numbers go after the 7 already in the
  // list, and no cell is read as an element, hence a count of 0.
  range(4, 1, 13, 3, WS_RANGESIZE);
  ASSERT_EQ(readlist(l, KV_TYP_INT), 0) << printed;
  EXPECT_EQ(elements(l), "7 10 3");
  EXPECT_EQ(count, 0);
  // A book without a sheet resolves into an empty range under rangesize.
  fakebook none;
  wsbook *book = fakebookof(&none, false);
  wsrangefree(&r);
  ASSERT_EQ(resolve(book, "[]", &r, WS_RANGESIZE), 0) << printed;
  kvlist *empty = list(KV_TYP_INT);
  ASSERT_EQ(readlist(empty, KV_TYP_INT), 0) << printed;
  EXPECT_EQ(elements(empty), "0 0");
  range(4, 1, 13, 3, WS_RANGESIZE);
  EXPECT_EQ(readlist(list(KV_TYP_REAL), KV_TYP_REAL), 1);
  EXPECT_EQ(printed, "SHEET: The option 'rangesize' can only be used with a list of integers.\n");
}

TEST_F(ListReadTest, EveryNonEmptyCellIsAnElementInRowOrder) {
  kvlist *l = list(KV_TYP_INT);
  rows(2, 1, {{"1", "", "3"}, {"4", "5", "6"}});
  range(2, 1, 3, 3);
  ASSERT_EQ(readlist(l, KV_TYP_INT), 0) << printed;
  EXPECT_EQ(elements(l), "1 3 4 5 6");
  EXPECT_EQ(count, 5);
  // A selection gives the column order.
  kvlist *s = list(KV_TYP_STRING);
  // Positions count from the first column of the range: 2 is sheet column 3 and 0 is sheet column
  // 1, so each row gives its last cell, then its first.
  range(2, 1, 3, 3, 0, {2, 0});
  ASSERT_EQ(readlist(s, KV_TYP_STRING), 0) << printed;
  EXPECT_EQ(elements(s), "3 1 6 4");
  error(3, 2);
  range(2, 1, 3, 3);
  EXPECT_EQ(readlist(list(KV_TYP_INT), KV_TYP_INT), 1);
  EXPECT_EQ(printed, "SHEET: Wrong result value at [R4C3].\n");
}

TEST_F(ListReadTest, ListsMustExistAndGrow) {
  // The sheet has no cells here: the three refusals come from the list itself.
  range(0, 0, 0, 0);
  EXPECT_EQ(readlist(nullptr, KV_TYP_INT), 1);
  EXPECT_EQ(printed, "SHEET: Trying to access an uninitialized list.\n");
  EXPECT_EQ(readlist(list(KV_TYP_INT, false), KV_TYP_INT), 1);
  EXPECT_EQ(printed, "SHEET: Non dynamic list for a `read'.\n");
  EXPECT_EQ(readlist(list(KV_TYP_MPVAR), KV_TYP_MPVAR), 1);
  EXPECT_EQ(printed, "SHEET: Wrong data type.\n");
}

TEST_F(ListReadTest, RecordsTakeGroupsOfColumns) {
  const int rec = recordtype(0, {KV_TYP_INT, KV_TYP_STRING});
  const uint32_t word = recordword(rec, {KV_TYP_INT, KV_TYP_STRING | 1u << 12});
  rows(0, 0, {{"1", "a", "", "", "9"}});
  range(0, 0, 0, 4);
  kvlist *l = list(static_cast<uint32_t>(rec));
  EXPECT_EQ(readlist(l, word), 1);
  EXPECT_EQ(printed, "SHEET: Wrong number of columns (req:2 found:5).\n");
  // Four columns hold two groups of two fields, while five do not divide evenly. The second group
  // is blank and makes no record, so count is 1.
  range(0, 0, 0, 3);
  ASSERT_EQ(readlist(l, word), 0) << printed;
  EXPECT_EQ(count, 1);
  ASSERT_EQ(kvmod_ni()->getlistsize(l), 1);
  int type = 0;
  kvvalue v{}, f{};
  ASSERT_NE(KVDAgetnextlistelt(l, nullptr, &type, &v), nullptr);
  kvmod_ni()->getfieldval(&ctx, rec, v.p, 0, &f);
  EXPECT_EQ(f.i, 1);
  kvmod_ni()->getfieldval(&ctx, rec, v.p, 1, &f);
  EXPECT_STREQ(f.s, "a");
}

TEST_F(ListReadTest, UnionElementsKeepTheKindOfTheirCells) {
  const int u = uniontype(0, {KV_TYP_INT, KV_TYP_REAL});
  rows(0, 0, {{"3", "", "2.5"}});
  range(0, 0, 0, 2);
  kvlist *l = list(static_cast<uint32_t>(u));
  ASSERT_EQ(readlist(l, static_cast<uint32_t>(u)), 0) << printed;
  EXPECT_EQ(count, 2);
  std::vector<std::string> held;
  int type = 0;
  kvvalue v{};
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v)) {
    kvvalue h{};
    const int t = kvgetunvalue(&ctx, static_cast<kvunion *>(v.p), &h);
    held.push_back(std::to_string(t) + ":" + show(static_cast<uint32_t>(t), h));
  }
  EXPECT_EQ(held, (std::vector<std::string>{"1:3", "2:2.5"}));
}

// A list of arrays with one index column and one value column per array.
class ColumnsReadTest : public ListReadTest {
 protected:
  kvlist *group(std::vector<kvarray *> members) {
    kvlist *l = list(0);
    for (kvarray *a : members) {
      kvvalue x{};
      x.p = a;
      // The list has type 0 and each element brings its own type, so arrays of integers and of
      // strings can stand side by side.
      kvaddlistelt(&ctx, l, static_cast<int>(KV_TYP_ARRAY | kvarrbase(a)), &x);
    }
    return l;
  }
};

TEST_F(ColumnsReadTest, AnEmptyValueCellLeavesOnlyItsArraysCellAbsent) {
  kvset *s = range(1, 3);
  kvarray *a = array(KV_TYP_INT, {s}), *b = array(KV_TYP_STRING, {s});
  rows(0, 0, {{"1", "10", "x"}, {"2", "", "y"}, {"", "", ""}, {"3", "30", ""}});
  range(0, 0, 3, 2);
  // Column 0 is the shared index, followed by one value column per array, so two arrays need 3
  // columns. count adds up the values stored in both: 2 + 2 = 4.
  ASSERT_EQ(readlist(group({a, b}), 0), 0) << printed;
  EXPECT_EQ(cells(a), "1=10 3=30");
  EXPECT_EQ(cells(b), "1=x 2=y");
  EXPECT_EQ(count, 4);
  range(0, 0, 3, 1);
  EXPECT_EQ(readlist(group({a, b}), 0), 1);
  EXPECT_EQ(printed, "SHEET: Wrong number of columns (req:3 found:2).\n");
}

TEST_F(ColumnsReadTest, ArraysOverDifferentStringSetsAreInconsistent) {
  // The two sets are built separately; having equal members is not enough for the arrays to be
  // read together.
  kvarray *a = array(KV_TYP_INT, {strings({"a"})}), *b = array(KV_TYP_INT, {strings({"a"})});
  range(0, 0, 0, 2);
  EXPECT_EQ(readlist(group({a, b}), 0), 1);
  EXPECT_EQ(printed, "SHEET: Inconsistent array list.\n");
}

TEST_F(ColumnsReadTest, AFailedRowEndsEveryArray) {
  kvset *s = range(1, 3);
  kvarray *a = array(KV_TYP_INT, {s}), *b = array(KV_TYP_INT, {s});
  // Index 7 lies outside 1..3, so row 2 is stored in neither array, while row 1 stays in both.
  rows(0, 0, {{"1", "10", "11"}, {"7", "20", "21"}});
  range(0, 0, 1, 2);
  EXPECT_EQ(readlist(group({a, b}), 0), 1);
  EXPECT_EQ(printed, "SHEET: Wrong index value at [R2C1].\n");
  EXPECT_EQ(cells(a), "1=10");
  EXPECT_EQ(cells(b), "1=11");
  for (kvarray *x : {a, b}) {  // both left bulk filling
    EXPECT_EQ(kvmod_ni()->beginarrinit(&ctx, x), 0);
    EXPECT_EQ(kvmod_ni()->endarrinit(&ctx, x, 0), 0);
  }
  // autondx numbers the rows of all of them.
  kvarray *c = array(KV_TYP_INT, {range(1, 9, true)}), *d = array(KV_TYP_INT, {range(1, 9, true)});
  // The range now holds just the two value columns, with no index column. A field value of 2
  // numbers the first row 3 in both arrays, although c and d have separate range sets.
  range(0, 1, 1, 2, WS_AUTONDX);
  r.autondx = 2;
  ASSERT_EQ(readlist(group({c, d}), 0), 0) << printed;
  EXPECT_EQ(cells(c), "3=10 4=20");
  EXPECT_EQ(cells(d), "3=11 4=21");
}

TEST_F(ListReadTest, AScalarReadsTheTopLeftCellOnly) {
  rows(3, 2, {{"7", "8"}, {"9", "10"}});
  // The selection {1, 0} does not affect a plain scalar, which takes 7 from row 3, column 2. It
  // does order the fields of a record: field 0 takes 8 and field 1 takes 7.
  range(3, 2, 4, 3, 0, {1, 0});
  int32_t i = 0;
  ASSERT_EQ(run([&] { return wsreadscalar(&ctx, &r, KV_TYP_INT, nullptr, &i, &count); }), 0) << printed;
  EXPECT_EQ(i, 7);
  EXPECT_EQ(count, 1);
  kvvalue s{};
  ASSERT_EQ(run([&] { return wsreadscalar(&ctx, &r, KV_TYP_STRING, nullptr, &s, &count); }), 0);
  EXPECT_STREQ(s.s, "7");
  const int rec = recordtype(0, {KV_TYP_INT, KV_TYP_REAL});
  const uint32_t word = recordword(rec, {KV_TYP_INT, KV_TYP_REAL | 1u << 12});
  void *record = object(rec);
  ASSERT_EQ(run([&] { return wsreadscalar(&ctx, &r, word, table.data(), record, &count); }), 0) << printed;
  kvvalue f{};
  kvmod_ni()->getfieldval(&ctx, rec, record, 0, &f);
  EXPECT_EQ(f.i, 8);  // the record follows the column list
  kvmod_ni()->getfieldval(&ctx, rec, record, 1, &f);
  EXPECT_EQ(f.r, 7);
  // Three successful reads so far; the record counts as one, not as two fields.
  EXPECT_EQ(count, 3);
  range(3, 2, 4, 2);
  EXPECT_EQ(run([&] { return wsreadscalar(&ctx, &r, word, table.data(), record, &count); }), 1);
  EXPECT_EQ(printed, "SHEET: Wrong number of columns (req:2 found:1).\n");
}

TEST_F(ListReadTest, ASetTakesEachValueOnceAndIsFinalisedUnderAutofinal) {
  rows(0, 0, {{"3"}, {"1"}, {"3"}});
  range(0, 0, 2, 0);
  setautofinal(false);
  kvset *s = intset();
  ASSERT_EQ(readset(s), 0) << printed;
  EXPECT_EQ(members(s), "3 1");
  // Cells are counted, not members added: the second 3 still raises count to 3 while the set keeps
  // two members.
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(kvsetisdynamic(s));
  setautofinal(true);
  kvset *f = intset();
  ASSERT_EQ(readset(f), 0) << printed;
  EXPECT_FALSE(kvsetisdynamic(f));
  // The first read made f constant, so a second read is refused before it can add anything.
  EXPECT_EQ(readset(f), 1);
  EXPECT_EQ(printed, "SHEET: Non dynamic set for a `write'.\n");
  EXPECT_EQ(readset(nullptr), 1);
  EXPECT_EQ(printed, "SHEET: Trying to access an uninitialized set.\n");
}

TEST_F(ListReadTest, AnErrorCellEndsASetAfterTheCellsBefore) {
  setautofinal(false);
  rows(0, 0, {{"5"}, {"!"}, {"6"}});
  text(3, 0, "abc");
  range(0, 0, 2, 0);
  kvset *s = intset();
  EXPECT_EQ(readset(s), 1);
  EXPECT_EQ(printed, "SHEET: Wrong result value at [R2C1].\n");
  EXPECT_EQ(members(s), "5");
  range(3, 0, 3, 0);
  ASSERT_EQ(readset(s), 0) << printed;  // a text that is no number converts to 0
  EXPECT_EQ(members(s), "5 0");
}

}  // namespace
