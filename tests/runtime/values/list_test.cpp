// Lists: positions and the cursor, removal, cutting and splitting, concatenation and
// tail removal across element types, search and equality, creation forms, conversion,
// constant lists, element references, services and the host accessors.
#include <string>

#include "listfixture.h"
#include "runtime/values/sets.h"

namespace {

using List = std::vector<int>;

// Adds one helper to the stack fixture for the functions that take a list and a position. The
// empty stack is stack - 1 here, the value to which the tests reset the stack pointer after a
// refused call.
class ListTest : public StackTest {
 protected:
  // Runs internal function fn on (list, position) and returns its status.
  int atpos(int (*fn)(kvexecctx *), kvlist *l, int pos) {
    // The position goes below and the list on top. The result, if there is one, is left on the
    // stack for the caller to pop.
    pushi(pos);
    pushp(l);
    return fn(&ctx);
  }
};

TEST_F(ListTest, PositionsCountFromTheFrontAndFromTheBack) {
  kvlist *l = ints({10, 20, 30});
  const struct {
    int pos;
    int value;
  } cases[] = {{1, 10}, {2, 20}, {3, 30}, {0, 30}, {-1, 20}, {-2, 10}};
  // Positions from 0 downwards count from the end as size + pos: 0 is the last element, and -2
  // gives 3 - 2 = 1, the first. So -3 and 4 are the nearest positions out of range.
  for (const auto &c : cases) {
    ASSERT_EQ(atpos(kvif_listelt, l, c.pos), 0) << c.pos;
    EXPECT_EQ(ctx.sp->i, c.value) << c.pos;
    EXPECT_EQ(depth(), 1);
    ctx.sp--;
  }
  for (int pos : {-3, 4}) {
    int st = 0;
    EXPECT_EQ(messages([&] { st = atpos(kvif_listelt, l, pos); }), "Kavri: E-1002: An index is out of range.\n");
    EXPECT_EQ(st, KV_ST_REPORTED);
    // After a refused call the test does not rely on what is left on the stack and empties it
    // itself.
    ctx.sp = stack - 1;
  }
  kvdellist(&ctx, l);
}

TEST_F(ListTest, CursorWalksGiveEveryPositionInAnyOrder) {
  kvlist *l = kvalloclist(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC);
  for (int k = 1; k <= 50; k++) {
    // The value is three times the position, so a read from a wrong cell shows at once.
    kvvalue v = ival(k * 3);
    kvaddlistelt(&ctx, l, KV_TYP_INT, &v);
  }
  std::vector<int> order;
  for (int k = 1; k <= 50; k++) order.push_back(k);
  for (int k = 50; k >= 1; k--) order.push_back(k);
  // Jumps of seven from the back: 50, 43, and so on down to 1. With the two walks before it, this
  // moves the cursor in both directions, by single steps and by longer ones.
  for (int k = 1; k <= 50; k += 7) order.push_back(51 - k);
  for (int pos : order) {
    ASSERT_EQ(atpos(kvif_listelt, l, pos), 0);
    ASSERT_EQ(ctx.sp->i, pos * 3) << pos;
    ctx.sp--;
  }
  kvdellist(&ctx, l);
}

TEST_F(ListTest, EmptyListHasNoElements) {
  kvlist *l = ints({});
  // Reading and removing share the same check for an empty list, which comes before any question
  // of range.
  for (auto fn : {kvif_listelt, kvif_listremelt}) {
    EXPECT_EQ(messages([&] { EXPECT_EQ(atpos(fn, l, 1), KV_ST_REPORTED); }),
              "Kavri: E-1017: Trying to get an element in an empty list.\n");
    ctx.sp = stack - 1;
  }
  pushp(l);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_listfirst(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1017: Trying to get an element in an empty list.\n");
  kvdellist(&ctx, l);
}

TEST_F(ListTest, RemovalKeepsTheCursorUsable) {
  kvlist *l = ints({1, 2, 3, 4, 5, 6});
  ASSERT_EQ(atpos(kvif_listelt, l, 4), 0);  // cursor at 4
  ctx.sp--;
  const struct {
    int pos;
    int removed;
    // Removals before the cursor, at the front, at the back (position 0) and inside.
    List rest;
  } steps[] = {{3, 3, {1, 2, 4, 5, 6}}, {1, 1, {2, 4, 5, 6}}, {0, 6, {2, 4, 5}}, {2, 4, {2, 5}}};
  for (const auto &s : steps) {
    ASSERT_EQ(atpos(kvif_listremelt, l, s.pos), 0);
    EXPECT_EQ(ctx.sp->i, s.removed);
    ctx.sp--;
    EXPECT_EQ(values(l), s.rest);
    // The walk ends at the last element, so the cursor stands there when the next step removes
    // something.
    for (int k = 1; k <= l->size; k++) {  // every position still reads right
      ASSERT_EQ(atpos(kvif_listelt, l, k), 0);
      EXPECT_EQ(ctx.sp->i, s.rest[static_cast<size_t>(k - 1)]);
      ctx.sp--;
    }
  }
  kvdellist(&ctx, l);
}

// A negative count gives the number of elements to keep: cutting the head by -1 leaves the last
// one, cutting the tail by -4 leaves the first four. A count beyond the size empties the list, and
// 0 changes nothing.
TEST_F(ListTest, CuttingCountsFromEitherEnd) {
  const struct {
    int (*fn)(kvexecctx *);
    int n;
    List rest;
  } cases[] = {
      {kvif_cuthead, -1, {5}},      {kvif_cuthead, 7, {}},        {kvif_cuthead, 0, {1, 2, 3, 4, 5}},
      {kvif_cuthead, 2, {3, 4, 5}}, {kvif_cuttail, 2, {1, 2, 3}}, {kvif_cuttail, -4, {1, 2, 3, 4}},
      {kvif_cuttail, 5, {}},
  };
  for (const auto &c : cases) {
    kvlist *l = ints({1, 2, 3, 4, 5});
    ASSERT_EQ(atpos(c.fn, l, c.n), 0);
    // Cutting leaves no result: both operands are gone from the stack.
    EXPECT_EQ(depth(), 0);
    EXPECT_EQ(values(l), c.rest) << c.n;
    kvdellist(&ctx, l);
  }
}

TEST_F(ListTest, SplittingMovesNodesIntoANewList) {
  const struct {
    int (*fn)(kvexecctx *);
    int n;
    List result, rest;
  } cases[] = {
      {kvif_splithead, 2, {1, 2}, {3, 4, 5}},   {kvif_splittail, 2, {4, 5}, {1, 2, 3}},
      {kvif_splittail, -1, {2, 3, 4, 5}, {1}},  {kvif_splithead, 9, {1, 2, 3, 4, 5}, {}},
      {kvif_splithead, 0, {}, {1, 2, 3, 4, 5}},
  };
  for (const auto &c : cases) {
    kvlist *l = ints({1, 2, 3, 4, 5});
    ASSERT_EQ(atpos(c.fn, l, c.n), 0);
    auto *r = static_cast<kvlist *>(ctx.sp->p);
    ctx.sp--;
    EXPECT_EQ(values(r), c.result) << c.n;
    EXPECT_EQ(values(l), c.rest) << c.n;
    // The size is kept in a field of its own, so it is compared besides the elements found by
    // walking the list.
    EXPECT_EQ(r->size, static_cast<int>(c.result.size()));
    EXPECT_TRUE(kvlistisdynamic(r));
    kvdellist(&ctx, r);
    kvdellist(&ctx, l);
  }
}

TEST_F(ListTest, PartialSplitOfAnUntypedListIsRefused) {
  kvlist *l = ints({1, 2, 3});
  kvlistuntype(&ctx, l);
  EXPECT_EQ(messages([&] { EXPECT_EQ(atpos(kvif_splittail, l, 1), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `splith' (wrong type).\n");
  // The refusal comes before any node is moved, so the source is still whole.
  EXPECT_EQ(l->size, 3);
  kvdellist(&ctx, l);
}

TEST_F(ListTest, ConcatenatingDifferentTypesUntypesTheReceiver) {
  kvlist *recv = ints({1, 2});
  kvlist *op = reals({3.5});
  pushp(recv);
  // The receiver lies below and the operand on top. The operand is consumed, so only the receiver
  // is freed at the end.
  pushp(op);
  ASSERT_EQ(kvif_listcat(&ctx), 0);
  EXPECT_EQ(ctx.sp->p, recv);
  // An element type of 0 marks an untyped list. From then on each cell carries its own type, as
  // the next line checks.
  EXPECT_EQ(kvlistelt(recv), 0u);
  EXPECT_EQ(eltypes(recv), (List{KV_TYP_INT, KV_TYP_INT, KV_TYP_REAL}));
  // values gives integers, so the real 3.5 appears as 3.
  EXPECT_EQ(values(recv), (List{1, 2, 3}));
  kvdellist(&ctx, recv);
}

TEST_F(ListTest, AddToRefusesAnotherElementType) {
  kvlist *t = ints({1});
  kvlist *op = reals({2.0});
  pushp(op);
  // The target is on top here, the other way round than for the concatenation.
  pushp(t);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_listaddto(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `+=' (wrong type).\n");
  // A refused operand still belongs to the caller.
  kvdellist(&ctx, op);
  kvdellist(&ctx, t);
}

TEST_F(ListTest, EmptyUntypedReceiverAdoptsTheOperandsType) {
  kvlist *recv = kvalloclist(&ctx, KV_TYP_DYNAMIC);
  kvlist *op = reals({1.0, 2.0});
  op->nref++;  // shared: the receiver gets a private copy
  pushp(recv);
  pushp(op);
  ASSERT_EQ(kvif_listcat(&ctx), 0);
  EXPECT_EQ(kvlistelt(recv), static_cast<uint32_t>(KV_TYP_REAL));
  EXPECT_EQ(values(recv), (List{1, 2}));
  // The call consumed one of the two references and left the nodes alone. Moving them into the
  // receiver would have emptied a list that somebody else still holds.
  EXPECT_EQ(op->nref, 1);
  EXPECT_EQ(values(op), (List{1, 2}));
  kvdellist(&ctx, op);
  kvdellist(&ctx, recv);
}

// The two lists are compared backwards from their ends: {1, 2, 4} and {3, 4} share only the 4. The
// operand may be longer than the receiver, which then ends up empty.
TEST_F(ListTest, TailRemovalCutsTheLongestCommonTail) {
  const struct {
    std::initializer_list<int> recv, op;
    List rest;
  } cases[] = {
      {{1, 2, 4}, {3, 4}, {1, 2}},
      {{2, 3}, {1, 2, 3}, {}},
      {{1, 2}, {5}, {1, 2}},
      {{1, 2, 3}, {2, 3}, {1}},
  };
  for (const auto &c : cases) {
    kvlist *recv = ints(c.recv);
    pushp(recv);
    // The operand is handed over to the call, so the test frees only the receiver.
    pushp(ints(c.op));
    ASSERT_EQ(kvif_listcuttail(&ctx), 0);
    ctx.sp--;
    EXPECT_EQ(values(recv), c.rest);
    kvdellist(&ctx, recv);
  }
}

TEST_F(ListTest, SearchIsExactWhileEqualityUsesTheTolerance) {
  ctx.zerotol = 1e-6;
  kvlist *a = reals({1.0, 2.0, 1.0});
  kvlist *b = reals({1.0 + 1e-9, 2.0, 1.0});
  pushr(1.0 + 1e-9);
  pushp(a);
  ASSERT_EQ(kvif_findfirst(&ctx), 0);
  // 0 means not found: the searched value differs from 1.0 by 1e-9, and a search does not apply
  // the tolerance of 1e-6.
  EXPECT_EQ(ctx.sp->i, 0);
  ctx.sp--;
  pushr(1.0);
  pushp(a);
  ASSERT_EQ(kvif_findlast(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 3);
  ctx.sp--;
  pushp(a);
  pushp(b);
  ASSERT_EQ(kvif_listeq(&ctx), 0);
  // The same difference of 1e-9 lies within the tolerance, so the two lists count as equal.
  EXPECT_EQ(ctx.sp->i, 1);
  ctx.sp--;
  kvdellist(&ctx, a);
  kvdellist(&ctx, b);
}

TEST_F(ListTest, FinalisedListRefusesChangesButCanBeRead) {
  kvlist *l = ints({1, 2});
  pushp(l);
  ASSERT_EQ(kvif_listfinal(&ctx), 0);
  kvlist *op = ints({3});
  pushp(op);
  pushp(l);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_listaddto(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1015: Trying to modify a constant list.\n");
  ctx.sp = stack - 1;
  kvvalue v = ival(4);
  // The host accessor reports the refusal with a return value of 1, not with the status of the
  // internal functions.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvaddlistelt(&ctx, l, KV_TYP_INT, &v), 1); }),
            "Kavri: E-1015: Trying to modify a constant list.\n");
  pushp(l);
  ASSERT_EQ(kvif_listsize(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 2);
  // The size just read is overwritten by the list, which makes this slot the operand of the copy.
  ctx.sp->p = l;
  ASSERT_EQ(kvif_listcopy(&ctx), 0);
  auto *c = static_cast<kvlist *>(ctx.sp->p);
  // The copy does not inherit the final state of its source.
  EXPECT_TRUE(kvlistismodifiable(c));
  EXPECT_EQ(values(c), (List{1, 2}));
  kvdellist(&ctx, c);
  kvdellist(&ctx, op);
  kvdellist(&ctx, l);
}

TEST_F(ListTest, CreationForms) {
  // Stack values: the topmost is the first element.
  pushi(3);
  pushi(2);
  // Above the values come the array pointer, the count and the type. The null pointer says that
  // the values are on the stack itself.
  pushi(1);
  pushp(nullptr);
  pushi(3);
  pushi(KV_TYP_INT | KV_TYP_LIST);
  ASSERT_EQ(kvif_newlist(&ctx), 0);
  EXPECT_EQ(depth(), 1);
  auto *l = static_cast<kvlist *>(ctx.sp->p);
  EXPECT_EQ(values(l), (List{1, 2, 3}));
  // The type was given without the dynamic flag, so the list is not dynamic.
  EXPECT_FALSE(kvlistisdynamic(l));
  // -1: the list below gains a reference.
  pushi(-1);
  ASSERT_EQ(kvif_newlist(&ctx), 0);
  EXPECT_EQ(l->nref, 2);
  // Two deletions, one for the creation and one for the reference gained with -1.
  kvdellist(&ctx, l);
  kvdellist(&ctx, l);
  ctx.sp = stack - 1;
  // From a value array.
  const double init[] = {1.5, 2.5};
  pushp(init);
  pushi(2);
  pushi(KV_TYP_REAL);
  ASSERT_EQ(kvif_newlist(&ctx), 0);
  l = static_cast<kvlist *>(ctx.sp->p);
  ASSERT_EQ(l->size, 2);
  EXPECT_EQ(l->last->val.r, 2.5);
  kvdellist(&ctx, l);
  ctx.sp = stack - 1;
  pushi(KV_TYP_STRING | KV_TYP_DYNAMIC);
  ASSERT_EQ(kvif_newlist(&ctx), 0);
  EXPECT_TRUE(kvlistismodifiable(static_cast<kvlist *>(ctx.sp->p)));
  kvdellist(&ctx, static_cast<kvlist *>(ctx.sp->p));
  ctx.sp = stack - 1;
  pushi(8 | KV_TYP_DYNAMIC);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_newlist(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `newlist' (wrong type).\n");
}

TEST_F(ListTest, InitialValuesAppendOrReplace) {
  kvlist *l = ints({9});
  pushi(2);
  pushi(1);
  // Same layout as for the creation: values, null pointer, count. The list to fill takes the place
  // of the type on top.
  pushp(nullptr);
  pushi(2);
  pushp(l);
  ASSERT_EQ(kvif_listinit(&ctx), 0);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(values(l), (List{9, 1, 2}));
  const int32_t init[] = {7};
  pushp(init);
  // The sign selects the mode: -1 means one value that replaces the former content, whereas the 2
  // above appended two.
  pushi(-1);
  pushp(l);
  ASSERT_EQ(kvif_listinit(&ctx), 0);
  EXPECT_EQ(values(l), (List{7}));
  kvdellist(&ctx, l);
}

TEST_F(ListTest, AssignmentMovesTheSourceNodes) {
  kvlist *t = ints({1});
  kvlist *s = ints({4, 5});
  pushp(s);
  pushp(t);
  ASSERT_EQ(kvif_listassign(&ctx), 0);
  EXPECT_EQ(depth(), 0);
  // The old element 1 is gone, and s must not be used any more, since the call has taken it over.
  EXPECT_EQ(values(t), (List{4, 5}));
  pushp(reals({1.0}));
  pushp(t);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_listassign(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `assign' (wrong type).\n");
  kvdellist(&ctx, t);
}

TEST_F(ListTest, ReverseAndIterateBothWays) {
  kvlist *l = ints({1, 2, 3});
  pushp(l);
  // This function builds a new list and leaves l alone. The one called below reverses l in place.
  ASSERT_EQ(kvif_reversed(&ctx), 0);
  auto *r = static_cast<kvlist *>(ctx.sp->p);
  ctx.sp--;
  EXPECT_EQ(values(r), (List{3, 2, 1}));
  pushp(l);
  ASSERT_EQ(kvif_reverse(&ctx), 0);
  EXPECT_EQ(values(l), (List{3, 2, 1}));
  // The walk keeps its place in this cell. Null starts it, at the last element because the walk
  // goes backwards.
  kvlistnode *cell = nullptr;
  kvvalue var{};
  List seen;
  for (;;) {
    pushp(&var);
    pushp(&cell);
    pushp(l);
    ASSERT_EQ(kvif_listprev(&ctx), 0);
    int done = static_cast<int>(ctx.sp->i);
    ctx.sp--;
    // At the end only the flag is meaningful, so the loop stops before var is read again.
    if (done) break;
    seen.push_back(var.i);
  }
  EXPECT_EQ(seen, (List{1, 2, 3}));
  kvdellist(&ctx, r);
  kvdellist(&ctx, l);
}

TEST_F(ListTest, HeadAndTailCopiesLeaveTheSource) {
  kvlist *l = ints({1, 2, 3, 4, 5}, 0);  // constant: copies still work
  const struct {
    int (*fn)(kvexecctx *);
    int n;
    List result;
  } cases[] = {{kvif_gethead, 2, {1, 2}},         {kvif_gethead, 4, {1, 2, 3, 4}},  {kvif_gettail, 2, {4, 5}},
               {kvif_gettail, 4, {2, 3, 4, 5}},   {kvif_gettail, -1, {2, 3, 4, 5}}, {kvif_gethead, 0, {}},
               {kvif_gethead, 9, {1, 2, 3, 4, 5}}};
  for (const auto &c : cases) {
    ASSERT_EQ(atpos(c.fn, l, c.n), 0);
    auto *r = static_cast<kvlist *>(ctx.sp->p);
    ctx.sp--;
    EXPECT_EQ(values(r), c.result) << c.n;
    kvdellist(&ctx, r);
  }
  EXPECT_EQ(values(l), (List{1, 2, 3, 4, 5}));
  kvdellist(&ctx, l);
}

TEST_F(ListTest, ConversionOfStringsToIntegersFailsOnTheFirstElement) {
  kvlist *l = kvalloclist(&ctx, KV_TYP_STRING | KV_TYP_DYNAMIC);
  kvvalue v = sval(str("a"));
  kvaddlistelt(&ctx, l, KV_TYP_STRING, &v);
  pushp(l);
  // The target type lies on top of the list.
  pushi(KV_TYP_INT);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_listconv(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1025: Conflicting types in list operation (conv).\n");
  ctx.sp = stack - 1;
  kvlist *n = ints({1, 2});
  pushp(n);
  pushi(KV_TYP_REAL);
  ASSERT_EQ(kvif_listconv(&ctx), 0);
  auto *r = static_cast<kvlist *>(ctx.sp->p);
  // The conversion gives a new list. The source n keeps its integers and is freed separately.
  EXPECT_EQ(kvlistelt(r), static_cast<uint32_t>(KV_TYP_REAL));
  EXPECT_EQ(r->last->val.r, 2.0);
  kvdellist(&ctx, r);
  kvdellist(&ctx, n);
  kvdellist(&ctx, l);
}

TEST_F(ListTest, ElementsHoldReferencesOnSets) {
  kvset *s = kvnewset(&ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvlist *l = kvalloclist(&ctx, KV_TYP_DYNAMIC);  // untyped: anonymous set by its kind
  kvvalue v = pval(s);
  // The type passed with the value says that it is a set of integers, so the element takes a
  // reference on it.
  ASSERT_EQ(kvaddlistelt(&ctx, l, KV_TYP_SET | KV_TYP_INT, &v), 0);
  ASSERT_EQ(kvprependlistelt(&ctx, l, KV_TYP_INT, &v), 0);  // an int: no reference
  // One reference from the creation and one from the element typed as a set. The same pointer
  // stored under the integer type is a mere number.
  EXPECT_EQ(s->nref, 2);
  EXPECT_EQ(eltypes(l), (List{KV_TYP_INT, KV_TYP_SET | KV_TYP_INT}));
  ASSERT_EQ(kvresetlist(&ctx, l), 0);
  // Emptying the list gives back the element's reference, while the list itself stays usable.
  EXPECT_EQ(s->nref, 1);
  kvdellist(&ctx, l);
  kvdelset(&ctx, s);
}

TEST_F(ListTest, ListFromASetAndSetFromAList) {
  kvlist *l = ints({3, 1, 3, 2});
  pushp(l);
  ASSERT_EQ(kvif_lst2set(&ctx), 0);
  auto *s = static_cast<kvset *>(ctx.sp->p);
  EXPECT_EQ(s->size, 3u);
  // The set left on the stack by the previous call serves as the operand here.
  ASSERT_EQ(kvif_set2list(&ctx), 0);
  auto *back = static_cast<kvlist *>(ctx.sp->p);
  // The second 3 was dropped, and the others keep the order of their first appearance.
  EXPECT_EQ(values(back), (List{3, 1, 2}));
  kvdellist(&ctx, back);
  kvdelset(&ctx, s);
  // Without a common element type there is nothing from which to choose the type of the set, so
  // the conversion is refused.
  kvlistuntype(&ctx, l);
  pushp(l);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_lst2set(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `lst2set' (Incompatible types).\n");
  kvdellist(&ctx, l);
}

TEST_F(ListTest, ServicesOfListTypes) {
  uint32_t code = deftype(0, KV_TYP_LIST | KV_TYP_INT);
  kvlistutypesvc(&types[0]);
  auto *l = static_cast<kvlist *>(kvvalcreate(&ctx, code, nullptr, 0));
  // A list made by the service is dynamic and carries the code of its declared type besides its
  // element type.
  EXPECT_EQ(l->type, KV_TYP_INT | KV_TYP_DYNAMIC | code << KV_TYP_CODESHIFT);
  kvlist *src = ints({1, 2});
  EXPECT_EQ(kvvalcopy(&ctx, code, l, src, 0), 0);
  EXPECT_EQ(kvvalcompare(&ctx, code, l, src, 0), 1);
  // The contents are equal, but with KVSVC_SHARE two separate lists give 0.
  EXPECT_EQ(kvvalcompare(&ctx, code, l, src, KVSVC_SHARE), 0);
  EXPECT_EQ(kvvalcompare(&ctx, code, l, src, KVSVC_CONST), KVCMP_FAILED);
  EXPECT_EQ(kvvalcompare(&ctx, code, l, nullptr, 0), KVCMP_FAILED);
  // 40 bytes for the list and 24 for each of its two elements, 88 in all.
  EXPECT_EQ(kvvalsize(&ctx, code, l), 40 + 2 * 24);
  // Clearing the flag by hand makes the list constant, so the copy service has to refuse it as a
  // target and return 1.
  l->type &= ~static_cast<uint32_t>(KV_TYP_DYNAMIC);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcopy(&ctx, code, l, src, 0), 1); }),
            "Kavri: E-1015: Trying to modify a constant list.\n");
  kvvaldelete(&ctx, code, l);
  kvdellist(&ctx, src);
}

}  // namespace
