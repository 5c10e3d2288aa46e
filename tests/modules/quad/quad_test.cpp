// kvquad's frame, term pool, term lists, operators and solver table on a real execution
// context and table: versions, parameter and services, block use and reuse of slots,
// the key order with its sorted prefix and unsorted tail (checked against a reference
// sum under random insertions and merges), the operators' refusals and in-place rules,
// and the term walk and variable arrays that solver modules get.
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "quadmod.h"
#include "runtime/values/mpvar.h"
#include "tests/modules/modfixture.h"

// C linkage keeps the parameter types out of the symbol name, so the linker cannot notice a
// mismatch: this declaration must be kept equal to the module's definition by hand.
extern "C" int kvquad_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

// Each test loads the module anew in SetUp and then works on two levels. The helper add builds
// lists directly through the term code, while binary and procedure call the module's routines by
// code with their arguments on the context's stack. Tests may change maxunsorted or the allocators
// in c, since the next test takes its context from a new load.
class QuadTest : public ModuleTest {
 protected:
  // Null until SetUp has loaded the module. It is the context behind modctx, so a change made here
  // is seen by routines called through the table.
  quadcontext *c = nullptr;

  void randomadditionsmatchasum();
  void SetUp() override {
    ModuleTest::SetUp();
    load(kvquad_init);
    c = qctx(modctx);
  }
  // The cast is unchecked: Fn has to be the function type that belongs to the service code, or the
  // call is undefined.
  template <class Fn>
  Fn svc(int code) {
    return reinterpret_cast<Fn>(service(code));
  }
  // This service is a pointer to a table of functions and not a function itself, hence the
  // static_cast where svc needs a reinterpret_cast.
  const kvquad_table *published() { return static_cast<const kvquad_table *>(service(KVDSO_SVC_INTERFACE)); }
  kvmpvar *var() { return kvnewvar(&ctx); }
  qexprec *rec() { return qnewrec(&ctx, c); }
  // The assertion returns from this helper alone: a refused addition is recorded as a failure, but
  // the calling test goes on. One variable left null makes a linear term, both null the constant.
  void add(qexprec *e, double k, kvmpvar *a = nullptr, kvmpvar *b = nullptr) {
    ASSERT_EQ(qaddterm(&ctx, c, e, k, a, b), 0);
  }
  // Every term in list order: (variable 1, variable 2, coefficient).
  using termlist = std::vector<std::tuple<kvmpvar *, kvmpvar *, double>>;
  // Follows the links as they are and sorts nothing, so terms of the unsorted tail come last, in
  // the order they were linked. A null expression gives an empty list.
  static termlist terms(const qexprec *e) {
    termlist out;
    for (const qterm *t = e ? e->head : nullptr; t; t = t->next) out.emplace_back(t->v1, t->v2, t->coef);
    return out;
  }
  // The sorted prefix increases strictly and the tail lies strictly inside it.
  static void checkinvariant(const qexprec *e) {
    // For an empty list only the count is checked; lastsorted is not looked at, so nothing is
    // demanded of it here.
    if (!e->head) {
      EXPECT_EQ(e->count, 0);
      return;
    }
    const qterm *t = e->head;
    // The end of the prefix is found by pointer and not by key. Were lastsorted missing from the
    // list, the walk would reach the last term, and the assertion stops it there before a null is
    // read.
    for (; t != e->lastsorted; t = t->next) {
      ASSERT_NE(t->next, nullptr) << "last sorted term not in the list";
      EXPECT_TRUE(qtermless(t, t->next));
    }
    int tail = 0;
    // Tail terms are compared with both ends of the prefix but not with one another, so the tail
    // may be in disorder and may hold the same key twice. The count is the length of this tail,
    // not of the whole list.
    for (const qterm *u = t->next; u; u = u->next, ++tail) {
      EXPECT_TRUE(qtermless(e->head, u));
      EXPECT_TRUE(qtermless(u, e->lastsorted));
    }
    EXPECT_EQ(tail, e->count);
  }
  // The second operand is pushed first, so that the first lies on top. The result slot is popped
  // after a refusal too, so a routine called this way has to leave exactly one slot in place of
  // the two.
  int binary(int code, void *first, void *second, qexprec **out) {
    pushPtr(second);
    pushPtr(first);
    const int status = callRoutine(code);
    *out = static_cast<qexprec *>(ctx.sp->p);
    --ctx.sp;
    return status;
  }
  // Pops nothing itself: the routine has to take both slots, which callers confirm with depth().
  // The second argument is a whole slot so that a test can choose which member it fills.
  int procedure(int code, void *first, kvslot second) {
    (++ctx.sp)[0] = second;
    pushPtr(first);
    return callRoutine(code);
  }
};

// ---- Frame ----

TEST_F(QuadTest, EntryGivesVersionsTableAndServices) {
  EXPECT_EQ(ifversion, 5018);
  EXPECT_EQ(version, 1006000);
  EXPECT_EQ(table->nconst, 0);
  ASSERT_EQ(table->nfct, 24);
  // Neighbours may share a code; only a step downwards fails.
  for (int i = 1; i < table->nfct; ++i) EXPECT_LE(table->fcts[i - 1].code, table->fcts[i].code);
  ASSERT_EQ(table->ntypes, 1);
  EXPECT_STREQ(table->types[0].name, "qexp");
  EXPECT_EQ(table->types[0].code, 1);
  EXPECT_EQ(table->types[0].flags, 0x2);
  EXPECT_EQ(table->nsvc, 11);
  // This service holds a plain number in its pointer field, so it is converted to an integer and
  // must not be called.
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 1002000);
  EXPECT_EQ(c->maxunsorted, 256);
}

TEST_F(QuadTest, VersionRequirementsAndMinimumVersions) {
  auto check = svc<kvdsochkversionfn>(KVDSO_SVC_CHKVERSION);
  // Accepted requirements run from the lowest version, 1002000, to the module's own, 1006000, both
  // included. 1001999 and 1006001 lie one step outside each end.
  const struct {
    int required;
    bool accepted;
  } requirements[] = {{1001000, false}, {1001999, false}, {1002000, true},
                      {1006000, true},  {1006001, false}, {1007000, false}};
  for (const auto &r : requirements) EXPECT_EQ(check(r.required) == 0, r.accepted) << r.required;
  EXPECT_EQ(svc<kvdsorestrictfn>(KVDSO_SVC_RESTRICT)(0xff), 0);
  auto minversion = svc<kvdsominversionfn>(KVDSO_SVC_MINVERSION);
  const struct {
    int kind, before, after;
  } cases[] = {{0, 0, 1002000}, {0, 1004000, 1004000}, {3, 1002000, 1003000},
               {4, 0, 1003000}, {4, 1005000, 1005000}, {1, 7, 7}};
  // The integer is both input and output, and it is only ever raised in these cases: kind 3 lifts
  // 1002000 to 1003000, kind 4 leaves 1005000 alone because it is above 1003000, and kind 1 leaves
  // 7 untouched.
  for (const auto &k : cases) {
    int v = k.before;
    minversion(k.kind, 1000, &v);
    EXPECT_EQ(v, k.after) << k.kind;
  }
}

TEST_F(QuadTest, ParameterIsFoundListedReadAndWritten) {
  int type = 0;
  auto find = svc<kvdsofindparamfn>(KVDSO_SVC_FINDPARAM);
  EXPECT_EQ(find("qe_maxunsorted", &type, 0, &ctx, c), 0);
  EXPECT_EQ(type, 0x3001);
  // Names are compared with their case, so the same name in capitals is unknown.
  EXPECT_EQ(find("QE_MAXUNSORTED", &type, 0, &ctx, c), -1);
  const char *name = nullptr, *descr = nullptr;
  auto next = svc<kvdsonextparamfn>(KVDSO_SVC_NEXTPARAM);
  // The return value is the cursor for the next call. With a single parameter the walk goes from 0
  // to 1, and the call with 1 returns 0 for the end.
  EXPECT_EQ(next(0, &name, &descr, &type), 1);
  EXPECT_STREQ(name, "qe_maxunsorted");
  EXPECT_STREQ(descr, "");
  EXPECT_EQ(next(1, &name, &descr, &type), 0);

  pushInt(0);
  ASSERT_EQ(callRoutine(0), 0);
  EXPECT_EQ(top().i, 256);
  --ctx.sp;
  std::string printed = messages([&] {
    pushInt(1);
    EXPECT_EQ(callRoutine(0), KV_ST_REPORTED);
    --ctx.sp;
    // A write takes the value below and the parameter number on top, so this asks for 600 to be
    // stored in parameter 2, which does not exist.
    pushInt(600);
    pushInt(2);
    EXPECT_EQ(callRoutine(1), KV_ST_REPORTED);
  });
  EXPECT_EQ(printed, "Qexp: Wrong control parameter number.\nQexp: Wrong control parameter number.\n");
  EXPECT_EQ(c->maxunsorted, 256);
  // A refused write leaves its number and value, as a refused read leaves its number.
  EXPECT_EQ(depth(), 2);
}

TEST_F(QuadTest, MemoryOfContextBlocksAndValues) {
  auto memuse = svc<kvdsomemusefn>(KVDSO_SVC_MEMUSE);
  // A context without blocks takes 32 bytes. The first term opens a block of 6416, which is 200
  // slots of 32 bytes and 16 more. An expression is 32 bytes and 32 for each of its terms, so two
  // terms give 32 + 64.
  EXPECT_EQ(memuse(&ctx, c, 0, nullptr), 32);
  kvmpvar *x = var();
  qexprec *e = rec();
  add(e, 1, x, x);
  add(e, 2, nullptr, x);
  EXPECT_EQ(memuse(&ctx, c, 0, nullptr), 32 + 6416);
  EXPECT_EQ(memuse(&ctx, c, 1, e), 32 + 64);
  EXPECT_EQ(memuse(&ctx, c, 1, nullptr), 32);
  EXPECT_EQ(memuse(&ctx, c, 2, e), -1);
  kvmpvar **vars = nullptr;
  // The result 2 is the number of terms, x*x and 2x, while the array lists the variable x once.
  // That array then belongs to the context and is counted in its memory.
  ASSERT_EQ(published()->prepare(&ctx, c, e, nullptr, nullptr, nullptr, &vars), 2);
  EXPECT_EQ(memuse(&ctx, c, 0, nullptr), 32 + 6416 + 16);  // one variable and the null
  qrelease(&ctx, c, e);
}

// ---- Pool ----

TEST_F(QuadTest, TwoHundredAndFirstSlotOpensABlockAndFreedSlotsComeFirst) {
  std::vector<qterm *> slots;
  // Exactly 200 terms fit into one block, so this loop fills the first block to its last slot
  // without opening a second.
  for (int i = 0; i < 200; ++i) slots.push_back(qnewterm(&ctx, c, i, nullptr, nullptr));
  EXPECT_EQ(qblockcount(c), 1u);
  qterm *extra = qnewterm(&ctx, c, 0, nullptr, nullptr);
  EXPECT_EQ(qblockcount(c), 2u);
  EXPECT_EQ(c->current->used, 1u);
  // Freed slots are handed out last in, first out: 17 and then 3 are freed, so 3 comes back before
  // 17. The used count of the current block stays at 1 because neither request touches fresh
  // slots.
  qfreeterm(&ctx, c, slots[17]);
  qfreeterm(&ctx, c, slots[3]);
  EXPECT_EQ(qnewterm(&ctx, c, 0, nullptr, nullptr), slots[3]);
  EXPECT_EQ(qnewterm(&ctx, c, 0, nullptr, nullptr), slots[17]);
  EXPECT_EQ(c->current->used, 1u);
  qfreeterm(&ctx, c, nullptr);
  (void)extra;
}

TEST_F(QuadTest, TermsHoldOneReferenceOfEachVariable) {
  kvmpvar *x = var(), *y = var();
  const int before = x->nref;
  qterm *t = qnewterm(&ctx, c, 1, x, y);
  qterm *s = qnewterm(&ctx, c, 1, x, x);
  // One reference comes from x*y and two from x*x: a square holds its variable twice and has to
  // give it back twice.
  EXPECT_EQ(x->nref, before + 3);
  qfreeterm(&ctx, c, t);
  qfreeterm(&ctx, c, s);
  EXPECT_EQ(x->nref, before);
  EXPECT_EQ(y->nref, before);
}

void *failingalloc(size_t) { return nullptr; }

TEST_F(QuadTest, ExhaustedHeapGivesMessageAndNull) {
  // The context has no block yet, so the very first term must ask this allocator and fail. In a
  // context with free slots the failure would not show.
  c->blockalloc = failingalloc;
  qexprec *e = nullptr;
  std::string printed = messages([&] {
    EXPECT_EQ(qnewterm(&ctx, c, 1, nullptr, nullptr), nullptr);
    pushPtr(var());
    pushPtr(var());
    // A refused operator still leaves a result slot, holding null, which the test has to pop.
    EXPECT_EQ(callRoutine(1012), KV_ST_REPORTED);
    e = static_cast<qexprec *>(top().p);
    --ctx.sp;
  });
  EXPECT_EQ(printed, "Qexp: Out of memory error.\nQexp: Out of memory error.\n");
  EXPECT_EQ(e, nullptr);
  c->blockalloc = std::malloc;
}

// ---- Term lists ----

TEST_F(QuadTest, KeysAreOrderedWhicheverWayTheyCome) {
  // The expected orders here and below rest on variables made earlier comparing lower than those
  // made later; null compares lower than both.
  kvmpvar *x = var(), *y = var();
  qexprec *e = rec();
  add(e, 1, x, y);
  add(e, 2, y, x);
  add(e, 4, y, nullptr);
  add(e, 5);
  // x*y and y*x are one key, so their coefficients add up to 1 + 2 = 3. With null lowest, the
  // constant leads, then y alone, then the product.
  EXPECT_EQ(terms(e), (termlist{{nullptr, nullptr, 5}, {nullptr, y, 4}, {x, y, 3}}));
  checkinvariant(e);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, DecreasingKeysEachBecomeTheHead) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 5; ++i) v.push_back(var());
  qexprec *e = rec();
  // Each new key is below the head, so it extends the sorted prefix at its front and the tail
  // stays empty. The last sorted term therefore remains the first one added, v[4].
  for (int i = 4; i >= 0; --i) {
    add(e, i + 1, v[i], v[i]);
    EXPECT_EQ(e->head->v1, v[i]);
    EXPECT_EQ(e->count, 0);
  }
  EXPECT_EQ(e->lastsorted->v1, v[4]);
  checkinvariant(e);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, FullTailIsSortedBeforeTheNextMiddleTerm) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 300; ++i) v.push_back(var());
  qexprec *e = rec();
  add(e, 1, nullptr, nullptr);
  // The constant and the square of the highest variable are laid down first so that the keys added
  // afterwards fall between them. Such a key goes to the tail; a key outside the two ends would
  // lengthen the prefix instead.
  add(e, 1, v[299], v[299]);
  for (int i = 0; i < 256; ++i) add(e, 1, v[i], v[i + 1]);
  EXPECT_EQ(e->count, 256);
  checkinvariant(e);
  add(e, 1, v[0], v[0]);  // the 257th: sorts the 256 first
  EXPECT_EQ(e->count, 1);
  checkinvariant(e);
  // Two ends, 256 tail terms and the one added last make 259, since no two keys are equal.
  EXPECT_EQ(terms(e).size(), 259u);
  qsortterms(&ctx, c, e);
  EXPECT_EQ(e->count, 0);
  EXPECT_EQ(std::get<0>(terms(e)[1]), v[0]);
  EXPECT_EQ(std::get<1>(terms(e)[1]), v[0]);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, LongListsSortInBatchesOfAThirtySecondOfTheirLength) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 400; ++i) v.push_back(var());
  std::vector<std::pair<int, int>> pairs;  // every key in order
  for (int i = 0; i < 400; ++i)
    for (int j = i; j < 400; ++j) pairs.emplace_back(i, j);
  // After the sort the list holds the prefix and the 128 new keys of the tail (its other
  // 128 keys meet keys of the prefix): 32800 terms give a batch of 1025, rounded to 1536;
  // 32799 give 1024.
  for (const auto &[prefix, expected] : {std::pair{32672, 1536}, std::pair{32671, 1024}}) {
    // The sort of the round before raised this limit to 1536, and the 256 additions below would
    // then no longer fill the tail.
    c->maxunsorted = 256;
    qexprec *e = rec();
    // The prefix takes the keys at even positions in rising order, so each one is appended and the
    // tail stays empty. Odd positions are left free for new keys.
    for (int k = 0; k < prefix; ++k) add(e, 1, v[pairs[2 * k].first], v[pairs[2 * k].second]);
    for (int k = 0; k < 128; ++k) {
      // Fresh keys sit at odd positions 3, 5, up to 257, old ones at even positions 400 up to 654,
      // which the prefix already holds. Sorting thus lengthens the list by 128 and not by 256.
      const auto &fresh = pairs[2 * (k + 1) + 1], &old = pairs[2 * (k + 200)];
      add(e, 1, v[fresh.first], v[fresh.second]);
      add(e, 1, v[old.first], v[old.second]);
    }
    ASSERT_EQ(e->count, 256);
    add(e, 1, v[pairs[1001].first], v[pairs[1001].second]);  // the 257th sorts the tail
    EXPECT_EQ(c->maxunsorted, expected) << prefix;
    EXPECT_EQ(e->count, 1);
    checkinvariant(e);
    qsortterms(&ctx, c, e);
    // The 128 fresh keys and the one at position 1001 are added to the prefix; the other 128 only
    // changed coefficients.
    EXPECT_EQ(terms(e).size(), static_cast<size_t>(prefix + 129));
    qrelease(&ctx, c, e);
  }
}

TEST_F(QuadTest, TailThatCancelsExactlyLeavesNothing) {
  kvmpvar *x = var(), *y = var(), *z = var();
  qexprec *e = rec();
  add(e, 1, nullptr, x);
  add(e, 1, z, z);
  add(e, 1, x, y);
  add(e, -1, y, x);
  add(e, 2, nullptr, y);
  add(e, -2, nullptr, y);
  // The tail counts additions and not distinct keys: x*y and its negative are two entries, and so
  // are the two terms of y. Equal keys meet only when the tail is sorted.
  EXPECT_EQ(e->count, 4);
  qsortterms(&ctx, c, e);
  EXPECT_EQ(terms(e), (termlist{{nullptr, x, 1}, {z, z, 1}}));
  // One tail term meeting its key keeps the sum, zero included.
  add(e, 3, nullptr, z);
  qsortterms(&ctx, c, e);
  // The key of z is now in the prefix with 3, yet the addition goes to the tail and does not look
  // it up there.
  add(e, -3, nullptr, z);
  ASSERT_EQ(e->count, 1);
  qsortterms(&ctx, c, e);
  EXPECT_EQ(terms(e), (termlist{{nullptr, x, 1}, {nullptr, z, 0}, {z, z, 1}}));
  int nquad = -1;
  // Collecting the variables also drops the zero term of z, which the sort had kept, so two terms
  // remain, one of them quadratic.
  EXPECT_EQ(qcollectvars(&ctx, c, e, nullptr, &nquad), 2);
  EXPECT_EQ(nquad, 1);
  EXPECT_EQ(terms(e).size(), 2u);
  checkinvariant(e);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, ConstantAloneCountsNoTerm) {
  kvmpvar *x = var();
  qexprec *e = rec();
  add(e, 4);
  add(e, 1, nullptr, x);
  add(e, -1, x, nullptr);
  int nquad = -1;
  // The constant is not counted, and the two terms of x cancel to nothing, so the list still holds
  // a term although the result is 0.
  EXPECT_EQ(qcollectvars(&ctx, c, e, nullptr, &nquad), 0);
  EXPECT_EQ(nquad, 0);
  EXPECT_EQ(terms(e), (termlist{{nullptr, nullptr, 4}}));
  EXPECT_EQ(qcollectvars(&ctx, c, nullptr, nullptr, &nquad), 0);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, MergesRelinkDisjointRangesAndAddOverlaps) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 6; ++i) v.push_back(var());
  const struct {
    std::vector<int> a, b;  // squares of v[i] in each operand
  } cases[] = {
      {{0, 1}, {2, 3}}, {{4, 5}, {0, 1}}, {{0, 3, 5}, {1, 2, 3}}, {{2, 3}, {0, 1, 4}}, {{}, {1, 2}}, {{1}, {}},
  };
  for (const auto &k : cases) {
    qexprec *a = rec(), *b = rec();
    std::map<int, double> expected;
    // The first operand uses coefficient 1 and the second 2, so each sum shows where it came from:
    // 1, 2, or 3 for a square in both, such as v[3] in the third case.
    for (int i : k.a) add(a, 1, v[i], v[i]), expected[i] += 1;
    for (int i : k.b) add(b, 2, v[i], v[i]), expected[i] += 2;
    // The merge may take over the terms of b but not its header: the count of a has to stay its
    // own. It goes back to 1 below so that the release is the last one.
    a->refcount = 5;
    ASSERT_EQ(qmergeinto(&ctx, c, a, b), 0);
    EXPECT_EQ(a->refcount, 5);
    EXPECT_EQ(b->head, nullptr);
    EXPECT_EQ(b->count, 0);
    qsorted(&ctx, c, a);
    termlist want;
    for (const auto &[i, coef] : expected) want.emplace_back(v[i], v[i], coef);
    EXPECT_EQ(terms(a), want);
    checkinvariant(a);
    a->refcount = 1;
    qrelease(&ctx, c, a);
    qrelease(&ctx, c, b);
  }
}

// Random additions and merges of two expressions give the sum a map of keys computes.
void QuadTest::randomadditionsmatchasum() {
  // Index 0 stands for no variable. A random pair with a 0 is thus a linear term, and 0 with 0 is
  // the constant, so one generator covers the three kinds.
  std::vector<kvmpvar *> v{nullptr};
  for (int i = 0; i < 40; ++i) v.push_back(var());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, 40), coef(-3, 3);
  auto key = [&](int i, int j) { return std::make_pair(std::min(i, j), std::max(i, j)); };
  pushInt(0);  // make tails short so that sorting runs often
  (++ctx.sp)->i = 256;
  // After the swap the parameter number 0 is on top and the value 256 below it, the order in which
  // the write routine takes them.
  std::swap(ctx.sp[0], ctx.sp[-1]);
  ASSERT_EQ(callRoutine(1), 0);
  for (int round = 0; round < 20; ++round) {
    qexprec *a = rec(), *b = rec();
    std::map<std::pair<int, int>, double> sum;
    for (qexprec *e : {a, b})
      for (int n = 0; n < 700; ++n) {
        const int i = pick(random), j = pick(random), k = coef(random);
        add(e, k, v[i], v[j]);
        sum[key(i, j)] += k;
        checkinvariant(e);
        // The assertions in the helpers leave only those helpers. Without this return one broken
        // list would be reported again for each addition that follows.
        if (testing::Test::HasFailure()) return;
      }
    ASSERT_EQ(qmergeinto(&ctx, c, a, b), 0);
    checkinvariant(a);
    qsorted(&ctx, c, a);
    std::map<std::pair<int, int>, double> got;
    for (const auto &[v1, v2, k] : terms(a))
      if (k != 0) {
        const int i = static_cast<int>(std::find(v.begin(), v.end(), v1) - v.begin());
        const int j = static_cast<int>(std::find(v.begin(), v.end(), v2) - v.begin());
        got[{i, j}] = k;
      }
    std::erase_if(sum, [](const auto &kv) { return kv.second == 0; });
    EXPECT_EQ(got, sum) << "round " << round;
    qrelease(&ctx, c, a);
    qrelease(&ctx, c, b);
  }
}

TEST_F(QuadTest, RandomAdditionsAndMergesMatchAReferenceSum) {
  randomadditionsmatchasum();
  EXPECT_GT(c->mergecap, 0u);  // the batches were merged through the gathered list
}

void *failingrealloc(void *, size_t) { return nullptr; }

TEST_F(QuadTest, WithoutScratchMemoryBatchesAreMergedByWalkingTheList) {
  // The scratch array can never be had, so sorting has to take its other way. The sums must be the
  // same, and the capacity still at 0 afterwards shows that no array was obtained.
  c->scratchrealloc = failingrealloc;
  randomadditionsmatchasum();
  EXPECT_EQ(c->mergecap, 0u);
}

TEST_F(QuadTest, BatchSortsLeaveTheListInSlotOrderAndKeepItsSum) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 300; ++i) v.push_back(var());
  std::mt19937 random(11);
  // Coefficients are positive, so no sum can reach 0 and the final comparison needs no filter for
  // zero terms.
  std::uniform_int_distribution<int> pick(0, 299), coef(1, 4);
  qexprec *e = rec();
  std::map<std::pair<int, int>, double> sum;
  int layouts = 0;
  for (int n = 0; n < 60000; ++n) {
    const int i = pick(random), j = pick(random), k = coef(random);
    const int before = e->count;
    add(e, k, v[i], v[j]);
    sum[{std::min(i, j), std::max(i, j)}] += k;
    // One addition can raise the count by one or leave it. A fall from above 1 to at most 1
    // therefore means that the tail was sorted during this call.
    if (e->count <= 1 && before > 1) {
      // Right after a batch sort the sorted prefix walks the pool's slots forwards.
      ++layouts;
      std::vector<const qterm *> slots;
      for (const qterm *t = e->head;; t = t->next) {
        slots.push_back(t);
        // The walk ends with the last sorted term included. The term that set off the sort may
        // follow it in the tail, and its slot need not fit the order.
        if (t == e->lastsorted) break;
      }
      EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
    }
  }
  // Makes sure that the check inside the loop really ran; without it the test would pass even if
  // no batch were ever sorted.
  EXPECT_GE(layouts, 2);
  qsorted(&ctx, c, e);
  checkinvariant(e);
  std::map<std::pair<int, int>, double> got;
  for (const auto &[v1, v2, k] : terms(e)) {
    const int i = static_cast<int>(std::find(v.begin(), v.end(), v1) - v.begin());
    const int j = static_cast<int>(std::find(v.begin(), v.end(), v2) - v.begin());
    got[{i, j}] = k;
  }
  EXPECT_EQ(got, sum);
  qrelease(&ctx, c, e);
}

// Refuses to grow the merge scratch past its first size.
void *firstsizerealloc(void *block, size_t size) { return size <= 4096 * 32 ? std::realloc(block, size) : nullptr; }

// A list built by inserting at the head runs backwards through the pool; when the scratch
// cannot hold all of its terms, the merge leaves some in place and still sums exactly.
TEST_F(QuadTest, BatchMergeOfAListAgainstSlotOrderStaysExactWhenScratchRunsOut) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 100; ++i) v.push_back(var());
  // The list will have 100 * 101 / 2 = 5050 terms, more than the 4096 entries of the first scratch
  // size, and the request for more is refused.
  c->scratchrealloc = firstsizerealloc;
  qexprec *e = rec();
  std::map<std::pair<int, int>, double> sum;
  // Both indices run downwards, so each key is below the one before and becomes the head. Later
  // slots thus come earlier in the list.
  for (int i = 99; i >= 0; --i)
    for (int j = 99; j >= i; --j) {
      add(e, i + j + 1, v[i], v[j]);
      sum[{i, j}] += i + j + 1;
    }
  ASSERT_EQ(e->count, 0);
  // These keys are in the prefix already. Term (3, 40) starts at 44 and gets 2 and 5, giving 51;
  // (7, 7) starts at 15 and falls to 0; (50, 60) goes from 111 to 112.
  for (const auto &[i, j, k] : {std::tuple{3, 40, 2}, {7, 7, -15}, {50, 60, 1}, {3, 40, 5}}) {
    add(e, k, v[i], v[j]);
    sum[{i, j}] += k;
  }
  ASSERT_EQ(e->count, 4);
  qsortterms(&ctx, c, e);
  checkinvariant(e);
  EXPECT_EQ(c->mergecap, 4096u);
  std::map<std::pair<int, int>, double> got;
  for (const auto &[v1, v2, k] : terms(e)) {
    const int i = static_cast<int>(std::find(v.begin(), v.end(), v1) - v.begin());
    const int j = static_cast<int>(std::find(v.begin(), v.end(), v2) - v.begin());
    got[{i, j}] = k;
  }
  EXPECT_EQ(got, sum);  // (7, 7) summed to 0 stays: the list's term takes the sum
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, CopySkipsZeroTermsAndKeepsTheTail) {
  kvmpvar *x = var(), *y = var(), *z = var();
  qexprec *s = rec();
  add(s, 0);
  add(s, 1, nullptr, x);
  add(s, 0, z, z);
  qexprec *d = rec();
  ASSERT_EQ(qcopyterms(&ctx, c, d, s), 0);
  // With an empty tail the two zero terms, the constant and z*z, can be left out, and the only
  // term left is both head and last sorted term.
  EXPECT_EQ(terms(d), (termlist{{nullptr, x, 1}}));
  checkinvariant(d);
  qclear(&ctx, c, d);
  add(s, 2, x, y);  // a tail: the head and the last sorted term are copied whatever they hold
  ASSERT_EQ(s->count, 1);
  ASSERT_EQ(qcopyterms(&ctx, c, d, s), 0);
  // The tail term x*y is known only to lie between the two ends, so the zero terms at those ends
  // must be copied to keep the bounds of the prefix.
  EXPECT_EQ(terms(d), (termlist{{nullptr, nullptr, 0}, {nullptr, x, 1}, {z, z, 0}, {x, y, 2}}));
  EXPECT_EQ(d->count, 1);
  checkinvariant(d);
  qrelease(&ctx, c, s);
  qrelease(&ctx, c, d);
}

// ---- Operators ----

TEST_F(QuadTest, DivisionByZeroKeepsTheOperandAndIsAMathError) {
  kvmpvar *x = var();
  qexprec *q = rec();
  add(q, 4, x, x);
  qexprec *out = nullptr;
  std::string printed = messages([&] {
    // The divisor is pushed first and lies below the expression.
    pushReal(0.0);
    pushPtr(q);
    EXPECT_EQ(callRoutine(1019), KV_ST_MATH);
    out = static_cast<qexprec *>(top().p);
    --ctx.sp;
  });
  EXPECT_EQ(printed, "Qexp: Division by zero.\n");
  EXPECT_EQ(out, q);
  EXPECT_EQ(terms(q), (termlist{{x, x, 4}}));
  pushReal(4.0);
  pushPtr(q);
  EXPECT_EQ(callRoutine(1019), 0);
  --ctx.sp;
  // The division works in place: the coefficient of q itself goes from 4 to 4 / 4 = 1.
  EXPECT_EQ(terms(q), (termlist{{x, x, 1}}));
  EXPECT_EQ(depth(), 0);
  qrelease(&ctx, c, q);
}

TEST_F(QuadTest, InPlaceAdditionsClearTheLoadedFlagOnlyWhenSomethingIsAdded) {
  kvmpvar *x = var();
  qexprec *q = rec();
  add(q, 1, x, x);
  // Set by hand to see which additions reset it: adding null changes no term and leaves it at 1,
  // while a real subtraction brings it to 0.
  q->loaded = 1;
  EXPECT_EQ(procedure(1021, q, kvslot{.p = nullptr}), 0);
  EXPECT_EQ(q->loaded, 1u);
  qexprec *more = rec();
  add(more, 2, nullptr, x);
  EXPECT_EQ(procedure(1023, q, kvslot{.p = more}), 0);  // q -= more: more is taken over
  EXPECT_EQ(q->loaded, 0u);
  EXPECT_EQ(terms(q), (termlist{{nullptr, x, -2}, {x, x, 1}}));
  EXPECT_EQ(depth(), 0);
  qrelease(&ctx, c, q);
}

TEST_F(QuadTest, PowersZeroToTwoAndNoOther) {
  kvmpvar *x = var(), *y = var();
  qexprec *q = rec();
  add(q, 3, x, y);
  add(q, 2, nullptr, x);
  qexprec *out = nullptr;
  // The helper pushes pointers, so the integer exponent travels as a pointer-sized value in its
  // slot.
  EXPECT_EQ(binary(1013, q, reinterpret_cast<void *>(intptr_t{0}), &out), 0);
  EXPECT_EQ(out, q);  // cleared in place
  EXPECT_EQ(terms(q), (termlist{{nullptr, nullptr, 1}}));
  // A null expression to the power 0 is also 1, and as there is nothing to clear, the result is an
  // expression that the test has to release.
  EXPECT_EQ(binary(1013, nullptr, reinterpret_cast<void *>(intptr_t{0}), &out), 0);
  EXPECT_EQ(terms(out), (termlist{{nullptr, nullptr, 1}}));
  qrelease(&ctx, c, out);
  EXPECT_EQ(binary(1015, y, reinterpret_cast<void *>(intptr_t{2}), &out), 0);
  EXPECT_EQ(terms(out), (termlist{{y, y, 1}}));
  qrelease(&ctx, c, out);
  std::string printed = messages([&] {
    EXPECT_EQ(binary(1015, x, reinterpret_cast<void *>(intptr_t{-1}), &out), KV_ST_REPORTED);
    EXPECT_EQ(binary(1013, q, reinterpret_cast<void *>(intptr_t{3}), &out), KV_ST_REPORTED);
  });
  EXPECT_EQ(printed, "Qexp: Raise to the power of -1 not supported.\nQexp: Raise to the power of 3 not supported.\n");
  EXPECT_EQ(depth(), 0);
}

TEST_F(QuadTest, SumOfTwoZeroValuesIsZero) {
  qexprec *out = rec();
  EXPECT_EQ(binary(1007, nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(depth(), 0);
}

// ---- Solver table ----

TEST_F(QuadTest, TermWalkGivesTheConstantThenEachTermInKeyOrder) {
  kvmpvar *x = var(), *y = var();
  qexprec *e = rec();
  add(e, 1, y, x);
  add(e, 2, nullptr, x);
  add(e, 0, nullptr, y);
  add(e, 5);
  auto next = published()->nextterm;
  kvmpvar *a = x, *b = x;
  double k = -1;
  // A null cursor starts the walk, and the first step gives the constant with both variables null.
  // The outputs begin as x, x and -1 so that a value left unwritten would show.
  qterm *cur = next(&ctx, c, e, nullptr, &a, &b, &k);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(k, 5);
  ASSERT_NE(cur, nullptr);
  cur = next(&ctx, c, e, cur, &a, &b, &k);
  EXPECT_EQ(std::tie(a, b, k), std::make_tuple(static_cast<kvmpvar *>(nullptr), x, 2.0));
  ASSERT_NE(cur, nullptr);  // the zero term of y is skipped
  cur = next(&ctx, c, e, cur, &a, &b, &k);
  EXPECT_EQ(std::tie(a, b, k), std::make_tuple(x, y, 1.0));
  // The cursor is null together with the last term, not one call later. A caller must use the
  // outputs before testing the cursor, or it loses that term.
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(next(&ctx, c, nullptr, nullptr, &a, &b, &k), nullptr);
  EXPECT_EQ(k, 0);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, PrepareTwiceReplacesTheVariableArrayAndSeesTheExpressionTaken) {
  kvmpvar *x = var(), *y = var();
  qexprec *e = rec();
  add(e, 3);
  add(e, 1, x, y);
  add(e, 2, nullptr, x);
  auto prepare = published()->prepare;
  int nlin = -1, nquad = -1, isnew = -1;
  kvmpvar **vars = nullptr;
  EXPECT_EQ(prepare(&ctx, c, e, &nlin, &nquad, &isnew, &vars), 2);
  EXPECT_EQ(std::tie(nlin, nquad, isnew), std::make_tuple(1, 1, 1));
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(c->vars, vars);
  std::vector<kvmpvar *> got;
  for (kvmpvar **v = vars; *v; ++v) got.push_back(*v);
  // The array is compared as a set, sorted by address, since no order of the variables is relied
  // on.
  std::sort(got.begin(), got.end());
  std::vector<kvmpvar *> want{x, y};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  kvmpvar **second = nullptr;
  EXPECT_EQ(prepare(&ctx, c, e, &nlin, &nquad, &isnew, &second), 2);  // the first array is freed
  // The first call reported 1 for this expression. A repeated call for the same one reports 0,
  // although it builds a new array.
  EXPECT_EQ(isnew, 0);
  EXPECT_EQ(c->vars, second);
  EXPECT_EQ(published()->markvars(&ctx, c, e, 1), 1);
  EXPECT_EQ(published()->markvars(&ctx, c, nullptr, 2), 0);
  // Releases the current array and clears the pointer in the context, so an array obtained from
  // prepare must not be used after this.
  published()->free(&ctx, c);
  EXPECT_EQ(c->vars, nullptr);
  EXPECT_EQ(prepare(&ctx, c, nullptr, &nlin, &nquad, &isnew, &vars), 0);
  EXPECT_EQ(isnew, 1);
  EXPECT_EQ(vars, nullptr);
  qrelease(&ctx, c, e);
}

TEST_F(QuadTest, ValueIsZeroWithoutASolution) {
  kvmpvar *x = var();
  qexprec *e = rec();
  add(e, 3);
  add(e, 1, x, x);
  // The constant 3 does not count either: without a solution the value is 0 for the whole
  // expression.
  EXPECT_EQ(published()->evalsol(&ctx, c, e, nullptr), 0.0);
  pushPtr(e);
  ASSERT_EQ(callRoutine(1018), 0);
  EXPECT_EQ(top().r, 0.0);
  --ctx.sp;
  qrelease(&ctx, c, e);
}

// A solution as a solver module leaves it: the table's status and column values stand in
// for the runtime's, through a copy of the real table.
struct StandInSolution {
  // Static because the table holds plain function pointers that carry no object. What one test
  // stores here stays until another assignment replaces it.
  static inline std::map<const kvmpvar *, double> values;
  static inline int status = 1;
  static int probstat(kvexecctx *) { return status; }
  static double vsol(kvexecctx *, kvmpvar *v) { return values.count(v) ? values[v] : 0.0; }
};

TEST_F(QuadTest, ValueAtTheSolutionSkipsZeroTermsAndNeedsTheSolutionBit) {
  kvmpvar *x = var(), *y = var();
  qexprec *e = rec();
  add(e, 3);
  add(e, 2, nullptr, x);
  add(e, -1, x, y);
  add(e, 4, y, y);
  add(e, 7, nullptr, y);
  add(e, -7, y, nullptr);  // exactly 0: skipped
  add(e, 1, nullptr, x);   // in the tail until the value sorts it
  // The table is copied whole and two entries are replaced, so other calls the module makes
  // through it still reach the runtime.
  kvnitable standin = *kvmod_ni();
  standin.getprobstat = StandInSolution::probstat;
  standin.getvsol = StandInSolution::vsol;
  const void *const *real = kvgetnitable();
  kvmod_setni(reinterpret_cast<const void *const *>(&standin));
  StandInSolution::values = {{x, 0.5}, {y, 2.0}};
  auto value = published()->evalsol;
  // The value is 3 + (2 + 1) * 0.5 - 0.5 * 2 + 4 * 2 * 2 = 19.5. Status 1 and 0x11 have the lowest
  // bit set and give it, while 0 and 2 lack it. The status -1 has that bit too, yet it gives 0, so
  // a negative status must be refused separately.
  const struct {
    int status;
    double expected;
  } cases[] = {{1, 3 + 3 * 0.5 - 0.5 * 2 + 4 * 4}, {0x11, 19.5}, {0, 0.0}, {2, 0.0}, {-1, 0.0}};
  for (const auto &k : cases) {
    StandInSolution::status = k.status;
    EXPECT_DOUBLE_EQ(value(&ctx, c, e, nullptr), k.expected) << k.status;
    pushPtr(e);
    ASSERT_EQ(callRoutine(1018), 0);
    EXPECT_DOUBLE_EQ(top().r, k.expected);
    --ctx.sp;
  }
  StandInSolution::status = 1;
  EXPECT_EQ(value(&ctx, c, nullptr, nullptr), 0.0);
  kvmod_setni(real);
  qrelease(&ctx, c, e);
}

}  // namespace
