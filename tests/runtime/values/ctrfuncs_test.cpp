// Constraint internal functions: anonymous constraints and bounds, constraint values,
// typed assignment, types, coefficients, sizes, ranges, hidden bits, the coefficient
// callback of a loaded matrix, coefficients into arrays and attributes.
#include "export_fixture.h"
#include "runtime/values/arrays.h"
#include "runtime/values/objattr.h"
#include "runtime/values/sets.h"

// Internal functions take their operands from the context's stack, with the constraint on top in
// these helpers. The helpers push in that order, so a changed operand order has to be followed
// here.
class CtrFuncTest : public MatrixTest {
 protected:
  // Pushes the operands of below in list order, then c. The function must succeed and leave one
  // real, which is popped so the stack is level for the next call.
  double real_op(int (*fn)(kvexecctx *), std::initializer_list<kvslot> below, kvlinctr *c) {
    for (kvslot s : below) *++ctx.sp = s;
    push_ptr(c);
    EXPECT_EQ(fn(&ctx), KV_ST_OK);
    return pop_real();
  }
  int64_t int_op(int (*fn)(kvexecctx *), kvlinctr *c) {
    push_ptr(c);
    EXPECT_EQ(fn(&ctx), KV_ST_OK);
    return (ctx.sp--)->i;
  }
  // Returns the status unchecked, unlike int_op, so that tests can also expect a refusal.
  int settype(kvlinctr *c, int t) {
    push_int(t);
    push_ptr(c);
    return kvifsettype(&ctx);
  }
  int setcoef(kvlinctr *c, kvmpvar *v, double r) {
    push_real(r);
    push_ptr(v);
    push_ptr(c);
    return kvifsetcoefvar(&ctx);
  }
};

// Two variables make a row, a single one makes a bound. Only the row enters the matrix: 2
// coefficients in 1 row, although two constraints were posted. The newest constraint is at the
// head of ctrs.
TEST_F(CtrFuncTest, AnonymousRelationBecomesARowOrABound) {
  kvmpvar *x = var(), *y = var();
  ASSERT_EQ(anon(expr({{1, x}, {1, y}}, -3), CT_GEQ), KV_ST_OK);
  kvlinctr *row = mainpb()->ctrs;
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->flags & KVCTR_BOUND);
  // An anonymous constraint has no holder counted in nref, yet it stays in the problem's list.
  EXPECT_EQ(row->nref, 0);
  ASSERT_EQ(anon(expr({{1, x}}, -3), CT_GEQ), KV_ST_OK);
  EXPECT_TRUE(mainpb()->ctrs->flags & KVCTR_BOUND);
  cptsizmat(&ctx, mainpb(), nullptr, nullptr, 1);
  EXPECT_EQ(mainpb()->mat.ncoefs, 2);
  EXPECT_EQ(mainpb()->mat.nrows, 1);
}

// Without variables the constant k alone decides. For a range, k is minus the upper value and r
// minus the lower one: k = -2, r = 1 means -1 <= 0 <= 2 and holds, while k = -2, r = -1 means 1 <=
// 0 <= 2 and fails.
TEST_F(CtrFuncTest, InfeasibleConstantRelations) {
  struct Case {
    int type;
    double k, r;
    bool holds;
  } cases[] = {
      {CT_EQ, 0, 0, true},   {CT_EQ, 1, 0, false},   {CT_LEQ, -1, 0, true}, {CT_LEQ, 1, 0, false},
      {CT_GEQ, 1, 0, true},  {CT_GEQ, -1, 0, false}, {CT_RNG, -2, 1, true}, {CT_RNG, -2, -1, false},
      {CT_RNG, 2, 1, false}, {CT_SOS1, 5, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type * 100 + c.k);
    kvlinexp *e = expr({}, c.k);
    // The lower value of a range travels as the coefficient of a pseudo variable; the cases with r
    // = 0 get no such term.
    if (c.r != 0) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, c.r, kvpseudovar(&ctx, kvrangevarnum)));
    const std::string out = messages([&] { EXPECT_EQ(anon(e, c.type), c.holds ? KV_ST_OK : KV_ST_REPORTED); });
    EXPECT_EQ(out.find("Infeasible constraint") != std::string::npos, !c.holds);
  }
  // Relations that hold are dropped too: neither outcome leaves a constraint in the problem.
  EXPECT_EQ(mainpb()->ctrs, nullptr);
}

// The single variable would give the bound 4 <= x <= 1, which no value meets, so it is reported
// and nothing is posted.
TEST_F(CtrFuncTest, EmptyBoundRangeIsInfeasible) {
  kvmpvar *x = var();
  kvlinexp *e = expr({{1, x}}, -1);                                                     // upper value 1
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, -4, kvpseudovar(&ctx, kvrangevarnum)));  // lower value 4
  messages([&] { EXPECT_EQ(anon(e, CT_RNG), KV_ST_REPORTED); });
  EXPECT_EQ(mainpb()->ctrs, nullptr);
}

TEST_F(CtrFuncTest, ConstraintValueIsFreshAndPostedOnRequest) {
  kvmpvar *x = var();
  push_ptr(expr({{1, x}}, -3));
  push_int(int64_t{CT_GEQ} << KVCTR_TYPESHIFT);
  ASSERT_EQ(kvifctrvalue(&ctx), KV_ST_OK);
  // Read in place and not popped, because kvifpostctr takes the same slot as its operand.
  auto *c = static_cast<kvlinctr *>(ctx.sp->p);
  EXPECT_EQ(c->flags & 0xf7000000u, 0x7000000u);
  EXPECT_TRUE(c->flags & KVCTR_BOUND);
  EXPECT_EQ(kvgetctrflags(c) & KVCTR_TYPEMASK, uint32_t{CT_GEQ} << KVCTR_TYPESHIFT);
  c->nref++;  // held by the caller beyond the post
  ASSERT_EQ(kvifpostctr(&ctx), KV_ST_OK);
  EXPECT_EQ(mainpb()->ctrs, c);
  kvdelctr(&ctx, c);
}

// A failing function must still remove its operands. Three are pushed for each call, and the stack
// pointer has to be back at its start after both.
TEST_F(CtrFuncTest, NullConstraintsAreReported) {
  kvslot *before = ctx.sp;
  std::string out = messages([&] {
    push_ptr(nullptr);
    push_int(0);
    push_ptr(nullptr);
    EXPECT_EQ(kvifctrassign(&ctx), KV_ST_REPORTED);
    push_real(1);
    push_real(0);
    push_ptr(nullptr);
    EXPECT_EQ(kvifsetrange(&ctx), KV_ST_REPORTED);
  });
  EXPECT_NE(out.find("Trying to access an uninitialized object (ctl)"), std::string::npos);
  EXPECT_EQ(ctx.sp, before);
}

// CT_FREE is refused as a type for any constraint set this way, CT_INT because c has two variables
// and that type is for unary ones. After both refusals c still accepts CT_LEQ. A null constraint
// reads as type 0.
TEST_F(CtrFuncTest, TypesAndUnaryClassification) {
  kvmpvar *x = var(), *y = var();
  kvlinctr *c = named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  EXPECT_EQ(int_op(kvifgettype, c), CT_GEQ);
  std::string out = messages([&] { EXPECT_EQ(settype(c, CT_FREE), KV_ST_REPORTED); });
  EXPECT_NE(out.find("Wrong type for ``constraint''"), std::string::npos);
  out = messages([&] { EXPECT_EQ(settype(c, CT_INT), KV_ST_REPORTED); });
  EXPECT_NE(out.find("Trying to extend a unary constraint"), std::string::npos);
  EXPECT_EQ(settype(c, CT_LEQ), KV_ST_OK);
  EXPECT_EQ(int_op(kvifgettype, c), CT_LEQ);
  EXPECT_EQ(int_op(kvifgettype, nullptr), 0);
}

TEST_F(CtrFuncTest, CoefficientsAndSize) {
  kvmpvar *x = var(), *y = var(), *z = var();
  kvlinctr *c = named(expr({{1, x}, {2, y}}, -3), CT_GEQ);
  EXPECT_EQ(real_op(kvifgetcoefvar, {kvslot{.p = y}}, c), 2);
  EXPECT_EQ(real_op(kvifgetcoefvar, {kvslot{.p = z}}, c), 0);
  EXPECT_EQ(real_op(kvifgetconst, {}, c), -3);
  // Index -1 reads the constant and -2 the range term. The range term is absent here and index 4
  // matches no term, so both give 0.
  EXPECT_EQ(real_op(kvifgetcoefndx, {kvslot{.i = -1}}, c), -3);
  EXPECT_EQ(real_op(kvifgetcoefndx, {kvslot{.i = -2}}, c), 0);
  EXPECT_EQ(real_op(kvifgetcoefndx, {kvslot{.i = 4}}, c), 0);
  EXPECT_EQ(int_op(kvifgetsize, c), 2);
  // A zero coefficient removes the term, which is why the size drops from 2 to 1.
  ASSERT_EQ(setcoef(c, x, 0), KV_ST_OK);
  EXPECT_EQ(int_op(kvifgetsize, c), 1);
  // Cleared so that the checks below see only what the next calls set.
  mainpb()->status = 0;
  ASSERT_EQ(setcoef(c, y, 2), KV_ST_OK);  // unchanged: the problem stays as it was
  EXPECT_EQ(mainpb()->status, 0u);
  ASSERT_EQ(setcoef(c, z, 5), KV_ST_OK);
  EXPECT_TRUE(mainpb()->status & KVPB_MODIFIED);
  push_real(-7);
  push_ptr(c);
  ASSERT_EQ(kvifsetconst(&ctx), KV_ST_OK);
  EXPECT_EQ(real_op(kvifgetconst, {}, c), -7);
}

// The body's own constant is folded into both limits: the stored constant is 2 - 5 = -3 and the
// range term 2 - 1 = 1. The untyped constraint becomes CT_RNG and is found at the head of the
// problem's list.
TEST_F(CtrFuncTest, SetRangeMakesARangeConstraint) {
  kvmpvar *x = var(), *y = var();
  kvlinctr *c = named(expr({{1, x}, {1, y}}, 2), CT_UNB);
  push_real(5);
  push_real(1);
  push_ptr(c);
  ASSERT_EQ(kvifsetrange(&ctx), KV_ST_OK);
  EXPECT_EQ(int_op(kvifgettype, c), CT_RNG);
  EXPECT_EQ(real_op(kvifgetcoefndx, {kvslot{.i = -1}}, c), -3);  // 1 <= x + y + 2 <= 5
  EXPECT_EQ(real_op(kvifgetcoefndx, {kvslot{.i = -2}}, c), 1);
  EXPECT_EQ(mainpb()->ctrs, c);
}

TEST_F(CtrFuncTest, HiddenBit) {
  kvmpvar *x = var();
  kvlinctr *c = named(expr({{1, x}, {1, x}}, -1), CT_GEQ);
  // Cleared first, so the later check proves that hiding a constraint marks the problem as
  // modified.
  mainpb()->status = 0;
  push_int(1);
  push_ptr(c);
  ASSERT_EQ(kvifsethidden(&ctx), KV_ST_OK);
  EXPECT_EQ(int_op(kvifishidden, c), 1);
  EXPECT_TRUE(mainpb()->status & KVPB_MODIFIED);
  EXPECT_EQ(int_op(kvifishidden, nullptr), 0);
}

// The callback's answer steers what follows: 0 means the solver took the change and the problem
// isn't marked modified, 1 leaves it marked modified, and -1 makes the assignment fail.
TEST_F(CtrFuncTest, CoefficientChangeGoesToTheSolverFirst) {
  kvmpvar *x = var(), *y = var();
  kvlinctr *c = named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  ASSERT_EQ(load(), 0);
  // Static because the lambda has to convert to a plain function pointer and so can't capture.
  // They outlive the test body, hence the clear() before use.
  static std::vector<std::tuple<int, int, double>> calls;
  static int answer;
  calls.clear();
  auto cb = [](kvexecctx *, void *, int row, int col, double v) {
    calls.emplace_back(row, col, v);
    return answer;
  };
  ASSERT_EQ(kvsetcoefcb(&ctx, cb, nullptr), 0);
  answer = 0;
  ASSERT_EQ(setcoef(c, y, 3), KV_ST_OK);
  // Row 0 and column 1 are matrix positions of c and y, and 3 is the new coefficient, not the
  // difference from the old one.
  EXPECT_EQ(calls.back(), std::make_tuple(0, 1, 3.0));
  EXPECT_FALSE(mainpb()->status & KVPB_MODIFIED);
  answer = -1;
  EXPECT_EQ(setcoef(c, y, 4), KV_ST_REPORTED);
  answer = 1;
  ASSERT_EQ(setcoef(c, y, 5), KV_ST_OK);
  EXPECT_TRUE(mainpb()->status & KVPB_MODIFIED);
  // One call for each assignment, the failed one included.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(CtrFuncTest, ConstraintToExpressionMovesOrCopies) {
  kvmpvar *x = var();
  kvlinctr *c = named(expr({{1, x}}, -1), CT_UNB);  // untyped, one holder: moved out
  // Taken before the call: c isn't used afterwards, and equality with this pointer proves a move.
  // The test then owns the expression and must free it.
  kvlinexp *inside = c->expr;
  push_ptr(c);
  ASSERT_EQ(kvifctr2exp(&ctx), KV_ST_OK);
  auto *e = static_cast<kvlinexp *>(pop_ptr());
  EXPECT_EQ(e, inside);
  kvlinexpfree(&ctx, e);
}

TEST_F(CtrFuncTest, SpecialOrderedSetTakesTheWeightsItFinds) {
  kvmpvar *x = var(), *y = var(), *z = var();
  kvset *s = kvnewset(&ctx, KV_TYP_MPVAR | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  // The order in the set differs from the order of creation, and y has no term in w.
  for (kvmpvar *v : {z, x, y}) {
    kvvalue val;
    val.p = v;
    kvsetappend(&ctx, s, &val);
  }
  kvlinctr *w = named(expr({{3, x}, {5, z}}), CT_UNB);
  kvlinctr *target = kvnewctr(&ctx);
  push_ptr(w);
  push_ptr(s);
  push_ptr(target);
  // Codes 2 and 3 expect a target constraint pushed below them; with 0 there is none, and one slot
  // fewer is pushed.
  push_int(3);  // makesos2 with a target
  ASSERT_EQ(kvifmakesos(&ctx), KV_ST_OK);
  EXPECT_EQ(int_op(kvifgettype, target), CT_SOS2);
  // x and z keep their weights 3 and 5. y gets 1e-250, which is practically nothing but not zero,
  // so its term remains and the variable stays in the set.
  EXPECT_EQ(content(target->expr), (std::vector<std::pair<int, double>>{{0, 3}, {1, 1e-250}, {2, 5}}));
  EXPECT_EQ(mainpb()->ctrs, target);
  push_ptr(w);
  push_ptr(s);
  push_int(0);  // makesos1 posted as an anonymous set
  ASSERT_EQ(kvifmakesos(&ctx), KV_ST_OK);
  EXPECT_EQ(kvctrtype(mainpb()->ctrs), CT_SOS1);
  push_ptr(w);
  push_ptr(s);
  push_ptr(nullptr);
  push_int(2);
  // The null target is reported as an error instead of falling back to an anonymous set.
  messages([&] { EXPECT_EQ(kvifmakesos(&ctx), KV_ST_REPORTED); });
  kvdelset(&ctx, s);
}

// The fixture's stack has 32 slots; this test swaps in one of 128 to hand over 120 variables. The
// array is local, so the fixture's stack must be put back before the body ends.
TEST_F(CtrFuncTest, GetvarsFillsTheSetInBatches) {
  kvslot big[128]{};
  ctx.stackbase = ctx.sp = big;
  ctx.stackend = big + 128;
  std::vector<kvmpvar *> v(120);
  kvlinexp *e = nullptr;
  for (auto &x : v) x = var();
  // Terms are added from the last variable to the first, yet the set has to come out in the order
  // v[0] to v[119].
  for (int k = 119; k >= 0; k--) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[size_t(k)]));
  kvlinctr *c = named(e, CT_GEQ);
  kvset *s = kvnewset(&ctx, KV_TYP_MPVAR | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  // An entry from before the call; got equals v only if the function empties the set first.
  kvvalue stale;
  stale.p = var();
  kvsetappend(&ctx, s, &stale);
  push_ptr(s);
  push_ptr(c);
  ASSERT_EQ(kvifgetvars(&ctx), KV_ST_OK);
  EXPECT_EQ(ctx.sp, big);
  std::vector<kvmpvar *> got;
  kvsetforeach(s, [&](kvvalue x) { got.push_back(static_cast<kvmpvar *>(x.p)); });
  EXPECT_EQ(got, v);
  // A set of integers can't hold variables and is refused, as is a null set, each with its own
  // message.
  kvset *ints = kvnewset(&ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  const std::string out = messages([&] {
    push_ptr(ints);
    push_ptr(c);
    EXPECT_EQ(kvifgetvars(&ctx), KV_ST_REPORTED);
    push_ptr(nullptr);
    push_ptr(c);
    EXPECT_EQ(kvifgetvars(&ctx), KV_ST_REPORTED);
  });
  EXPECT_NE(out.find("Wrong type for ``getvars''"), std::string::npos);
  EXPECT_NE(out.find("uninitialized object (set)"), std::string::npos);
  kvdelset(&ctx, ints);
  kvdelset(&ctx, s);
  // Later code works on this context, and big vanishes when the body returns.
  ctx.stackbase = ctx.sp = stack;
  ctx.stackend = stack + 32;
}

// ---- Coefficients into an array, attributes of constraints and variables ----

class CoeffsTest : public CtrFuncTest {
 protected:
  // The set is kept in sets for TearDown, so callers may pass the result on directly and never
  // delete it.
  kvset *varset(std::initializer_list<kvmpvar *> vars) {
    kvset *s = kvnewset(&ctx, KV_TYP_MPVAR | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
    for (kvmpvar *v : vars) {
      kvvalue val;
      val.p = v;
      kvsetappend(&ctx, s, &val);
    }
    sets.push_back(s);
    return s;
  }
  // A one-dimensional array over the given set. storage is or-ed into the type word: 0, or
  // KVARR_STHASH for an array whose cells exist only once written.
  kvarray *reals(kvset *over, uint32_t storage) {
    kvarray *a = kvnewarray(&ctx, static_cast<int>(KV_TYP_REAL | storage), 1, &over);
    arrays.push_back(a);
    return a;
  }
  // The array is indexed by positions in its set, so a variable is first turned into its position
  // there.
  int at(kvarray *a, kvmpvar *v) {
    kvvalue key;
    key.p = v;
    return kvgetelsetndx(&ctx, a->sets[0], &key);
  }
  void put(kvarray *a, kvmpvar *v, double r) {
    int t = at(a, v);
    ASSERT_EQ(kvsetarrreal(&ctx, a, &t, r), 0);
  }
  double get(kvarray *a, kvmpvar *v) {
    int t = at(a, v);
    kvvalue out{};
    EXPECT_EQ(kvarrgetcell(&ctx, a, &t, &out), 0);
    return out.r;
  }
  // Counts the cells that exist, not the possible indices. One int is enough for the index as
  // these arrays have a single dimension.
  int cells(kvarray *a) {
    int t, n = 0;
    for (int r = KVDAgetfirstarrtruentry(a, &t); r == 0; r = KVDAgetnextarrtruentry(a, &t)) n++;
    return n;
  }
  // Pushes set, array and constraint, in that order. The set and the constraint may be null; a
  // null array is reported.
  int getcoeffs(kvlinctr *c, kvarray *a, kvset *s) {
    push_ptr(s);
    push_ptr(a);
    push_ptr(c);
    return kvifgetcoeffs(&ctx);
  }
  // Arrays go before the sets that index them, and both before the base class is torn down, since
  // deleting them needs the context.
  void TearDown() override {
    for (kvarray *a : arrays) kvdelrefarr(&ctx, a);
    for (kvset *s : sets) kvdelset(&ctx, s);
    CtrFuncTest::TearDown();
  }
  std::vector<kvset *> sets;
  std::vector<kvarray *> arrays;
};

// y had 9 and no term, so it drops to 0. The term of w is skipped without an error.
TEST_F(CoeffsTest, GetcoeffsClearsEveryCellThenWritesTheTerms) {
  kvmpvar *x = var(), *y = var(), *z = var(), *w = var();
  kvarray *a = reals(varset({x, y, z}), 0);
  put(a, y, 9);
  kvlinctr *c = named(expr({{2, x}, {3, w}}, -1), CT_GEQ);  // w does not index the array
  ASSERT_EQ(getcoeffs(c, a, varset({})), KV_ST_OK);         // an empty set restricts nothing
  EXPECT_EQ(get(a, x), 2);
  EXPECT_EQ(get(a, y), 0);
  EXPECT_EQ(get(a, z), 0);
}

// x is outside the set: it keeps 7 and its coefficient 2 isn't written. z is inside but has no
// term, so its 8 becomes 0, and y receives 4. Both kinds of storage must agree.
TEST_F(CoeffsTest, GetcoeffsWithASetTouchesOnlyItsVariables) {
  kvmpvar *x = var(), *y = var(), *z = var();
  for (uint32_t storage : {0u, uint32_t{KVARR_STHASH}}) {
    SCOPED_TRACE(storage);
    kvarray *a = reals(varset({x, y, z}), storage);
    put(a, x, 7);
    put(a, z, 8);
    kvlinctr *c = named(expr({{2, x}, {4, y}}), CT_GEQ);
    ASSERT_EQ(getcoeffs(c, a, varset({y, z})), KV_ST_OK);
    EXPECT_EQ(get(a, x), 7);
    EXPECT_EQ(get(a, y), 4);
    EXPECT_EQ(get(a, z), 0);
  }
}

// Clearing resets cells that exist and creates none, so y, which has no term, never gets one. In
// the second call the cell of x stays and only its value returns to 0.
TEST_F(CoeffsTest, GetcoeffsCreatesOnlyTheCellsOfTerms) {
  kvmpvar *x = var(), *y = var();
  kvarray *a = reals(varset({x, y}), KVARR_STHASH);
  kvlinctr *c = named(expr({{2, x}}), CT_GEQ);
  ASSERT_EQ(getcoeffs(c, a, varset({x, y})), KV_ST_OK);  // no cell yet: nothing to clear
  EXPECT_EQ(cells(a), 1);
  EXPECT_EQ(get(a, x), 2);
  ASSERT_EQ(getcoeffs(nullptr, a, nullptr), KV_ST_OK);  // a null constraint only clears
  EXPECT_EQ(cells(a), 1);
  EXPECT_EQ(get(a, x), 0);
}

TEST_F(CoeffsTest, GetcoeffsRefusesANullArray) {
  kvslot *before = ctx.sp;
  const std::string out = messages([&] { EXPECT_EQ(getcoeffs(nullptr, nullptr, nullptr), KV_ST_REPORTED); });
  EXPECT_NE(out.find("Trying to access an uninitialized object (array)"), std::string::npos);
  EXPECT_EQ(ctx.sp, before);
}

TEST_F(CtrFuncTest, AttributesAreRecordedReplacedAndRemoved) {
  // The entry stores this pointer and not a copy: the EXPECT_EQ on it below compares addresses.
  // Static storage keeps it valid for as long as an entry may refer to it.
  static const char name[] = "cap";
  kvmpvar *x = var();  // in no expression
  // With this flag set, posting the constraint records a location entry for it. That gives c an
  // entry for the first case to replace, while x starts without one.
  ctx.flags |= KVCTX_RECLOC;
  ctx.curline = 5;
  ASSERT_EQ(anon(expr({{1, var()}, {1, var()}}, -3), CT_GEQ), KV_ST_OK);
  kvlinctr *c = mainpb()->ctrs;
  ASSERT_NE(kvgetobjattr(&ctx, c), nullptr);
  EXPECT_EQ(kvgetobjattr(&ctx, c)->kind, kvobjattrloc);
  struct Case {
    int (*fn)(kvexecctx *);
    void *object;
    int kind;
  } cases[] = {{kvifctrattr, c, KV_TYP_LINCTR}, {kvifvarattr, x, KV_TYP_MPVAR}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.kind);
    push_ptr(const_cast<char *>(name));
    push_ptr(k.object);
    ASSERT_EQ(k.fn(&ctx), KV_ST_OK);  // replaces the location of c
    const kvobjattr *e = kvgetobjattr(&ctx, k.object);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, k.kind);
    EXPECT_EQ(reinterpret_cast<const char *>(e->value), name);
  }
  EXPECT_TRUE(c->flags & KVCTR_ATTR);
  EXPECT_NE(x->attr, 0);
  // The value 0 removes the entry and clears KVCTR_ATTR, so the flag and the stored entry stay in
  // step.
  push_int(0);
  push_ptr(c);
  ASSERT_EQ(kvifctrattr(&ctx), KV_ST_OK);
  EXPECT_EQ(kvgetobjattr(&ctx, c), nullptr);
  EXPECT_FALSE(c->flags & KVCTR_ATTR);
  kvdelvar(&ctx, x);  // the last reference takes the entry with it
  EXPECT_EQ(kvgetobjattr(&ctx, x), nullptr);
}

// An unsupported type and a null object both give -2. The stack function is more lenient: for a
// null variable it succeeds, does nothing and still removes its two operands.
TEST_F(CtrFuncTest, AttributesOnlyForTypesThatTakeThem) {
  int object = 0;
  EXPECT_EQ(kvsetobjattr(&ctx, KV_TYP_INT, &object, 1), -2);
  EXPECT_EQ(kvgetobjattr(&ctx, &object), nullptr);
  EXPECT_EQ(kvsetobjattr(&ctx, KV_TYP_MPVAR, nullptr, 1), -2);
  kvslot *before = ctx.sp;
  push_int(1);
  push_ptr(nullptr);
  EXPECT_EQ(kvifvarattr(&ctx), KV_ST_OK);  // a null variable: nothing
  EXPECT_EQ(ctx.sp, before);
}
