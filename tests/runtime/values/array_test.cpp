// Arrays: dense, block, hashmap and dynamic storage through the access methods, the
// pending state, bulk initialisation, enumeration, copy, comparison, sharing, type
// services and internal functions.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/exec/kvifuncs.h"
#include "runtime/values/arrays.h"
#include "runtime/values/linctr.h"
#include "valfixture.h"

namespace {

// A range created with this type starts empty and widens as cells are written; without
// KV_TYP_DYNAMIC its bounds are fixed at creation.
constexpr uint32_t kDynRange = KV_TYP_INT | KV_TYP_DYNAMIC;
constexpr uint32_t kHashedString = KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC;
// The three storage flags are or'ed into an array's element type. An array made without one is
// dense at once over fixed sets, and pending while one of its sets is still dynamic.
constexpr uint32_t kHashmap = KVARR_STHASH;
constexpr uint32_t kDynamic = KVARR_STDYN;
constexpr uint32_t kBlock = KVARR_STBLOCK;

const char *const kOutOfRange = "Kavri: E-1002: An index is out of range.\n";

// Live objects of the test's user type (code 10): a counted int cell each.
int gLiveObjects = 0;

// A non-null value is handed back unchanged and not counted; only a null one creates a new zero
// cell. There is no reference count, so each object must be deleted exactly once for gLiveObjects
// to return to 0.
void *objCreate(kvexecctx *, void *, void *value, int) {
  if (value) return value;
  gLiveObjects++;
  return new int(0);
}
void objDelete(kvexecctx *, void *, void *value, int) {
  gLiveObjects--;
  delete static_cast<int *>(value);
}
// A null source resets the target to 0, the value a new object has.
int objCopy(kvexecctx *, void *, void *target, void *source, int) {
  *static_cast<int *>(target) = source ? *static_cast<int *>(source) : 0;
  return 0;
}
// Mode 0 asks whether the objects are equal, any other mode whether they differ: for 7 and 7 the
// result is 1 in mode 0 and 0 otherwise.
int objCompare(kvexecctx *, void *, void *a, void *b, int ndx) {
  bool eq = *static_cast<int *>(a) == *static_cast<int *>(b);
  return (ndx & KVSVC_MODEMASK) == 0 ? eq : !eq;
}

// Fixture that owns the sets and arrays a test makes and releases them at its end, then checks
// that no user object is left alive. The helpers range(), dynRange(), strings() and array() record
// what they create. An array a test obtains by other calls has to be added to `arrays` by hand,
// and one it releases itself must be taken out with forget() first.
class ArrayTest : public ValueTest {
 protected:
  std::vector<kvset *> sets;
  std::vector<kvarray *> arrays;
  uint32_t objType = 0;

  void SetUp() override {
    ValueTest::SetUp();
    gLiveObjects = 0;
    // Defines the user type and then fills in its services, which have to be in place before a
    // test makes an array of objType.
    objType = deftype(0, 0);
    types[0].create = objCreate;
    types[0].del = objDelete;
    types[0].copy = objCopy;
    types[0].compare = objCompare;
  }

  void TearDown() override {
    // Arrays go before the sets that index them. The count of live objects is checked after both,
    // so a cell that kept its object shows up as a failure of the test that made it.
    for (kvarray *a : arrays) kvdelrefarr(&ctx, a);
    for (kvset *s : sets) kvdelset(&ctx, s);
    EXPECT_EQ(gLiveObjects, 0);
    ValueTest::TearDown();
  }

  kvset *range(int first, int last) { return keep(kvnewset(&ctx, KV_TYP_INT, first, last)); }
  kvset *dynRange() { return keep(kvnewset(&ctx, kDynRange, 0, 0)); }
  // Looking a value up in a dynamic set adds it, and positions follow the order of the list from
  // 1: {"a", "b"} gives a = 1 and b = 2. With `final` false the set stays open, so later writes or
  // copies can add values.
  kvset *strings(std::initializer_list<const char *> values, bool final = true) {
    kvset *s = keep(kvnewset(&ctx, kHashedString, 0, 0));
    for (const char *x : values) {
      kvvalue v = sval(x);
      int ndx;
      EXPECT_EQ(kvgetsetndx(&ctx, s, &v, &ndx), 0);
    }
    if (final) kvfinalset(&ctx, s);
    return s;
  }
  kvset *keep(kvset *s) {
    sets.push_back(s);
    return s;
  }
  // Returns null when the runtime refuses the array, and records nothing then, so tests of
  // failures need no cleanup.
  kvarray *array(uint32_t tw, std::vector<kvset *> over) {
    kvarray *a = kvnewarray(&ctx, static_cast<int>(tw), static_cast<int>(over.size()), over.data());
    if (a) arrays.push_back(a);
    return a;
  }
  // The array must be in the list, since erasing the end iterator is undefined.
  void forget(kvarray *a) { arrays.erase(std::find(arrays.begin(), arrays.end(), a)); }

  // A tuple holds the integer itself for a range and the position from 1 for a string set. The
  // preset -99 shows up if the read stores nothing.
  int getInt(kvarray *a, std::vector<int> t) {
    kvvalue v = ival(-99);
    EXPECT_EQ(kvarrgetcell(&ctx, a, t.data(), &v), 0);
    return v.i;
  }
  double getReal(kvarray *a, std::vector<int> t) {
    kvvalue v = rval(-99);
    EXPECT_EQ(kvarrgetcell(&ctx, a, t.data(), &v), 0);
    return v.r;
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void setInt(kvarray *a, std::vector<int> t, int x) { ASSERT_EQ(kvsetarrint(&ctx, a, t.data(), x), 0); }
  void setReal(kvarray *a, std::vector<int> t, double x) { ASSERT_EQ(kvsetarrreal(&ctx, a, t.data(), x), 0); }
  // Existing cells in enumeration order.
  std::vector<std::vector<int>> cells(kvarray *a) {
    std::vector<std::vector<int>> out;
    std::vector<int> t(static_cast<size_t>(a->nbdim));
    // The step call reads the current tuple and overwrites it with the next one, so `t` must reach
    // it unchanged; `out` keeps copies.
    for (int r = KVDAgetfirstarrtruentry(a, t.data()); r == 0; r = KVDAgetnextarrtruentry(a, t.data()))
      out.push_back(t);
    return out;
  }
};

// ---- Dense storage ----

TEST_F(ArrayTest, DenseArrayOverRangeKeepsEveryBasicType) {
  kvset *s = range(2, 4);
  struct Case {
    uint32_t type;
    kvvalue v;
  };
  const Case cases[] = {
      {KV_TYP_INT, ival(-7)}, {KV_TYP_REAL, rval(2.5)}, {KV_TYP_STRING, sval("x")}, {KV_TYP_BOOL, ival(1)}};
  for (const Case &c : cases) {
    kvarray *a = array(c.type, {s});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kvarrstore(a), KVARR_STDENSE);
    EXPECT_EQ(KVDAgetarrsize(a), 3);
    int t = 3;
    kvvalue v = c.v;
    ASSERT_EQ(kvsetarrval(&ctx, a, &t, &v), 0);
    kvvalue out{}, zero{};
    EXPECT_EQ(KVDAgetarrval(a, &t, &out), 0);
    // Compares the 4 bytes that an int or a bool uses, and 8 for a real or a string pointer,
    // because the rest of the union carries no meaning.
    EXPECT_EQ(std::memcmp(&out, &c.v, c.type == KV_TYP_INT || c.type == KV_TYP_BOOL ? 4 : 8), 0);
    t = 4;
    // Filled with another value first, so the zero must come from reading cell 4, which was never
    // written.
    out = rval(7);
    EXPECT_EQ(kvarrgetcell(&ctx, a, &t, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &zero, c.type == KV_TYP_INT || c.type == KV_TYP_BOOL ? 4 : 8), 0);
  }
}

TEST_F(ArrayTest, DenseArrayOutOfRangeGives1002AndStatus11) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3), strings({"a", "b"})});
  // Index 3 is one past the two strings. Reading a value reports this through its status, finding
  // a cell through a null pointer, both with the same message.
  int t[2] = {2, 3};
  kvvalue v;
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrgetcell(&ctx, a, t, &v), KV_ST_REPORTED); }), kOutOfRange);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrfindcell(&ctx, a, t), nullptr); }), kOutOfRange);
  t[1] = 2;
  setInt(a, {2, 2}, 5);
  EXPECT_EQ(static_cast<int *>(a->storage)[3], 5);  // row-major: (2-1)*2 + (2-1)
  EXPECT_EQ(KVDAchkarrind(a, t), 0);
  t[0] = 0;
  EXPECT_EQ(KVDAchkarrind(a, t), 1);
}

TEST_F(ArrayTest, DenseArrayTooBigGives1011) {
  // 65536 * 65537 is 4295032832, just above 2^32, too many cells for a dense array.
  kvset *s = range(1, 65536), *u = range(1, 65537);
  EXPECT_EQ(messages([&] { EXPECT_EQ(array(KV_TYP_INT, {s, u}), nullptr); }), "Kavri: E-1011: Dense array too big.\n");
  EXPECT_EQ(s->narrays, 0);  // the failed array gave its sets back
  // With block storage the same sets are accepted, because no cells are laid out yet. The size
  // reads as -1 and the error comes at the first access to a cell.
  kvarray *b = array(KV_TYP_INT | kBlock, {s, u});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(KVDAgetarrsize(b), -1);
  int t[2] = {1, 1};
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrfindcell(&ctx, b, t), nullptr); }), "Kavri: E-1011: Dense array too big.\n");
}

TEST_F(ArrayTest, ArrayOverEmptySetIsDenseWithoutCells) {
  // An empty set without the dynamic flag gives 5 * 0 = 0 cells: the array is dense without
  // storage, and both enumerations end at once.
  kvset *empty = keep(kvnewset(&ctx, KV_TYP_STRING | KV_TYP_HASHED, 0, 0));
  kvarray *a = array(KV_TYP_REAL, {range(1, 5), empty});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kvarrstore(a), KVARR_STDENSE);
  EXPECT_EQ(KVDAgetarrsize(a), 0);
  EXPECT_EQ(a->storage, nullptr);
  int t[2];
  EXPECT_EQ(KVDAgetfirstarrentry(a, t), 1);
  EXPECT_EQ(KVDAgetfirstarrtruentry(a, t), 1);
}

TEST_F(ArrayTest, BadElementTypeIsTypeCorruption) {
  // Only one user type is defined, so this code names none; creation is refused before any cell
  // exists.
  EXPECT_EQ(messages([&] { EXPECT_EQ(array(KV_TYP_FIRSTUSER + 50, {range(1, 2)}), nullptr); }),
            "Kavri: E-2: General error in `newarray' (type corruption).\n");
}

TEST_F(ArrayTest, CompareIndicesDecidesAtFirstDifference) {
  // Tuples compare from the first index on, and later ones count only while the earlier are equal:
  // {1, 2, 9} is below {1, 3, 0} because 2 < 3.
  struct Case {
    int n;
    std::vector<int> a, b;
    int want;
  };
  const Case cases[] = {{2, {1, 5}, {1, 7}, -1},
                        {2, {2, 0}, {1, 9}, 1},
                        {3, {1, 2, 3}, {1, 2, 3}, 0},
                        {1, {4}, {3}, 1},
                        {3, {1, 2, 9}, {1, 3, 0}, -1}};
  for (const Case &c : cases) EXPECT_EQ(KVDAcmpindices(c.n, c.a.data(), c.b.data()), c.want);
}

// ---- Sparse storages ----

TEST_F(ArrayTest, UnwrittenSparseCellsReadAsZeroAndCreateNothing) {
  for (uint32_t kind : {kHashmap, kDynamic}) {
    kvset *s = range(1, 10);
    kvarray *ai = array(KV_TYP_INT | kind, {s, s});
    kvarray *ar = array(KV_TYP_REAL | kind, {s});
    kvarray *as = array(KV_TYP_STRING | kind, {s});
    EXPECT_EQ(getInt(ai, {3, 4}), 0);
    EXPECT_EQ(getReal(ar, {3}), 0.0);
    // Starts as a non-null string, so the null seen below comes from the read.
    kvvalue v = sval("junk");
    int t = 5;
    EXPECT_EQ(kvarrgetcell(&ctx, as, &t, &v), 0);
    EXPECT_EQ(v.s, nullptr);
    // None of the reads above may have inserted a cell; only the write further down does.
    EXPECT_EQ(ai->count + ar->count + as->count, 0u);
    EXPECT_EQ(kvexistsarrcell(ai, std::vector<int>{3, 4}.data()), 0);
    setInt(ai, {3, 4}, 12);
    EXPECT_EQ(getInt(ai, {3, 4}), 12);
    EXPECT_EQ(kvexistsarrcell(ai, std::vector<int>{3, 4}.data()), 1);
    EXPECT_EQ(KVDAgetarrsize(ai), 1);
  }
}

TEST_F(ArrayTest, WritingWidensDynamicRangeSets) {
  for (uint32_t kind : {kHashmap, kDynamic, kBlock}) {
    kvset *s = dynRange();
    kvarray *a = array(KV_TYP_INT | kind, {s});
    // The first write to an empty range makes it 7..7, and the write at 3 stretches it to 3..7,
    // size 5. Index 5 is then inside the range without having been written, and reads as 0.
    setInt(a, {7}, 1);
    EXPECT_EQ(s->first, 7);
    EXPECT_EQ(s->size, 1u);
    setInt(a, {3}, 2);
    EXPECT_EQ(s->first, 3);
    EXPECT_EQ(s->size, 5u);
    EXPECT_EQ(getInt(a, {7}), 1);
    EXPECT_EQ(getInt(a, {3}), 2);
    EXPECT_EQ(getInt(a, {5}), 0);
  }
}

TEST_F(ArrayTest, WideningToEveryIntegerIsARangeError) {
  kvset *s = dynRange();
  kvarray *a = array(KV_TYP_INT | kHashmap, {s});
  setInt(a, {INT32_MAX}, 1);
  // Together with INT32_MAX this would need a range of 2^32 values. The refused write must leave
  // both the set and the existing cell as they were.
  int t = INT32_MIN;
  EXPECT_EQ(messages([&] { EXPECT_NE(kvsetarrint(&ctx, a, &t, 2), 0); }), "Kavri: E-1000: Inconsistent range.\n");
  EXPECT_EQ(s->first, INT32_MAX);
  EXPECT_EQ(s->size, 1u);
  EXPECT_EQ(getInt(a, {INT32_MAX}), 1);
}

TEST_F(ArrayTest, SparseReadSkipsRangeCheckOfDynamicSetsOnly) {
  // Index 100 lies outside the still empty dynamic range and simply finds no cell, while index 3
  // in the fixed range 1..2 is reported.
  kvarray *a = array(KV_TYP_INT | kHashmap, {dynRange(), range(1, 2)});
  EXPECT_EQ(getInt(a, {100, 2}), 0);
  int t[2] = {100, 3};
  kvvalue v;
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrgetcell(&ctx, a, t, &v), KV_ST_REPORTED); }), kOutOfRange);
}

TEST_F(ArrayTest, SetOfWrongElementTypeLeavesZeroCell) {
  kvarray *a = array(KV_TYP_REAL | kHashmap, {range(1, 3)});
  int t = 2;
  // Status 1 means the value was not stored, yet the cell for the index has been created and holds
  // 0.
  EXPECT_EQ(kvsetarrint(&ctx, a, &t, 9), 1);
  EXPECT_EQ(a->count, 1u);
  EXPECT_EQ(getReal(a, {2}), 0.0);
}

TEST_F(ArrayTest, HashmapDoublesBucketsAtThe17thKey) {
  kvarray *a = array(KV_TYP_INT | kHashmap, {range(1, 100)});
  for (int k = 1; k <= 16; k++) setInt(a, {k}, k);
  // Each bucket accounts for 8 bytes and each stored key for 24, on top of a constant part. 16
  // keys give 80 + 32 + 128 + 384 = 624; the 17th doubles the buckets to 32 and gives 80 + 32 +
  // 256 + 408 = 776.
  EXPECT_EQ(kvsizearr(&ctx, nullptr, a, 0), 80 + 32 + 16 * 8 + 16 * 24);
  setInt(a, {17}, 17);
  EXPECT_EQ(kvsizearr(&ctx, nullptr, a, 0), 80 + 32 + 32 * 8 + 17 * 24);
  for (int k = 1; k <= 17; k++) EXPECT_EQ(getInt(a, {k}), k);
}

TEST_F(ArrayTest, HashmapWithManyKeysFindsEveryKey) {
  kvset *s = range(-500, 500);
  for (int dims = 1; dims <= 3; dims++) {
    kvarray *a = array(KV_TYP_INT | kHashmap, std::vector<kvset *>(static_cast<size_t>(dims), s));
    for (int k = 0; k < 3000; k++) {
      // Every index depends only on k modulo 1000, so the whole tuple repeats after 1000 steps.
      // For k = 5 the first index is -495, the others are -315, and the value left at the end is
      // 2005.
      std::vector<int> t(static_cast<size_t>(dims), (k * 37) % 1000 - 500);
      t[0] = k % 1000 - 500;
      setInt(a, t, k);
    }
    for (int k = 0; k < 3000; k++) {
      std::vector<int> t(static_cast<size_t>(dims), (k * 37) % 1000 - 500);
      t[0] = k % 1000 - 500;
      EXPECT_EQ(getInt(a, t), k % 1000 + 2000);  // tuples repeat every 1000: the last write wins
    }
  }
}

TEST_F(ArrayTest, LongTuplesAreInternedAcrossArrays) {
  kvset *s = range(1, 5);
  kvarray *a = array(KV_TYP_INT | kHashmap, {s, s, s});
  kvarray *b = array(KV_TYP_REAL | kHashmap, {s, s, s});
  setInt(a, {1, 2, 3}, 1);
  setReal(b, {1, 2, 3}, 2.0);
  setReal(b, {3, 2, 1}, 3.0);
  // Tuples of three indices are kept once in the model for all hashmaps: {1, 2, 3} serves both
  // arrays, which with {3, 2, 1} makes two. A tuple stays while an array still uses it, so
  // deleting it from `a` changes nothing, and emptying `b` removes both.
  EXPECT_EQ(model.idxtuples.ntuples, 2u);
  std::vector<int> t = {1, 2, 3};
  kvdelarrcell(&ctx, a, t.data());
  EXPECT_EQ(model.idxtuples.ntuples, 2u);
  EXPECT_EQ(getReal(b, {1, 2, 3}), 2.0);
  EXPECT_EQ(getInt(a, {1, 2, 3}), 0);
  kvdelarrcell(&ctx, b, nullptr);
  EXPECT_EQ(model.idxtuples.ntuples, 0u);
}

TEST_F(ArrayTest, HashmapEnumeratesInOrderAcrossDeletion) {
  kvarray *a = array(KV_TYP_INT | kHashmap, {range(1, 9)});
  // Written out of order, but the enumeration must ascend.
  for (int k : {3, 1, 2}) setInt(a, {k}, 10 * k);
  int t;
  ASSERT_EQ(KVDAgetfirstarrtruentry(a, &t), 0);
  EXPECT_EQ(t, 1);
  ASSERT_EQ(KVDAgetnextarrtruentry(a, &t), 0);
  EXPECT_EQ(t, 2);
  // Deletes the cell the walk stands on. The next step starts from the tuple in `t`, not from the
  // deleted cell, and so goes on to 3.
  ASSERT_EQ(kvdelarrcell(&ctx, a, &t), 0);
  ASSERT_EQ(KVDAgetnextarrtruentry(a, &t), 0);
  EXPECT_EQ(t, 3);
  EXPECT_EQ(KVDAgetnextarrtruentry(a, &t), 1);
  t = 0;  // below the first key: the scan restarts
  ASSERT_EQ(KVDAgetnextarrtruentry(a, &t), 0);
  EXPECT_EQ(t, 1);
  // The first call has something to drop and returns 1, the second finds nothing left and returns
  // 0.
  EXPECT_EQ(kvdroparrhash(&ctx, a), 1);
  EXPECT_EQ(kvdroparrhash(&ctx, a), 0);
}

TEST_F(ArrayTest, TrueEntriesOfEveryKindAscend) {
  kvset *s = range(1, 3);
  for (uint32_t kind : {kHashmap, kDynamic}) {
    kvarray *a = array(KV_TYP_INT | kind, {s, s, s});
    for (auto t : std::vector<std::vector<int>>{{3, 1, 2}, {1, 3, 3}, {1, 3, 1}, {2, 2, 2}, {1, 1, 1}}) setInt(a, t, 1);
    EXPECT_EQ(cells(a), (std::vector<std::vector<int>>{{1, 1, 1}, {1, 3, 1}, {1, 3, 3}, {2, 2, 2}, {3, 1, 2}}));
  }
  kvarray *d = array(KV_TYP_INT, {range(1, 2), range(5, 6)});
  EXPECT_EQ(cells(d), (std::vector<std::vector<int>>{{1, 5}, {1, 6}, {2, 5}, {2, 6}}));
  kvset *grow = dynRange();
  kvarray *b = array(KV_TYP_INT | kBlock, {grow, range(5, 6)});
  // Writing 2 and then 1 widens the range to 1..2. Only two cells were written, but the
  // enumeration gives all four tuples.
  setInt(b, {2, 6}, 1);
  setInt(b, {1, 5}, 1);
  EXPECT_EQ(cells(b), cells(d));  // block storage: every tuple of the ranges
  int t[2];
  ASSERT_EQ(KVDAgetlastarrentry(d, t), 0);
  EXPECT_EQ(t[0], 2);
  EXPECT_EQ(t[1], 6);
}

// A dynamic array's step to the next cell takes a short cut from its lists' cursors when
// they sit where a walk leaves them; wherever the walk's own reads, reads of other cells
// or deletions leave them, every walk visits every cell once, in index order.
TEST_F(ArrayTest, DynamicWalksVisitEveryCellWhereverTheCursorsAre) {
  kvset *s = range(0, 40);
  kvarray *a = array(KV_TYP_INT | kDynamic, {s, s, s});
  std::vector<std::vector<int>> expected;
  // Builds the list in index order, with starts and steps that vary from one row to the next so
  // that the lists differ in length. The cells are then written in reverse, so index order cannot
  // come from the order of insertion.
  for (int i = 0; i <= 40; i += 3)
    for (int j = i % 2; j <= 40; j += 5)
      for (int k = j % 3; k <= 40; k += 1 + (i + j) % 4) expected.push_back({i, j, k});
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) setInt(a, *it, 1);
  enum Reads { kNone, kBehind, kAhead, kElsewhere, kDeleting };
  // kDeleting has to come last, because it empties the array the other walks need.
  for (const Reads reads : {kNone, kBehind, kAhead, kElsewhere, kDeleting}) {
    std::vector<std::vector<int>> visited;
    std::vector<int> t(3), next(3);
    for (int r = KVDAgetfirstarrtruentry(a, t.data()); r == 0; t = next) {
      visited.push_back(t);
      // The next tuple is found before the extra reads and the deletion, so these act on the
      // cursors after the step and can disturb only the one that follows.
      next = t;
      r = KVDAgetnextarrtruentry(a, next.data());
      if (reads == kBehind || reads == kDeleting) getInt(a, t);
      if (reads == kAhead && r == 0) getInt(a, next);
      // The remainders by 41 keep the indices inside 0..40.
      if (reads == kElsewhere) getInt(a, {(t[0] * 7) % 41, t[2], (t[1] + 1) % 41});  // often no cell
      if (reads == kDeleting) ASSERT_EQ(kvdelarrcell(&ctx, a, t.data()), 0);
    }
    EXPECT_EQ(visited, expected) << "reads " << reads;
  }
  EXPECT_EQ(a->count, 0u);  // the deleting walk removed each cell behind it
}

TEST_F(ArrayTest, DeletingTheOnlyDynamicCellRemovesEveryLevel) {
  kvset *s = range(1, 4);
  kvarray *a = array(KV_TYP_REAL | kDynamic, {s, s, s});
  setReal(a, {1, 2, 3}, 1.5);
  std::vector<int> t = {1, 2, 3};
  EXPECT_EQ(kvdelarrcell(&ctx, a, t.data()), 0);
  // Removing the last cell also frees the lists of the outer dimensions that led to it, which
  // leaves the array without storage.
  EXPECT_EQ(a->storage, nullptr);
  EXPECT_EQ(a->count, 0u);
  EXPECT_EQ(kvexistsarrcell(a, t.data()), 0);
}

TEST_F(ArrayTest, DynamicDeletionInAscendingLoopKeepsTheRest) {
  kvset *s = range(1, 50);
  kvarray *a = array(KV_TYP_INT | kDynamic, {s, s});
  // i takes the 8 values 1, 8, ..., 50, with 50 cells each. Deleting the even j leaves 8 * 25 =
  // 200 cells.
  for (int i = 1; i <= 50; i += 7)
    for (int j = 1; j <= 50; j++) setInt(a, {i, j}, i * 100 + j);
  for (int i = 1; i <= 50; i += 7)
    for (int j = 2; j <= 50; j += 2) {
      std::vector<int> t = {i, j};
      kvdelarrcell(&ctx, a, t.data());
    }
  EXPECT_EQ(a->count, 8u * 25);
  for (int i = 1; i <= 50; i += 7)
    for (int j = 1; j <= 50; j++) EXPECT_EQ(getInt(a, {i, j}), j % 2 ? i * 100 + j : 0);
}

TEST_F(ArrayTest, PendingArrayBecomesDenseAtFirstAccessOnceSetsAreFinal) {
  kvset *s = dynRange();
  kvarray *a = array(KV_TYP_INT, {s, range(1, 2)});
  EXPECT_TRUE(kvarrispending(a));
  setInt(a, {4, 1}, 41);  // the set is still dynamic: block storage
  setInt(a, {6, 2}, 62);
  EXPECT_EQ(kvarrstore(a), KVARR_STBLOCK);
  // The writes at 4 and 6 made the first range 4..6, so the size is 3 * 2 = 6 although two cells
  // were written.
  EXPECT_EQ(KVDAgetarrsize(a), 6);
  // Making the set final converts nothing by itself; the read below does it and has to carry both
  // values over.
  ASSERT_EQ(kvfinalset(&ctx, s), 0);
  EXPECT_EQ(getInt(a, {4, 1}), 41);
  EXPECT_EQ(kvarrstore(a), KVARR_STDENSE);
  EXPECT_EQ(getInt(a, {6, 2}), 62);
  EXPECT_EQ(getInt(a, {5, 1}), 0);
  EXPECT_EQ(KVDAgetarrsize(a), 6);
}

TEST_F(ArrayTest, BlockConversionKeepsOnlyCellsInsideTheRanges) {
  kvset *s = dynRange();
  kvarray *a = array(KV_TYP_INT | kBlock, {s});
  setInt(a, {5}, 5);
  setInt(a, {1}, 1);
  EXPECT_EQ(s->first, 1);
  // Forces the range to 3..5 by hand. The cell at 1 now lies outside and is dropped by the
  // conversion, and the dense array has 3 cells.
  s->first = 3;  // the set shrinks below the blocks
  s->size = 3;
  ASSERT_EQ(kvfinalset(&ctx, s), 0);
  EXPECT_EQ(getInt(a, {5}), 5);
  EXPECT_EQ(kvarrstore(a), KVARR_STDENSE);
  EXPECT_EQ(a->count, 3u);
}

// A chain's header and first block are one allocation, also when the block needs a chunk
// of the memory manager to itself (row 1: 1000 reals); freeing keeps them together, with
// a block put in front of a first block (row 1000) too.
TEST_F(ArrayTest, BlockChainsWithLargeAndPrependedBlocksConvertWhole) {
  kvset *s = dynRange();
  // One dynamic set indexes both dimensions, so a write in either one widens rows and columns
  // alike.
  kvarray *a = array(KV_TYP_REAL | kBlock, {s, s});
  setReal(a, {1000, 1000}, 1.5);
  setReal(a, {1, 1}, 2.5);  // the range is 1..1000 now: row 1's first block spans it
  setReal(a, {1, 1000}, 3.5);
  setReal(a, {1000, 1}, 4.5);  // in front of row 1000's first block
  EXPECT_EQ(kvarrstore(a), KVARR_STBLOCK);
  ASSERT_EQ(kvfinalset(&ctx, s), 0);
  EXPECT_EQ(getReal(a, {1000, 1000}), 1.5);  // the first access converts
  EXPECT_EQ(kvarrstore(a), KVARR_STDENSE);
  EXPECT_EQ(getReal(a, {1, 1}), 2.5);
  EXPECT_EQ(getReal(a, {1, 1000}), 3.5);
  EXPECT_EQ(getReal(a, {1000, 1}), 4.5);
  EXPECT_EQ(getReal(a, {500, 500}), 0.0);
}

// ---- Objects of a user type ----

TEST_F(ArrayTest, ObjectCellsAreCreatedAndReleased) {
  kvset *s = range(1, 4);
  kvarray *d = array(objType, {s});
  // A dense array creates its four objects at once; the two sparse ones below create theirs when a
  // cell is first asked for, which makes 6.
  EXPECT_EQ(gLiveObjects, 4);
  kvarray *h = array(objType | kHashmap, {s});
  kvarray *y = array(objType | kDynamic, {s, s});
  int t[2] = {2, 3};
  auto *o = static_cast<int *>(kvarrfindcell(&ctx, h, t));
  ASSERT_NE(o, nullptr);
  *o = 9;
  EXPECT_EQ(kvarrfindcell(&ctx, h, t), o);
  ASSERT_NE(kvarrfindcell(&ctx, y, t), nullptr);
  EXPECT_EQ(gLiveObjects, 6);
  kvvalue v;
  // For object cells this call does not store a plain value: it returns 2 and leaves a non-null
  // pointer in `v`.
  EXPECT_EQ(kvsetarrval(&ctx, d, t, &v), 2);
  EXPECT_NE(v.p, nullptr);
  ASSERT_EQ(kvdelarrcell(&ctx, d, nullptr), 0);  // dense: objects go, the array waits
  EXPECT_EQ(gLiveObjects, 2);
  EXPECT_TRUE(kvarrispending(d));
  // The first access after the removal lays the array out again and creates all four objects, not
  // just the one asked for: 2 + 4 = 6.
  ASSERT_NE(kvarrfindcell(&ctx, d, t), nullptr);
  EXPECT_EQ(gLiveObjects, 6);
}

TEST_F(ArrayTest, DenseConstraintArraysAreRebuiltAfterRemovingAllCells) {
  // Has to run before the first array of constraints or variables is made.
  kvinstalllinsvc();
  kvarray *c = array(KV_TYP_LINCTR, {range(1, 3)});
  kvset *two = range(1, 2);
  kvarray *v = array(KV_TYP_MPVAR, {two});
  auto **cells = static_cast<kvlinctr **>(c->storage);
  for (int k = 0; k < 3; k++) ASSERT_NE(cells[k], nullptr);
  ASSERT_NE(static_cast<kvmpvar **>(v->storage)[1], nullptr);
  // `cells` points into storage that is given up here, so the check below takes the pointer from
  // the array again.
  ASSERT_EQ(kvdelarrcell(&ctx, c, nullptr), 0);
  EXPECT_TRUE(kvarrispending(c));
  int t = 2;
  ASSERT_NE(kvarrfindcell(&ctx, c, &t), nullptr);
  EXPECT_EQ(kvarrstore(c), KVARR_STDENSE);
  EXPECT_NE(static_cast<kvlinctr **>(c->storage)[0], nullptr);
  // Both arrays have the same type and index set, so the refusal is about copying variables as
  // such and not about a mismatch.
  kvarray *w = array(KV_TYP_MPVAR, {two});
  EXPECT_EQ(messages([&] { EXPECT_EQ(copytab(&ctx, w, v), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `copy' (operation not supported).\n");
}

// ---- Bulk initialisation ----

TEST_F(ArrayTest, AutofinalInitTurnsPendingArrayDense) {
  // With this flag, ending the initialisation makes the index set final, and the array can turn
  // dense right away.
  ctx.flags |= KVCTX_AUTOFINAL;
  kvset *s = dynRange();
  kvarray *a = array(KV_TYP_REAL, {s});
  ASSERT_EQ(kvbeginarrinit(&ctx, a), 0);
  // Key 3 occurs twice and gets 3 * 1.5 + 100 = 104.5 each time; the line below overwrites it with
  // 7. Keys 9 and 5 get 13.5 and 7.5.
  for (int k : {9, 3, 5, 3}) *static_cast<double *>(kvarrfindcell(&ctx, a, &k)) = k * 1.5 + (k == 3 ? 100 : 0);
  *static_cast<double *>(kvarrfindcell(&ctx, a, std::vector<int>{3}.data())) = 7;
  int t = 3;
  kvvalue v;
  // Between begin and end cells may be filled but not read.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrgetcell(&ctx, a, &t, &v), 1); }),
            "Kavri: E-2: General error in `getarrval' (not autorised during init).\n");
  // The last argument is the status of the initialisation so far: 0 keeps the cells, another value
  // discards them.
  ASSERT_EQ(kvendarrinit(&ctx, a, 0), 0);
  EXPECT_FALSE(kvsetisdynamic(s));
  EXPECT_EQ(kvarrstore(a), KVARR_STDENSE);
  // The keys span 3..9, so the dense array has 7 cells, though only 3, 5 and 9 were given.
  EXPECT_EQ(a->count, 7u);
  EXPECT_EQ(getReal(a, {3}), 7.0);  // the later duplicate wins
  EXPECT_EQ(getReal(a, {9}), 13.5);
  EXPECT_EQ(getReal(a, {4}), 0.0);
}

TEST_F(ArrayTest, InitWithoutAutofinalKeepsBlockStorage) {
  kvset *s = dynRange();
  kvarray *a = array(KV_TYP_INT, {s});
  ASSERT_EQ(kvbeginarrinit(&ctx, a), 0);
  setInt(a, {4}, 4);
  // Without the autofinal flag the end leaves the set open, and block storage is kept because the
  // range may still widen.
  ASSERT_EQ(kvendarrinit(&ctx, a, 0), 0);
  EXPECT_EQ(kvarrstore(a), KVARR_STBLOCK);
  EXPECT_TRUE(kvsetisdynamic(s));
  EXPECT_EQ(getInt(a, {4}), 4);
}

TEST_F(ArrayTest, FailedInitLeavesPendingArrayWithoutCells) {
  ctx.flags |= KVCTX_AUTOFINAL;
  kvarray *a = array(objType, {dynRange()});
  ASSERT_EQ(kvbeginarrinit(&ctx, a), 0);
  for (int k = 1; k <= 3; k++) ASSERT_NE(kvarrfindcell(&ctx, a, &k), nullptr);
  EXPECT_EQ(gLiveObjects, 3);
  // The status passed in comes back unchanged. The three objects made so far are deleted and the
  // array is as before its first access.
  EXPECT_EQ(kvendarrinit(&ctx, a, 11), 11);
  EXPECT_TRUE(kvarrispending(a));
  EXPECT_EQ(a->storage, nullptr);
  EXPECT_EQ(gLiveObjects, 0);
}

TEST_F(ArrayTest, SortedDynamicInitKeepsLaterDuplicatesAndOlderCellsOnFailure) {
  // With this flag a dynamic array collects the new entries apart from its own cells, which is
  // seen in `row` being KVARR_INIT, and takes them over at the end.
  ctx.flags |= KVCTX_DYNIDXSORT;
  kvset *s = range(1, 100000);
  kvarray *a = array(KV_TYP_INT | kDynamic, {s, s});
  setInt(a, {1, 1}, 11);
  ASSERT_EQ(kvbeginarrinit(&ctx, a), 0);
  EXPECT_EQ(a->row, KVARR_INIT);
  // Enough entries to fill the pool at its largest and flush it.
  const int n = 360000;
  for (int k = 0; k < n; k++) {
    // The first index runs over 2..1001 and the second over 1..13, so tuples repeat every 13000
    // steps and {1, 1} is never touched. The product is taken in 64 bits because 359999 * 7919
    // exceeds an int.
    std::vector<int> t = {static_cast<int>(int64_t{k} * 7919 % 1000) + 2, k % 13 + 1};
    *static_cast<int *>(kvarrfindcell(&ctx, a, t.data())) = k;
  }
  ASSERT_EQ(kvendarrinit(&ctx, a, 0), 0);
  EXPECT_EQ(a->row, KVARR_DYN);
  EXPECT_EQ(getInt(a, {1, 1}), 11);
  // The last 13000 steps cover each tuple exactly once, so each of them is the final write of its
  // tuple.
  for (int k = n - 13000; k < n; k++) {  // the last write of each tuple wins
    std::vector<int> t = {static_cast<int>(int64_t{k} * 7919 % 1000) + 2, k % 13 + 1};
    EXPECT_EQ(getInt(a, t), k);
  }
  uint32_t before = a->count;
  ASSERT_EQ(kvbeginarrinit(&ctx, a), 0);
  setInt(a, {99, 99}, 1);
  // Ending with a failure discards the new entry {99, 99} and keeps the cells that were there
  // before.
  EXPECT_EQ(kvendarrinit(&ctx, a, 11), 11);
  EXPECT_EQ(a->count, before);
  EXPECT_EQ(getInt(a, {99, 99}), 0);
}

TEST_F(ArrayTest, InitOfObjectCellsMergesDuplicates) {
  for (int flags : {KVCTX_AUTOFINAL, KVCTX_DYNIDXSORT}) {
    // Assigned, not or'ed, so that each pass runs with one flag alone.
    ctx.flags = flags;
    kvarray *a = array(objType | (flags == KVCTX_DYNIDXSORT ? kDynamic : 0), {dynRange()});
    ASSERT_EQ(kvbeginarrinit(&ctx, a), 0);
    for (auto [k, x] : std::vector<std::pair<int, int>>{{3, 5}, {1, 6}, {3, 7}})
      *static_cast<int *>(kvarrfindcell(&ctx, a, &k)) = x;
    ASSERT_EQ(kvendarrinit(&ctx, a, 0), 0);
    int t = 3;
    EXPECT_EQ(*static_cast<int *>(kvarrfindcell(&ctx, a, &t)), 7);
    t = 1;
    EXPECT_EQ(*static_cast<int *>(kvarrfindcell(&ctx, a, &t)), 6);
    EXPECT_EQ(gLiveObjects, flags == KVCTX_AUTOFINAL ? 3 : 2);  // dense: 1..3 all hold one
    // Released inside the loop so that the object count can be checked for each flag; forget()
    // keeps TearDown from releasing the array again.
    forget(a);
    kvdelrefarr(&ctx, a);
    EXPECT_EQ(gLiveObjects, 0);
  }
}

TEST_F(ArrayTest, InitOfSharedArrayIsRefused) {
  kvarray *a = array(KV_TYP_INT | KVARR_SHAREABLE, {range(1, 2)});
  // Sharing must come first: the refusal below depends on the array being shared, not just
  // shareable.
  ASSERT_EQ(kvsetarrshare(&ctx, a), 0);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvbeginarrinit(&ctx, a), KV_ST_REPORTED); }),
            "Kavri: E-1020: Operation not permitted on a shared entity (init).\n");
  kvsetarrshare(nullptr, a);
  a->type &= ~KVARR_SHAREABLE;  // only so that the fixture may release it
}

// ---- Internal functions ----

class ArrayStackTest : public ArrayTest {
 protected:
  kvslot slots_[33];  // slot 0: where an empty stack's sp points
  kvslot *const stack = slots_ + 1;
  // Starts from an empty stack each time, which drops whatever the previous call left. The last
  // slot listed is the top, and at most 32 fit.
  void push(std::initializer_list<kvslot> slots) {
    ctx.stackbase = stack;
    ctx.stackend = stack + 32;
    ctx.sp = stack - 1;
    for (kvslot s : slots) *++ctx.sp = s;
  }
  static kvslot I(int64_t i) {
    kvslot s;
    s.i = i;
    return s;
  }
  static kvslot P(void *p) {
    kvslot s;
    s.p = p;
    return s;
  }
};

TEST_F(ArrayStackTest, InitFromValuesReportsTooManyInitializers) {
  kvarray *a = array(KV_TYP_INT, {range(1, 3)});
  // From the top: the array, the number of values made negative because they lie on the stack, a
  // null, then the values 1, 2, 3, 4. The first three fill the cells before the fourth is refused.
  push({I(4), I(3), I(2), I(1), P(nullptr), I(-4), P(a)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arrinitvals(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1009: Too many initializers.\n");
  EXPECT_EQ(cells(a).size(), 3u);
  EXPECT_EQ(getInt(a, {1}), 1);
  EXPECT_EQ(getInt(a, {3}), 3);
}

TEST_F(ArrayStackTest, InitFromConstantBlockGrowsDynamicRangeAtOnce) {
  kvset *s = dynRange();
  kvarray *a = array(KV_TYP_REAL | kDynamic, {s});
  double block[3] = {1.5, 2.5, 3.5};
  // With a positive count the values come from a block instead: below the array lie the count 3,
  // the first index 10 and the address. The range becomes 10..12 and the last value lands at 12.
  push({P(block), I(10), I(3), P(a)});
  ASSERT_EQ(kvif_arrinitvals(&ctx), 0);
  EXPECT_EQ(ctx.sp, stack - 1);
  EXPECT_EQ(s->first, 10);
  EXPECT_EQ(s->size, 3u);
  EXPECT_EQ(getReal(a, {12}), 3.5);
}

TEST_F(ArrayStackTest, DeclarationCellAccessAndQueries) {
  kvset *s = range(0, 4), *u = range(1, 2);
  // The first dimension lies nearest the top, below the dimension count and the type, so `s` is
  // dimension 0 and `u` dimension 1. The new array replaces all four slots.
  push({P(u), P(s), I(2), I(KV_TYP_INT)});
  ASSERT_EQ(kvif_newarray(&ctx), 0);
  auto *a = static_cast<kvarray *>(ctx.sp->p);
  arrays.push_back(a);
  EXPECT_EQ(ctx.sp, stack);
  // The first index is directly below the array, so these slots mean the tuple (4, 2).
  push({I(2), I(4), P(a)});
  ASSERT_EQ(kvif_arrcellref(&ctx), 0);
  *static_cast<int *>(ctx.sp->p) = -8;
  push({I(2), I(4), P(a)});
  ASSERT_EQ(kvif_arrcellval(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, -8);
  // Dimensions count from 0 here: 1 gives `u`, and 2 is already out of range for two dimensions.
  push({I(1), P(a)});
  ASSERT_EQ(kvif_arrset(&ctx), 0);
  EXPECT_EQ(ctx.sp->p, u);
  push({I(2), P(a)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arrset(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1008: Wrong dimension reference.\n");
  push({P(a)});
  ASSERT_EQ(kvif_arrsize(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 10);
  push({P(nullptr)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arrnbdim(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1004: Trying to access an uninitialized object (array).\n");
  push({I(0), I(KV_TYP_INT)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_newarray(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1007: Null dimension for an array.\n");
}

TEST_F(ArrayStackTest, StatementsOnWholeArrays) {
  kvset *s = range(1, 3);
  push({P(s), I(1), I(KV_TYP_INT | kHashmap)});
  ASSERT_EQ(kvif_newsharedarray(&ctx), 0);
  auto *h = static_cast<kvarray *>(ctx.sp->p);
  EXPECT_NE(h->type & KVARR_SHAREABLE, 0u);
  h->type &= ~KVARR_SHAREABLE;  // only so that the fixture may release it
  arrays.push_back(h);
  kvarray *d = array(KV_TYP_INT, {s});
  setInt(h, {2}, 7);
  // The target is on top and the source below it. The copy leaves 7 at index 2 of the dense array.
  push({P(h), P(d)});
  ASSERT_EQ(kvif_arrassign(&ctx), 0);
  EXPECT_EQ(getInt(d, {2}), 7);
  push({P(d), P(h)});
  ASSERT_EQ(kvif_arreq(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 0);  // 3 dense cells against 1 stored key
  push({P(h)});
  ASSERT_EQ(kvif_arrisdynamic(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 1);
  push({I(2), P(d)});
  ASSERT_EQ(kvif_arrdelcell(&ctx), 0);
  EXPECT_EQ(getInt(d, {2}), 0);
  push({P(h)});
  ASSERT_EQ(kvif_arrreset(&ctx), 0);
  EXPECT_EQ(h->count, 0u);
  push({P(d)});
  ASSERT_EQ(kvif_arrdelall(&ctx), 0);
  EXPECT_TRUE(kvarrispending(d));
  EXPECT_EQ(ctx.sp, stack - 1);
  // Deleting a null array is accepted, whereas comparing with one, as below, is reported as a type
  // conflict.
  push({P(nullptr)});
  ASSERT_EQ(kvif_delarray(&ctx), 0);
  push({P(nullptr), P(d)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arreq(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1014: Conflicting types in array operation (compare).\n");
}

TEST_F(ArrayStackTest, CellsByIndexValues) {
  kvset *names = strings({"a", "b"}, false);
  kvarray *a = array(KV_TYP_INT | kHashmap, {names, range(1, 5)});
  static const char *c = "c";
  // Index values are given instead of positions. From the top: 0 for values without types, the
  // array, then one value per dimension, first dimension first.
  push({I(2), P(const_cast<char *>(c)), P(a), I(0)});
  ASSERT_EQ(kvif_arrrefbyvals(&ctx), 0);  // a dynamic set takes the new value
  *static_cast<int *>(ctx.sp->p) = 32;
  EXPECT_EQ(ctx.sp, stack);
  EXPECT_EQ(names->size, 3u);
  push({I(2), P(const_cast<char *>(c)), P(a), I(0)});
  ASSERT_EQ(kvif_arrvalbyvals(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 32);
  // A negative count announces that many indices, each with its type above its value, so they can
  // be checked against the index sets.
  push({I(2), I(KV_TYP_INT), P(const_cast<char *>(c)), I(KV_TYP_STRING), P(a), I(-2)});
  ASSERT_EQ(kvif_arrexistsbyvals(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 1);
  static const char *z = "z";
  // For a value the set does not hold, the query gives 0 and no error.
  push({I(2), P(const_cast<char *>(z)), P(a), I(0)});
  ASSERT_EQ(kvif_arrexistsbyvals(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 0);
  push({I(2), P(const_cast<char *>(c)), P(a), I(0)});
  ASSERT_EQ(kvif_arrdelbyvals(&ctx), 0);
  EXPECT_EQ(ctx.sp, stack - 1);
  EXPECT_EQ(a->count, 0u);
  // The first index claims to be a real while the set holds strings. The conflict is reported by
  // its number, counted from 1.
  push({I(2), I(KV_TYP_INT), P(const_cast<char *>(c)), I(KV_TYP_REAL), P(a), I(-2)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arrvalbyvals(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1027: Conflicting types for array reference (index #1).\n");
  kvset *s = range(1, 2);
  kvarray *three = array(KV_TYP_INT, {s, s, s});
  // Two indices for an array of three dimensions; the message gives the expected count first.
  push({I(1), I(1), P(three), I(-2)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arrvalbyvals(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1026: Invalid number of indices for array reference (3/2).\n");
  // Dimensions count from 1 in this call, unlike in kvif_arrset: 3 is the last of three.
  push({I(3), P(three), I(KV_TYP_INT | KV_TYP_HASHED)});
  ASSERT_EQ(kvif_arrsettyped(&ctx), 0);
  EXPECT_EQ(ctx.sp->p, s);
  push({I(1), P(a), I(KV_TYP_INT)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_arrsettyped(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1027: Conflicting types for array reference (index #1).\n");
}

TEST_F(ArrayTest, NextIndexWithFixedDimensions) {
  kvset *s = range(1, 3);
  const std::vector<std::vector<int>> keys = {{1, 1}, {1, 3}, {2, 1}, {2, 2}, {3, 1}};
  for (uint32_t kind : {kHashmap, kDynamic, 0u}) {
    kvarray *a = array(KV_TYP_INT | kind, {s, s});
    for (const auto &k : keys) setInt(a, k, 1);
    // The walk leaves out its starting tuple. `mask` has a bit for each free dimension. In the
    // chains used here the last entry names the last free dimension, whose own entry names the
    // free one before it, or -1 when there is none.
    auto walk = [&](std::vector<int> t, int mask, std::vector<int> chain) {
      std::vector<std::vector<int>> out;
      while (kvnextarrndx(a, t.data(), mask, chain.data()) == 0) out.push_back(t);
      return out;
    };
    // Dimension 1 fixed at 1, dimension 0 free.
    auto col = walk({1, 1}, 1, {-1, -1, 0});
    EXPECT_EQ(col, (std::vector<std::vector<int>>{{2, 1}, {3, 1}}));
    auto row = walk({1, 1}, 2, {-1, -1, 1});
    if (kind == 0)
      EXPECT_EQ(row, (std::vector<std::vector<int>>{{1, 2}, {1, 3}}));  // dense: every tuple
    else
      EXPECT_EQ(row, (std::vector<std::vector<int>>{{1, 3}}));
  }
}

TEST_F(ArrayTest, NextIndexWithAFixedMiddleDimension) {
  kvset *s = range(1, 3);
  for (uint32_t kind : {kHashmap, kDynamic}) {
    kvarray *a = array(KV_TYP_INT | kind, {s, s, s});
    for (auto k : std::vector<std::vector<int>>{{1, 2, 1}, {1, 2, 3}, {1, 3, 1}, {2, 2, 2}, {3, 1, 1}}) setInt(a, k, 1);
    std::vector<int> t = {1, 2, 1};
    // Dimensions 0 and 2 are free: the last entry leads to 2, entry 2 to 0, and entry 0 ends the
    // chain. With the middle index fixed at 2, the cells {1, 3, 1} and {3, 1, 1} are passed over.
    const int chain[4] = {-1, -1, 0, 2};
    std::vector<std::vector<int>> seen;
    while (kvnextarrndx(a, t.data(), 0b101, chain) == 0) seen.push_back(t);
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 2, 3}, {2, 2, 2}}));
  }
}

// ---- Copy, comparison, sharing ----

TEST_F(ArrayTest, AssigningAnArrayToItselfChangesNothing) {
  kvarray *a = array(KV_TYP_INT | kHashmap, {range(1, 3)});
  setInt(a, {2}, 5);
  // Emptying the target before copying would lose the cells here, as the source is the same array.
  ASSERT_EQ(copytab(&ctx, a, a), 0);
  EXPECT_EQ(getInt(a, {2}), 5);
  EXPECT_EQ(a->count, 1u);
}

TEST_F(ArrayTest, CopyIntoPrivateEmptySetCopiesTheSet) {
  kvarray *s = array(KV_TYP_INT, {range(1, 3)});
  for (int k = 1; k <= 3; k++) setInt(s, {k}, k * k);
  kvset *priv = keep(kvnewset(&ctx, kDynRange | KV_TYP_PRIVIDX, 0, 0));
  kvarray *t = array(KV_TYP_INT, {priv});
  EXPECT_EQ(kvarrcopymode(t, s), 2);
  ASSERT_EQ(copytab(&ctx, t, s), 0);
  // The checks go through the array, as what counts is the set it is indexed by after the copy.
  // That set has taken over the range 1..3 and is no longer dynamic.
  EXPECT_EQ(t->sets[0]->first, 1);
  EXPECT_EQ(t->sets[0]->size, 3u);
  EXPECT_FALSE(kvsetisdynamic(t->sets[0]));
  for (int k = 1; k <= 3; k++) EXPECT_EQ(getInt(t, {k}), k * k);
}

TEST_F(ArrayTest, MappedCopyExtendsTheTargetSet) {
  kvarray *s = array(KV_TYP_REAL, {strings({"a", "b"})});
  setReal(s, {1}, 1.0);
  setReal(s, {2}, 2.0);
  kvset *bc = strings({"b", "c"}, false);
  kvarray *t = array(KV_TYP_REAL | kDynamic, {bc});
  // Mode 4 matches indices by value, because the two sets differ: b is 2 in the source but 1 in
  // the target, and a has to be added as 3. The cell for c is never created, so the count is 2.
  EXPECT_EQ(kvarrcopymode(t, s), 4);
  ASSERT_EQ(copytab(&ctx, t, s), 0);
  EXPECT_EQ(bc->size, 3u);  // "a" was added after "b" and "c"
  EXPECT_EQ(getReal(t, {3}), 1.0);
  EXPECT_EQ(getReal(t, {1}), 2.0);
  EXPECT_EQ(t->count, 2u);
}

TEST_F(ArrayTest, CopyBetweenStorageKinds) {
  kvset *s = range(1, 4);
  kvarray *d = array(KV_TYP_INT, {s, s});
  kvarray *h = array(KV_TYP_INT | kHashmap, {s, s});
  kvarray *y = array(KV_TYP_INT | kDynamic, {s, s});
  setInt(h, {2, 3}, 23);
  setInt(h, {4, 1}, 41);
  // Has no counterpart in `h`, so it shows that a copy replaces the old cells and does not merge
  // with them.
  setInt(y, {1, 1}, 99);
  ASSERT_EQ(copytab(&ctx, y, h), 0);
  EXPECT_EQ(cells(y), (std::vector<std::vector<int>>{{2, 3}, {4, 1}}));
  ASSERT_EQ(copytab(&ctx, d, y), 0);
  EXPECT_EQ(getInt(d, {4, 1}), 41);
  int eq = -1;
  ASSERT_EQ(kvarrcompare(&ctx, d, h, &eq), 0);
  EXPECT_EQ(eq, 0);  // sizes differ: 16 cells against 2
  kvarray *h2 = array(KV_TYP_INT | kHashmap, {s, s});
  ASSERT_EQ(copytab(&ctx, h2, h), 0);
  ASSERT_EQ(kvarrcompare(&ctx, h2, h, &eq), 0);
  EXPECT_EQ(eq, 1);
  // Unlike dense against hashmap, the two sparse kinds hold the same number of cells here and
  // compare equal by content.
  ASSERT_EQ(kvarrcompare(&ctx, y, h, &eq), 0);
  EXPECT_EQ(eq, 1);
  // Writing 0 does not remove the cell, so the counts still match and the value decides.
  setInt(h2, {2, 3}, 0);
  ASSERT_EQ(kvarrcompare(&ctx, h2, h, &eq), 0);
  EXPECT_EQ(eq, 0);
}

TEST_F(ArrayTest, RealArraysCompareWithinZeroTolerance) {
  kvset *s = range(1, 3);
  kvarray *a = array(KV_TYP_REAL, {s});
  kvarray *b = array(KV_TYP_REAL, {s});
  for (int k = 1; k <= 3; k++) {
    setReal(a, {k}, k);
    // A difference of 1e-14 is within the tolerance, the 1e-9 tried further down is not.
    setReal(b, {k}, k + 1e-14);
  }
  int eq = -1;
  ASSERT_EQ(kvarrcompare(&ctx, a, b, &eq), 0);
  EXPECT_EQ(eq, 1);
  setReal(b, {2}, 2 + 1e-9);
  ASSERT_EQ(kvarrcompare(&ctx, a, b, &eq), 0);
  EXPECT_EQ(eq, 0);
  kvarray *i = array(KV_TYP_INT, {s});
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrcompare(&ctx, a, i, &eq), KV_ST_REPORTED); }),
            "Kavri: E-1014: Conflicting types in array operation (compare).\n");
}

TEST_F(ArrayTest, CopyOfVariablesByMappingIsReported) {
  kvarray *s = array(KV_TYP_MPVAR | kHashmap, {strings({"a"})});
  // The sets hold different strings, so indices would have to be matched by value, which is
  // refused for variables. The second copy fails because an int array cannot take variables.
  kvarray *t = array(KV_TYP_MPVAR | kHashmap, {strings({"b"}, false)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(copytab(&ctx, t, s), KV_ST_REPORTED); }),
            "Kavri: E-1014: Conflicting types in array operation (copy).\n");
  kvarray *i = array(KV_TYP_INT, {range(1, 2)});
  EXPECT_EQ(messages([&] { EXPECT_EQ(copytab(&ctx, i, s), KV_ST_REPORTED); }),
            "Kavri: E-1014: Conflicting types in array operation (copy).\n");
}

TEST_F(ArrayTest, ObjectArraysCopyAndCompareThroughServices) {
  kvset *s = range(1, 3);
  kvarray *a = array(objType, {s});
  kvarray *b = array(objType | kHashmap, {s});
  int t = 2;
  *static_cast<int *>(kvarrfindcell(&ctx, a, &t)) = 7;
  ASSERT_EQ(copytab(&ctx, b, a), 0);
  EXPECT_EQ(*static_cast<int *>(kvarrfindcell(&ctx, b, &t)), 7);
  // Mode 0 compares the contents through objCompare and finds them equal. KVSVC_SHARE gives 0 for
  // the same pair, since they are two separate arrays, and KVSVC_HASH is answered with
  // KVCMP_FAILED.
  EXPECT_EQ(kvcomparearr(&ctx, nullptr, a, b, 0), 1);
  EXPECT_EQ(kvcomparearr(&ctx, nullptr, a, b, KVSVC_SHARE), 0);
  EXPECT_EQ(kvcomparearr(&ctx, nullptr, a, b, KVSVC_HASH), KVCMP_FAILED);
}

TEST_F(ArrayTest, SharingDependsOnStorage) {
  kvset *s = range(1, 3);
  kvarray *h3 = array(KV_TYP_INT | kHashmap | KVARR_SHAREABLE, {s, s, s});
  kvarray *h2 = array(KV_TYP_INT | kHashmap | KVARR_SHAREABLE, {s, s});
  kvarray *dy = array(KV_TYP_INT | kDynamic | KVARR_SHAREABLE, {s, s});
  setInt(h2, {1, 2}, 12);
  setInt(dy, {2, 1}, 21);
  setInt(dy, {3, 3}, 33);
  // The call returns 0 for all three, so success alone does not tell that an array is shared: the
  // hashmap over three dimensions stays unshared, and the checks below look at the state itself.
  for (kvarray *a : {h3, h2, dy}) ASSERT_EQ(kvsetarrshare(&ctx, a), 0);
  EXPECT_FALSE(kvarrisshared(h3));
  EXPECT_EQ(h2->row, KVARR_HASHSHARED);
  EXPECT_EQ(dy->row, KVARR_DYNSHARED);
  const std::string refused = "Kavri: E-1020: Operation not permitted on a shared entity (:=).\n";
  for (kvarray *a : {h2, dy}) {
    int t[2] = {2, 2};
    EXPECT_EQ(messages([&] { EXPECT_EQ(kvarrfindcell(&ctx, a, t), nullptr); }), refused);
  }
  // Cells that exist may still be overwritten while the array is shared; creating or deleting
  // cells is what it refuses.
  setInt(h2, {1, 2}, 13);
  setInt(dy, {3, 3}, 34);
  EXPECT_EQ(getInt(dy, {2, 1}), 21);
  EXPECT_EQ(getInt(dy, {3, 3}), 34);
  EXPECT_EQ(getInt(dy, {1, 1}), 0);
  EXPECT_EQ(cells(dy), (std::vector<std::vector<int>>{{2, 1}, {3, 3}}));
  EXPECT_EQ(kvdelarrcell(&ctx, dy, nullptr), 1);
  for (kvarray *a : {h3, h2, dy}) {
    kvsetarrshare(nullptr, a);
    a->type &= ~KVARR_SHAREABLE;  // only so that the fixture may release it
  }
  EXPECT_EQ(dy->row, KVARR_DYN);
  // Creating a cell works again once sharing has been undone.
  setInt(dy, {1, 1}, 1);
}

TEST_F(ArrayTest, SharedViewsReadTheOwnersCellsWithTheirOwnSearchState) {
  kvset *s = range(1, 3);
  kvarray *dy = array(KV_TYP_INT | kDynamic | KVARR_SHAREABLE, {s, s});
  kvarray *hm = array(KV_TYP_INT | kHashmap | KVARR_SHAREABLE, {s, s});
  for (kvarray *a : {dy, hm}) {
    setInt(a, {3, 1}, 31);
    setInt(a, {1, 2}, 12);
  }
  kvset *two[2] = {s, s};
  // The owner must be shared before a view of it can be made.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvsharedview(&ctx, dy, KV_TYP_INT, 2, two), nullptr); }),
            "Kavri: E-1019: Invalid shared entity (NULL reference or invalid state).\n");
  for (kvarray *a : {dy, hm}) {
    ASSERT_EQ(kvsetarrshare(&ctx, a), 0);
    kvarray *v = kvsharedview(&ctx, a, KV_TYP_INT, 2, two);
    ASSERT_NE(v, nullptr);
    v->type &= ~KVARR_SHAREABLE;  // only so that the fixture may release it
    arrays.push_back(v);
    EXPECT_EQ(cells(v), (std::vector<std::vector<int>>{{1, 2}, {3, 1}}));
    EXPECT_EQ(getInt(v, {3, 1}), 31);
    EXPECT_EQ(getInt(v, {2, 2}), 0);
    // Walking the view must not disturb the owner, which still enumerates all its cells.
    EXPECT_EQ(cells(a), (std::vector<std::vector<int>>{{1, 2}, {3, 1}}));
  }
  // Views go first; then the owners may be unshared and released.
  kvarray *views[2] = {arrays[arrays.size() - 2], arrays.back()};
  // Takes each view off the list before releasing it, so that TearDown does not release it a
  // second time. The pointers were copied beforehand because forget() shifts the list.
  for (kvarray *v : views) {
    forget(v);
    kvdelrefarr(&ctx, v);
  }
  for (kvarray *a : {dy, hm}) {
    kvsetarrshare(nullptr, a);
    a->type &= ~KVARR_SHAREABLE;
  }
}

TEST_F(ArrayTest, ResetEmptiesPrivateSetsAndZeroesOthers) {
  kvset *priv = keep(kvnewset(&ctx, kDynRange | KV_TYP_PRIVIDX, 0, 0));
  kvarray *a = array(KV_TYP_INT, {priv});
  setInt(a, {4}, 4);
  // With a private index set the reset empties the set as well, and no storage remains. The array
  // over the fixed range below keeps its cells and only has them zeroed.
  ASSERT_EQ(kvarrreset(&ctx, a), 0);
  EXPECT_EQ(a->sets[0]->size, 0u);
  EXPECT_EQ(a->storage, nullptr);
  kvarray *d = array(KV_TYP_INT, {range(1, 2)});
  setInt(d, {2}, 2);
  // A null source acts as a reset of the target.
  ASSERT_EQ(copytab(&ctx, d, nullptr), 0);
  EXPECT_EQ(getInt(d, {2}), 0);
  EXPECT_EQ(a->count + 0, 0u);
}

TEST_F(ArrayTest, CloneCopiesValues) {
  kvarray *a = array(KV_TYP_STRING | kDynamic, {strings({"p", "q"})});
  int t = 2;
  ASSERT_EQ(kvsetarrstr(&ctx, a, &t, "text"), 0);
  kvarray *c = kvclonearr(&ctx, a);
  ASSERT_NE(c, nullptr);
  // The clone was not made by array(), so it is added by hand for release at the end.
  arrays.push_back(c);
  kvvalue v;
  ASSERT_EQ(KVDAgetarrval(c, &t, &v), 0);
  EXPECT_STREQ(v.s, "text");
  EXPECT_EQ(kvarrstore(c), KVARR_STDYN);
}

}  // namespace
