// Sets: ranges and hashed storage, growth, removal, finalisation, index tables, type
// services, shared views, array links and the host accessors.
#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/values/sets.h"
#include "valfixture.h"

namespace {

constexpr uint32_t kHashedInt = KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC;
constexpr uint32_t kHashedReal = KV_TYP_REAL | KV_TYP_HASHED | KV_TYP_DYNAMIC;
constexpr uint32_t kHashedString = KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC;
constexpr uint32_t kDynRange = KV_TYP_INT | KV_TYP_DYNAMIC;

// Follows the ring from the cursor to the node with index 1. The set must not be empty, since it
// then has no cursor to start from.
kvsetnode *kvsetfirstnodefortest(const kvset *s) {
  kvsetnode *n = s->cursor;
  while (n->ndx != 1) n = n->ring;
  return n;
}

// The helpers call the set functions directly, without the stack. Reading goes through the index
// functions, so the numbering of elements is checked along with their values.
class SetTest : public ValueTest {
 protected:
  kvset *hashed(uint32_t tw, std::initializer_list<int> values) {
    kvset *s = kvnewset(&ctx, tw, 0, 0);
    for (int x : values) add(s, ival(x));
    return s;
  }
  // Looks the value up, adding it if absent, and returns its index. Starting from -2 exposes a
  // call that reports success without setting the index. The set must accept the value, so this
  // does not suit missing values in constant sets.
  int add(kvset *s, kvvalue v) {
    int ndx = -2;
    EXPECT_EQ(kvgetsetndx(&ctx, s, &v, &ndx), 0);
    return ndx;
  }
  // Reads element by element from the first index to the last, which serves both ranges, numbered
  // by their integers, and hashed sets, numbered from 1. A range ending at the largest int must
  // not be passed, as the loop condition would never become false.
  std::vector<int> ints(kvset *s) {
    std::vector<int> out;
    for (int k = s->first; k <= kvsetlast(s); k++) {
      kvvalue v;
      EXPECT_NE(kvgetelsetval(&ctx, s, k, &v), nullptr);
      out.push_back(v.i);
    }
    return out;
  }
};

TEST_F(SetTest, ConstantRangeHoldsItsIntegers) {
  kvset *s = kvnewset(&ctx, KV_TYP_INT | KV_TYP_VARIANT, 3, 6);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ints(s), (std::vector<int>{3, 4, 5, 6}));
  // The variant flag given at creation is not kept on a constant range.
  EXPECT_EQ(s->type & KV_TYP_VARIANT, 0u);
  kvvalue nine = ival(9);
  EXPECT_EQ(kvgetelsetndx(&ctx, s, &nine), 9);  // no bounds test
  EXPECT_EQ(kvchkelset(&ctx, s, &nine), 0);
  // The odd starting value shows that a refused lookup on a range leaves the index unwritten.
  int ndx = -7;
  EXPECT_EQ(kvgetsetndx(&ctx, s, &nine, &ndx), 1);  // constant: never widened
  EXPECT_EQ(ndx, -7);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, NewSetRefusesBadRanges) {
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvnewset(&ctx, KV_TYP_INT, 3, 2), nullptr); }),
            "Kavri: E-1000: Inconsistent range.\n");
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvnewset(&ctx, KV_TYP_REAL, 1, 2), nullptr); }),
            "Kavri: E-1001: Conflicting types in set operation (..).\n");
}

TEST_F(SetTest, DynamicRangeWidensOnLookup) {
  kvset *s = kvnewset(&ctx, kDynRange, 0, 0);
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(add(s, ival(4)), 4);
  EXPECT_EQ(ints(s), (std::vector<int>{4}));
  kvsetempty(&ctx, s);
  add(s, ival(5));
  // A range has no gaps, so adding 7 to {5} brings in 6 as well, and adding 10 brings in 8 and 9.
  // Widening downwards to 2 moves the first element and keeps the last.
  add(s, ival(7));
  EXPECT_EQ(add(s, ival(10)), 10);
  EXPECT_EQ(ints(s), (std::vector<int>{5, 6, 7, 8, 9, 10}));
  add(s, ival(2));
  EXPECT_EQ(s->first, 2);
  EXPECT_EQ(kvsetlast(s), 10);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, BucketsAppearAbove16AndDouble) {
  kvset *s = kvnewset(&ctx, kHashedInt, 0, 0);
  // Up to 16 elements there is no table. The 17th creates 32 buckets, which last through element
  // 32, and the 33rd doubles them to 64, so the size does not exceed the bucket count.
  for (int k = 1; k <= 16; k++) add(s, ival(k * 7));
  EXPECT_EQ(s->buckets, nullptr);
  add(s, ival(17 * 7));
  EXPECT_EQ(s->nbuckets, 32u);
  for (int k = 18; k <= 32; k++) add(s, ival(k * 7));
  EXPECT_EQ(s->nbuckets, 32u);
  add(s, ival(33 * 7));
  EXPECT_EQ(s->nbuckets, 64u);
  for (int k = 1; k <= 33; k++) {
    kvvalue v = ival(k * 7);
    EXPECT_EQ(kvgetelsetndx(&ctx, s, &v), k);
  }
  EXPECT_EQ(add(s, ival(7)), 1);  // present: no second element
  EXPECT_EQ(s->size, 33u);
  kvdelset(&ctx, s);
}

// However often the buckets are rebuilt, every node sits in exactly one chain, the one of
// its own bucket, and every element keeps its index.
TEST_F(SetTest, RebuiltBucketsHoldEveryNodeOnceInItsOwnBucket) {
  const struct {
    uint32_t type;
    kvvalue (*value)(int);
  } cases[] = {
      {kHashedInt, [](int k) { return ival(k * 7); }},
      {kHashedReal, [](int k) { return rval(k * 0.5); }},
  };
  for (const auto &c : cases) {
    kvset *s = kvnewset(&ctx, c.type, 0, 0);
    for (int k = 1; k <= 5000; k++) {
      EXPECT_EQ(add(s, c.value(k)), k);
      // 17 elements is the first build of the table and 33 the first doubling; 5000 checks the
      // outcome of all later rebuilds.
      if (k != 17 && k != 33 && k != 5000) continue;  // just rebuilt, and the end
      uint32_t linked = 0;
      for (uint32_t b = 0; b < s->nbuckets; b++)
        for (kvsetnode *n = s->buckets[b]; n; n = n->bnext, linked++)
          ASSERT_EQ(kvkeybucket(s, kvnodekey(s->type, n)), &s->buckets[b]);
      // Every node was found in the chain of its own bucket, so a total equal to the size means
      // that none is missing or linked twice.
      EXPECT_EQ(linked, s->size) << k;
    }
    for (int k = 1; k <= 5000; k++) {
      kvvalue v = c.value(k);
      EXPECT_EQ(kvgetelsetndx(&ctx, s, &v), k);
    }
    kvdelset(&ctx, s);
  }
}

// Integers filled at any stride (powers of two and their neighbours included, which a
// bucket count or its predecessor would divide) spread over the buckets: no chain grows
// long, so lookups stay constant-time whatever the keys' pattern.
TEST_F(SetTest, StridedIntegersKeepBucketChainsShort) {
  for (int stride : {1, 2, 3, 7, 13, 15, 16, 31, 1024, 4095, 65535, 65536, -3}) {
    kvset *s = kvnewset(&ctx, kHashedInt, 0, 0);
    const int count = 40000;
    // Multiplied as unsigned numbers: large strides wrap around as 32-bit keys do.
    for (int k = 0; k < count; k++)
      add(s, ival(static_cast<int>(static_cast<uint32_t>(k) * static_cast<uint32_t>(stride))));
    // The largest product is 39999 * 65536 = 2621374464, beyond a signed int but below 2^32, so
    // the wrapped keys remain distinct and the set must hold all 40000.
    ASSERT_EQ(s->size, static_cast<uint32_t>(count));
    uint32_t longest = 0;
    for (uint32_t b = 0; b < s->nbuckets; b++) {
      uint32_t chain = 0;
      for (kvsetnode *n = s->buckets[b]; n; n = n->bnext) chain++;
      longest = std::max(longest, chain);
    }
    EXPECT_LE(longest, 4u) << "stride " << stride;
    kvdelset(&ctx, s);
  }
}

TEST_F(SetTest, RemovalRenumbersTheFollowingElements) {
  kvset *s = hashed(kHashedInt, {50, 40, 30, 20, 10});
  kvvalue v = ival(30);
  // A removal returns the number of elements left, or -1 if the value was absent. Without the 30,
  // which was third, 20 moves from index 4 to 3.
  EXPECT_EQ(kvsetremove(&ctx, s, &v), 4);
  EXPECT_EQ(ints(s), (std::vector<int>{50, 40, 20, 10}));
  kvvalue twenty = ival(20);
  EXPECT_EQ(kvgetelsetndx(&ctx, s, &twenty), 3);
  EXPECT_EQ(kvsetremove(&ctx, s, &v), -1);
  kvvalue first = ival(50);
  EXPECT_EQ(kvsetremove(&ctx, s, &first), 3);
  EXPECT_EQ(ints(s), (std::vector<int>{40, 20, 10}));
  // The new element gets the next index after renumbering: three are left, so 99 becomes the
  // fourth.
  EXPECT_EQ(add(s, ival(99)), 4);
  EXPECT_EQ(ints(s), (std::vector<int>{40, 20, 10, 99}));
  kvdelset(&ctx, s);
}

TEST_F(SetTest, RemovalKeepsBucketsUntilEmpty) {
  kvset *s = kvnewset(&ctx, kHashedInt, 0, 0);
  for (int k = 0; k < 40; k++) add(s, ival(k));
  for (int k = 39; k >= 1; k--) {
    kvvalue v = ival((k * 17) % 40);  // a permutation of 0..39 without 0
    // With 40 elements at the start, the first removal leaves 39, the value k has then, and the
    // two keep step down to 1.
    ASSERT_EQ(kvsetremove(&ctx, s, &v), k);
    // Removing single elements keeps the table even far below the size at which it was created;
    // only emptying the set drops it.
    EXPECT_NE(s->buckets, nullptr);
  }
  kvvalue zero = ival(0);
  EXPECT_EQ(kvsetremove(&ctx, s, &zero), 0);
  EXPECT_EQ(s->buckets, nullptr);
  EXPECT_EQ(s->cursor, nullptr);
  kvdelset(&ctx, s);
}

// One rule for reals with and without buckets: 0.0 and -0.0 are one element, every NaN
// is one element.
TEST_F(SetTest, RealsZeroAndNaNAreSingleElements) {
  const double nan1 = std::numeric_limits<double>::quiet_NaN();
  const double nan2 = -std::nan("7");
  // Without filler the set is too small for buckets and is searched without them; 30 fillers force
  // the table. None of the fillers, 0.5 to 29.5, is a zero.
  for (int filler : {0, 30}) {
    kvset *s = kvnewset(&ctx, kHashedReal, 0, 0);
    for (int k = 0; k < filler; k++) add(s, rval(k + 0.5));
    int zero = add(s, rval(0.0));
    EXPECT_EQ(add(s, rval(-0.0)), zero) << filler;
    int nan = add(s, rval(nan1));
    EXPECT_EQ(add(s, rval(nan2)), nan) << filler;
    EXPECT_EQ(s->size, static_cast<uint32_t>(filler + 2));
    kvvalue negzero = rval(-0.0);
    // The set held the fillers, one zero and one NaN. Removing the zero under its other sign must
    // find it and leave the fillers plus one.
    EXPECT_EQ(kvsetremove(&ctx, s, &negzero), filler + 1);
    kvdelset(&ctx, s);
  }
}

TEST_F(SetTest, NullAndEmptyStringAreOneElement) {
  kvset *s = kvnewset(&ctx, kHashedString, 0, 0);
  static const char abc[] = "abc";
  EXPECT_EQ(add(s, sval(abc)), 1);
  EXPECT_EQ(add(s, sval(nullptr)), 2);
  EXPECT_EQ(add(s, sval("")), 2);
  kvvalue out;
  kvgetelsetval(&ctx, s, 2, &out);
  // The element was first added as null and is read back as null, also after the lookup with the
  // empty string.
  EXPECT_EQ(out.s, nullptr);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, ElementByIndexOutOfRange) {
  kvset *s = hashed(kHashedInt, {4, 5});
  kvvalue out;
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvgetelsetval(&ctx, s, 3, &out), nullptr); }),
            "Kavri: E-1002: An index is out of range.\n");
  // Hashed indices start at 1, so 0 is as invalid as the 3 beyond the end.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvgetelsetval(&ctx, s, 0, &out), nullptr); }),
            "Kavri: E-1002: An index is out of range.\n");
  kvdelset(&ctx, s);
}

TEST_F(SetTest, IndexTable) {
  // The result is not always the address of a table: for this pair and for the range below, a
  // small number comes back in the pointer. Callers must tell the cases apart before reading
  // through it.
  kvset *two = hashed(kHashedInt, {8, 9});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kvgetsetndxtab(&ctx, two)), 2u);
  kvset *range = kvnewset(&ctx, kDynRange, 0, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kvgetsetndxtab(&ctx, range)), 0x20000u);

  kvset *s = hashed(kHashedInt, {30, 10, 20});
  void **tab = kvgetsetndxtab(&ctx, s);
  ASSERT_EQ(tab, s->ndxtab);
  // 10 is the second element but sits in entry 3, while entry 0 counts the holders, which is 2
  // after the second request.
  EXPECT_EQ(static_cast<kvsetnode *>(tab[3])->ival, 10);
  EXPECT_EQ(kvgetsetndxtab(&ctx, s), tab);  // a second holder
  EXPECT_EQ(reinterpret_cast<intptr_t>(tab[0]), 2);
  // The first release only lowers the count of holders; the second frees the table.
  kvrelsetndxtab(&ctx, s);
  EXPECT_EQ(s->ndxtab, tab);
  kvrelsetndxtab(&ctx, s);
  EXPECT_EQ(s->ndxtab, nullptr);

  // A set that changes forgets its table: reads by index stay right.
  kvgetsetndxtab(&ctx, s);
  add(s, ival(40));
  EXPECT_EQ(s->ndxtab, nullptr);
  EXPECT_EQ(ints(s), (std::vector<int>{30, 10, 20, 40}));
  kvrelsetndxtab(&ctx, s);  // the holder's release finds nothing to do
  kvdelset(&ctx, s);
  kvdelset(&ctx, range);
  kvdelset(&ctx, two);
}

TEST_F(SetTest, FinaliseInOrderMovesNothing) {
  kvset *s = hashed(kHashedInt, {5, 6, 7, 8});
  kvsetnode *first = kvsetfirstnodefortest(s);
  EXPECT_EQ(kvfinalset(&ctx, s), 0);
  EXPECT_FALSE(kvsetisdynamic(s));
  // The nodes already lie in index order, so the first one must keep its address. Finalising once
  // more is accepted and changes nothing.
  EXPECT_EQ(kvsetfirstnodefortest(s), first);
  EXPECT_EQ(ints(s), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(kvfinalset(&ctx, s), 0);
  int ndx;
  kvvalue nine = ival(9);
  EXPECT_EQ(kvgetsetndx(&ctx, s, &nine, &ndx), 1);
  // For a hashed constant set a missing value yields status 1 and index -1, whereas a constant
  // range leaves the index untouched.
  EXPECT_EQ(ndx, -1);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, FinaliseLaysScatteredNodesOutInIndexOrder) {
  // 5 elements stay below the bucket threshold and 40 exceed it, so finalising is tested both
  // without a table and with one that must match the moved nodes.
  for (int n : {5, 40}) {
    kvset *s = kvnewset(&ctx, kHashedString, 0, 0);
    std::vector<std::string> names;  // stand-ins for interned strings: distinct pointers
    // All names are created before any pointer is taken from them. If the vector grew later, its
    // strings could move and the pointers already in the set would dangle.
    for (int k = 0; k < n; k++) names.push_back("s" + std::to_string(k));
    std::vector<kvset *> noise;
    for (int k = 0; k < n; k++) {
      noise.push_back(hashed(kHashedInt, {k}));  // other blocks between the nodes
      kvvalue v = sval(names[k].c_str());
      add(s, v);
      if (k % 4 == 1) {  // remove and add again: the ring order no longer follows memory
        kvsetremove(&ctx, s, &v);
        add(s, v);
      }
    }
    std::vector<const char *> before;
    for (int k = 1; k <= n; k++) {
      kvvalue v;
      kvgetelsetval(&ctx, s, k, &v);
      before.push_back(v.s);
    }
    ASSERT_EQ(kvfinalset(&ctx, s), 0);
    EXPECT_EQ(s->buckets != nullptr, n > 16);
    const char *base = reinterpret_cast<const char *>(kvsetfirstnodefortest(s));
    for (int k = 1; k <= n; k++) {
      kvvalue v;
      ASSERT_NE(kvgetelsetval(&ctx, s, k, &v), nullptr);
      EXPECT_EQ(v.s, before[k - 1]) << n << " " << k;
      kvvalue probe = sval(before[k - 1]);
      EXPECT_EQ(kvgetelsetndx(&ctx, s, &probe), k);
    }
    // In a contiguous layout the last node lies n - 1 node sizes after the first, 39 of them for
    // 40 elements. Its index must then be n.
    const char *last = base + (n - 1) * kvsetlongnode;
    EXPECT_EQ(reinterpret_cast<const kvsetnode *>(last)->ndx, static_cast<uint32_t>(n));
    kvdelset(&ctx, s);
    for (kvset *x : noise) kvdelset(&ctx, x);
  }
}

TEST_F(SetTest, FinalisePermutesNodesFillingOneBlockInPlace) {
  kvset *s = hashed(kHashedInt, {1, 2, 3, 4});
  kvsetnode *lo = kvsetfirstnodefortest(s);
  kvvalue two = ival(2);
  kvsetremove(&ctx, s, &two);
  add(s, two);  // reuses the recycled node: memory order 1 2 3 4, ring order 1 3 4 2
  ASSERT_EQ(kvfinalset(&ctx, s), 0);
  EXPECT_EQ(kvsetfirstnodefortest(s), lo);
  EXPECT_EQ(ints(s), (std::vector<int>{1, 3, 4, 2}));
  // The fourth place in memory held 4 before finalising. With ring order 1, 3, 4, 2 it must now
  // hold 2, inside the same block.
  auto *fourth = reinterpret_cast<kvsetnode *>(reinterpret_cast<char *>(lo) + 3 * kvsetshortnode);
  EXPECT_EQ(fourth->ival, 2);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, FinaliseRefusesSharedAndVariantSets) {
  kvset *shared = hashed(kHashedInt, {1, 2});
  // With a context the call marks the set as shared; with null, as further down, it takes the mark
  // away. While marked, the set cannot be finalised and stays dynamic.
  kvsetshareflag(&ctx, shared);
  EXPECT_EQ(kvfinalset(&ctx, shared), 1);
  EXPECT_TRUE(kvsetisdynamic(shared));
  kvsetshareflag(nullptr, shared);
  EXPECT_FALSE(kvsetisshared(shared));
  kvset *variant = hashed(kHashedInt | KV_TYP_VARIANT, {1});
  EXPECT_EQ(kvfinalset(&ctx, variant), 1);
  kvdelset(&ctx, variant);
  kvdelset(&ctx, shared);
}

TEST_F(SetTest, ResetIsRefusedWhileIndexingOrFinal) {
  kvset *s = hashed(kHashedInt, {1, 2, 3});
  int kind = 0;
  // Attaching registers an array that uses the set for indexing. An ordinary set is returned as it
  // is, with kind 1, and cannot be reset until the array is detached.
  kvset *used = kvsetattach(&ctx, s, nullptr, &kind);
  EXPECT_EQ(used, s);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(kvresetset(&ctx, s), 1);
  kvsetdetach(&ctx, s);
  EXPECT_EQ(kvresetset(&ctx, s), 0);
  EXPECT_EQ(s->size, 0u);
  kvfinalset(&ctx, s);
  EXPECT_EQ(kvresetset(&ctx, s), 1);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, PrivateIndexSetIsReplacedForTheArray) {
  kvset *decl = kvnewset(&ctx, kHashedInt | KV_TYP_PRIVIDX | KV_TYP_VARIANT, 0, 0);
  int kind = 0;
  // A set declared as a private index is not used itself: the array gets a separate set with the
  // same type word, reported as kind 2.
  kvset *own = kvsetattach(&ctx, decl, nullptr, &kind);
  ASSERT_NE(own, decl);
  EXPECT_EQ(own->type, kHashedInt | KV_TYP_PRIVIDX | KV_TYP_VARIANT);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(kvsetisprivate(own), 1);
  add(own, ival(3));
  kvfinalset(&ctx, own);  // refused: variant
  // The flag is cleared by hand because finalising refuses variant sets. This lets the next call
  // show that releasing the private set both empties it and makes it dynamic again.
  own->type &= ~static_cast<uint32_t>(KV_TYP_DYNAMIC);
  EXPECT_EQ(kvsetrelprivate(&ctx, own, nullptr), 1);
  EXPECT_EQ(own->size, 0u);
  EXPECT_TRUE(kvsetisdynamic(own));
  kvsetdetach(&ctx, own);  // last array: the set goes
  EXPECT_EQ(kvsetrelprivate(&ctx, decl, nullptr), 0);
  kvdelset(&ctx, decl);
}

TEST_F(SetTest, DependentArraysAreDroppedAtFinalisation) {
  kvset *s = hashed(kHashedInt, {1});
  // Only the addresses of these variables are used, as identities of arrays.
  int a1, a2;
  EXPECT_NE(kvsetadddep(&ctx, s, &a1), 0u);
  EXPECT_NE(kvsetadddep(&ctx, s, &a2), 0u);
  kvsetremdep(&ctx, s, &a1);
  ASSERT_NE(s->deps, nullptr);
  // Unlinking the first array must leave the second as the sole entry of the list, with nothing
  // behind it.
  EXPECT_EQ(s->deps->array, &a2);
  EXPECT_EQ(s->deps->next, nullptr);
  kvfinalset(&ctx, s);
  EXPECT_EQ(s->deps, nullptr);
  EXPECT_EQ(kvsetadddep(&ctx, s, &a1), 0u);  // a final set keeps none
  kvset *variant = hashed(kHashedInt | KV_TYP_VARIANT, {});
  EXPECT_EQ(kvsetadddep(&ctx, variant, &a1), static_cast<uintptr_t>(0xa0000));
  kvdelset(&ctx, variant);
  kvdelset(&ctx, s);
}

// ---- Type services ----

TEST_F(SetTest, CreateThroughTheTypeEntry) {
  uint32_t code = deftype(0, KV_TYP_SET | kHashedInt);
  kvsetutypesvc(&types[0]);
  uint32_t settype = KV_TYP_SET | code;  // a value's type word names the set type
  auto *s = static_cast<kvset *>(kvvalcreate(&ctx, settype, nullptr, 0));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type >> KV_TYP_CODESHIFT, code);
  EXPECT_EQ(kvtwbase(s->type), static_cast<uint32_t>(KV_TYP_INT));
  EXPECT_EQ(kvtwkind(s->type), 0u);
  // In mode 0 an existing set is handed out again with one more reference, so s now needs two
  // deletions.
  EXPECT_EQ(kvvalcreate(&ctx, settype, s, 0), s);
  EXPECT_EQ(s->nref, 2);
  add(s, ival(1));
  // In this mode a new set of the same type is made, empty although s has an element, and dynamic.
  auto *c = static_cast<kvset *>(kvvalcreate(&ctx, settype, s, KVSVC_CONST));
  EXPECT_NE(c, s);
  EXPECT_EQ(c->size, 0u);
  EXPECT_TRUE(kvsetisdynamic(c));
  // Mode 0 answers whether the sets are equal and the share mode whether they differ, so s against
  // itself gives 1 and then 0. The constant mode and a null operand both fail.
  EXPECT_EQ(kvvalcompare(&ctx, settype, s, s, 0), 1);
  EXPECT_EQ(kvvalcompare(&ctx, settype, s, s, KVSVC_SHARE), 0);
  EXPECT_EQ(kvvalcompare(&ctx, settype, s, c, KVSVC_SHARE), 1);
  EXPECT_EQ(kvvalcompare(&ctx, settype, s, s, KVSVC_CONST), KVCMP_FAILED);
  EXPECT_EQ(kvvalcompare(&ctx, settype, s, nullptr, 0), KVCMP_FAILED);
  EXPECT_EQ(kvvalsize(&ctx, settype, nullptr), 0);
  // One integer element takes the set record plus one short node.
  EXPECT_EQ(kvvalsize(&ctx, settype, s), static_cast<int64_t>(kvsethashrec + kvsetshortnode));
  kvvaldelete(&ctx, settype, c);
  kvvaldelete(&ctx, settype, s);
  EXPECT_EQ(s->nref, 1);
  kvvaldelete(&ctx, settype, s);
}

TEST_F(SetTest, CopyService) {
  struct Case {
    uint32_t target;
    std::vector<int> source;  // empty: the range 3..5
    bool hashedsource;
    int result;
    std::vector<int> after;
    const char *msg;
  };
  // The target starts with the element 1, so each row also shows that copying replaces the
  // contents. A range accepts a hashed source of one element but refuses {6, 7}, although these
  // are adjacent, and is left empty by the refusal.
  const Case cases[] = {
      {kHashedInt, {9, 7, 8}, true, 0, {9, 7, 8}, ""},
      {kHashedInt, {}, false, 0, {3, 4, 5}, ""},
      {kDynRange, {}, false, 0, {3, 4, 5}, ""},
      {kDynRange, {6}, true, 0, {6}, ""},
      {kDynRange, {6, 7}, true, 1, {}, "Kavri: E-1001: Conflicting types in set operation (:=).\n"},
  };
  for (const Case &c : cases) {
    kvset *t = kvnewset(&ctx, c.target, 0, 0);
    add(t, ival(1));
    kvset *s = c.hashedsource ? hashed(kHashedInt, {}) : kvnewset(&ctx, KV_TYP_INT, 3, 5);
    for (int x : c.source) add(s, ival(x));
    int result = -1;
    EXPECT_EQ(messages([&] { result = kvcopyset(&ctx, nullptr, t, s, 0); }), c.msg);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ints(t), c.after);
    EXPECT_EQ(s->nref, 1);  // the source is unchanged and keeps its own reference
    EXPECT_EQ(s->size, c.hashedsource ? c.source.size() : 3u);
    kvdelset(&ctx, s);
    kvdelset(&ctx, t);
  }
}

TEST_F(SetTest, CopyIntoFinalOrSharedSetIsRefused) {
  kvset *s = hashed(kHashedInt, {1});
  kvset *fin = hashed(kHashedInt, {2});
  kvfinalset(&ctx, fin);
  int r = 0;
  EXPECT_EQ(messages([&] { r = kvcopyset(&ctx, nullptr, fin, s, 0); }),
            "Kavri: E-1003: Trying to modify a finalized or fixed set.\n");
  // The refused copy must leave the final set with its own element.
  EXPECT_EQ(r, 1);
  EXPECT_EQ(ints(fin), (std::vector<int>{2}));
  kvset *t = hashed(kHashedInt, {5});
  EXPECT_EQ(kvcopyset(&ctx, nullptr, t, nullptr, 0), 0);  // a null source empties
  EXPECT_EQ(t->size, 0u);
  kvdelset(&ctx, t);
  kvdelset(&ctx, fin);
  kvdelset(&ctx, s);
}

TEST_F(SetTest, EqualityAndInclusion) {
  kvset *a = hashed(kHashedInt, {1, 2, 3});
  kvset *b = hashed(kHashedInt, {3, 1, 2});
  kvset *r = kvnewset(&ctx, KV_TYP_INT, 1, 3);
  kvset *r2 = kvnewset(&ctx, KV_TYP_INT, 2, 3);
  kvset *noints = kvnewset(&ctx, kHashedString, 0, 0);
  kvset *none = hashed(kHashedInt, {});
  EXPECT_EQ(kvseteq(&ctx, a, b), 1);
  EXPECT_EQ(kvseteq(&ctx, a, r), 1);
  EXPECT_EQ(kvseteq(&ctx, r, a), 1);
  EXPECT_EQ(kvseteq(&ctx, r2, a), 0);
  // The question is whether the first set lies within the second: 2..3 is in {1, 2, 3}, but not
  // the other way round.
  EXPECT_EQ(kvsetincl(&ctx, r2, a), 1);
  EXPECT_EQ(kvsetincl(&ctx, a, r2), 0);
  EXPECT_EQ(kvsetincl(&ctx, r2, r), 1);
  EXPECT_EQ(kvseteq(&ctx, noints, none), 1);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvsetincl(&ctx, noints, none), -1); }),
            "Kavri: E-1001: Conflicting types in set operation (-).\n");
  // While both were empty, the different element types did not matter for equality. One string is
  // enough to make it a type conflict, reported as -1.
  add(noints, sval("x"));
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvseteq(&ctx, noints, a), -1); }),
            "Kavri: E-1001: Conflicting types in set operation (=).\n");
  for (kvset *s : {a, b, r, r2, noints, none}) kvdelset(&ctx, s);
}

// Elements of a user type: the set holds one reference on each.
struct Counted {
  int nref = 1;
};
// Only counts. The objects are local variables of the test, so the delete service below likewise
// lowers the count and frees nothing.
void *countedcreate(kvexecctx *, void *, void *v, int) {
  static_cast<Counted *>(v)->nref++;
  return v;
}
void counteddelete(kvexecctx *, void *, void *v, int) { static_cast<Counted *>(v)->nref--; }

TEST_F(SetTest, ObjectElementsAreCounted) {
  uint32_t code = deftype(1, KV_TYP_RECORD);
  types[1].create = countedcreate;
  types[1].del = counteddelete;
  Counted x, y;
  kvset *s = kvnewset(&ctx, code | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  add(s, pval(&x));
  add(s, pval(&y));
  // x is already present, so this takes no further reference: 2 is the test's own plus one for the
  // set. The clone made next raises it to 3, and removing x from the clone brings it back.
  add(s, pval(&x));
  EXPECT_EQ(x.nref, 2);
  kvset *c = kvsetclone(&ctx, s);
  EXPECT_EQ(x.nref, 3);
  kvvalue vx = pval(&x);
  kvsetremove(&ctx, c, &vx);
  EXPECT_EQ(x.nref, 2);
  kvdelset(&ctx, c);
  EXPECT_EQ(y.nref, 2);
  kvdelset(&ctx, s);
  EXPECT_EQ(x.nref, 1);
  EXPECT_EQ(y.nref, 1);
}

TEST_F(SetTest, SharedViewReadsTheOwnersNodes) {
  uint32_t code = deftype(0, KV_TYP_SET | kHashedInt);
  kvsetutypesvc(&types[0]);
  uint32_t settype = KV_TYP_SET | code;
  kvset *owner = hashed(kHashedInt, {4, 8, 15});
  // A view can only be made of a set marked as shared, so the same request fails here and succeeds
  // once the mark is set.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcreate(&ctx, settype, owner, KVSVC_SHARE), nullptr); }),
            "Kavri: E-1019: Invalid shared entity (NULL reference or invalid state).\n");
  kvsetshareflag(&ctx, owner);
  auto *view = static_cast<kvset *>(kvvalcreate(&ctx, settype, owner, KVSVC_SHARE));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(kvsetisshared(view));
  EXPECT_EQ(ints(view), (std::vector<int>{4, 8, 15}));
  int ndx;
  kvvalue sixteen = ival(16);
  EXPECT_EQ(kvgetsetndx(&ctx, view, &sixteen, &ndx), 1);  // read-only
  kvdelset(&ctx, view);
  kvsetshareflag(nullptr, owner);
  // Deleting the view must leave the nodes it was reading in place, as they belong to the owner.
  EXPECT_EQ(ints(owner), (std::vector<int>{4, 8, 15}));
  kvset *fresh = static_cast<kvset *>(kvvalcreate(&ctx, settype, nullptr, KVSVC_SHARE));
  EXPECT_EQ(fresh->size, 0u);
  kvdelset(&ctx, fresh);
  kvdelset(&ctx, owner);
}

// ---- Host accessors ----

TEST_F(SetTest, HostAccessors) {
  kvset *r = kvnewset(&ctx, KV_TYP_INT, 1, 5);
  kvvalue nine = ival(9);
  // For a range the host function also returns the integer itself without a bounds test, so 9 is
  // no proof of membership in 1..5.
  EXPECT_EQ(KVDAgetelsetndx(&model, r, &nine), 9);
  EXPECT_EQ(KVDAgetfirstsetndx(r), 1);
  EXPECT_EQ(KVDAgetlastsetndx(r), 5);
  EXPECT_EQ(KVDAgetsetsize(r), 5);
  EXPECT_EQ(KVDAgetsettype(r), KV_TYP_INT);
  kvvalue out;
  EXPECT_EQ(KVDAgetelsetval(r, 2, &out), &out);
  EXPECT_EQ(out.i, 2);
  EXPECT_EQ(messages([&] { EXPECT_EQ(KVDAgetelsetval(nullptr, 1, &out), nullptr); }),
            "Kavri: E-1004: Trying to access an uninitialized object (set).\n");
  EXPECT_EQ(messages([&] { EXPECT_EQ(KVDAgetelsetval(r, 1, nullptr), nullptr); }),
            "Kavri: E-1006: Null reference (getelsetval).\n");
  EXPECT_EQ(messages([&] { EXPECT_EQ(KVDAgetelsetval(r, 6, &out), nullptr); }),
            "Kavri: E-1002: An index is out of range.\n");
  kvset *h = hashed(kHashedInt, {10, 20});
  kvvalue twenty = ival(20), thirty = ival(30);
  EXPECT_EQ(KVDAgetelsetndx(&model, h, &twenty), 2);
  EXPECT_EQ(KVDAgetelsetndx(&model, h, &thirty), -1);
  // The host lookup of 30 returned -1 and must not have added it.
  EXPECT_EQ(h->size, 2u);
  kvdelset(&ctx, h);
  kvdelset(&ctx, r);
}

TEST_F(SetTest, HostLooksStringsUpWithoutInterning) {
  model.lexicon = kvnewlexicon(0, nullptr);
  const char *abc = kvregstring(model.lexicon, "abc");
  kvset *s = kvnewset(&ctx, kHashedString, 0, 0);
  add(s, sval(abc));
  add(s, sval(nullptr));
  char text[] = "abc";  // the host's own buffer
  kvvalue v = sval(text);
  // The set holds the lexicon's pointer, not the address of this buffer, so the lookup has to find
  // the text through the lexicon first.
  EXPECT_EQ(KVDAgetelsetndx(&model, s, &v), 1);
  v = sval("xyz");
  EXPECT_EQ(KVDAgetelsetndx(&model, s, &v), -1);
  // Looking up an unknown text must not enter it in the lexicon as a side effect.
  EXPECT_EQ(kvteststringl(model.lexicon, "xyz", 3), nullptr);
  v = sval("");
  EXPECT_EQ(KVDAgetelsetndx(&model, s, &v), 2);
  // The set goes before the lexicon, whose string it refers to.
  kvdelset(&ctx, s);
  kvdellexicon(model.lexicon);
}

}  // namespace

namespace {

// All 2^32 integers have no 32-bit size: the range is refused instead of wrapping to empty.
TEST_F(SetTest, RangeOfEveryIntegerIsRefused) {
  constexpr int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvnewset(&ctx, KV_TYP_INT, lo, hi), nullptr); }),
            "Kavri: E-1000: Inconsistent range.\n");
  kvset *big = kvnewset(&ctx, KV_TYP_INT, lo + 1, hi);  // one less fits
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, 0xffffffffu);
  kvdelset(&ctx, big);

  // Starting from the single largest integer, adding the smallest would widen the range over all
  // integers. The call must refuse with a message and leave the index variable, the first element
  // and the size unchanged.
  kvset *s = kvnewset(&ctx, kDynRange, 0, 0);
  add(s, ival(hi));
  kvvalue v = ival(lo);
  int ndx = -7;
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvgetsetndx(&ctx, s, &v, &ndx), 1); }), "Kavri: E-1000: Inconsistent range.\n");
  EXPECT_EQ(ndx, -7);
  EXPECT_EQ(s->first, hi);
  EXPECT_EQ(s->size, 1u);
  kvdelset(&ctx, s);
}

}  // namespace
