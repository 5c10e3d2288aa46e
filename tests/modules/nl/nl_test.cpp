// kvnl's frame, pools, trees and operators on a real execution context and table:
// versions and services, the pool's reuse and out-of-memory behaviour, the canonical
// sums, scaling and division, the assignments and the expression statement with their
// problem attachment, the type services and reference counts of values and variables,
// and trees a million levels deep copied and released without recursion.
#include <string>
#include <vector>

#include "nlmod.h"
#include "tests/modules/nl/nlbuilders.h"

namespace {

// Runs kvnl's operators the way the interpreter would. The operators tested here use up the
// references of their operands, so tests release results only and compare a variable's count with
// the base taken before the call.
class NlTest : public NlModuleTest {
 protected:
  // The caller must name the function type that belongs to the code, since the cast checks
  // nothing. A code without a service gives a null pointer.
  template <class Fn>
  Fn svc(int code) {
    return reinterpret_cast<Fn>(service(code));
  }
  static int refs(const kvmpvar *v) { return v->nref; }

  nlctr *constant(double v) { return value(k(v)); }
  nlctr *term(kvmpvar *x, double a) { return value(t(x, a)); }
  // x^e, a node of kind 10 over a term.
  nlnode *power(kvmpvar *x, double e) { return un(NL_POWK, t(x), e); }
  // Runs a routine of two operands (the first on top): its status; the result in *out.
  int binary(int code, void *first, void *second, nlctr **out) {
    // The operand pushed last ends on top, so the second goes first.
    pushPtr(second);
    pushPtr(first);
    const int status = callRoutine(code);
    *out = static_cast<nlctr *>(ctx.sp->p);
    // The routine leaves one slot even when it fails, as the division by zero shows with its null
    // result, so one slot is taken off in both cases. The operands are passed by value, which lets
    // a caller name one of them as out too.
    --ctx.sp;
    return status;
  }
  // Runs a routine that leaves no result, so nothing is taken off afterwards. The second operand
  // is a whole slot because some procedures expect a real there (1014) and others a pointer
  // (1005).
  int procedure(int code, void *first, kvslot second) {
    (++ctx.sp)[0] = second;
    pushPtr(first);
    return callRoutine(code);
  }
};

// ---- Frame ----

TEST_F(NlTest, EntryGivesVersionsTableAndServices) {
  EXPECT_EQ(ifversion, 5023);
  EXPECT_EQ(version, 2008000);
  EXPECT_EQ(table->nconst, 0);
  ASSERT_EQ(table->nfct, 113);
  // Codes must not fall from one entry to the next, but neighbours may share one. In that case
  // callRoutine runs the first of them.
  for (int i = 1; i < table->nfct; ++i) EXPECT_LE(table->fcts[i - 1].code, table->fcts[i].code);
  EXPECT_EQ(table->fcts[0].code, 1000);
  EXPECT_EQ(table->fcts[112].code, 1965);
  ASSERT_EQ(table->ntypes, 3);
  const struct {
    const char *name;
    int code, flags;
  } types[] = {{"nlctr", 1, 0x402}, {"mpproblem.nl", 2, 0x14}, {"pws", 3, 0x2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(table->types[i].name, types[i].name);
    EXPECT_EQ(table->types[i].code, types[i].code);
    EXPECT_EQ(table->types[i].flags, types[i].flags);
    EXPECT_NE(table->types[i].copy, nullptr);
    EXPECT_EQ(table->types[i].tostring, nullptr);
  }
  // The services are not sorted by code: 19 stands before 17. The lookup by service() scans the
  // whole list, so only this check depends on the order.
  const int order[] = {1, 2, 3, 5, 10, 12, 19, 17, 22};
  ASSERT_EQ(table->nsvc, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(table->svcs[i].code, order[i]);
  // The number itself is stored in the pointer field. It is the lowest version that the check
  // service below accepts.
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 1002000);
}

TEST_F(NlTest, VersionServices) {
  // Both ends of the accepted range belong to it: 1002000 and 2008000 give 0, while one less than
  // the first or one more than the second is refused.
  auto check = svc<kvdsochkversionfn>(KVDSO_SVC_CHKVERSION);
  EXPECT_EQ(check(1002000), 0);
  EXPECT_EQ(check(2008000), 0);
  EXPECT_NE(check(1001999), 0);
  EXPECT_NE(check(2008001), 0);
  EXPECT_EQ(svc<kvdsorestrictfn>(KVDSO_SVC_RESTRICT)(0x7f), 0);
  auto minversion = svc<kvdsominversionfn>(KVDSO_SVC_MINVERSION);
  const struct {
    // The service only raises the version. Routine 1186 lifts 1000000 to 1004001 but leaves
    // 1005000 alone, and routine 1011 or an object of kind 3 leaves the number as it was.
    int kind, code, before, after;
  } cases[] = {
      {1, 1186, 1000000, 1004001}, {1, 1186, 1005000, 1005000}, {0, 0, 0, 1002000},
      {1, 1013, 0, 1055000},       {1, 1200, 1055000, 2001000}, {1, 1011, 7, 7},
      {3, 1186, 1000, 1000},
  };
  for (const auto &k : cases) {
    int v = k.before;
    minversion(k.kind, k.code, &v);
    EXPECT_EQ(v, k.after) << k.kind << " " << k.code;
  }
}

TEST_F(NlTest, MemoryOfFreshContextAndValues) {
  auto memuse = svc<kvdsomemusefn>(KVDSO_SVC_MEMUSE);
  EXPECT_EQ(memuse(&ctx, c, 0, nullptr), 152);
  kvmpvar *x = var();
  nlctr *e = value(power(x, 3.0));  // two nodes
  // The context grows by a whole block at once, 12016 bytes, although the expression counts only
  // 80 of its own: 32 for the value and 24 for each of its two nodes.
  EXPECT_EQ(memuse(&ctx, c, 0, nullptr), 152 + 12016);
  EXPECT_EQ(memuse(&ctx, c, 1, e), 32 + 48);
  EXPECT_EQ(memuse(&ctx, c, 7, e), -1);
  nlrelease(&ctx, c, e);
}

// ---- Pools ----

TEST_F(NlTest, NewestSlotFreedIsTakenAgain) {
  // Two ways back into the pool are tried. The newest slot comes back at once, and taking it again
  // keeps it the newest, so the first slot freed after it has to come from the free list.
  void *first = nlalloc(&ctx, c, NLW_NODE);
  void *newest = nlalloc(&ctx, c, NLW_NODE);
  nlfree(c, NLW_NODE, newest);
  EXPECT_EQ(nlalloc(&ctx, c, NLW_NODE), newest);
  nlfree(c, NLW_NODE, first);  // not the newest: onto the free list
  EXPECT_EQ(nlalloc(&ctx, c, NLW_NODE), first);
}

TEST_F(NlTest, ExactlyFifteenHundredWordsStartsABlock) {
  // The first request makes sure that a block exists before the loop reads it. With 1500 words the
  // count runs 4, 9 and so on up to 1499, because 1494 + 5 is still below the limit, and so rest
  // is 1.
  nlalloc(&ctx, c, 4);
  while (c->blocks->used + 5 < NL_BLOCKWORDS) nlalloc(&ctx, c, 5);
  const uint32_t used = c->blocks->used;
  ASSERT_EQ(nlblockcount(c), 1u);
  const int rest = NL_BLOCKWORDS - static_cast<int>(used);  // a request that fills the block
  ASSERT_GE(rest, 1);
  ASSERT_LE(rest, 5);
  if (rest > 1) {
    nlalloc(&ctx, c, rest - 1);  // stays below 1500
    EXPECT_EQ(nlblockcount(c), 1u);
  }
  // A request must leave the block short of its limit, so a block is never filled to the last
  // word. The new block becomes the head of the list and holds just this one word.
  nlalloc(&ctx, c, 1);  // would reach exactly 1500
  EXPECT_EQ(nlblockcount(c), 2u);
  EXPECT_EQ(c->blocks->used, 1u);
}

void *failingalloc(size_t) { return nullptr; }

TEST_F(NlTest, FailedBlockGivesOneMessageThenNullWhileFreeListsServe) {
  void *kept = nlalloc(&ctx, c, NLW_CELL);
  nlalloc(&ctx, c, NLW_CELL);  // so that `kept` goes to the free list
  nlfree(c, NLW_CELL, kept);
  c->blockalloc = failingalloc;
  while (c->blocks->used + NLW_NODE < NL_BLOCKWORDS) nlalloc(&ctx, c, NLW_NODE);
  // Two failures in a row print one message, since the context remembers the first in nomem. The
  // cell is still served because a free slot needs no new block.
  std::string printed = messages([&] {
    EXPECT_EQ(nlalloc(&ctx, c, NLW_NODE), nullptr);
    EXPECT_EQ(nlalloc(&ctx, c, NLW_NODE), nullptr);
    EXPECT_EQ(nlalloc(&ctx, c, NLW_CELL), kept);
  });
  EXPECT_EQ(printed, "NL: Out of memory error.\n");
  EXPECT_EQ(c->nomem, 1);
  // Put back before TearDown, which still hands this context to the module's reset service.
  c->blockalloc = nullptr;
}

// ---- Points of piecewise-linear expressions ----

TEST_F(NlTest, PointListsAreNormalised) {
  // Points on a straight line are dropped, so (1,1) between (0,0) and (2,2) goes and 3 remain. A
  // step such as (1,0), (1,2) stays, and a repeated point counts once. The outer pairs need
  // different x, because their slopes extend the function beyond the list.
  const struct {
    std::vector<std::pair<double, double>> points;
    int count;
    const char *message;
  } cases[] = {
      {{{0, 0}, {1, 1}, {2, 2}, {3, 5}}, 3, ""},
      {{{0, 0}, {1, 0}, {1, 2}, {3, 2}}, 4, ""},
      {{{0, 0}, {0, 0}, {1, 1}}, 2, ""},
      {{{0, 0}, {0, 1}, {2, 1}}, 0, "NL: `pwlin' requires the 2 first points to have different x coordinate.\n"},
      {{{0, 0}, {2, 1}, {2, 3}}, 0, "NL: `pwlin' requires the 2 last points to have different x coordinate.\n"},
      {{{0, 0}, {2, 1}, {1, 3}}, 0, "NL: `pwlin' requires points to be sorted in ascending order.\n"},
      {{{1, 1}, {1, 1}}, 0, "NL: `pwlin' requires a list of at least 2 points.\n"},
  };
  for (const auto &k : cases) {
    // Neither the list's ends nor a point's next is set here before use, so the build relies on
    // nlalloc giving cleared records, also when they come from the free lists filled by the
    // previous case.
    auto *p = static_cast<nlpoints *>(nlalloc(&ctx, c, NLW_POINTS));
    for (auto [x, y] : k.points) {
      auto *q = static_cast<nlpoint *>(nlalloc(&ctx, c, NLW_POINT));
      q->x = x;
      q->y = y;
      (p->last ? p->last->next : p->first) = q;
      p->last = q;
    }
    int count = -1;
    EXPECT_EQ(messages([&] { count = chkpoints(&ctx, c, p); }), k.message);
    EXPECT_EQ(count, k.count);
    // The list stays with the caller whether or not chkpoints accepts it.
    delpoints(&ctx, c, p);
  }
}

// ---- Sums ----

TEST_F(NlTest, TermPlusItsNegationIsZero) {
  kvmpvar *x = var();
  const int base = refs(x);
  nlctr *sum = nullptr;
  // A sum that cancels completely is returned as a null value, not as a value without a root. Both
  // operands are gone by then, which brings the count back to base.
  EXPECT_EQ(binary(1011, term(x, 1.0), term(x, -1.0), &sum), 0);
  EXPECT_EQ(sum, nullptr);
  EXPECT_EQ(refs(x), base);
}

TEST_F(NlTest, SumsKeepConstantLinearThenNonlinearCells) {
  kvmpvar *x = var(), *y = var(), *z = var();
  nlctr *first = nullptr, *result = nullptr;
  ASSERT_EQ(binary(1011, constant(1.5), term(x, 2.0), &first), 0);
  ASSERT_EQ(binary(1011, first, value(power(y, 3.0)), &first), 0);
  nlctr *second = nullptr;
  ASSERT_EQ(binary(1011, constant(2.5), value(power(z, 3.0)), &second), 0);
  // This adds 1.5 + 2x + y^3 and 2.5 + z^3. The constants meet in one cell of 4.0 at the front,
  // and the nonlinear cells of the second operand follow those of the first.
  ASSERT_EQ(binary(1011, first, second, &result), 0);
  ASSERT_TRUE(nliskind(result->root, NL_NSUM));
  const std::vector<nlnode *> parts = cells(result->root);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_TRUE(nliskind(parts[0], NL_CONST));
  EXPECT_EQ(parts[0]->a.num, 4.0);
  EXPECT_TRUE(nliskind(parts[1], NL_TERM));
  EXPECT_EQ(parts[1]->a.var, x);
  EXPECT_EQ(parts[2]->a.node->a.var, y);
  EXPECT_EQ(parts[3]->a.node->a.var, z);
  // The node's second field must point to the last cell, since later appends start from it.
  EXPECT_EQ(result->root->b.cell->expr, parts[3]);
  nlrelease(&ctx, c, result);
}

TEST_F(NlTest, CancelledTermDropsCellAndBothReferences) {
  kvmpvar *x = var(), *y = var();
  const int base = refs(x);
  nlctr *lin = nullptr, *result = nullptr;
  ASSERT_EQ(binary(1011, term(x, 2.0), term(y, 3.0), &lin), 0);
  // The terms moved into the linear list with the reference they already held, so x is still
  // counted once until the next term is built.
  EXPECT_EQ(refs(x), base + 1);
  nlctr *minus = term(x, -2.0);
  EXPECT_EQ(refs(x), base + 2);
  ASSERT_EQ(binary(1011, lin, minus, &result), 0);
  EXPECT_EQ(refs(x), base);
  // A list left with a single term stays a linear node and is not turned back into a term node.
  ASSERT_TRUE(nliskind(result->root, NL_LIN));
  const auto *t = static_cast<const nlterm *>(result->root->a.ptr);
  EXPECT_EQ(t->var, y);
  EXPECT_EQ(t->coef, 3.0);
  EXPECT_EQ(t->next, nullptr);
  nlrelease(&ctx, c, result);
}

TEST_F(NlTest, AddingTermsInVariableOrderAppends) {
  std::vector<kvmpvar *> vars;
  for (int i = 0; i < 5; ++i) vars.push_back(var());
  nlctr *sum = term(vars[2], 1.0);
  // Terms 3 and 4 go behind term 2, while 0 and 1 have to be placed before it. The final order is
  // that of vars, and the tail must still name the last variable after the insertions at the
  // front.
  for (int i : {3, 4, 0, 1}) ASSERT_EQ(binary(1011, sum, term(vars[i], i + 1.0), &sum), 0);
  ASSERT_TRUE(nliskind(sum->root, NL_LIN));
  int i = 0;
  for (auto *t = static_cast<const nlterm *>(sum->root->a.ptr); t; t = t->next, ++i) EXPECT_EQ(t->var, vars[i]);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(static_cast<const nlterm *>(sum->root->b.ptr)->var, vars[4]);
  nlrelease(&ctx, c, sum);
}

// ---- Products, powers and division ----

TEST_F(NlTest, DivisionByConstantScalesWithoutDivisionNode) {
  kvmpvar *x = var();
  nlctr *q = nullptr;
  // The coefficient takes the division, 3 / 2 = 1.5. For x^3 there is no coefficient to change, so
  // the result is the product 0.5 * x^3 with the constant as its first operand.
  ASSERT_EQ(binary(1040, term(x, 3.0), constant(2.0), &q), 0);
  ASSERT_TRUE(nliskind(q->root, NL_TERM));
  EXPECT_EQ(q->root->b.num, 1.5);
  nlctr *r = nullptr;
  ASSERT_EQ(binary(1040, value(power(x, 3.0)), constant(2.0), &r), 0);
  ASSERT_TRUE(nliskind(r->root, NL_PROD));
  EXPECT_EQ(r->root->a.node->a.num, 0.5);
  nlrelease(&ctx, c, q);
  nlrelease(&ctx, c, r);
}

TEST_F(NlTest, ConstantDivisionsFold) {
  const struct {
    int code;
    // Code 1050 cuts towards zero: 6 / -4 = -1.5 gives -1 and -7 / 2 gives -3. Code 1060 is the
    // matching remainder, 6 - (-1)(-4) = 2.
    double x, y, result;
  } cases[] = {{1050, 6, -4, -1}, {1060, 6, -4, 2}, {1040, 7, 2, 3.5}, {1050, 7, 2, 3}, {1050, -7, 2, -3}};
  for (const auto &k : cases) {
    nlctr *r = nullptr;
    ASSERT_EQ(binary(k.code, constant(k.x), constant(k.y), &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->root->a.num, k.result) << k.code << " " << k.x << " " << k.y;
    nlrelease(&ctx, c, r);
  }
}

TEST_F(NlTest, DivisionByZeroIsAMathError) {
  kvmpvar *x = var();
  const int base = refs(x);
  // Zero comes in two forms, a null value and a value without a root, and both must be caught. The
  // dividend is released on this path too, as the count after the loop shows.
  for (nlctr *divisor : {static_cast<nlctr *>(nullptr), nlnewctr(&ctx, c)}) {
    nlctr *r = nullptr;
    int status = 0;
    EXPECT_EQ(messages([&] { status = binary(1040, term(x, 1.0), divisor, &r); }), "NL: Division by zero\n");
    EXPECT_EQ(status, KV_ST_MATH);
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(refs(x), base);
}

TEST_F(NlTest, PowersOfZeroAndByZero) {
  kvmpvar *x = var();
  nlctr *r = nullptr;
  ASSERT_EQ(binary(1025, term(x, 1.0), nullptr, &r), 0);  // e ^ 0
  ASSERT_TRUE(nliskind(r->root, NL_CONST));
  EXPECT_EQ(r->root->a.num, 1.0);
  nlrelease(&ctx, c, r);
  nlctr *zero = nlnewctr(&ctx, c);
  // The base itself comes back as the result, still without a root, so there is one value to
  // release.
  ASSERT_EQ(binary(1025, zero, term(x, 1.0), &r), 0);  // 0 ^ e
  EXPECT_EQ(r, zero);
  EXPECT_EQ(r->root, nullptr);
  nlrelease(&ctx, c, r);
}

TEST_F(NlTest, ProductOfAMillionFactorsIsCopiedAndReleased) {
  kvmpvar *x = var();
  const int base = refs(x);
  nlctr *p = term(x, 2.0);
  constexpr int kFactors = 1000000;
  for (int i = 1; i < kFactors; ++i) ASSERT_EQ(binary(1020, p, term(x, 1.0), &p), 0);
  const nlnode *n = p->root;
  int depth = 0;
  for (; nliskind(n, NL_PROD); n = n->a.node) ++depth;
  EXPECT_EQ(depth, kFactors - 1);  // nested along the first operand
  EXPECT_EQ(refs(x), base + kFactors);
  // Copying adds a holder to the tree instead of duplicating it, so the million references to x do
  // not change. Routine 1000 leaves its operand with the caller, hence the two releases below.
  pushPtr(p);
  ASSERT_EQ(callRoutine(1000), 0);  // the copy
  nlctr *copy = static_cast<nlctr *>((ctx.sp--)->p);
  EXPECT_EQ(copy->root, p->root);  // the copy shares the tree with its references
  EXPECT_EQ(refs(x), base + kFactors);
  auto memuse = svc<kvdsomemusefn>(KVDSO_SVC_MEMUSE);
  // A product of n factors has n terms and n - 1 product nodes, so a million factors take 1999999
  // nodes of 24 bytes and the 32 bytes of the value, 48000008 in all.
  EXPECT_EQ(memuse(&ctx, c, 1, copy), 32 + 24 * (2 * int64_t{kFactors} - 1));
  nlrelease(&ctx, c, copy);
  nlrelease(&ctx, c, p);
  EXPECT_EQ(refs(x), base);
}

// ---- Assignments, statements and problems ----

TEST_F(NlTest, AddingZeroLeavesValueUnmarked) {
  nlctr *t = constant(2.0);
  kvslot zero;
  zero.r = 0.0;
  EXPECT_EQ(procedure(1014, t, zero), 0);
  EXPECT_EQ(procedure(1017, t, zero), 0);
  EXPECT_EQ(t->flags, 0u);
  EXPECT_EQ(t->root->a.num, 2.0);
  nlrelease(&ctx, c, t);
}

TEST_F(NlTest, AddingToUnsetValueIsRefused) {
  kvslot one;
  one.r = 1.0;
  int status = 0;
  EXPECT_EQ(messages([&] { status = procedure(1014, nullptr, one); }), "NL: `nlctr' not initialised.\n");
  EXPECT_EQ(status, KV_ST_REPORTED);
  // The operands are taken off the stack even when the procedure refuses them.
  EXPECT_EQ(depth(), 0);
}

TEST_F(NlTest, TypedStatementJoinsProblemUntypedDoesNot) {
  auto *prob = static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0));
  setcurrent(prob);
  kvmpvar *x = var();
  nlctr *ctr = value(power(x, 2.0));
  ctr->flags = CT_LEQ;
  // The statement uses up its operand's reference and the problem's list takes one of its own, so
  // the count is 2 again afterwards.
  ctr->refcount = 2;  // the model's variable and the statement's operand
  pushPtr(ctr);
  ASSERT_EQ(callRoutine(1009), 0);
  EXPECT_EQ(ctr->flags & 0xffff00ffu, NLF_INPROB | CT_LEQ);
  EXPECT_EQ(nlprobindex(ctr), prob->slot);
  EXPECT_EQ(ctr->refcount, 2u);
  ASSERT_NE(prob->ctrs, nullptr);
  EXPECT_EQ(prob->ctrs->ctr, ctr);
  EXPECT_EQ(prob->flags & NLP_CHANGED, NLP_CHANGED);
  nlctr *plain = value(power(x, 2.0));
  // Without a type the expression is not listed, and the statement drops its only reference.
  // Nothing is left to release here.
  pushPtr(plain);
  ASSERT_EQ(callRoutine(1009), 0);
  EXPECT_EQ(prob->ctrs->next, nullptr);
  nlrelease(&ctx, c, ctr);
  nlprobdel(&ctx, c, prob, 0);  // the list's reference goes with it
}

TEST_F(NlTest, ProblemIndexPast32767IsReadUnsigned) {
  std::vector<nlprob *> probs;
  // Index 39999 read as a signed 16-bit number would be -25537, so the copy below could not find
  // the problem it has to mark.
  for (int i = 0; i < 40000; ++i) probs.push_back(static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0)));
  nlprob *last = probs.back();
  ASSERT_EQ(last->slot, 39999u);
  setcurrent(last);
  nlctr *ctr = constant(1.0);
  ctr->flags = CT_GEQ;
  ASSERT_EQ(attachctr(&ctx, c, ctr, last), 0);
  // Attaching marks the problem as changed, so the mark is cleared to let the copy alone set it.
  last->flags = 0;
  pushPtr(ctr);
  ASSERT_EQ(callRoutine(1000), 0);  // a copy to assign from
  nlctr *copy = static_cast<nlctr *>((ctx.sp--)->p);
  ASSERT_EQ(nlctrcopy(&ctx, c, ctr, copy, 0), 0);  // into an attached constraint: marks its problem
  EXPECT_EQ(last->flags & NLP_CHANGED, NLP_CHANGED);
  nlrelease(&ctx, c, copy);
  nlrelease(&ctx, c, ctr);
  for (nlprob *p : probs) nlprobdel(&ctx, c, p, 0);
}

TEST_F(NlTest, ProblemTableHolds65528Records) {
  std::vector<nlprob *> probs;
  for (int i = 0; i < 65528; ++i) {
    probs.push_back(static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0)));
    ASSERT_NE(probs.back(), nullptr);
  }
  // Starts as a non-null address, so that the null seen below must come from the refused call.
  void *more = &probs;
  EXPECT_EQ(messages([&] { more = nlprobnew(&ctx, c, nullptr, 0); }), "NL: Too many NL problems.\n");
  EXPECT_EQ(more, nullptr);
  nlprobdel(&ctx, c, probs[7], 0);
  EXPECT_EQ(static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0))->slot, 7u);  // the freed slot again
}

TEST_F(NlTest, NamingThroughCreateAddsNoReference) {
  auto *e = static_cast<nlctr *>(nlctrcreate(&ctx, c, nullptr, 0));
  ASSERT_NE(e, nullptr);
  // With the bits 0x3000 the call marks an existing value as named and leaves its count alone;
  // with 1 alone it adds a holder. The two deletions at the end match the count of 2.
  EXPECT_EQ(nlctrcreate(&ctx, c, e, 0x3000 | 1), e);
  EXPECT_EQ(e->refcount, 1u);
  EXPECT_EQ(e->flags & NLF_NAMED, NLF_NAMED);
  EXPECT_EQ(nlctrcreate(&ctx, c, e, 1), e);
  EXPECT_EQ(e->refcount, 2u);
  nlctrdelete(&ctx, c, e, 1);
  nlctrdelete(&ctx, c, e, 1);
}

int hook1calls = 0, hook2calls = 0;
kvmpvar *hook2var = nullptr;
// The hooks count the call and answer 0. Their counters live outside the fixture because the
// context holds plain function pointers, which cannot carry a test object.
int hook1(kvexecctx *, void *, nlctr *, nlctr *, int, int *) { return ++hook1calls, 0; }
int hook2(kvexecctx *, void *, int, kvmpvar *v, nlctr *, int, int *) {
  hook2var = v;
  return ++hook2calls, 0;
}

TEST_F(NlTest, AssigningDefiningEqualityAsksHookTwoOnly) {
  c->hook1fn = hook1;
  c->hook2fn = hook2;
  kvmpvar *x = var();
  nlctr *s = value(power(x, 2.0));
  // An equality that defines a variable goes to the second hook together with that variable, and
  // the first hook is left out. The assignment uses up the source, so only the target is released.
  s->flags = CT_EQ;
  s->defvar = x;
  nlctr *t = nlnewctr(&ctx, c);
  kvslot source;
  source.p = s;
  ASSERT_EQ(procedure(1005, t, source), 0);
  EXPECT_EQ(hook2calls, 1);
  EXPECT_EQ(hook2var, x);
  EXPECT_EQ(hook1calls, 0);
  EXPECT_EQ(t->flags & NLF_TYPE, static_cast<uint32_t>(CT_EQ));
  ASSERT_NE(t->root, nullptr);
  nlrelease(&ctx, c, t);
}

TEST_F(NlTest, CopyOfQuadraticTermOfOneVariableTakesTwoReferences) {
  kvmpvar *x = var();
  const int base = refs(x);
  nlnode *list = addquad(&ctx, c, power(x, 2.0), power(x, 2.0));
  ASSERT_TRUE(nliskind(list, NL_QUAD));
  // Each power held x once, but a quadratic term holds both of its factors, so two terms x * x
  // count 4. The copy takes references of its own instead of sharing the list, which brings the
  // count to base + 8.
  EXPECT_EQ(refs(x), base + 4);
  nlnode *copy = dupexpr(&ctx, c, list);
  EXPECT_EQ(refs(x), base + 8);
  delexpr(&ctx, c, copy);
  delexpr(&ctx, c, list);
  EXPECT_EQ(refs(x), base);
}

}  // namespace
