// kvsheet's cell values: column counts and column types of records, cells read as each
// basic type (numbers out of the int range refused), the infinity and not-a-number
// options both ways, dates as text, unions, the index and value type checks, lists of
// arrays and dataframe header rows.
#include <cmath>
#include <limits>

#include "tests/modules/sheet/readfixture.h"

namespace {

// Fixture for one cell at a time: a test lays cells into the fake sheet, sets the range r over
// them and calls a ws function. Results come back in v, in the sheet's cells, or in printed, which
// holds the messages of the last run and is empty again after a run that reports nothing.
class CellTest : public ReadTest {
 protected:
  // Reads cell (row, col) of the range as coltype: the status, the value in `v`.
  int get(int coltype, int row, int col) {
    // Clearing v first keeps the value of an earlier read from passing for the result of this one.
    v = kvvalue{};
    return run([&] { return wsgetcell(&ctx, &r, coltype, &v, row, col); });
  }
  // Parses driver options into the option record and the range's flags.
  void options(const char *text) {
    // These two only receive what the parser may store; cell tests have no use for a buffer size
    // or a start index.
    int bufsize = kWsDefaultBufsize, start = 0;
    const char *p = text;
    // The flags already in r go in and come back with the new bits added, so options() has to
    // follow range(). wsinfdefaults then fills in the infinity that was not given: inf=Infinity
    // also yields -Infinity.
    r.flags = wsparseopts(r.flags, &p, &bufsize, &start, &opts);
    wsinfdefaults(&r.flags, &opts);
  }
  // The lookup creates an empty cell where there is none, so a test that a cell is absent must use
  // sheet.cells.count instead.
  const fakecell &at(int row, int col) { return sheet.cells[{row, col}]; }
  kvvalue v{};
};

// A record {integer, string, record {real, real}} in the label type table: the label
// word at 0, the outer field list at 1, the inner one after it.
TEST_F(CellTest, ARecordFlattensIntoTheColumnsOfItsFields) {
  // The inner type has to exist first because its number is one of the outer record's field types.
  // In the table each list starts with its field count (3, then 2), followed by one word per field
  // with the type in the low bits and the field number from bit 12.
  const int inner = recordtype(1, {KV_TYP_REAL, KV_TYP_REAL});
  const int outer = recordtype(0, {KV_TYP_INT, KV_TYP_STRING, static_cast<uint32_t>(inner)});
  table = {0,
           3,
           KV_TYP_INT,
           KV_TYP_STRING | 1u << 12,
           static_cast<uint32_t>(inner) | 2u << 12 | 1u << 22,
           2,
           KV_TYP_REAL,
           KV_TYP_REAL | 1u << 12};
  // The word is built apart from the table. As in the inner field's word, the bit at 22 goes with
  // a record whose field list is in the table.
  const uint32_t word = static_cast<uint32_t>(outer) | 1u << 22;
  int isrecord = 0;
  // One column each for the integer and the string plus two for the inner reals makes 4; the inner
  // record takes no column of its own.
  EXPECT_EQ(wscolcount(&ctx, word, table.data(), &isrecord), 4);
  EXPECT_EQ(isrecord, 1);
  int coltypes[8] = {};
  // The result points just past the last type written, which is how a caller can go on filling the
  // same array for the next value.
  EXPECT_EQ(wscoltypes(&ctx, coltypes, word, table.data()), coltypes + 4);
  EXPECT_EQ(std::vector<int>(coltypes, coltypes + 4), (std::vector<int>{1, 3, 2, 2}));
  // A field that no cell can hold makes the whole record unfit.
  const int withvar = recordtype(2, {KV_TYP_INT, KV_TYP_MPVAR});
  table = {0, 2, KV_TYP_INT, KV_TYP_MPVAR | 1u << 12};
  // The integer field alone would count 1, but one unfit field brings the total to 0 rather than
  // leaving a partial count.
  EXPECT_EQ(wscolcount(&ctx, static_cast<uint32_t>(withvar) | 1u << 22, table.data(), nullptr), 0);
  // A basic type needs no label table, and the record flag may be left out, so both pointers can
  // be null.
  for (int basic : {1, 2, 3, 4}) EXPECT_EQ(wscolcount(&ctx, static_cast<uint32_t>(basic), nullptr, nullptr), 1);
  for (int none : {0, 5, 6, 8}) EXPECT_EQ(wscolcount(&ctx, static_cast<uint32_t>(none), nullptr, nullptr), 0);
}

TEST_F(CellTest, ARecordWithAVariableFieldIsAWrongDataType) {
  const int withvar = recordtype(0, {KV_TYP_INT, KV_TYP_MPVAR});
  table = {0, 2, KV_TYP_INT, KV_TYP_MPVAR | 1u << 12};
  // The array and its three cells are in order; what makes the read fail is the element type
  // alone.
  kvarray *a = array(static_cast<uint32_t>(withvar), {range(1, 3)});
  rows(0, 0, {{"1", "2", "3"}});
  range(0, 0, 0, 2);
  EXPECT_EQ(
      run([&] { return wsreadarray(&ctx, &r, static_cast<uint32_t>(withvar) | 1u << 22, table.data(), a, &count); }),
      1);
  EXPECT_EQ(printed, "SHEET: Wrong data type.\n");
}

TEST_F(CellTest, CellsOfEachKindReadAsEachBasicType) {
  rows(0, 0, {{"3.75", "", "abc", "-2147483648"}});
  // The number-like text goes in as a text cell, to set it against the number 3.75 beside it: as a
  // boolean the number is true and the text false.
  text(0, 1, "12.7");
  boolean(0, 4, true);
  range(0, 0, 0, 4);
  struct Case {
    int col, type;
    std::string value;
  };
  // Reals lose their fraction on the way to an integer (3.75 gives 3, 12.7 gives 12), and a text
  // that is no number gives 0 without an error. The lowest int, -2147483648, is still accepted.
  // Column 9 holds no cell and gives each type its empty value.
  const Case cases[] = {
      {0, KV_TYP_INT, "3"},  {0, KV_TYP_REAL, "3.75"}, {0, KV_TYP_STRING, "3.75"}, {0, KV_TYP_BOOL, "true"},
      {1, KV_TYP_INT, "12"}, {1, KV_TYP_REAL, "12.7"}, {1, KV_TYP_STRING, "12.7"}, {1, KV_TYP_BOOL, "false"},
      {2, KV_TYP_INT, "0"},  {2, KV_TYP_REAL, "0"},    {2, KV_TYP_STRING, "abc"},  {3, KV_TYP_INT, "-2147483648"},
      {4, KV_TYP_INT, "1"},  {4, KV_TYP_REAL, "1"},    {4, KV_TYP_STRING, "true"}, {4, KV_TYP_BOOL, "true"},
      {9, KV_TYP_INT, "0"},  {9, KV_TYP_REAL, "0"},    {9, KV_TYP_STRING, ""},     {9, KV_TYP_BOOL, "false"},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(get(k.type, 0, k.col), 0) << k.col << "/" << k.type << printed;
    EXPECT_EQ(show(static_cast<uint32_t>(k.type), v), k.value) << k.col << "/" << k.type;
  }
  // Strings are interned in the model's lexicon; module-type columns get the text.
  ASSERT_EQ(get(KV_TYP_STRING, 0, 2), 0);
  // The pointers are compared, not the characters: equal strings must be the same entry.
  EXPECT_EQ(v.s, intern("abc"));
  ASSERT_EQ(get(KV_TYP_FIRSTUSER, 0, 0), 0);
  EXPECT_STREQ(v.s, "3.75");
  // For a module type an empty cell is a null pointer, not an empty text, so the receiving module
  // can tell the two apart.
  ASSERT_EQ(get(KV_TYP_FIRSTUSER, 0, 9), 0);
  EXPECT_EQ(v.s, nullptr);
}

TEST_F(CellTest, ANumberBeyondTheIntRangeIsNoInteger) {
  rows(1, 2, {{"3e9", "-2147483649", "1e12", "2147483647.9"}});
  num(1, 6, std::nan(""));
  // The text "nan" converts to not-a-number and fails like the number cell before it, unlike
  // "abc", which reads as 0.
  text(1, 7, "nan");
  range(0, 0, 3, 9);
  // Column 5 is left out because it converts. The message counts rows and columns from one, so row
  // 1, column 2 is reported as R2C3.
  for (int col : {2, 3, 4, 6, 7}) {
    EXPECT_EQ(get(KV_TYP_INT, 1, col), 1) << col;
    EXPECT_EQ(printed, "SHEET: Wrong result value at [R2C" + std::to_string(col + 1) + "].\n");
  }
  // The range check goes by the value without its fraction: 2147483647.9 becomes 2147483647, the
  // largest int, and passes.
  ASSERT_EQ(get(KV_TYP_INT, 1, 5), 0) << printed;
  EXPECT_EQ(v.i, 2147483647);
  ASSERT_EQ(get(KV_TYP_REAL, 1, 4), 0);  // as a real it is fine
  EXPECT_EQ(v.r, 1e12);
}

TEST_F(CellTest, AnErrorCellFailsWithItsPositionUnlessSkipped) {
  error(4, 2);
  // The range starts away from the sheet's corner to show that get takes offsets: (2, 1) from row
  // 2, column 1 is sheet cell (4, 2), reported from one as R5C3.
  range(2, 1, 6, 3);
  EXPECT_EQ(get(KV_TYP_INT, 2, 1), 1);
  EXPECT_EQ(printed, "SHEET: Wrong result value at [R5C3].\n");
  // With the flag the same cell reads as a success for each basic type, no message is printed, and
  // the value stays empty.
  r.flags |= WS_SKIPERRCELL;
  for (int type : {KV_TYP_INT, KV_TYP_REAL, KV_TYP_STRING, KV_TYP_BOOL}) {
    ASSERT_EQ(get(type, 2, 1), 0) << type;
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(v.i, 0);
}

TEST_F(CellTest, TheNotANumberOptionMapsItsNumberBothWays) {
  num(0, 0, -999);
  // A neighbouring number shows that the option matches its own number and nothing near it.
  num(0, 1, -998);
  range(0, 0, 0, 3);
  options("nan=-999;");
  ASSERT_EQ(get(KV_TYP_REAL, 0, 0), 0);
  EXPECT_TRUE(std::isnan(v.r));
  ASSERT_EQ(get(KV_TYP_REAL, 0, 1), 0);
  EXPECT_EQ(v.r, -998);
  // On writing the mapping runs backwards: a not-a-number value becomes a number cell holding
  // -999.
  ASSERT_EQ(wsputreal(&ctx, &r, 0, 2, std::nan("")), 0);
  EXPECT_EQ(at(0, 2).type, WS_CELL_NUMBER);
  EXPECT_EQ(at(0, 2).number, -999);
}

TEST_F(CellTest, TheInfinityTextReadsIgnoringCaseWithItsDerivedMinusText) {
  rows(0, 0, {{"infinity", "-Infinity", "INFINITY", "12.5", "x2"}});
  range(0, 0, 0, 6);
  // Only the plus text is given; "-Infinity" comes from wsinfdefaults. Reading ignores case, while
  // writing uses the spelling of the option.
  options("inf=Infinity;");
  // Other cells are unaffected by the option: 12.5 stays a number and the text "x2" reads as 0.
  const double expected[] = {INFINITY, -INFINITY, INFINITY, 12.5, 0};
  for (int col = 0; col < 5; ++col) {
    ASSERT_EQ(get(KV_TYP_REAL, 0, col), 0);
    EXPECT_EQ(v.r, expected[col]) << col;
  }
  ASSERT_EQ(wsputreal(&ctx, &r, 0, 5, -INFINITY), 0);
  EXPECT_EQ(at(0, 5).text, "-Infinity");
  ASSERT_EQ(wsputreal(&ctx, &r, 0, 6, INFINITY), 0);
  EXPECT_EQ(at(0, 6).text, "Infinity");
}

TEST_F(CellTest, AnInfiniteValueWithoutItsOptionIsClearedOnlyUnderSkiperrcell) {
  range(0, 0, 0, 1);
  // The cell holds 7 beforehand, so that clearing it can be seen.
  num(0, 0, 7);
  r.flags = WS_SKIPERRCELL;
  ASSERT_EQ(wsputreal(&ctx, &r, 0, 0, INFINITY), 0);
  EXPECT_EQ(sheet.cells.count({0, 0}), 0u);
  // With no flag at all the infinity goes into the cell as a plain number.
  r.flags = 0;
  ASSERT_EQ(wsputreal(&ctx, &r, 0, 1, -INFINITY), 0);
  EXPECT_EQ(at(0, 1).type, WS_CELL_NUMBER);
  EXPECT_EQ(at(0, 1).number, -INFINITY);
  // A nan option alone does not cover the infinities.
  r.flags = WS_NAN_NUM | WS_SKIPERRCELL;
  opts.nannum = -1;
  // Cell (0, 1) still holds the minus infinity written above. It must be cleared, not overwritten
  // with -1, the number that stands for not-a-number.
  ASSERT_EQ(wsputreal(&ctx, &r, 0, 1, INFINITY), 0);
  EXPECT_EQ(sheet.cells.count({0, 1}), 0u);
}

TEST_F(CellTest, ANumberReadAsAStringUsesTheRealFormatOrTheDateText) {
  num(0, 0, 1.0 / 3);
  num(0, 1, 45352, true);                         // 2024-03-01
  num(0, 2, 45352 + 12.5 / 24, true);             // 12:30 that day
  num(0, 3, 12.5 / 24, true);                     // a time alone
  num(0, 4, 45352 + 0.25 + 0.123 / 86400, true);  // with milliseconds
  range(0, 0, 0, 4);
  // The parts of the serial number pick the form: a whole number gives the date alone, a fraction
  // below 1 the time alone, and both together join with T. Milliseconds follow a comma and appear
  // only if there are some. The plain number takes the default format with ten digits.
  const char *expected[] = {"0.3333333333", "2024-03-01", "2024-03-01T12:30:00", "12:30:00", "2024-03-01T06:00:00,123"};
  for (int col = 0; col < 5; ++col) {
    ASSERT_EQ(get(KV_TYP_STRING, 0, col), 0);
    EXPECT_STREQ(v.s, expected[col]) << col;
  }
  // The range's own format replaces the default one for numbers that are not dates.
  r.realfmt = "%.2f";
  ASSERT_EQ(get(KV_TYP_STRING, 0, 0), 0);
  EXPECT_STREQ(v.s, "0.33");
  char out[64];
  // Serial 1 is 1900-01-01, and 60 is the 29 February 1900 that spreadsheets count although that
  // year had none; dates from 61 on are shifted by that day. The last pair is noon plus half a
  // millisecond, which rounds up to 001.
  for (auto [x, text] : {std::pair<double, const char *>{1, "1900-01-01"},
                         {60, "1900-02-29"},
                         {61, "1900-03-01"},
                         {2958465, "9999-12-31"},
                         {0.5 + 0.5 / 86400000, "12:00:00,001"}}) {
    wsdatetext(nullptr, x, out, sizeof out);
    EXPECT_STREQ(out, text) << x;
  }
  // The size includes the terminating zero, so 5 leaves room for four characters.
  wsdatetext(nullptr, 45352, out, 5);  // cut to the room given
  EXPECT_STREQ(out, "2024");
}

TEST_F(CellTest, AWholeNumberReadsIntoAUnionAsAnInteger) {
  const int u = uniontype(0, {KV_TYP_INT, KV_TYP_REAL, KV_TYP_STRING, KV_TYP_BOOL});
  rows(0, 0, {{"3", "2.5", "5e9", "!"}});
  boolean(0, 4, true);
  range(0, 0, 0, 5);
  // One union serves all the reads below, so each read must also replace the type left by the one
  // before.
  auto *un = static_cast<kvunion *>(object(u));
  struct Case {
    int col, type;
    std::string value;
  };
  // 3 has no fraction and fits an int, so it is held as an integer; 2.5 has a fraction, and 5e9 is
  // whole but too large, so both are held as reals.
  for (const Case &k : {Case{0, KV_TYP_INT, "3"}, Case{1, KV_TYP_REAL, "2.5"}, Case{2, KV_TYP_REAL, "5e+09"},
                        Case{4, KV_TYP_BOOL, "true"}}) {
    ASSERT_EQ(wsgetunion(&ctx, &r, un, 0, k.col), 0) << k.col;
    kvvalue held{};
    EXPECT_EQ(kvgetunvalue(&ctx, un, &held), k.type) << k.col;
    EXPECT_EQ(show(static_cast<uint32_t>(k.type), held), k.value) << k.col;
  }
  EXPECT_NE(wsgetunion(&ctx, &r, un, 0, 3), 0);  // an error cell, silently
  // The union still holds a value from the reads above, so a type number of -1 means that it was
  // really emptied.
  ASSERT_EQ(wsgetunion(&ctx, &r, un, 0, 5), 0);  // an empty cell empties the union
  EXPECT_EQ(KVDAgetuntypeid(un), -1);
  r.flags = WS_SKIPERRCELL;
  EXPECT_EQ(wsgetunion(&ctx, &r, un, 0, 3), 0);
}

TEST_F(CellTest, ValuesAreWrittenAsCellsOfTheirKind) {
  const int u = uniontype(0, {KV_TYP_INT, KV_TYP_REAL, KV_TYP_STRING});
  range(0, 0, 0, 8);
  kvvalue x{};
  x.i = 42;
  ASSERT_EQ(wsputcell(&ctx, &r, KV_TYP_INT, 0, 0, &x), 0);
  x.s = intern("word");
  ASSERT_EQ(wsputcell(&ctx, &r, KV_TYP_STRING, 0, 1, &x), 0);
  // A null string is a legal value and is written as an empty text.
  x.s = nullptr;
  ASSERT_EQ(wsputcell(&ctx, &r, KV_TYP_STRING, 0, 2, &x), 0);
  x.i = 1;
  ASSERT_EQ(wsputcell(&ctx, &r, KV_TYP_BOOL, 0, 3, &x), 0);
  auto *un = static_cast<kvunion *>(object(u));
  kvvalue held{};
  held.r = 2.5;
  ASSERT_EQ(kvassignunion(&ctx, un, KV_TYP_REAL, &held), 0);
  x.p = un;
  // Column type 0 means a union: the value points to it, and the type it holds at the moment, here
  // a real, decides the kind of cell.
  ASSERT_EQ(wsputcell(&ctx, &r, 0, 0, 4, &x), 0);
  // A number is put there first, so that the null value below has something to clear.
  num(0, 5, 1);
  ASSERT_EQ(wsputcell(&ctx, &r, KV_TYP_INT, 0, 5, nullptr), 0);  // no value: cleared
  EXPECT_EQ(at(0, 0).number, 42);
  EXPECT_EQ(at(0, 1).text, "word");
  EXPECT_EQ(at(0, 2).text, "");
  EXPECT_EQ(at(0, 3).type, WS_CELL_BOOL);
  EXPECT_EQ(at(0, 4).number, 2.5);
  EXPECT_EQ(sheet.cells.count({0, 5}), 0u);
}

TEST_F(CellTest, IndexAndValueTypesOfTheSheet) {
  // Both unions mix MPVAR with a basic type. The one that lists the basic type first is accepted,
  // the one that lists MPVAR first is refused.
  const int good = uniontype(0, {KV_TYP_REAL, KV_TYP_MPVAR});
  const int bad = uniontype(1, {KV_TYP_MPVAR, KV_TYP_INT});
  const int rec = recordtype(2, {KV_TYP_INT});
  // The results have opposite senses: wsindextype answers 1 for a usable type, while wschkvaltype
  // returns a status, where 0 means usable.
  for (int t : {1, 2, 3, 4}) {
    EXPECT_EQ(wsreftype(&ctx, t), t);
    EXPECT_EQ(wsindextype(&ctx, t), 1);
    EXPECT_EQ(wschkvaltype(&ctx, t), 0);
  }
  for (int t : {0, 5, 6, 8, rec}) {
    EXPECT_EQ(wsreftype(&ctx, t), 0) << t;
    EXPECT_EQ(wsindextype(&ctx, t), 0) << t;
    EXPECT_EQ(wschkvaltype(&ctx, t), 1) << t;
  }
  EXPECT_EQ(wsuniontype(&ctx, good), 1);
  EXPECT_EQ(wsuniontype(&ctx, bad), 0);
  EXPECT_EQ(wschkvaltype(&ctx, good), 0);
  EXPECT_EQ(wschkvaltype(&ctx, bad), 1);
  EXPECT_EQ(wscolcount(&ctx, static_cast<uint32_t>(good), nullptr, nullptr), 1);
  // Starting at -1 proves that the 0 for a union column is written and not left over.
  int coltype = -1;
  wscoltypes(&ctx, &coltype, static_cast<uint32_t>(good), nullptr);
  EXPECT_EQ(coltype, 0);
}

TEST_F(CellTest, AListOfArraysSharesItsIndexSets) {
  auto group = [&](std::vector<kvarray *> members) {
    kvlist *l = list(0);
    for (kvarray *a : members) {
      kvvalue x{};
      x.p = a;
      // Each entry is labelled as an array of integers, whatever the array holds, so the checks
      // below rest on the arrays themselves.
      kvaddlistelt(&ctx, l, static_cast<int>(KV_TYP_ARRAY | KV_TYP_INT), &x);
    }
    return l;
  };
  kvarray *out[4] = {};
  // Numeric ranges go together even with different bounds, here 1..3 and 0..9, and out receives
  // the arrays in list order.
  kvarray *a = array(KV_TYP_INT, {range(1, 3)}), *b = array(KV_TYP_REAL, {range(0, 9)});
  ASSERT_EQ(run([&] { return wschkarrlist(&ctx, group({a, b}), out); }), 0) << printed;
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b);
  // The two sets have equal members but are separate objects, and that is enough to refuse the
  // list: sets of strings must be shared.
  kvarray *c = array(KV_TYP_INT, {strings({"x", "y"})}), *d = array(KV_TYP_INT, {strings({"x", "y"})});
  EXPECT_EQ(run([&] { return wschkarrlist(&ctx, group({c, d}), out); }), 1);
  EXPECT_EQ(printed, "SHEET: Inconsistent array list.\n");
  // The first index set would match; the extra dimension makes the list inconsistent.
  kvarray *e = array(KV_TYP_INT, {range(1, 3), range(1, 2)});
  EXPECT_EQ(run([&] { return wschkarrlist(&ctx, group({a, e}), out); }), 1);
  EXPECT_EQ(printed, "SHEET: Inconsistent array list.\n");
  kvarray *f = array(KV_TYP_MPVAR, {range(1, 3)});
  EXPECT_EQ(run([&] { return wschkarrlist(&ctx, group({a, f}), out); }), 1);
  EXPECT_EQ(printed, "SHEET: Wrong array type for a worksheet.\n");
  EXPECT_EQ(run([&] { return wschkarrlist(&ctx, group({}), out); }), 1);
  EXPECT_EQ(printed, "SHEET: Trying to access an uninitialized array.\n");
}

TEST_F(CellTest, ADataframeHeaderOrdersTheColumnsByTheIndexSet) {
  kvset *names = strings({"a", "b", "c"});
  rows(0, 0, {{"c", "a", "b"}});
  range(0, 0, 2, 2);
  header();
  ASSERT_EQ(run([&] { return wschkindex(&ctx, &r, names); }), 0) << printed;
  // Entry i is the column of the set's element i: a is in column 1, b in 2 and c in 0.
  EXPECT_EQ(std::vector<int>(r.cols, r.cols + 3), (std::vector<int>{1, 2, 0}));
  // The range is set up anew before each of these checks because wschkindex leaves its column
  // order in r. This header also lacks c, but the repeated a is what gets reported.
  rows(0, 0, {{"a", "b", "a"}});
  range(0, 0, 2, 2);
  header();
  EXPECT_EQ(run([&] { return wschkindex(&ctx, &r, names); }), 1);
  EXPECT_EQ(printed, "SHEET: Duplicate index value `a'.\n");
  rows(0, 0, {{"a", "z", "b"}});
  range(0, 0, 2, 2);
  header();
  EXPECT_EQ(run([&] { return wschkindex(&ctx, &r, names); }), 1);
  EXPECT_EQ(printed, "SHEET: Wrong index value at [R1C2] (`z' not part of the index set).\n");
  // Cells of the earlier headers would otherwise still fill the columns beside b.
  sheet.cells.clear();
  text(0, 1, "b");
  range(0, 0, 2, 2);
  header();
  EXPECT_EQ(run([&] { return wschkindex(&ctx, &r, names); }), 1);
  EXPECT_EQ(printed, "SHEET: Missing 2 column name(s) (expected:3).\n");
  // An empty header: left alone, or given the set's names with skiph+.
  sheet.cells.clear();
  range(0, 0, 2, 2);
  header();
  ASSERT_EQ(wschkindex(&ctx, &r, names), 0);
  EXPECT_TRUE(sheet.cells.empty());
  r.flags |= WS_SKIPHPLUS;
  ASSERT_EQ(wschkindex(&ctx, &r, names), 0);
  // The names went in from left to right in the order of the set.
  EXPECT_EQ(at(0, 0).text + at(0, 1).text + at(0, 2).text, "abc");
}

TEST_F(CellTest, ARecordIsWrittenAcrossItsColumnsAndReadBack) {
  const int inner = recordtype(1, {KV_TYP_REAL, KV_TYP_REAL});
  const int outer = recordtype(0, {KV_TYP_INT, KV_TYP_STRING, static_cast<uint32_t>(inner)});
  table = {0,
           3,
           KV_TYP_INT,
           KV_TYP_STRING | 1u << 12,
           static_cast<uint32_t>(inner) | 2u << 12 | 1u << 22,
           2,
           KV_TYP_REAL,
           KV_TYP_REAL | 1u << 12};
  const uint32_t word = static_cast<uint32_t>(outer) | 1u << 22;
  int coltypes[4] = {};
  wscoltypes(&ctx, coltypes, word, table.data());
  void *rec = object(outer);
  kvvalue x{};
  x.i = 4;
  kvmod_ni()->setfield(&ctx, outer, rec, 0, &x);
  x.s = intern("four");
  kvmod_ni()->setfield(&ctx, outer, rec, 1, &x);
  // The value of a record field is a pointer to the inner record inside rec, so setting a field
  // through it changes the outer record.
  kvmod_ni()->getfieldval(&ctx, outer, rec, 2, &x);
  kvvalue half{};
  half.r = 0.5;
  kvmod_ni()->setfield(&ctx, inner, x.p, 1, &half);
  range(1, 1, 2, 4);
  // pos is both input and output: it says which column comes next and moves on by each one used,
  // nested fields included. It must go back to 0 before another record is handled.
  int pos = 0;
  ASSERT_EQ(wsputrec(&ctx, &r, coltypes, 0, &pos, rec, word, table.data()), 0);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(at(1, 1).number, 4);
  EXPECT_EQ(at(1, 2).text, "four");
  // The first inner real was never set and is written as 0, not skipped, which keeps the columns
  // aligned.
  EXPECT_EQ(at(1, 3).number, 0);
  EXPECT_EQ(at(1, 4).number, 0.5);
  void *back = object(outer);
  pos = 0;
  ASSERT_EQ(run([&] { return wsgetrec(&ctx, &r, coltypes, 0, &pos, back, word, table.data()); }), 0) << printed;
  kvmod_ni()->getfieldval(&ctx, outer, back, 1, &x);
  EXPECT_STREQ(x.s, "four");
  kvmod_ni()->getfieldval(&ctx, outer, back, 2, &x);
  kvmod_ni()->getfieldval(&ctx, inner, x.p, 1, &half);
  EXPECT_EQ(half.r, 0.5);
  // A cell that does not convert leaves its field and the rest is still read.
  text(1, 1, "1e12");
  text(1, 2, "changed");
  pos = 0;
  // Unlike a single wsgetcell, the record read returns 0 although a message was printed, so a
  // caller cannot rely on the status to learn of a bad cell.
  EXPECT_EQ(run([&] { return wsgetrec(&ctx, &r, coltypes, 0, &pos, back, word, table.data()); }), 0);
  EXPECT_EQ(printed, "SHEET: Wrong result value at [R2C2].\n");
  // 1e12 does not fit an int, so the field keeps the 4 from the previous read, while the string
  // after it is replaced.
  kvmod_ni()->getfieldval(&ctx, outer, back, 0, &x);
  EXPECT_EQ(x.i, 4);
  kvmod_ni()->getfieldval(&ctx, outer, back, 1, &x);
  EXPECT_STREQ(x.s, "changed");
  // No record: its cells are cleared.
  pos = 0;
  ASSERT_EQ(wsputrec(&ctx, &r, coltypes, 0, &pos, nullptr, word, table.data()), 0);
  EXPECT_TRUE(sheet.cells.empty());
}

}  // namespace
