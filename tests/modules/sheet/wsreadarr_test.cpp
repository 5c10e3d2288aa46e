// kvsheet's array reader: the row layout (empty rows, empty and unknown indices, error
// cells, column selections, autondx), the partial-index layout, the no-index layout and
// dataframes, records and unions, and bulk filling always ended.
#include "tests/modules/sheet/readfixture.h"

namespace {

// Checks how blocks of sheet cells become array entries under the layout options, and what remains
// when a read fails. A test builds an array, puts cells in the sheet with rows(), sets the block
// and its options in r with range(), and calls read(); status, printed, cells() and count then
// show the outcome. The helpers count rows and columns from 0, while messages count from 1.
// Options stay in r until the next range() call, and count runs on across reads unless a test
// clears it.
class ArrayReadTest : public ReadTest {
 protected:
  int read(kvarray *a, uint32_t elemtype = KV_TYP_INT) {
    return run([&] { return wsreadarray(&ctx, &r, elemtype, table.data(), a, &count); });
  }
  // The array takes one more value after a read: its bulk filling was ended.
  void expectEnded(kvarray *a) {
    kvvalue v{};
    v.i = 99;
    // The cell whose indices are all 1 is overwritten with 99, so each dimension must contain 1
    // and cells() has to be checked before this call. The begin and end pair then shows that a
    // fresh bulk filling can be opened.
    std::vector<int> t(static_cast<size_t>(a->nbdim), 1);
    EXPECT_EQ(kvsetarrval(&ctx, a, t.data(), &v), 0);
    EXPECT_EQ(kvmod_ni()->beginarrinit(&ctx, a), 0);
    EXPECT_EQ(kvmod_ni()->endarrinit(&ctx, a, 0), 0);
  }
};

TEST_F(ArrayReadTest, RowsGiveIndicesThenTheValueAndEmptyRowsAreSkipped) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3), range(1, 3)});
  rows(1, 1, {{"1", "1", "10"}, {"", "", ""}, {"2", "3", "20"}, {"3", "2", "30"}});
  range(1, 1, 4, 3);
  ASSERT_EQ(read(a), 0) << printed;
  EXPECT_EQ(printed, "");
  EXPECT_EQ(cells(a), "1,1=10 2,3=20 3,2=30");
  EXPECT_EQ(count, 3);
}

TEST_F(ArrayReadTest, AnEmptyIndexCellFailsUnlessEmptyndxReadsItAsZero) {
  kvarray *a = array(KV_TYP_INT, {range(1, 2, true)});
  rows(4, 2, {{"1", "10"}, {"", "20"}});
  range(4, 2, 5, 3);
  // The empty index is at row 5, column 2 counted from 0, hence R6C3. The row before it was
  // already stored and stays in the array.
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(printed, "SHEET: An index cannot be an empty cell ([R6C3]).\n");
  EXPECT_EQ(cells(a), "1=10");
  expectEnded(a);
  kvarray *b = array(KV_TYP_STRING, {strings({})});
  range(4, 2, 5, 3, WS_EMPTYNDX);
  ASSERT_EQ(read(b, KV_TYP_STRING), 0) << printed;
  EXPECT_EQ(members(b->sets[0]), "1 ");  // the empty text is an index value
  // An integer index reads the empty cell as 0, and the growable range 1..2 takes it in. r still
  // carries WS_EMPTYNDX from the range() call above.
  kvarray *c = array(KV_TYP_INT, {range(1, 2, true)});
  ASSERT_EQ(read(c), 0) << printed;
  EXPECT_EQ(cells(c), "0=20 1=10");
}

TEST_F(ArrayReadTest, AValueMissingFromAConstantSetIsAWrongIndex) {
  // This set cannot grow, so "c" is refused instead of added. Reading stops there and the later
  // row for "b" is not stored.
  kvarray *a = array(KV_TYP_REAL, {strings({"a", "b"}, false)});
  rows(0, 0, {{"a", "1.5"}, {"c", "2"}, {"b", "3"}});
  range(0, 0, 2, 1);
  EXPECT_EQ(read(a, KV_TYP_REAL), 1);
  EXPECT_EQ(printed, "SHEET: Wrong index value at [R2C1].\n");
  EXPECT_EQ(cells(a), "1=1.5");
}

TEST_F(ArrayReadTest, AnErrorCellEndsTheReadingUnlessSkipped) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3)});
  rows(0, 0, {{"1", "5"}, {"2", "!"}, {"3", "abc"}});
  range(0, 0, 2, 1);
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(printed, "SHEET: Wrong result value at [R2C2].\n");
  EXPECT_EQ(cells(a), "1=5");
  expectEnded(a);
  kvarray *b = array(KV_TYP_INT, {range(1, 3)});
  count = 0;
  range(0, 0, 2, 1, WS_SKIPERRCELL);
  ASSERT_EQ(read(b), 0) << printed;
  EXPECT_EQ(cells(b), "1=5 3=0");  // the error counts as empty; a text converts silently
  EXPECT_EQ(count, 2);
  // As an index it needs emptyndx.
  rows(0, 0, {{"!", "7"}});
  // The range includes 0, so the refusal comes from the cell counting as empty and not from 0
  // lying outside the set.
  kvarray *c = array(KV_TYP_INT, {range(0, 3)});
  EXPECT_EQ(read(c), 1);
  EXPECT_EQ(printed, "SHEET: An index cannot be an empty cell ([R1C1]).\n");
}

TEST_F(ArrayReadTest, ASelectionReadsItsColumnsOnly) {
  // (#3,#1) over three columns: positions 2 and 0; the middle column holds errors.
  kvarray *a = array(KV_TYP_INT, {strings({})});
  rows(0, 0, {{"5", "!", "x"}, {"", "!", "y"}, {"", "!", ""}});
  // The index comes from column 2 and the value from column 0. Row 2 has an index but no value, so
  // "y" joins the set without an entry. Row 3 is empty in both selected columns and adds nothing.
  range(0, 0, 2, 2, 0, {2, 0});
  ASSERT_EQ(read(a), 0) << printed;
  EXPECT_EQ(members(a->sets[0]), "x y");
  EXPECT_EQ(cells(a), "1=5");
}

TEST_F(ArrayReadTest, AutondxNumbersTheNonEmptyRows) {
  kvarray *a = array(KV_TYP_INT, {range(1, 10, true)});
  rows(0, 0, {{"10"}, {""}, {"20"}});
  range(0, 0, 2, 0, WS_AUTONDX);
  // The field holds one less than the first index, so 4 gives 5 to the first row. The empty row
  // uses up no number: 20 lands on 6, not 7.
  r.autondx = 4;  // 'autondx=5;'
  ASSERT_EQ(read(a), 0) << printed;
  EXPECT_EQ(cells(a), "5=10 6=20");
  kvarray *b = array(KV_TYP_INT, {range(1, 2), range(1, 2)});
  EXPECT_EQ(read(b), 1);
  EXPECT_EQ(printed, "SHEET: The option 'autondx' requires 1-dimension arrays indiced by a range set.\n");
  kvarray *c = array(KV_TYP_INT, {strings({"a"})});
  EXPECT_EQ(read(c), 1);
  EXPECT_EQ(printed, "SHEET: The option 'autondx' requires 1-dimension arrays indiced by a range set.\n");
}

TEST_F(ArrayReadTest, TheRowLayoutNeedsOneColumnPerIndexAndValue) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3), range(1, 3)});
  range(0, 0, 2, 3);
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(printed, "SHEET: Wrong number of columns (req:3 found:4).\n");
  expectEnded(a);
  EXPECT_EQ(run([&] { return wsreadarray(&ctx, &r, KV_TYP_INT, nullptr, nullptr, &count); }), 1);
  EXPECT_EQ(printed, "SHEET: Trying to access an uninitialized array.\n");
}

TEST_F(ArrayReadTest, PartialIndexRowsSpreadTheLastDimensionAcross) {
  kvarray *a = array(KV_TYP_INT, {strings({}), range(1, 3)});
  rows(0, 0, {{"a", "1", "2", "3"}, {"", "", "", ""}, {"b", "4", "", "6"}});
  // Column 0 gives the first index, and the next three columns stand for 1..3 of the last
  // dimension. The blank row adds no member to the string set, so "b" becomes 2; its empty middle
  // cell leaves 2,2 absent.
  range(0, 0, 2, 3, WS_PARTNDX);
  ASSERT_EQ(read(a), 0) << printed;
  EXPECT_EQ(cells(a), "1,1=1 1,2=2 1,3=3 2,1=4 2,3=6");
  EXPECT_EQ(count, 5);
  // A one-dimensional array never fits this layout.
  kvarray *b = array(KV_TYP_INT, {range(1, 3)});
  for (int lastcol : {3, 5, 9}) {
    range(0, 0, 2, lastcol, WS_PARTNDX | WS_NOINDEX);
    EXPECT_EQ(read(b), 1);
    EXPECT_EQ(printed, "SHEET: Wrong number of columns (req:3 found:" + std::to_string(lastcol + 1) + ").\n");
  }
}

TEST_F(ArrayReadTest, NoindexFillsRunsOfTheLastDimensionRowByRow) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3), range(1, 4)});
  rows(0, 0, {{"1", "2", "3", "4", "!"}, {"5", "6", "7", "8", "!"}, {"9", "10", "11", "12", "!"}});
  // The last dimension has 4 members, so a row of five columns supplies one whole run and the
  // errors in the fifth do not matter.
  range(0, 0, 2, 4, WS_NOINDEX);
  ASSERT_EQ(read(a), 0) << printed;  // the fifth column is never read
  EXPECT_EQ(cells(a), "1,1=1 1,2=2 1,3=3 1,4=4 2,1=5 2,2=6 2,3=7 2,4=8 3,1=9 3,2=10 3,3=11 3,4=12");
  kvarray *b = array(KV_TYP_INT, {range(1, 3), range(1, 4)});
  range(0, 0, 1, 3, WS_NOINDEX);
  ASSERT_EQ(read(b), 0) << printed;
  EXPECT_EQ(cells(b), "1,1=1 1,2=2 1,3=3 1,4=4 2,1=5 2,2=6 2,3=7 2,4=8");
  // A row shorter than a run leaves the rest of the run unread.
  kvarray *c = array(KV_TYP_INT, {range(1, 2), range(1, 4)});
  // Each sheet row starts a new run, so three columns leave 1,4 and 2,4 absent. The array has two
  // rows, and the third sheet row has no place in it.
  range(0, 0, 2, 2, WS_NOINDEX);
  ASSERT_EQ(read(c), 0) << printed;
  EXPECT_EQ(cells(c), "1,1=1 1,2=2 1,3=3 2,1=5 2,2=6 2,3=7");
  // One dimension: the values fill left to right, top to bottom.
  kvarray *d = array(KV_TYP_INT, {range(1, 7)});
  range(0, 0, 2, 1, WS_NOINDEX);
  ASSERT_EQ(read(d), 0) << printed;
  EXPECT_EQ(cells(d), "1=1 2=2 3=5 4=6 5=9 6=10");
}

TEST_F(ArrayReadTest, ADataframeNamesItsColumnsFromTheHeader) {
  // Both sets start empty: the row range grows by one for each data row, and the string set takes
  // the column names. A blank heading is named after its position, here #2.
  kvarray *a = array(KV_TYP_INT, {range(1, 0, true), strings({})});
  rows(0, 0, {{"a", "", "c"}, {"1", "2", "3"}, {"4", "", "6"}});
  range(0, 0, 2, 2, WS_DATAFRAME | WS_NOINDEX);
  header();
  ASSERT_EQ(read(a), 0) << printed;
  EXPECT_EQ(members(a->sets[1]), "a #2 c");
  EXPECT_EQ(cells(a), "1,1=1 1,2=2 1,3=3 2,1=4 2,3=6");
}

TEST_F(ArrayReadTest, ADataframeOverAConstantRowSetStopsAtItsEnd) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3), range(1, 2)});
  rows(0, 0, {{"1", "2"}, {"3", "4"}, {"5", "6"}, {"7", "8"}, {"9", "10"}});
  // Without header() the first row is data, and the columns are matched to 1..2 by position. Rows
  // 4 and 5 are dropped without an error once index 3 is filled.
  range(0, 0, 4, 1, WS_DATAFRAME | WS_NOINDEX);
  ASSERT_EQ(read(a), 0) << printed;
  EXPECT_EQ(cells(a), "1,1=1 1,2=2 2,1=3 2,2=4 3,1=5 3,2=6");
  kvarray *b = array(KV_TYP_INT, {range(1, 3)});
  EXPECT_EQ(read(b), 1);
  EXPECT_EQ(
      printed,
      "SHEET: The option 'dataframe' requires an array of 2 dimensions indexed by a range and a set of strings.\n");
}

TEST_F(ArrayReadTest, RecordsAndUnionsFillTheirCells) {
  const int rec = recordtype(0, {KV_TYP_INT, KV_TYP_STRING});
  const uint32_t word = recordword(rec, {KV_TYP_INT, KV_TYP_STRING | 1u << 12});
  kvarray *a = array(static_cast<uint32_t>(rec), {range(1, 3)});
  rows(0, 0, {{"2", "7", "x"}, {"3", "", ""}});
  range(0, 0, 1, 2);
  ASSERT_EQ(read(a, word), 0) << printed;
  EXPECT_EQ(count, 2);  // the record cell exists even when its values are empty
  int two = 2, three = 3;
  kvvalue f{};
  kvmod_ni()->getfieldval(&ctx, rec, kvarrfindcell(&ctx, a, &two), 0, &f);
  EXPECT_EQ(f.i, 7);
  kvmod_ni()->getfieldval(&ctx, rec, kvarrfindcell(&ctx, a, &two), 1, &f);
  EXPECT_STREQ(f.s, "x");
  EXPECT_EQ(kvexistsarrcell(a, &three), 1);

  const int u = uniontype(1, {KV_TYP_INT, KV_TYP_REAL});
  kvarray *b = array(static_cast<uint32_t>(u), {range(1, 3)});
  // The content of the cell picks the kind the union holds: 3 goes in as an integer, 2.5 as a
  // real. The empty third value makes no entry, unlike the empty record above.
  rows(0, 0, {{"1", "3"}, {"2", "2.5"}, {"3", ""}});
  range(0, 0, 2, 1);
  count = 0;
  ASSERT_EQ(read(b, static_cast<uint32_t>(u)), 0) << printed;
  EXPECT_EQ(count, 2);
  kvvalue held{};
  int one = 1;
  EXPECT_EQ(kvgetunvalue(&ctx, static_cast<kvunion *>(kvarrfindcell(&ctx, b, &one)), &held), KV_TYP_INT);
  EXPECT_EQ(held.i, 3);
  EXPECT_EQ(kvgetunvalue(&ctx, static_cast<kvunion *>(kvarrfindcell(&ctx, b, &two)), &held), KV_TYP_REAL);
  EXPECT_EQ(held.r, 2.5);
  error(2, 1);
  EXPECT_EQ(read(b, static_cast<uint32_t>(u)), 1);
  EXPECT_EQ(printed, "SHEET: Wrong result value at [R3C2].\n");
}

}  // namespace
