// Set operators and set internal functions: the kinds and orders of results, the
// in-place forms, errors, lookups through the stack, and large sets with buckets.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <vector>

#include "listfixture.h"
#include "runtime/values/refs.h"
#include "runtime/values/setops.h"

namespace {

constexpr uint32_t kHashed = KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC;

// Tests build operands with the helpers below, push them on the context's stack and call an
// internal function, which leaves its result or nothing there. Many operators take over the
// references pushed as operands, so tests usually delete just the result; where a set must outlive
// the call, the test adds a reference first or uses an operator that keeps its operands.
class SetOpsTest : public StackTest {
 protected:
  // Puts the stack pointer one below slot 0, so that the next push lands in stack[0], the slot the
  // tests read. It releases nothing: a set still referenced from a slot must be deleted
  // separately.
  void clear() { ctx.sp = stack - 1; }

  kvset *range(int a, int b) { return kvnewset(&ctx, KV_TYP_INT, a, b); }
  // Builds a dynamic interval a..b, both ends included, by writing the fields of an empty one.
  // This bypasses the bounds checks of kvnewset, so the caller must pass a <= b.
  kvset *dynrange(int a, int b) {
    kvset *s = kvnewset(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
    s->first = a;
    // The subtraction is done in signed int, so the size must fit there. For INT32_MIN..-2, used
    // further down, b - a is 2147483646 and the size 2147483647, the largest this expression can
    // give; one more element would overflow.
    s->size = static_cast<uint32_t>(b - a + 1);
    return s;
  }
  // Fills the set through the adding lookup, so elements are numbered in the order of xs and a
  // repeated value keeps its first index. Finalising has to come last, because a final set accepts
  // no new values.
  kvset *hashed(const std::vector<int> &xs, bool dynamic = true) {
    kvset *s = kvnewset(&ctx, kHashed, 0, 0);
    for (int x : xs) {
      kvvalue v = ival(x);
      int ndx;
      kvgetsetndx(&ctx, s, &v, &ndx);
    }
    if (!dynamic) kvfinalset(&ctx, s);
    return s;
  }
  // Collects elements in iteration order, so comparing with a vector checks the order of a result
  // as well as its membership. It reads the integer member of each value and suits integer sets
  // only.
  static std::vector<int> ints(const kvset *s) {
    std::vector<int> out;
    kvsetforeach(s, [&](kvvalue v) { out.push_back(v.i); });
    return out;
  }
  // Indices run 1..size in ring order and every element is found at its index.
  void expectconsistent(kvset *s) {
    // In a range the index of an element is the integer itself, so 5..8 has indices 5 to 8 and the
    // numbering from 1 tested below does not apply.
    if (!kvsetishashed(s)) return;
    int k = 0;
    kvsetforeach(s, [&](kvvalue v) {
      ++k;
      EXPECT_EQ(kvgetelsetndx(&ctx, s, &v), k);
    });
    EXPECT_EQ(k, static_cast<int>(s->size));
    // Above the threshold there must be at least one bucket per element. Smaller sets, and one of
    // exactly the threshold size, are not checked for buckets here.
    if (s->size > kvsetminbuckets) {
      EXPECT_GE(s->nbuckets, s->size);
    }
  }
  // Runs a binary internal function on left and right; the result replaces left.
  kvset *binop(int (*fn)(kvexecctx *), kvset *l, kvset *r, int status = KV_ST_OK) {
    // The left operand goes in first and the right one ends on top. On success the caller gets the
    // result and the duty to delete it; when an error status is expected, the stack is dropped and
    // null returned.
    pushp(l);
    pushp(r);
    EXPECT_EQ(fn(&ctx), status);
    if (status != KV_ST_OK) {
      clear();
      return nullptr;
    }
    EXPECT_EQ(depth(), 1);
    clear();
    // Slot 0 is still readable here, since clear() moved the stack pointer without touching the
    // slots.
    return static_cast<kvset *>(stack[0].p);
  }
};

// Both ends are included, and b < a gives an empty vector: seq(1, 3) is 1, 2, 3.
std::vector<int> seq(int a, int b) {
  std::vector<int> out;
  for (int k = a; k <= b; k++) out.push_back(k);
  return out;
}

TEST_F(SetOpsTest, UnionKeepsRangesWhenContiguous) {
  struct Case {
    int c, e, d, a;
    bool hashedresult;
    std::vector<int> elems;
  };
  // Each row unites c..e on the left with d..a on the right. 1..3 and 4..6 touch, so the result
  // stays an interval. 1..3 and 5..6 leave a gap at 4, which an interval cannot express, so the
  // result is hashed, with the left operand's elements first.
  const Case cases[] = {
      {1, 3, 4, 6, false, seq(1, 6)},   {4, 6, 1, 3, false, seq(1, 6)},      {1, 10, 3, 4, false, seq(1, 10)},
      {3, 4, 1, 10, false, seq(1, 10)}, {1, 3, 5, 6, true, {1, 2, 3, 5, 6}}, {5, 6, 1, 3, true, {5, 6, 1, 2, 3}},
  };
  for (const Case &c : cases) {
    kvset *u = binop(kvif_setunion, range(c.c, c.e), range(c.d, c.a));
    EXPECT_EQ(kvsetishashed(u), c.hashedresult) << c.c << ".." << c.e << " + " << c.d;
    EXPECT_EQ(ints(u), c.elems);
    // Both operands are constant ranges, yet the result has to be dynamic.
    EXPECT_TRUE(kvsetisdynamic(u));
    kvdelset(&ctx, u);
  }
}

TEST_F(SetOpsTest, UnionOfRangeWithHashedOperands) {
  // A dynamic hashed right operand becomes the result: its order first.
  kvset *u = binop(kvif_setunion, range(1, 3), hashed({9, 7}));
  EXPECT_EQ(ints(u), (std::vector<int>{9, 7, 1, 2, 3}));
  kvdelset(&ctx, u);
  // A constant one: the range turns hashed and takes the new values after its own.
  u = binop(kvif_setunion, range(1, 3), hashed({9, 2, 7}, false));
  EXPECT_EQ(ints(u), (std::vector<int>{1, 2, 3, 9, 7}));
  kvdelset(&ctx, u);
  // A one-element hashed set is an interval.
  u = binop(kvif_setunion, range(1, 3), hashed({4}));
  EXPECT_FALSE(kvsetishashed(u));
  EXPECT_EQ(ints(u), seq(1, 4));
  kvdelset(&ctx, u);
}

TEST_F(SetOpsTest, UnionIntoEmptyOperands) {
  // An empty range cannot hold a scattered set: the result is a copy of it.
  kvset *u = binop(kvif_setunion, kvnewset(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0), hashed({5, 1}));
  EXPECT_EQ(ints(u), (std::vector<int>{5, 1}));
  kvdelset(&ctx, u);
  // This set names no element type at all, only hashed and dynamic storage; uniting it with an
  // integer range must still give that range's integers.
  kvset *untyped = kvnewset(&ctx, KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  u = binop(kvif_setunion, untyped, range(2, 3));
  EXPECT_EQ(ints(u), (std::vector<int>{2, 3}));
  kvdelset(&ctx, u);
}

TEST_F(SetOpsTest, UnionMovesNodesOfLargeSets) {
  std::vector<int> a, b;
  // The operands overlap in the multiples of 6 up to 3996, which are 667 values. The union
  // therefore has 3000 + 2000 - 667 = 4333 elements, enough to exercise large bucket tables.
  for (int k = 0; k < 3000; k++) a.push_back(k * 3);
  for (int k = 0; k < 2000; k++) b.push_back(k * 2);
  kvset *shared = hashed(b);
  kvincrefset(&ctx, shared);  // another holder: the operator must not change it
  kvset *u = binop(kvif_setunion, hashed(a), shared);
  // The expected order is all of a, then the values of b not yet seen, in b's own order. The
  // std::set serves only to detect repeats.
  std::vector<int> expect = a;
  std::set<int> seen(a.begin(), a.end());
  for (int x : b)
    if (seen.insert(x).second) expect.push_back(x);
  EXPECT_EQ(ints(u), expect);
  expectconsistent(u);
  EXPECT_EQ(ints(shared), b);
  // The count was raised to 2 before the call, and the operator gave up the one reference it was
  // passed.
  EXPECT_EQ(shared->nref, 1);
  kvdelset(&ctx, shared);
  kvdelset(&ctx, u);
}

TEST_F(SetOpsTest, DifferenceKinds) {
  struct Case {
    int c, e, d, a;
    bool hashedresult;
    std::vector<int> elems;
  };
  // Each row takes d..a away from c..e. Removing 4..5 from the middle of 1..10 leaves two pieces
  // and needs a hashed result. Removing 8..12 only cuts the end and leaves the interval 1..7, and
  // removing 0..11 leaves an empty range, not a hashed set.
  const Case cases[] = {
      {1, 10, 4, 5, true, {1, 2, 3, 6, 7, 8, 9, 10}},
      {1, 10, 8, 12, false, seq(1, 7)},
      {1, 10, -3, 2, false, seq(3, 10)},
      {1, 10, 0, 11, false, {}},
      {1, 10, 20, 30, false, seq(1, 10)},
  };
  for (const Case &c : cases) {
    kvset *d = binop(kvif_setdiff, range(c.c, c.e), range(c.d, c.a));
    EXPECT_EQ(kvsetishashed(d), c.hashedresult) << c.d << ".." << c.a;
    EXPECT_EQ(ints(d), c.elems);
    kvdelset(&ctx, d);
  }
}

TEST_F(SetOpsTest, BulkDifferenceRenumbersInOneSweep) {
  // The counts run from nothing removed to everything removed; 2999 leaves one element, and 2999
  // and 3000 both bring the set below the bucket threshold, where the table must be gone.
  for (int removed : {0, 5, 1500, 2999, 3000}) {
    std::vector<int> a;
    // 10007 is prime and does not divide 7919, so the 3000 values are distinct and scattered. Each
    // k therefore becomes its own element, with index k + 1.
    for (int k = 0; k < 3000; k++) a.push_back((k * 7919) % 10007);
    std::vector<int> r(a.begin(), a.begin() + removed);
    // The values to remove are the first ones of a, passed backwards, so the renumbering cannot
    // rely on removals arriving in index order.
    std::reverse(r.begin(), r.end());
    r.push_back(-1);  // absent values are skipped
    r.push_back(-2);
    kvset *d = binop(kvif_setdiff, hashed(a), hashed(r));
    EXPECT_EQ(ints(d), std::vector<int>(a.begin() + removed, a.end())) << removed;
    expectconsistent(d);
    if (d->size < kvsetminbuckets) {
      EXPECT_EQ(d->buckets, nullptr);
    }
    kvdelset(&ctx, d);
  }
  // A range right operand goes the same way.
  kvset *d = binop(kvif_setdiff, hashed(seq(1, 100)), range(10, 95));
  std::vector<int> expect = seq(1, 9);
  for (int k = 96; k <= 100; k++) expect.push_back(k);
  EXPECT_EQ(ints(d), expect);
  expectconsistent(d);
  kvdelset(&ctx, d);
}

TEST_F(SetOpsTest, IntersectionForms) {
  // Temporaries: the smaller hashed operand is the result, in its own order.
  kvset *i = binop(kvif_setinter, hashed(seq(1, 40)), hashed({30, 5, 99}));
  EXPECT_EQ(ints(i), (std::vector<int>{30, 5}));
  kvdelset(&ctx, i);
  i = binop(kvif_setinter, range(3, 8), range(5, 20));
  EXPECT_EQ(ints(i), seq(5, 8));
  EXPECT_FALSE(kvsetishashed(i));
  kvdelset(&ctx, i);
  // The hashed left operand is filtered by the interval: 50 and 3 fall outside 4..20, while 7 and
  // 12 stay in their original order.
  i = binop(kvif_setinter, hashed({50, 7, 3, 12}), range(4, 20));
  EXPECT_EQ(ints(i), (std::vector<int>{7, 12}));
  kvdelset(&ctx, i);
  // Large hashed filtered by hashed: order kept, buckets follow the new size.
  std::vector<int> evens;
  for (int k = 0; k < 500; k++) evens.push_back(2 * k);
  i = binop(kvif_setinter, hashed(seq(0, 999)), hashed(evens));
  EXPECT_EQ(ints(i), evens);
  expectconsistent(i);
  kvdelset(&ctx, i);
}

TEST_F(SetOpsTest, IntersectionKeepingTheRightOperand) {
  kvset *r = hashed({4, 2, 9});
  // The extra reference lets the test look at r after the call. The operator leaves r's elements
  // alone but still gives up the reference it was passed, so the count goes from 2 back to 1.
  kvincrefset(&ctx, r);
  kvset *i = binop(kvif_setinterkeep, range(1, 5), r);
  EXPECT_EQ(ints(i), (std::vector<int>{4, 2}));
  EXPECT_EQ(ints(r), (std::vector<int>{4, 2, 9}));
  EXPECT_EQ(r->nref, 1);
  kvdelset(&ctx, i);
  // From the sentinel: a private copy.
  i = binop(kvif_setinterkeep, kvsetallvalues, r);
  EXPECT_NE(i, r);
  EXPECT_EQ(ints(i), (std::vector<int>{4, 2, 9}));
  kvdelset(&ctx, i);
}

TEST_F(SetOpsTest, AccumulatedIntersectionStartsFromAllValues) {
  kvset *s = hashed({3, 1});
  // The sentinel acts as the neutral element of intersection: the first real operand comes back as
  // the same object, without a copy. The next step then narrows {3, 1} by {1, 8} to {1}.
  kvset *i = binop(kvif_setinter, kvsetallvalues, s);
  EXPECT_EQ(i, s);
  i = binop(kvif_setinter, i, hashed({1, 8}));
  EXPECT_EQ(ints(i), (std::vector<int>{1}));
  kvdelset(&ctx, i);
}

// This operator builds a third set and takes over neither operand, so l and r keep their elements
// and their single reference, and the test deletes both itself. The order follows l: of 5, 1, 9, 4
// only 5 and 4 lie in 2..6.
TEST_F(SetOpsTest, IntersectionIntoNewSetKeepsOperands) {
  kvset *l = hashed({5, 1, 9, 4}), *r = range(2, 6);
  kvset *i = binop(kvif_setinternew, l, r);
  EXPECT_EQ(ints(i), (std::vector<int>{5, 4}));
  EXPECT_EQ(ints(l), (std::vector<int>{5, 1, 9, 4}));
  EXPECT_EQ(l->nref, 1);
  kvdelset(&ctx, i);
  i = binop(kvif_setinternew, range(1, 4), r);
  EXPECT_EQ(ints(i), seq(2, 4));
  EXPECT_FALSE(kvsetishashed(i));
  kvdelset(&ctx, i);
  // 2..6 and 8..9 are disjoint, which gives an empty set and no error.
  i = binop(kvif_setinternew, r, range(8, 9));
  EXPECT_EQ(i->size, 0u);
  kvdelset(&ctx, i);
  kvdelset(&ctx, l);
  kvdelset(&ctx, r);
}

// The in-place forms take the source below and the target on top, and leave nothing on the stack.
// A range target must stay an interval, so an operand that would break it up is refused and the
// target is left as it was.
TEST_F(SetOpsTest, InPlaceOperatorsOnRangeTargets) {
  kvset *t = dynrange(1, 3);
  pushp(hashed({7, 8}, false));
  pushp(t);
  std::string msg;
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setaddto(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1001: Conflicting types in set operation (+).\n");
  EXPECT_EQ(ints(t), seq(1, 3));
  clear();
  pushp(range(4, 9));
  pushp(t);
  EXPECT_EQ(kvif_setaddto(&ctx), KV_ST_OK);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(ints(t), seq(1, 9));
  // Taking 4..5 out of 1..9 would leave two pieces. The binary difference turns hashed in such a
  // case; the in-place one reports a type conflict. Removing 7..20 below succeeds, because it only
  // cuts the end.
  pushp(range(4, 5));
  pushp(t);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setsubfrom(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1001: Conflicting types in set operation (-).\n");
  EXPECT_EQ(ints(t), seq(1, 9));
  clear();
  pushp(range(7, 20));
  pushp(t);
  EXPECT_EQ(kvif_setsubfrom(&ctx), KV_ST_OK);
  EXPECT_EQ(ints(t), seq(1, 6));
  EXPECT_EQ(t->nref, 1);
  kvdelset(&ctx, t);
}

TEST_F(SetOpsTest, InPlaceOperatorsOnHashedTargets) {
  kvset *t = hashed({1, 2});
  pushp(range(2, 4));
  pushp(t);
  EXPECT_EQ(kvif_setaddto(&ctx), KV_ST_OK);
  EXPECT_EQ(ints(t), (std::vector<int>{1, 2, 3, 4}));
  pushp(hashed({1, 3}));
  pushp(t);
  EXPECT_EQ(kvif_setsubfrom(&ctx), KV_ST_OK);
  EXPECT_EQ(ints(t), (std::vector<int>{2, 4}));
  // A set with itself.
  kvincrefset(&ctx, t);
  pushp(t);
  pushp(t);
  EXPECT_EQ(kvif_setsubfrom(&ctx), KV_ST_OK);
  EXPECT_EQ(t->size, 0u);
  EXPECT_EQ(t->nref, 1);
  // Final targets are refused.
  kvset *fin = hashed({1}, false);
  pushp(range(2, 3));
  pushp(fin);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setaddto(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1003: Trying to modify a finalized or fixed set.\n");
  EXPECT_EQ(ints(fin), (std::vector<int>{1}));
  // The call was refused, so the test releases the source range itself, taking it from slot 0,
  // where it was pushed first.
  kvdelset(&ctx, static_cast<kvset *>(stack[0].p));
  clear();
  kvdelset(&ctx, fin);
  kvdelset(&ctx, t);
}

TEST_F(SetOpsTest, EqualityAndInclusion) {
  kvset *strs = kvnewset(&ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvset *none = kvnewset(&ctx, kHashed, 0, 0);
  // Two empty sets compare equal even when one is declared for strings and the other for integers.
  // Inclusion, tested next on the same pair, reports the type conflict instead.
  pushp(strs);
  pushp(none);
  EXPECT_EQ(kvif_seteq(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 1);
  clear();
  pushp(strs);
  pushp(none);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setincl(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1001: Conflicting types in set operation (-).\n");
  clear();
  kvset *a = hashed({3, 1, 2}), *b = range(1, 3), *c = range(1, 2);
  struct Case {
    int (*fn)(kvexecctx *);
    kvset *below, *top;
    int result;
  };
  // Inclusion asks whether the set on top lies within the one below: with {3, 1, 2} below and 1..2
  // on top it gives 1, and swapped it gives 0. Equality ignores element order and storage form.
  const Case cases[] = {
      {kvif_seteq, a, b, 1},   {kvif_seteq, b, c, 0},   {kvif_setincl, a, c, 1},
      {kvif_setincl, c, a, 0}, {kvif_setincl, b, a, 1}, {kvif_seteq, a, a, 1},
  };
  for (const Case &k : cases) {
    pushp(k.below);
    pushp(k.top);
    EXPECT_EQ(k.fn(&ctx), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(stack[0].i, k.result);
    clear();
  }
  pushp(a);
  pushp(nullptr);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_seteq(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1004: Trying to access an uninitialized object (set).\n");
  clear();
  // Comparisons take no references, which is why the sets could be reused from row to row and are
  // deleted here.
  for (kvset *s : {strs, none, a, b, c}) kvdelset(&ctx, s);
}

TEST_F(SetOpsTest, IndexLookupsAndMembership) {
  kvset *r = range(1, 10);
  pushi(42);
  pushp(r);
  EXPECT_EQ(kvif_setndxaddint(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 42);  // a range's integer is its own index, never widened
  EXPECT_EQ(ints(r), seq(1, 10));
  clear();
  kvset *h = hashed({5, 6});
  struct Case {
    int (*fn)(kvexecctx *);
    int value, result;
  };
  // The order of the rows matters. In {5, 6} the plain lookup of 9 must fail with -1 before the
  // adding lookup appends it at index 3.
  const Case cases[] = {{kvif_setndxint, 6, 2}, {kvif_setndxint, 9, -1}, {kvif_setndxaddint, 9, 3}};
  for (const Case &c : cases) {
    pushi(c.value);
    pushp(h);
    EXPECT_EQ(c.fn(&ctx), KV_ST_OK);
    EXPECT_EQ(static_cast<int32_t>(stack[0].i), c.result);
    clear();
  }
  // The membership test takes its operands the other way round from the index lookups: the set
  // below, the value on top.
  pushp(r);
  pushi(11);
  EXPECT_EQ(kvif_setinint(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 0);
  clear();
  kvdelset(&ctx, r);
  kvdelset(&ctx, h);
}

TEST_F(SetOpsTest, RealsFollowOneEqualityRule) {
  kvset *s = kvnewset(&ctx, KV_TYP_REAL | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  for (double r : {0.0, -0.0, std::nan(""), -std::nan("1"), 1.5}) {
    pushr(r);
    pushp(s);
    EXPECT_EQ(kvif_setndxaddreal(&ctx), KV_ST_OK);
    clear();
  }
  // Five values make three elements: both zeros are one, both NaNs are one, and 1.5 is the third.
  EXPECT_EQ(s->size, 3u);
  kvset *t = kvnewset(&ctx, KV_TYP_REAL | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  for (double r : {std::nan("7"), -0.0}) {
    pushr(r);
    pushp(t);
    EXPECT_EQ(kvif_setndxaddreal(&ctx), KV_ST_OK);
    clear();
  }
  pushp(s);
  pushr(-0.0);
  EXPECT_EQ(kvif_setinreal(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 1);
  clear();
  pushp(s);
  pushp(t);
  EXPECT_EQ(kvif_setincl(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 1);
  clear();
  kvincrefset(&ctx, s);
  kvset *d = binop(kvif_setdiff, s, t);
  // t holds a NaN and a zero whose bit patterns differ from those in s, and both must still be
  // found. Only 1.5 is left.
  EXPECT_EQ(d->size, 1u);
  kvdelset(&ctx, d);
}

// Positions count from 1 at the range's first element and are 0 outside it, unlike the index
// lookups, which return the integer itself. In 10..20, 12 gives 12 - 10 + 1 = 3 and 20 gives 11.
TEST_F(SetOpsTest, PositionsOfValues) {
  kvset *r = range(10, 20);
  for (auto [v, pos] : {std::pair{12, 3}, {25, 0}, {9, 0}, {20, 11}}) {
    pushi(v);
    pushp(r);
    EXPECT_EQ(kvif_ref2ndx(&ctx), KV_ST_OK);
    EXPECT_EQ(stack[0].i, pos) << v;
    clear();
  }
  kvdelset(&ctx, r);
  kvset *h = kvnewset(&ctx, KV_TYP_MPVAR | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  pushp(nullptr);
  pushp(h);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_ref2ndx(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `ref2ndx' (Invalid type).\n");
  clear();
  kvdelset(&ctx, h);
}

TEST_F(SetOpsTest, FillFromBufferAndStack) {
  kvset *s = hashed({1});
  const int32_t buf[] = {4, 1, 3};
  // Pushed as buffer, count, set. The count of -3 reads three integers and replaces the old
  // contents: merely adding to {1} would have given 1, 4, 3 and not 4, 1, 3.
  pushp(const_cast<int32_t *>(buf));
  pushi(-3);
  pushp(s);
  EXPECT_EQ(kvif_setfill(&ctx), KV_ST_OK);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(ints(s), (std::vector<int>{4, 1, 3}));
  pushi(8);
  pushi(7);
  // With a null buffer the values come from the stack below it, topmost first, so 8 and 7 are
  // added as 7, 8. The positive count keeps what the set already holds.
  pushp(nullptr);
  pushi(2);
  pushp(s);
  EXPECT_EQ(kvif_setfill(&ctx), KV_ST_OK);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(ints(s), (std::vector<int>{4, 1, 3, 7, 8}));
  kvdelset(&ctx, s);
  // A dynamic range cannot be filled this way, even with 1 and 2, which would form an interval.
  kvset *r = kvnewset(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
  pushi(2);
  pushi(1);
  pushp(nullptr);
  pushi(2);
  pushp(r);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setfill(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1001: Conflicting types in set operation ({}).\n");
  clear();
  kvdelset(&ctx, r);
}

TEST_F(SetOpsTest, CreationForms) {
  // The upper bound is pushed first, then the lower one, then the type word, so this asks for
  // 3..7. The later call with 2 and 3 asks for 3..2 and is refused.
  pushi(7);
  pushi(3);
  pushi(KV_TYP_INT);
  EXPECT_EQ(kvif_newset(&ctx), KV_ST_OK);
  EXPECT_EQ(depth(), 1);
  auto *s = static_cast<kvset *>(stack[0].p);
  EXPECT_EQ(ints(s), seq(3, 7));
  // With -1 in place of a type word, the call adds a reference to the set already beneath it. That
  // is why two deletions follow.
  pushi(-1);
  EXPECT_EQ(kvif_newset(&ctx), KV_ST_OK);
  EXPECT_EQ(s->nref, 2);
  kvdelset(&ctx, s);
  kvdelset(&ctx, s);
  clear();
  pushi(2);
  pushi(3);
  pushi(KV_TYP_INT);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_newset(&ctx), KV_ST_REPORTED); }), "Kavri: E-1000: Inconsistent range.\n");
  clear();
  // A constant hashed set takes its values from the stack and is final.
  pushi(9);
  pushi(4);
  pushp(nullptr);
  pushi(2);
  pushi(KV_TYP_INT | KV_TYP_HASHED);
  EXPECT_EQ(kvif_newset(&ctx), KV_ST_OK);
  EXPECT_EQ(depth(), 1);
  s = static_cast<kvset *>(stack[0].p);
  EXPECT_EQ(ints(s), (std::vector<int>{4, 9}));
  EXPECT_FALSE(kvsetisdynamic(s));
  kvdelset(&ctx, s);
  clear();
}

TEST_F(SetOpsTest, AssignmentToItselfKeepsTheElements) {
  kvset *t = hashed({3, 4});
  kvincrefset(&ctx, t);
  // Emptying the target before reading the source would lose both elements here, since they are
  // the same set. The added reference is the one the assignment gives up.
  pushp(t);
  pushp(t);
  EXPECT_EQ(kvif_setassign(&ctx), KV_ST_OK);
  EXPECT_EQ(ints(t), (std::vector<int>{3, 4}));
  EXPECT_EQ(t->nref, 1);
  kvdelset(&ctx, t);
}

TEST_F(SetOpsTest, ElementsAndBounds) {
  kvset *s = hashed({8, 3, 5});
  // Index 1 takes out the first element and 0 the last: {8, 3, 5} gives 8, then {3, 5} gives 5,
  // and 3 remains.
  pushi(1);
  pushp(s);
  EXPECT_EQ(kvif_setpopelt(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 8);
  clear();
  pushi(0);
  pushp(s);
  EXPECT_EQ(kvif_setpopelt(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].i, 5);
  clear();
  EXPECT_EQ(ints(s), (std::vector<int>{3}));
  kvset *r = dynrange(4, 9);
  // For this call 1 means the first element of a range too, although 1 is no member of 4..9; the 4
  // goes and 5..9 remains.
  pushi(1);
  pushp(r);
  EXPECT_EQ(kvif_setpopelt(&ctx), KV_ST_OK);
  EXPECT_EQ(ints(r), seq(5, 9));
  clear();
  pushp(r);
  // Two results come back, the last element in slot 0 and the first one above it.
  EXPECT_EQ(kvif_setbounds(&ctx), KV_ST_OK);
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(stack[0].i, 9);
  EXPECT_EQ(stack[1].i, 5);
  clear();
  kvset *e = kvnewset(&ctx, kHashed, 0, 0);
  pushp(e);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setfirst(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1016: Trying to get an element in an empty set.\n");
  clear();
  // The hull is the smallest interval around all elements, so -2 and 30 set the bounds and the 7
  // between them has no effect.
  pushp(hashed({7, -2, 30}));
  EXPECT_EQ(kvif_sethull(&ctx), KV_ST_OK);
  auto *h = static_cast<kvset *>(stack[0].p);
  EXPECT_EQ(h->first, -2);
  EXPECT_EQ(kvsetlast(h), 30);
  clear();
  for (kvset *x : {s, r, e, h}) kvdelset(&ctx, x);
}

}  // namespace

namespace {

// Counted values of a user type for conversions to and from reference cursors.
struct Counted {
  int v;
  int nref;
};
// Counts just the objects allocated by countedcreate. The test's own local objects are not
// included, so zero at the end means every allocated copy was freed.
int livecounted = 0;
// Mode 0 with a value shares it by adding a reference. Any other mode, or a null value, allocates
// a new object with one reference, copying the number or starting from 0.
void *countedcreate(kvexecctx *, void *, void *value, int ndx) {
  auto *c = static_cast<Counted *>(value);
  if (c && (ndx & KVSVC_MODEMASK) == 0) {
    c->nref++;
    return c;
  }
  livecounted++;
  return new Counted{c ? c->v : 0, 1};
}
void counteddelete(kvexecctx *, void *, void *value, int) {
  auto *c = static_cast<Counted *>(value);
  // The test's local objects start with a reference that is never given up, so their count stays
  // above zero and only objects made by countedcreate reach the delete below.
  if (--c->nref > 0) return;
  livecounted--;
  delete c;
}
// Installed in the type's copy slot, but what it writes to the target is an integer key taken from
// v. Objects that countedeq finds equal thus get the same key.
int countedhash(kvexecctx *, void *, void *target, void *source, int) {
  *static_cast<int *>(target) = static_cast<Counted *>(source)->v;
  return 0;
}
// Mode 0 asks for equality and any other mode for inequality, so the result is inverted there.
int countedeq(kvexecctx *, void *, void *a, void *b, int ndx) {
  bool eq = static_cast<Counted *>(a)->v == static_cast<Counted *>(b)->v;
  return (ndx & KVSVC_MODEMASK) == 0 ? eq : !eq;
}

TEST_F(SetOpsTest, ConversionBetweenValuesAndCursors) {
  kvreftab tab{};
  uint32_t base = deftype(0, KV_TYP_RECORD), csr = deftype(1, KV_TYP_REFCURSOR);
  types[0].create = countedcreate;
  types[0].del = counteddelete;
  types[0].copy = countedhash;
  types[0].compare = countedeq;
  kvrefcsrutypesvc(&types[1], base, &tab);
  // a and b hold the same number at different addresses; converting to cursors must bring them
  // together, while c stays separate.
  Counted a{7, 1}, b{7, 1}, c{8, 1};
  kvset *vals = kvnewset(&ctx, base | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  for (Counted *x : {&a, &b, &c}) {
    kvvalue v = pval(x);
    int ndx;
    kvgetsetndx(&ctx, vals, &v, &ndx);
  }
  pushp(vals);
  pushi(csr);
  ASSERT_EQ(kvif_setconv(&ctx), KV_ST_OK);
  auto *cursors = static_cast<kvset *>(stack[0].p);
  EXPECT_EQ(cursors->size, 2u);  // equal values intern to one cursor
  EXPECT_EQ(tab.count, 2u);
  clear();
  pushp(cursors);
  pushi(base);
  ASSERT_EQ(kvif_setconv(&ctx), KV_ST_OK);
  auto *back = static_cast<kvset *>(stack[0].p);
  std::vector<int> got;
  kvsetforeach(back, [&](kvvalue v) { got.push_back(static_cast<Counted *>(v.p)->v); });
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
  clear();
  pushp(vals);
  pushi(KV_TYP_INT);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setconv(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `setconv' (Incompatible types).\n");
  clear();
  for (kvset *s : {back, cursors, vals}) kvdelset(&ctx, s);
  // With all sets gone, the cursor table must be empty, every allocated copy freed, and a, b and c
  // back to the one reference each started with.
  EXPECT_EQ(tab.count, 0u);
  EXPECT_EQ(livecounted, 0);
  EXPECT_EQ(a.nref + b.nref + c.nref, 3);
}

TEST_F(SetOpsTest, IndexTranslationBetweenSets) {
  kvset *y = hashed({10, 20, 30}), *x = hashed({30, 10}), *r = range(5, 40);
  struct Case {
    int (*fn)(kvexecctx *);
    kvset *target, *source;
    int index, result;
  };
  // An index into the source is turned into its value and then into that value's index in the
  // target. Index 1 of y is 10, which is second in x; index 2 is 20, absent from x and so -1. The
  // adding form comes last because it appends 20 to x as element 3.
  const Case cases[] = {
      {kvif_setndxtr, x, y, 1, 2},  {kvif_setndxtr, x, y, 2, -1},   {kvif_setndxtr, r, y, 3, 30},
      {kvif_setndxtr, x, r, 30, 1}, {kvif_setndxtradd, x, y, 2, 3},
  };
  for (const Case &c : cases) {
    pushi(c.index);
    pushp(c.source);
    pushp(c.target);
    EXPECT_EQ(c.fn(&ctx), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(static_cast<int32_t>(stack[0].i), c.result);
    clear();
  }
  pushi(4);
  pushp(y);
  pushp(x);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setndxtr(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1002: An index is out of range.\n");
  clear();
  for (kvset *s : {x, y, r}) kvdelset(&ctx, s);
}

TEST_F(SetOpsTest, IntersectionIntoNewSetWalksTheSmallerOperand) {
  kvset *l = hashed({1, 2, 3, 4, 5}), *r = hashed({4, 9, 2});
  kvset *i = binop(kvif_setinternew, l, r);
  // Both calls give the order of r, the smaller set, whichever side it stands on.
  EXPECT_EQ(ints(i), (std::vector<int>{4, 2}));
  kvdelset(&ctx, i);
  i = binop(kvif_setinternew, r, l);
  EXPECT_EQ(ints(i), (std::vector<int>{4, 2}));
  kvdelset(&ctx, i);
  for (kvset *s : {l, r}) kvdelset(&ctx, s);
}

}  // namespace

namespace {

// Random operands around the bucket threshold: every operator gives the mathematical
// result and leaves a set whose indices and lookups agree.
TEST_F(SetOpsTest, RandomOperandsGiveMathematicalResults) {
  using Op = int (*)(kvexecctx *);
  struct Named {
    Op fn;
    int kind;  // 0 union, 1 difference, 2 intersection
  };
  const Named ops[] = {
      {kvif_setunion, 0}, {kvif_setdiff, 1}, {kvif_setinter, 2}, {kvif_setinterkeep, 2}, {kvif_setinternew, 2}};
  // A fixed seed repeats the same operands on each run. Unsigned arithmetic wraps harmlessly, and
  // the shift drops the low bits, which repeat with short periods in this kind of generator.
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  // Returns a set and puts the same elements into out. About a quarter are ranges of 1 to 30
  // integers; the others are hashed from 0 to 49 draws, so they may be empty or contain repeats,
  // and about a third of them are finalised.
  auto operand = [&](std::set<int> *out) -> kvset * {
    if (rnd(4) == 0) {
      int a = static_cast<int>(rnd(60)), b = a + static_cast<int>(rnd(30));
      for (int k = a; k <= b; k++) out->insert(k);
      return dynrange(a, b);
    }
    std::vector<int> xs;
    for (uint32_t k = 0, n = rnd(50); k < n; k++) xs.push_back(static_cast<int>(rnd(100)));
    out->insert(xs.begin(), xs.end());
    return hashed(xs, rnd(3) != 0);
  };
  for (int round = 0; round < 600; round++) {
    const Named &op = ops[round % 5];
    std::set<int> a, b, expect;
    kvset *l = operand(&a), *r = operand(&b);
    if (op.kind == 0) {
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(expect, expect.end()));
    } else if (op.kind == 1) {
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(expect, expect.end()));
    } else {
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(expect, expect.end()));
    }
    kvset *res = binop(op.fn, l, r);
    std::vector<int> got = ints(res);
    // Result order depends on the operator and the storage form, so it is sorted before the
    // comparison with the ascending std::set.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<int>(expect.begin(), expect.end())) << "round " << round;
    expectconsistent(res);
    kvdelset(&ctx, res);
    // Of the five operators only this one leaves its operands to the caller; deleting them after
    // the others would release them twice.
    if (op.fn == kvif_setinternew) {
      kvdelset(&ctx, l);
      kvdelset(&ctx, r);
    }
  }
}

}  // namespace

namespace {

TEST_F(SetOpsTest, NullSetOperandsAreReportedOnce) {
  using Op = int (*)(kvexecctx *);
  const Op ops[] = {kvif_setcopy,   kvif_setclear,  kvif_setassign, kvif_setaddto,     kvif_setsubfrom,
                    kvif_setunion,  kvif_setdiff,   kvif_setinter,  kvif_setinterkeep, kvif_setinternew,
                    kvif_setfinal,  kvif_setfirst,  kvif_setlast,   kvif_setsize,      kvif_setbounds,
                    kvif_isdynamic, kvif_setndxadd, kvif_setndxint, kvif_setinint,     kvif_setincl,
                    kvif_seteq,     kvif_setndxtr,  kvif_setelt,    kvif_setfirstelt,  kvif_setpopelt,
                    kvif_setfill,   kvif_sethull,   kvif_ref2ndx};
  for (Op fn : ops) {
    // Three slots cover functions such as kvif_setndxtr, which takes an index, a source and a
    // target. Even with several null operands, exactly one message may appear.
    for (int k = 0; k < 3; k++) pushp(nullptr);
    EXPECT_EQ(messages([&] { EXPECT_EQ(fn(&ctx), KV_ST_REPORTED); }),
              "Kavri: E-1004: Trying to access an uninitialized object (set).\n");
    clear();
  }
}

}  // namespace

namespace {

// A union, in-place union or hull that would hold all 2^32 integers reports the range
// error instead of wrapping to an empty set.
TEST_F(SetOpsTest, RangeResultsOfEveryIntegerAreRefused) {
  constexpr int lo = INT32_MIN, hi = INT32_MAX;
  // The two ranges adjoin at 0 and 1 and together hold 2^32 integers, one more than a 32-bit size
  // can count.
  EXPECT_EQ(messages([&] { binop(kvif_setunion, range(lo, 0), range(1, hi), KV_ST_REPORTED); }),
            "Kavri: E-1000: Inconsistent range.\n");
  kvset *t = dynrange(lo, -2);
  pushp(range(-1, hi));
  pushp(t);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_setaddto(&ctx), KV_ST_REPORTED); }), "Kavri: E-1000: Inconsistent range.\n");
  EXPECT_EQ(t->first, lo);
  EXPECT_EQ(kvsetlast(t), -2);
  clear();
  kvdelset(&ctx, t);
  kvset *ends = hashed({hi, lo});
  pushp(ends);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_sethull(&ctx), KV_ST_REPORTED); }), "Kavri: E-1000: Inconsistent range.\n");
  clear();
  kvdelset(&ctx, ends);
}

}  // namespace
