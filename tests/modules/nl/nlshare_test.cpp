// Trees shared between values: a copy holds the same nodes until one of its holders
// changes them, and every change in place (scaling, absorbing, sums and their merges of
// constants, linear and quadratic parts, -=, constraints, the preparation for solvers)
// leaves the other holder's tree exactly as it was, with every variable reference given
// back at the end.
#include <functional>
#include <string>
#include <vector>

#include "nlmod.h"
#include "tests/modules/nl/nlbuilders.h"

namespace {

class NlShareTest : public NlModuleTest {
 public:  // the tables of shapes and changes build through the fixture
  // The tree as text: kinds, numbers and variables, every cell in order.
  std::string dump(const nlnode *n) {
    if (!n) return "0";
    std::string s = "(" + std::to_string(nlkindof(n));
    switch (nlkindof(n)) {
      case NL_CONST:
        return s + " " + std::to_string(n->a.num) + ")";
      case NL_TERM:
        return s + " " + name(n->a.var) + " " + std::to_string(n->b.num) + ")";
      case NL_LIN:
        for (auto *t = static_cast<const nlterm *>(n->a.ptr); t; t = t->next)
          s += " " + name(t->var) + ":" + std::to_string(t->coef);
        return s + ")";
      case NL_QUAD:
        for (auto *t = static_cast<const nlqterm *>(n->a.ptr); t; t = t->next)
          s += " " + name(t->var1) + name(t->var2) + ":" + std::to_string(t->coef);
        return s + ")";
      default:
        break;
    }
    switch (nlclassof(n)) {
      case NL_UNARY:
        return s + " " + dump(n->a.node) + " " + std::to_string(n->b.num) + ")";
      case NL_BINARY:
        return s + " " + dump(n->a.node) + " " + dump(n->b.node) + ")";
      case NL_LIST:
        for (const nlcell *cell = n->a.cell; cell; cell = cell->next) s += " " + dump(cell->expr);
        return s + ")";
      default:
        return s + ")";
    }
  }
  std::string name(const kvmpvar *v) { return v == x ? "x" : v == y ? "y" : "?"; }

  nlctr *copyop(nlctr *e) {
    pushPtr(e);
    EXPECT_EQ(callRoutine(1000), 0);
    return static_cast<nlctr *>((ctx.sp--)->p);
  }
  // A routine of two operands (the first on top) that gives a value.
  nlctr *binary(int code, void *first, void *second) {
    pushPtr(second);
    pushPtr(first);
    EXPECT_EQ(callRoutine(code), 0) << code;
    return static_cast<nlctr *>((ctx.sp--)->p);
  }
  nlctr *unary(int code, void *first) {
    pushPtr(first);
    EXPECT_EQ(callRoutine(code), 0) << code;
    return static_cast<nlctr *>((ctx.sp--)->p);
  }
  void procedure(int code, void *target, void *source) {
    pushPtr(source);
    pushPtr(target);
    EXPECT_EQ(callRoutine(code), 0) << code;
  }

  int64_t memuse(nlctr *e) { return reinterpret_cast<kvdsomemusefn>(service(KVDSO_SVC_MEMUSE))(&ctx, c, 1, e); }

  kvmpvar *x = nullptr, *y = nullptr;
};

// The expressions a change starts from: each shape that a routine takes apart or scales.
struct shape {
  const char *what;
  std::function<nlnode *(NlShareTest &)> make;
};

// A change of e through one of its holders: the routine's result replaces e.
struct change {
  const char *what;
  std::function<nlctr *(NlShareTest &, nlctr *)> apply;
};

TEST_F(NlShareTest, ChangingOneHolderLeavesTheOtherAsItWas) {
  x = var();
  y = var();
  const shape shapes[] = {
      {"list of all parts",
       [](NlShareTest &s) {
         return s.nsum({s.k(1.5), s.lin({{s.x, 2.0}, {s.y, 3.0}}), s.quad({{s.x, s.y, 4.0}}), s.un(NL_SIN, s.t(s.x)),
                        s.un(NL_COS, s.t(s.y))});
       }},
      {"list without a constant",
       [](NlShareTest &s) {
         return s.nsum({s.t(s.x), s.un(NL_EXP, s.t(s.y)), s.un(NL_SIN, s.t(s.y))});
       }},
      {"chain of constant, term and rest",
       [](NlShareTest &s) { return s.sum(s.k(2.0), s.sum(s.t(s.x, 3.0), s.un(NL_SIN, s.t(s.y)))); }},
      {"constant times a function", [](NlShareTest &s) { return s.prod(s.k(3.0), s.un(NL_LN, s.t(s.x))); }},
      {"term squared", [](NlShareTest &s) { return s.un(NL_POWK, s.t(s.x, 2.0), 2.0); }},
      {"product of terms", [](NlShareTest &s) { return s.prod(s.t(s.x, 2.0), s.t(s.y, 5.0)); }},
      {"negation", [](NlShareTest &s) { return s.un(NL_NEG, s.un(NL_SIN, s.t(s.x))); }},
      {"linear list",
       [](NlShareTest &s) {
         return s.lin({{s.x, 2.0}, {s.y, -1.0}});
       }},
      {"quadratic list",
       [](NlShareTest &s) {
         return s.quad({{s.x, s.x, 1.0}, {s.x, s.y, 2.0}});
       }},
      {"sum list of sums",
       [](NlShareTest &s) {
         return s.nsum({s.k(1.0), s.sum(s.un(NL_SIN, s.t(s.x)), s.un(NL_COS, s.t(s.y))), s.un(NL_EXP, s.t(s.x))});
       }},
  };
  const change changes[] = {
      {"negation", [](NlShareTest &s, nlctr *e) { return s.unary(1010, e); }},
      {"times 2", [](NlShareTest &s, nlctr *e) { return s.binary(1020, e, s.value(s.k(2.0))); }},
      {"divided by 4", [](NlShareTest &s, nlctr *e) { return s.binary(1040, e, s.value(s.k(4.0))); }},
      {"plus a constant", [](NlShareTest &s, nlctr *e) { return s.binary(1011, e, s.value(s.k(1.0))); }},
      {"plus a term", [](NlShareTest &s, nlctr *e) { return s.binary(1011, e, s.value(s.t(s.x, -2.0))); }},
      {"plus a linear list",
       [](NlShareTest &s, nlctr *e) {
         return s.binary(1011, e, s.value(s.lin({{s.x, 1.0}, {s.y, 1.0}})));
       }},
      {"plus a product of terms",
       [](NlShareTest &s, nlctr *e) { return s.binary(1011, e, s.value(s.prod(s.t(s.x), s.t(s.y)))); }},
      {"plus a function", [](NlShareTest &s, nlctr *e) { return s.binary(1011, e, s.value(s.un(NL_TAN, s.t(s.y)))); }},
      {"plus a list",
       [](NlShareTest &s, nlctr *e) {
         return s.binary(1011, e, s.value(s.nsum({s.k(-1.5), s.t(s.y), s.un(NL_SIN, s.t(s.y))})));
       }},
      {"a list plus it",
       [](NlShareTest &s, nlctr *e) {
         return s.binary(1011, s.value(s.nsum({s.k(2.5), s.t(s.x), s.un(NL_SIN, s.t(s.y))})), e);
       }},
      {"plus itself", [](NlShareTest &s, nlctr *e) { return s.binary(1011, e, s.copyop(e)); }},
      {"times itself", [](NlShareTest &s, nlctr *e) { return s.binary(1020, e, s.copyop(e)); }},
      {"at most y",
       [](NlShareTest &s, nlctr *e) {  // a constraint is made of copies of its operands
         nlctr *bound = s.value(s.t(s.y));
         nlctr *ctr = s.binary(1100, e, bound);
         nlrelease(s.context(), s.c, e);
         nlrelease(s.context(), s.c, bound);
         return ctr;
       }},
      {"+= a function",
       [](NlShareTest &s, nlctr *e) {
         s.procedure(1013, e, s.value(s.un(NL_COS, s.t(s.x))));
         return e;
       }},
      {"-= a list",
       [](NlShareTest &s, nlctr *e) {
         s.procedure(1016, e, s.value(s.nsum({s.k(1.5), s.t(s.x, 2.0), s.un(NL_SIN, s.t(s.x))})));
         return e;
       }},
      {"made private",
       [](NlShareTest &s, nlctr *e) {
         EXPECT_TRUE(nlprivate(s.context(), s.c, &e->root));
         return e;
       }},
  };
  const int base = x->nref + y->nref;
  for (const shape &sh : shapes) {
    for (const change &ch : changes) {
      nlctr *e = value(sh.make(*this));
      const std::string before = dump(e->root);
      // The same change on a tree of its own is what the changed holder must show.
      nlctr *alone = value(dupexpr(&ctx, c, e->root));
      nlctr *expected = ch.apply(*this, alone);
      EXPECT_EQ(nlsettle(&ctx, c, expected), 0);
      const std::string after = dump(expected ? expected->root : nullptr);
      nlctr *f = copyop(e);  // f and e share the tree
      EXPECT_EQ(f->root, e->root);
      nlctr *changed = ch.apply(*this, e);
      EXPECT_EQ(nlsettle(&ctx, c, changed), 0);  // what every reader of the value does first
      EXPECT_EQ(dump(f->root), before) << sh.what << ", " << ch.what;
      EXPECT_EQ(dump(changed ? changed->root : nullptr), after) << sh.what << ", " << ch.what;
      // And the other way round: changing f leaves the changed value alone.
      nlctr *g = unary(1010, f);
      EXPECT_EQ(dump(changed ? changed->root : nullptr), after) << sh.what << ", " << ch.what;
      nlrelease(&ctx, c, g);
      nlrelease(&ctx, c, changed);
      nlrelease(&ctx, c, expected);
      EXPECT_EQ(x->nref + y->nref, base) << sh.what << ", " << ch.what;
    }
  }
}

TEST_F(NlShareTest, ACopyCostsNothingUntilAHolderChangesIt) {
  x = var();
  const int base = x->nref;
  nlctr *e = value(un(NL_SIN, t(x)));
  constexpr int kSteps = 100000;
  for (int i = 0; i < kSteps; ++i) {
    nlctr *p = binary(1020, copyop(e), value(t(x)));  // e := e * x
    nlrelease(&ctx, c, e);
    e = p;
  }
  EXPECT_EQ(memuse(e), 32 + 24 * (2 + 2 * int64_t{kSteps}));
  EXPECT_EQ(x->nref, base + 1 + kSteps);  // one reference per term: the copies shared theirs
  const nlnode *root = e->root;
  nlctr *f = copyop(e);
  nlctr *scaled = binary(1020, f, value(k(3.0)));  // only the constant in front is new
  EXPECT_EQ(scaled->root->b.node, root);
  EXPECT_EQ(e->root, root);
  EXPECT_EQ(memuse(scaled), memuse(e) + 48);
  nlrelease(&ctx, c, e);
  EXPECT_EQ(memuse(scaled), 32 + 24 * (4 + 2 * int64_t{kSteps}));
  nlrelease(&ctx, c, scaled);
  EXPECT_EQ(x->nref, base);
}

}  // namespace

namespace {

TEST_F(NlShareTest, SumIntoASharedListWaitsAndMergesInPlaceOnAssignment) {
  x = var();
  y = var();
  const int base = x->nref + y->nref;
  nlctr *e = value(nsum({k(1.0), t(x), un(NL_SIN, t(y))}));
  const nlnode *list = e->root;
  constexpr int kSteps = 1000;
  for (int i = 0; i < kSteps; ++i) {  // e := e + cos(x)
    nlctr *sum = binary(1011, copyop(e), value(un(NL_COS, t(x))));
    EXPECT_TRUE(sum->flags & NLF_PENDING);
    procedure(1005, e, sum);
    ASSERT_EQ(e->root, list);  // the same list node, one cell longer
    EXPECT_FALSE(nlshared(e->root));
  }
  EXPECT_EQ(cells(e->root).size(), 3u + kSteps);
  // Read before its assignment, a pending sum gives the same tree as the sum made at once.
  nlctr *f = copyop(e);
  nlctr *pending = binary(1011, binary(1011, copyop(e), value(k(2.0))), value(t(y, 3.0)));
  nlctr *eager = binary(1011, binary(1011, value(dupexpr(&ctx, c, e->root)), value(k(2.0))), value(t(y, 3.0)));
  EXPECT_TRUE(pending->flags & NLF_PENDING);
  EXPECT_FALSE(eager->flags & NLF_PENDING);
  nlctr *negated = unary(1010, pending);
  EXPECT_EQ(dump(negated->root), dump(unary(1010, eager)->root));
  EXPECT_EQ(dump(f->root), dump(e->root));
  for (nlctr *v : {negated, eager, f, e}) nlrelease(&ctx, c, v);
  EXPECT_EQ(x->nref + y->nref, base);
}

TEST_F(NlShareTest, EveryReaderOfAPendingSumSeesItMerged) {
  x = var();
  y = var();
  nlctr *e = value(nsum({k(1.0), t(x), un(NL_SIN, t(y))}));
  const std::string merged = [&] {
    nlctr *alone = binary(1011, value(dupexpr(&ctx, c, e->root)), value(t(y)));
    std::string text = dump(alone->root);
    nlrelease(&ctx, c, alone);
    return text;
  }();
  const std::function<void(nlctr *)> readers[] = {
      [&](nlctr *s) { EXPECT_EQ(nlsettle(&ctx, c, s), 0); },
      [&](nlctr *s) {  // the copy service
        nlctr *d = nlnewctr(&ctx, c);
        EXPECT_EQ(nlctrcopy(&ctx, c, d, s, 0), 0);
        EXPECT_EQ(dump(d->root), merged);
        nlrelease(&ctx, c, d);
      },
      [&](nlctr *s) {  // the expression statement's attachment
        s->flags |= CT_LEQ;
        EXPECT_EQ(attachctr(&ctx, c, s, nullptr), 0);
      },
      [&](nlctr *s) { EXPECT_GT(memuse(s), 32); },
  };
  for (const auto &read : readers) {
    nlctr *s = binary(1011, copyop(e), value(t(y)));
    ASSERT_TRUE(s->flags & NLF_PENDING);
    read(s);
    EXPECT_FALSE(s->flags & NLF_PENDING);
    EXPECT_EQ(dump(s->root), merged);
    nlrelease(&ctx, c, s);
  }
  nlrelease(&ctx, c, e);
}

}  // namespace

namespace {

// An aggregate of copies of one value nests pending sums; the merge, which walks them
// recursively, must never find them nested deeper than it can walk.
TEST_F(NlShareTest, ALongChainOfSumsOfCopiesMergesAsItGoes) {
  x = var();
  const int base = x->nref;
  nlctr *e = value(nsum({k(1.0), t(x), un(NL_SIN, t(x))}));
  nlctr *acc = copyop(e);
  constexpr int kTerms = 200000;
  for (int i = 1; i < kTerms; ++i) acc = binary(1011, acc, copyop(e));
  ASSERT_EQ(nlsettle(&ctx, c, acc), 0);
  const std::vector<nlnode *> parts = cells(acc->root);
  ASSERT_EQ(parts.size(), 2u + kTerms);  // the constant, the linear list, every sine
  EXPECT_EQ(parts[0]->a.num, kTerms * 1.0);
  EXPECT_EQ(static_cast<const nlterm *>(parts[1]->a.ptr)->coef, kTerms * 1.0);
  EXPECT_EQ(dump(e->root), "(26 (1 1.000000) (2 x 1.000000) (21 (2 x 1.000000) 0.000000))");
  nlrelease(&ctx, c, acc);
  nlrelease(&ctx, c, e);
  EXPECT_EQ(x->nref, base);
}

}  // namespace
